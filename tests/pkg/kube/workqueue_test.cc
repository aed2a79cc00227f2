/*
 * Exercises a work queue that hands keys to workers, together with the rate limiters that decide
 * how long a failed key waits. A key passes from waiting to processing at Get and leaves
 * processing at Done. Delayed keys wait apart until their time comes. Most tests pass in a fake
 * clock and move it by hand, while short real sleeps give the queue's own thread a chance to act
 * wrongly.
 */
#include "pkg/kube/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/pkg/kube/fake_source.h"

namespace kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;

TEST(WorkQueue, WaitingKeyIsQueuedOnceAndKeysComeOutInOrder) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(clock);
  q.Add("kube-system/a");
  // The second add of kube-system/a finds the key still waiting, so it neither adds an entry nor
  // moves it behind b: four adds leave three keys.
  q.Add("kube-system/b");
  q.Add("kube-system/a");
  q.Add("kube-system/c");
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(q.Get(), "kube-system/a");
  EXPECT_EQ(q.Get(), "kube-system/b");
  EXPECT_EQ(q.Get(), "kube-system/c");
  EXPECT_EQ(q.Len(), 0);
}

TEST(WorkQueue, KeyAddedWhileProcessingComesBackOnceDone) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(clock);
  q.Add("k");
  ASSERT_EQ(q.Get(), "k");
  // Both adds arrive while the key is being processed, so they merge into one pending return. Done
  // then makes Len go from 0 to 1, not 2.
  q.Add("k");
  q.Add("k");
  EXPECT_EQ(q.Len(), 0) << "a key being processed must not be handed out twice at once";
  q.Done("k");
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.Get(), "k");
  q.Done("k");
  EXPECT_EQ(q.Len(), 0);
}

TEST(WorkQueue, ShutDownHandsOutWhatWaitsThenReportsShutDown) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(clock);
  q.Add("a");
  q.Add("b");
  q.ShutDown();
  // Adds after ShutDown are ignored, even with a zero delay, while a and b, queued before it,
  // still come out.
  q.Add("c");
  q.AddAfter("d", milliseconds(0));
  EXPECT_TRUE(q.ShuttingDown());
  EXPECT_EQ(q.Get(), "a");
  EXPECT_EQ(q.Get(), "b");
  EXPECT_EQ(q.Get(), std::nullopt);
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(WorkQueue, BlockedGetWakesForAddAndForShutDown) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(clock);
  std::optional<std::string> first, second;
  std::atomic<int> got{0};
  std::thread worker([&] {
    first = q.Get();
    ++got;
    second = q.Get();
    ++got;
  });
  // The pause lets the worker reach its blocking Get. On a slow machine the check still holds,
  // because nothing has been added yet.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(got.load(), 0);
  q.Add("x");
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  q.ShutDown();
  worker.join();
  // The worker writes these two plain optionals, so they are read only after join.
  EXPECT_EQ(first, "x");
  EXPECT_EQ(second, std::nullopt);
}

TEST(RateLimiter, PerKeyDelayDoublesFromFiveMillisecondsToThousandSeconds) {
  ItemExponentialFailureRateLimiter limiter(milliseconds(5), seconds(1000));
  const Duration expected[] = {milliseconds(5),  milliseconds(10), milliseconds(20),
                               milliseconds(40), milliseconds(80), milliseconds(160)};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limiter.When("k"), expected[i]);
    EXPECT_EQ(limiter.NumRequeues("k"), static_cast<int>(i + 1));
  }
  EXPECT_EQ(limiter.When("other"), milliseconds(5)) << "counts are kept per key";
  // 5 ms * 2^18 is about 1311 s: from there on the maximum holds, also far
  // beyond the point where the doubling would overflow.
  for (int i = 6; i < 18; ++i) (void)limiter.When("k");
  // Six calls in the table and twelve in the loop make eighteen, so this one is 5 ms * 2^18, the
  // first above the maximum. The call before it gave about 655 s.
  EXPECT_EQ(limiter.When("k"), seconds(1000));
  for (int i = 0; i < 100; ++i) (void)limiter.When("k");
  EXPECT_EQ(limiter.When("k"), seconds(1000));

  limiter.Forget("k");
  EXPECT_EQ(limiter.NumRequeues("k"), 0);
  EXPECT_EQ(limiter.When("k"), milliseconds(5));
}

