// Clock: the time seam of the work queue, the watch cache, the periodic runner
// and the client's rate limiter, so that their delays can be tested without
// waiting for them.
//
// Waits that must also end early (a new item, a stop) go through
// Clock::WaitUntil, which blocks on the caller's condition variable like
// std::condition_variable_any::wait, with a deadline read on this clock; plain
// sleeps go through SleepUntil. Clock::Real() is the steady clock of the
// process. FakeClock only moves when a test advances it; a task waiting on it
// looks at the fake time again at least every millisecond of real time, so an
// Advance is seen promptly without any hand-over between the test and the
// waiting task.
//
// Both clocks are safe for use from many tasks at once. Components hold their
// clock by shared_ptr; a clock is immutable as far as they are concerned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace kube {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  // A deadline that never comes.
  static constexpr TimePoint kNever = TimePoint::max();

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Blocks the calling task until Now() has reached `until`.
  virtual void SleepUntil(TimePoint until) const;

  // With `lock` held on the mutex that guards the state `pred` reads, blocks on
  // `cv` until `pred()` holds, `deadline` has passed on this clock or `stop` is
  // requested; `cv` must be notified whenever that state changes. Returns
  // pred() as last evaluated, with `lock` held again.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& pred) const = 0;

  // Sleeps for `d` on this clock. Returns false when `stop` ended the sleep
  // early (or was requested already), true otherwise.
  bool SleepFor(Duration d, std::stop_token stop) const;

  // The process-wide steady clock.
  static std::shared_ptr<const Clock> Real();
};

using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;

// A clock for tests: starts at an arbitrary fixed point and moves only by
// Advance.
class FakeClock : public Clock {
 public:
  FakeClock();

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 TimePoint deadline, const std::function<bool()>& pred) const override;

  void Advance(Duration d);

  // How many tasks are waiting on this clock at this moment.
  int Waiters() const { return waiters_.load(); }

 private:
  std::atomic<TimePoint::rep> now_;
  mutable std::atomic<int> waiters_{0};
};

}  // namespace kube
