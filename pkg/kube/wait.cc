/*
 * Both loops pause on the given clock and end when a sleep reports the stop.
 */
#include "pkg/kube/wait.h"

namespace kube {

void Until(const std::function<void()>& f, Duration period, std::stop_token stop, const Clock& clock) {
  while (!stop.stop_requested()) {
    f();
    if (!clock.SleepFor(period, stop)) return;
  }
}

bool WaitForCacheSync(std::stop_token stop, const std::vector<std::function<bool()>>& synced,
                      const Clock& clock, Duration interval) {
  for (;;) {
    // Sleeping first means even an empty list answers true only after one interval.
    if (!clock.SleepFor(interval, stop)) return false;
    bool all = true;
    for (const auto& test : synced) {
      if (!test()) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
}

}  // namespace kube
