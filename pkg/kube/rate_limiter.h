// Token buckets that pace requests, with a clock that tests can replace.
//
// A TokenBucket holds at most `burst` tokens and gains `qps` tokens per second.
// Wait() takes one token, sleeping until it is there; Reserve() takes one
// without sleeping and says how long the caller would have to wait for it.
// Tokens are handed out in call order: each call books the next free token, so
// a caller that waits never loses its place to a later one.
//
// Thread safety: a TokenBucket may be used from any number of threads at once;
// the sleep happens outside its lock.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/kube/clock.h"

namespace kube {

class TokenBucket {
 public:
  // `qps` > 0 and `burst` >= 1; the bucket starts full.
  TokenBucket(double qps, int burst, std::shared_ptr<const Clock> clock = Clock::Real());

  // Takes a token, sleeping until it is available.
  void Wait();
  // Takes a token now and returns how long until it is really there (zero when
  // the bucket had one).
  Duration Reserve();

  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  // Books the next token at `now`; returns the time at which it is available.
  TimePoint Book(TimePoint now);

  const double qps_;
  const int burst_;
  const Duration interval_;  // between two tokens: 1/qps
  const std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  // Guarded by mu_. The bucket is kept as the time at which it would be
  // full again if nothing else were taken; integral, so that pacing is exact.
  TimePoint full_at_;
};

}  // namespace kube
