/*
 * Implements real and simulated time behind one interface. The base class builds its plain sleeps
 * on the virtual WaitUntil with a local mutex and condition variable, so a clock need only supply
 * Now and WaitUntil. The real clock sleeps natively, while the fake one keeps its time in an
 * atomic counter and polls it.
 */
#include "pkg/kube/clock.h"

#include <thread>

namespace kube {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  void SleepUntil(TimePoint until) const override { std::this_thread::sleep_until(until); }

  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 TimePoint deadline, const std::function<bool()>& pred) const override {
    // A deadline at the end of time would overflow the conversion to the
    // system's timed wait, so "never" waits without one.
    if (deadline == kNever) return cv.wait(lock, stop, pred);
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

void Clock::SleepUntil(TimePoint until) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitUntil(cv, lock, std::stop_token(), until, [] { return false; });
}

// Nothing notifies the local condition variable, so only the deadline or a stop ends the wait. The
// result is read from the token, so a stop that arrives just as the deadline passes still gives
// false.
bool Clock::SleepFor(Duration d, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitUntil(cv, lock, stop, Now() + d, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<const Clock> Clock::Real() {
  static const auto* clock =
      new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());  // never destroyed
  return *clock;
}

FakeClock::FakeClock() : now_(std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()) {}

Clock::TimePoint FakeClock::Now() const { return TimePoint(Duration(now_.load())); }

void FakeClock::Advance(Duration d) { now_.fetch_add(d.count()); }

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, TimePoint deadline, const std::function<bool()>& pred) const {
  ++waiters_;
  while (!pred() && !stop.stop_requested() && Now() < deadline) {
    // Advance notifies nobody, so each real wait is capped at one millisecond before the fake
    // deadline is tested again.
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), pred);
  }
  --waiters_;
  return pred();
}

}  // namespace kube
