#include "pkg/kube/clock.h"

namespace kube {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 TimePoint deadline, const std::function<bool()>& pred) override {
    // A deadline at the end of time would overflow the conversion to the
    // system's timed wait, so "never" waits without one.
    if (deadline == kNever) return cv.wait(lock, stop, pred);
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

bool Clock::SleepFor(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  TimePoint deadline = Now() + d;
  WaitUntil(cv, lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& RealClock() {
  static SteadyClock* clock = new SteadyClock();  // never destroyed: tasks may use it at exit
  return *clock;
}

FakeClock::FakeClock() : now_(TimePoint(std::chrono::hours(1000)).time_since_epoch().count()) {}

TimePoint FakeClock::Now() const { return TimePoint(TimePoint::duration(now_.load())); }

void FakeClock::Advance(Duration d) {
  now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, TimePoint deadline, const std::function<bool()>& pred) {
  ++waiters_;
  while (!pred() && !stop.stop_requested() && Now() < deadline) {
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), pred);
  }
  --waiters_;
  return pred();
}

}  // namespace kube
