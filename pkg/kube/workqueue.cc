/*
 * Hands out keys to workers so that a key is not processed twice at once, and brings failed ones
 * back after a delay. A key waiting for a worker is in dirty_; Get moves it to processing_, and
 * Done ends that and requeues it if it was added meanwhile. AddRateLimited asks the limiter for a
 * delay and AddAfter files the key in delayed_, from which the thread in RunDelayed queues it when
 * due. The queue's one mutex guards these containers.
 */
#include "pkg/kube/workqueue.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kube {

ItemExponentialFailureRateLimiter::ItemExponentialFailureRateLimiter(Duration base, Duration max)
    : base_(base), max_(max) {}

Duration ItemExponentialFailureRateLimiter::When(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new key starts at 0, so with a 5 ms base the calls give 5, 10, 20 ms and so on. With a 1000
  // s maximum the 18th gives 655.36 s and the 19th, which would be 1310.72 s, gives the maximum.
  int exp = failures_[key]++;
  // In floating point, so that a long run of failures saturates at the
  // maximum instead of overflowing.
  double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  if (backoff >= static_cast<double>(max_.count())) return max_;
  return Duration(static_cast<Duration::rep>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(key);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

BucketRateLimiter::BucketRateLimiter(double qps, int burst, std::shared_ptr<const Clock> clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->Now()) {}

Duration BucketRateLimiter::When(const std::string& /*key*/) {
  std::lock_guard<std::mutex> lock(mu_);
  TimePoint now = clock_->Now();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  // The count may go below zero, which books tokens not yet there. With 10 per second and a burst
  // of 100, the 101st call at one instant leaves -1 and waits 0.1 s, the 102nd 0.2 s.
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

MaxOfRateLimiter::MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters)
    : limiters_(std::move(limiters)) {}

Duration MaxOfRateLimiter::When(const std::string& key) {
  // Every limiter is asked, so that each counts the retry.
  Duration longest = Duration::zero();
  for (auto& l : limiters_) longest = std::max(longest, l->When(key));
  return longest;
}

void MaxOfRateLimiter::Forget(const std::string& key) {
  for (auto& l : limiters_) l->Forget(key);
}

int MaxOfRateLimiter::NumRequeues(const std::string& key) {
  int most = 0;
  for (auto& l : limiters_) most = std::max(most, l->NumRequeues(key));
  return most;
}

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<const Clock> clock) {
  std::vector<std::unique_ptr<RateLimiter>> limiters;
  limiters.push_back(std::make_unique<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5),
                                                                         std::chrono::seconds(1000)));
  limiters.push_back(std::make_unique<BucketRateLimiter>(10, 100, std::move(clock)));
  return std::make_unique<MaxOfRateLimiter>(std::move(limiters));
}

// The clock is copied into both arguments; they are evaluated in no fixed order, so moving it into
// one could leave the other empty.
RateLimitingQueue::RateLimitingQueue(std::shared_ptr<const Clock> clock)
    : RateLimitingQueue(DefaultControllerRateLimiter(clock), clock) {}

// The thread starts here and uses the other members at once, so delay_task_ has to be the last of
// them to be built.
RateLimitingQueue::RateLimitingQueue(std::unique_ptr<RateLimiter> limiter, std::shared_ptr<const Clock> clock)
    : limiter_(std::move(limiter)),
      clock_(std::move(clock)),
      delay_task_([this](std::stop_token stop) { RunDelayed(stop); }) {}

RateLimitingQueue::~RateLimitingQueue() {
  ShutDown();
  // delay_task_ is stopped and joined by its own destructor.
}

void RateLimitingQueue::Add(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  AddLocked(key);
}

void RateLimitingQueue::AddLocked(const std::string& key) {
  if (shutting_down_) return;
  if (!dirty_.insert(key).second) return;  // already waiting
  if (processing_.count(key)) return;      // queued again by Done
  queue_.push_back(key);
  ready_cv_.notify_one();
}

std::optional<std::string> RateLimitingQueue::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_cv_.wait(lock, [this] { return !queue_.empty() || shutting_down_; });
  // The queue is empty here only after a shutdown; keys still queued at that point are handed out
  // first.
  if (queue_.empty()) return std::nullopt;
  std::string key = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(key);
  dirty_.erase(key);
  return key;
}

// Call it once for each key from Get: for a key still waiting in the queue it would queue it a
// second time.
void RateLimitingQueue::Done(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  processing_.erase(key);
  // An Add while the key was being processed left it dirty but off the queue.
  if (dirty_.count(key)) {
    queue_.push_back(key);
    ready_cv_.notify_one();
  }
}

void RateLimitingQueue::ShutDown() {
  {
    // Set under the lock so that a thread between testing its condition and falling asleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    ready_cv_.notify_all();
    delayed_cv_.notify_all();
  }
  delay_task_.request_stop();
}

bool RateLimitingQueue::ShuttingDown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

int RateLimitingQueue::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(queue_.size());
}

void RateLimitingQueue::AddAfter(const std::string& key, Duration delay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutting_down_) return;
  if (delay <= Duration::zero()) {
    AddLocked(key);
    return;
  }
  TimePoint ready = clock_->Now() + delay;
  // delayed_ orders by time and delayed_ready_ finds a key's time, so the two change together. If
  // a key is due at 10 s, a new time of 12 s is ignored and one of 8 s replaces it.
  auto known = delayed_ready_.find(key);
  if (known != delayed_ready_.end()) {
    // A key delayed twice comes back at the earlier of its two times.
    if (known->second <= ready) return;
    auto range = delayed_.equal_range(known->second);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == key) {
        delayed_.erase(it);
        break;
      }
    }
  }
  delayed_.emplace(ready, key);
  delayed_ready_[key] = ready;
  ++delayed_generation_;
  delayed_cv_.notify_all();
}

// The limiter counts the retry even when AddAfter then drops the key, as after a shutdown.
void RateLimitingQueue::AddRateLimited(const std::string& key) { AddAfter(key, limiter_->When(key)); }

void RateLimitingQueue::Forget(const std::string& key) { limiter_->Forget(key); }

int RateLimitingQueue::NumRequeues(const std::string& key) { return limiter_->NumRequeues(key); }

void RateLimitingQueue::RunDelayed(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested() && !shutting_down_) {
    TimePoint now = clock_->Now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      std::string key = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      delayed_ready_.erase(key);
      AddLocked(key);
    }
    TimePoint next = delayed_.empty() ? Clock::kNever : delayed_.begin()->first;
    // Read under the lock that AddAfter holds when it raises the count, so a key added during the
    // wait ends it and the deadline is worked out again.
    uint64_t generation = delayed_generation_;
    clock_->WaitUntil(delayed_cv_, lock, stop, next,
                      [&] { return delayed_generation_ != generation || shutting_down_; });
  }
}

}  // namespace kube
