// The periodic runner and the first-listing wait that start the ConfigMap
// worker.
//
// Until calls a function again and again with a pause between one return and
// the next call, until a stop is requested; WaitForCacheSync polls has-synced
// tests until all answer true. Both block their calling task and wait on the
// given clock, so tests can drive them with a FakeClock.
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "pkg/kube/clock.h"

namespace kube {

// Calls `f`, and `period` after each return calls it again, until `stop` is
// requested; `f` is not called once it is. Returns when stopped.
void Until(const std::function<void()>& f, Duration period, std::stop_token stop,
           const Clock& clock = *Clock::Real());

// Tests every function of `synced` every `interval`, the first time one
// `interval` after the call, until all answer true (returns true) or `stop`
// is requested (returns false). There is no other time limit.
bool WaitForCacheSync(std::stop_token stop, const std::vector<std::function<bool()>>& synced,
                      const Clock& clock = *Clock::Real(),
                      Duration interval = std::chrono::milliseconds(100));

}  // namespace kube