TEST(RateLimiter, OverallBucketAllowsBurstOfHundredThenTenPerSecond) {
  auto clock = std::make_shared<FakeClock>();
  BucketRateLimiter bucket(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.When("k" + std::to_string(i)), Duration::zero()) << i;
  // With the burst spent, callers borrow future tokens: at ten per second the first waits 100 ms
  // and the next 200 ms, whatever their keys.
  EXPECT_EQ(bucket.When("a"), milliseconds(100));
  EXPECT_EQ(bucket.When("b"), milliseconds(200));
  // One second refills ten tokens, two of which were owed.
  clock->Advance(seconds(1));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(bucket.When("c"), Duration::zero()) << i;
  EXPECT_EQ(bucket.When("c"), milliseconds(100));
  // The bucket never holds more than its burst.
  clock->Advance(seconds(3600));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.When("d"), Duration::zero()) << i;
  EXPECT_EQ(bucket.When("d"), milliseconds(100));
}

TEST(RateLimiter, DefaultTakesTheLargerOfKeyDelayAndBucket) {
  auto clock = std::make_shared<FakeClock>();
  auto limiter = DefaultControllerRateLimiter(clock);
  for (Duration d :
       {milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80)}) {
    EXPECT_EQ(limiter->When("kube-system/policy"), d);
  }
  EXPECT_EQ(limiter->NumRequeues("kube-system/policy"), 5);
  // Forget clears the key's failure count but gives no tokens back to the bucket, which is why 95
  // more calls are enough to empty it.
  limiter->Forget("kube-system/policy");
  EXPECT_EQ(limiter->NumRequeues("kube-system/policy"), 0);
  // 5 tokens taken above; drain the rest of the burst with fresh keys.
  for (int i = 0; i < 95; ++i) (void)limiter->When("key" + std::to_string(i));
  EXPECT_EQ(limiter->When("fresh"), milliseconds(100)) << "an empty bucket outweighs a first failure";
}

TEST(WorkQueue, AddRateLimitedComesBackAfterTheKeyDelay) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(clock);
  q.AddRateLimited("k");
  EXPECT_EQ(q.NumRequeues("k"), 1);
  clock->Advance(milliseconds(4));
  // Advancing the fake clock does not wait for other threads, so real time is needed for a
  // premature return to show up in Len.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(q.Len(), 0) << "back before its 5 ms";
  clock->Advance(milliseconds(1));
  EXPECT_EQ(q.Get(), "k");
  // Done ends the processing but keeps the failure count, hence the longer delay next time.
  q.Done("k");

  q.AddRateLimited("k");  // second failure: 10 ms
  clock->Advance(milliseconds(9));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(q.Len(), 0);
  clock->Advance(milliseconds(1));
  EXPECT_EQ(q.Get(), "k");
  q.Done("k");

  q.Forget("k");
  EXPECT_EQ(q.NumRequeues("k"), 0);
  q.AddRateLimited("k");  // counted afresh: 5 ms
  clock->Advance(milliseconds(5));
  EXPECT_EQ(q.Get(), "k");
}

TEST(WorkQueue, KeyDelayedTwiceComesBackOnceAtTheEarlierTime) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(clock);
  q.AddAfter("k", milliseconds(50));
  q.AddAfter("k", milliseconds(10));
  q.AddAfter("k", milliseconds(30));
  clock->Advance(milliseconds(10));
  EXPECT_EQ(q.Get(), "k");
  q.Done("k");
  // This passes the 30 ms and 50 ms deadlines too. An empty queue shows that the three requests
  // were merged into one.
  clock->Advance(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(q.Len(), 0);
}

TEST(WorkQueue, DelayedKeysAreDroppedAtShutDown) {
  auto clock = std::make_shared<FakeClock>();
  auto q = std::make_unique<RateLimitingQueue>(clock);
  q->AddAfter("k", seconds(1));
  q->ShutDown();
  clock->Advance(seconds(2));
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(q->Get(), std::nullopt);
  q.reset();  // joins the delaying task
}

TEST(WorkQueue, ManyProducersOneWorker) {
  RateLimitingQueue q;
  std::atomic<int> handled{0};
  std::thread worker([&] {
    while (auto key = q.Get()) {
      ++handled;
      q.Done(*key);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        // Each producer offers 20 distinct keys ten times over. Repeats may merge while a key
        // waits, so the number handled varies between runs and the test just asks for more than
        // zero.
        q.Add("p" + std::to_string(p) + "/" + std::to_string(i % 20));
        if (i % 50 == 0) q.AddRateLimited("p" + std::to_string(p) + "/retry");
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return q.Len() == 0; }));
  q.ShutDown();
  worker.join();
  EXPECT_GT(handled.load(), 0);
}

}  // namespace
}  // namespace kube
