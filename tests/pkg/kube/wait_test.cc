/*
 * Checks the timing of a repeating call and of a polling wait by running them on a second thread
 * against a fake clock that the test thread moves. The timed steps wait until that thread sleeps
 * on the clock, advance to one millisecond short of the deadline, then add the last one. The stop
 * cases use no fake clock.
 */
#include "pkg/kube/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/pkg/kube/fake_source.h"

namespace kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;

TEST(Until, CallsAgainOneSecondAfterEachReturnUntilStopped) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  std::stop_source stop;
  std::thread runner([&] { Until([&] { ++calls; }, seconds(1), stop.get_token(), *clock); });
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; })) << "the first call comes at once";
  for (int want = 2; want <= 3; ++want) {
    // Advancing before the runner sleeps would put its deadline a full second after the new time,
    // and 999 + 1 ms would fall short.
    ASSERT_TRUE(Eventually([&] { return clock->Waiters() == 1; }));
    clock->Advance(milliseconds(999));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(calls.load(), want - 1);
    clock->Advance(milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return calls.load() == want; }));
  }
  // The fake clock stands still from here, so join can return only if the stop itself ends the
  // wait.
  stop.request_stop();
  runner.join();
  EXPECT_EQ(calls.load(), 3);
}

TEST(Until, NoCallOnceStopped) {
  std::stop_source stop;
  stop.request_stop();
  int calls = 0;
  Until([&] { ++calls; }, seconds(1), stop.get_token());
  EXPECT_EQ(calls, 0);
}

TEST(WaitForCacheSync, TestsEveryHundredMillisecondsFirstAfterOneInterval) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> tests{0};
  std::atomic<bool> synced{false};
  std::atomic<bool> result{false};
  std::stop_source stop;
  std::thread waiter([&] {
    result = WaitForCacheSync(stop.get_token(), {[&] {
                                ++tests;
                                return synced.load();
                              }},
                              *clock);
  });
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() == 1; }));
  clock->Advance(milliseconds(99));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(tests.load(), 0) << "no test before the first interval";
  clock->Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return tests.load() == 1; }));
  // Set between the first test at 100 ms and the second at 200 ms, so the second one succeeds.
  synced = true;
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() == 1; }));
  clock->Advance(milliseconds(100));
  waiter.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(tests.load(), 2);
}

TEST(WaitForCacheSync, StopEndsTheWaitWithFalse) {
  std::stop_source stop;
  // Starts true so that the false must come from the call.
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = WaitForCacheSync(stop.get_token(), {[] { return false; }}); });
  std::this_thread::sleep_for(milliseconds(250));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result.load());
}

}  // namespace
}  // namespace kube
