// Clock: the time seam of the work queue, the watch cache and the periodic
// runner, so that their delays can be tested without waiting for them.
//
// Every wait in those components goes through Clock::WaitUntil, which blocks on
// the caller's condition variable like std::condition_variable_any::wait, but
// with a deadline read on this clock. RealClock() is the steady clock of the
// process. FakeClock only moves when a test advances it; a task waiting on it
// looks at the fake time again at least every millisecond of real time, so an
// Advance is seen promptly without any hand-over between the test and the
// waiting task.
//
// Both clocks are safe for use from many tasks at once. RealClock() lives for
// the whole process; a FakeClock must outlive every component that uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace kube {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A deadline that never comes.
inline constexpr TimePoint kNever = TimePoint::max();

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // With `lock` held on the mutex that guards the state `pred` reads, blocks on
  // `cv` until `pred()` holds, `deadline` has passed on this clock or `stop` is
  // requested; `cv` must be notified whenever that state changes. Returns
  // pred() as last evaluated, with `lock` held again.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline, const std::function<bool()>& pred) = 0;

  // Sleeps for `d` on this clock. Returns false when `stop` ended the sleep
  // early (or was requested already), true otherwise.
  bool SleepFor(Duration d, std::stop_token stop);
};

// The process's steady clock.
Clock& RealClock();

// A clock for tests: starts at an arbitrary fixed point and moves only by
// Advance.
class FakeClock : public Clock {
 public:
  FakeClock();

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 TimePoint deadline, const std::function<bool()>& pred) override;

  void Advance(Duration d);

  // How many tasks are inside WaitUntil or SleepFor at this moment.
  int Waiters() const { return waiters_.load(); }

 private:
  std::atomic<TimePoint::rep> now_;
  std::atomic<int> waiters_{0};
};

}  // namespace kube
