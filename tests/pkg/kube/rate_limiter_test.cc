#include "pkg/kube/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kube {
namespace {

using std::chrono::milliseconds;

TEST(TokenBucket, WaitSleepsForTheMissingToken) {
  auto clock_ptr = std::make_shared<FakeClock>();
  FakeClock& clock = *clock_ptr;
  TokenBucket bucket(5, 10, clock_ptr);
  for (int i = 0; i < 10; ++i) bucket.Wait();  // the burst: no sleeping on a clock that stands still

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    bucket.Wait();  // the 11th needs one token: 1/5 s
    done = true;
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.Advance(milliseconds(199));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(done.load());
  clock.Advance(milliseconds(1));
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(TokenBucket, ReserveBooksAheadInCallOrder) {
  auto clock_ptr = std::make_shared<FakeClock>();
  FakeClock& clock = *clock_ptr;
  TokenBucket bucket(5, 10, clock_ptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bucket.Reserve(), Duration::zero()) << i;
  EXPECT_EQ(bucket.Reserve(), milliseconds(200));
  EXPECT_EQ(bucket.Reserve(), milliseconds(400));
  EXPECT_EQ(bucket.Reserve(), milliseconds(600));
  // Time passing pays the booked tokens off before new ones accrue.
  clock.Advance(milliseconds(600));
  EXPECT_EQ(bucket.Reserve(), milliseconds(200));
}

TEST(TokenBucket, RefillsAtTheRateButNeverBeyondTheBurst) {
  auto clock_ptr = std::make_shared<FakeClock>();
  FakeClock& clock = *clock_ptr;
  TokenBucket bucket(5, 10, clock_ptr);
  for (int i = 0; i < 10; ++i) bucket.Wait();
  clock.Advance(milliseconds(1000));  // five tokens back
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bucket.Reserve(), Duration::zero()) << i;
  EXPECT_EQ(bucket.Reserve(), milliseconds(200));

  clock.Advance(std::chrono::hours(1));  // a long idle spell still holds only 10
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bucket.Reserve(), Duration::zero()) << i;
  EXPECT_EQ(bucket.Reserve(), milliseconds(200));
}

TEST(TokenBucket, WorkQueueShapedBucket) {
  auto clock_ptr = std::make_shared<FakeClock>();
  TokenBucket bucket(10, 100, clock_ptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bucket.Reserve(), Duration::zero());
  EXPECT_EQ(bucket.Reserve(), milliseconds(100));
}

TEST(TokenBucket, ConcurrentCallersEachGetOneToken) {
  auto clock_ptr = std::make_shared<FakeClock>();
  TokenBucket bucket(5, 10, clock_ptr);
  std::vector<std::thread> threads;
  std::atomic<int> waited_total_ms{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        waited_total_ms +=
            static_cast<int>(std::chrono::duration_cast<milliseconds>(bucket.Reserve()).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  // 40 tokens from a full bucket of 10 without time passing: the other 30 are
  // booked at 200, 400, ... 6000 ms, each once.
  int expected = 0;
  for (int k = 1; k <= 30; ++k) expected += 200 * k;
  EXPECT_EQ(waited_total_ms.load(), expected);
}

TEST(TokenBucket, RealClockSleeps) {
  TokenBucket bucket(100, 1);
  const auto start = std::chrono::steady_clock::now();
  bucket.Wait();
  bucket.Wait();  // about 10 ms later
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(9));
}

}  // namespace
}  // namespace kube
