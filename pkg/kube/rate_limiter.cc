#include "pkg/kube/rate_limiter.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kube {

TokenBucket::TokenBucket(double qps, int burst, std::shared_ptr<const Clock> clock)
    : qps_(qps),
      burst_(burst),
      interval_(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / qps))),
      clock_(std::move(clock)),
      full_at_(clock_->Now()) {
  assert(qps > 0 && burst >= 1);
}

TimePoint TokenBucket::Book(TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each token taken pushes the moment the bucket is full again one interval
  // further; a token is there as long as that moment lies less than the
  // burst's worth of intervals ahead.
  const TimePoint start = std::max(full_at_, now);
  const TimePoint available = std::max(now, full_at_ - interval_ * (burst_ - 1));
  full_at_ = start + interval_;
  return available;
}

void TokenBucket::Wait() {
  const TimePoint now = clock_->Now();
  const TimePoint at = Book(now);
  if (at > now) clock_->SleepUntil(at);
}

Duration TokenBucket::Reserve() {
  const TimePoint now = clock_->Now();
  const TimePoint at = Book(now);
  return at > now ? at - now : Duration::zero();
}

}  // namespace kube
