// A rate-limited work queue of string keys, and the retry limiters behind it.
//
// The queue hands keys to workers with these guarantees:
//   Add       puts a key on the queue; a key that already waits is not queued
//             twice; a key that is being processed is queued once more when it
//             is marked done (so it is never processed twice at once).
//   Get       blocks until a key waits, hands keys out first in, first out and
//             marks the key as being processed; after ShutDown it still hands
//             out what waits and then reports shut-down (std::nullopt).
//   Done      ends the processing of a key.
//   AddAfter  puts a key on the queue once a delay has passed on the clock.
//   AddRateLimited  AddAfter with the delay the rate limiter chooses, which
//             counts one more retry of the key.
//   Forget / NumRequeues  clear / read the key's retry count.
// Delayed keys are put back by a task the queue owns; it ends with ShutDown or
// the destructor. Keys still delayed at shut-down are dropped, and Add,
// AddAfter and AddRateLimited do nothing after it.
//
// Every operation is safe to call from many tasks at once.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kube/clock.h"

namespace kube {

// Chooses how long a failed key waits before it comes back. Safe for use from
// many tasks at once.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before `key` may be retried; counts one more retry of it.
  virtual Duration When(const std::string& key) = 0;
  // Clears the key's count: its next failure starts afresh.
  virtual void Forget(const std::string& key) = 0;
  // How many retries of `key` were counted since it was last forgotten.
  virtual int NumRequeues(const std::string& key) = 0;
};

// Per key: `base` after the first failure, doubled after each further one,
// never more than `max`.
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max);
  Duration When(const std::string& key) override;
  void Forget(const std::string& key) override;
  int NumRequeues(const std::string& key) override;

 private:
  const Duration base_;
  const Duration max_;
  std::mutex mu_;
  std::map<std::string, int> failures_;  // guarded by mu_
};

// For the queue as a whole: a token bucket that refills at `qps` tokens a
// second and holds at most `burst`; each When takes one token, and a key
// that finds the bucket empty waits until its token will have been refilled.
// Keeps no count per key.
class BucketRateLimiter : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<const Clock> clock = Clock::Real());
  Duration When(const std::string& key) override;
  void Forget(const std::string& key) override {}
  int NumRequeues(const std::string& key) override { return 0; }

 private:
  const double qps_;
  const double burst_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  double tokens_;   // guarded by mu_; negative while tokens are owed
  TimePoint last_;  // guarded by mu_
};

// The larger delay and the larger count of all its limiters.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters);
  Duration When(const std::string& key) override;
  void Forget(const std::string& key) override;
  int NumRequeues(const std::string& key) override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// The retry limits of the ConfigMap queue: per key 5 ms doubling up to
// 1000 s, overall 10 per second with bursts of 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<const Clock> clock = Clock::Real());

class RateLimitingQueue {
 public:
  explicit RateLimitingQueue(std::shared_ptr<const Clock> clock = Clock::Real());
  RateLimitingQueue(std::unique_ptr<RateLimiter> limiter, std::shared_ptr<const Clock> clock);
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const std::string& key);
  std::optional<std::string> Get();
  void Done(const std::string& key);
  void ShutDown();
  bool ShuttingDown();
  // The number of keys waiting to be handed out (delayed ones not counted).
  int Len();

  void AddAfter(const std::string& key, Duration delay);
  void AddRateLimited(const std::string& key);
  void Forget(const std::string& key);
  int NumRequeues(const std::string& key);

 private:
  void AddLocked(const std::string& key);
  void RunDelayed(std::stop_token stop);

  std::unique_ptr<RateLimiter> limiter_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex mu_;
  std::condition_variable_any ready_cv_;            // a key waits, or shut-down
  std::condition_variable_any delayed_cv_;          // the delayed set changed, or shut-down
  std::deque<std::string> queue_;                   // guarded by mu_; each key at most once
  std::set<std::string> dirty_;                     // guarded by mu_; keys to be handed out
  std::set<std::string> processing_;                // guarded by mu_
  bool shutting_down_ = false;                      // guarded by mu_
  std::multimap<TimePoint, std::string> delayed_;   // guarded by mu_
  std::map<std::string, TimePoint> delayed_ready_;  // guarded by mu_; key -> its entry's time
  uint64_t delayed_generation_ = 0;                 // guarded by mu_

  std::jthread delay_task_;  // last: starts once everything above is built
};

}  // namespace kube
