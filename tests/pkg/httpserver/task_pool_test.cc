// The worker pool that runs the server's handlers.
#include "pkg/httpserver/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <latch>
#include <thread>
#include <vector>

#include "pkg/httpserver/conn.h"

namespace httpserver {
namespace {

TEST(TaskPool, EveryTaskRunsAtOnceOnItsOwnThread) {
  // 64 tasks that each wait for all the others to have started: they can
  // only finish if none waits for a thread.
  constexpr int kTasks = 64;
  std::latch started(kTasks);
  std::atomic<int> done{0};
  {
    TaskPool pool;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        started.count_down();
        started.wait();
        ++done;
      }));
    }
  }  // the destructor waits for them
  EXPECT_EQ(done.load(), kTasks);
}

TEST(TaskPool, IdleThreadsAreReused) {
  TaskPool pool;
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Submit([&] { ran = true; }));
    while (!ran) std::this_thread::yield();
    // Let the thread go back to the idle list before the next task.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LE(pool.thread_count(), 3u);
}

TEST(TaskPool, TasksSubmittedFromTasksAndThreadsAllRun) {
  std::atomic<int> done{0};
  {
    TaskPool pool;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) {
          EXPECT_TRUE(pool.Submit([&] {
            ++done;
            EXPECT_TRUE(pool.Submit([&] { ++done; }));  // a task handing on more work
          }));
        }
      });
    }
    for (auto& s : submitters) s.join();
  }
  EXPECT_EQ(done.load(), 8 * 250 * 2);
}

TEST(TaskPool, AtTheCeilingTasksWaitForAThread) {
  std::atomic<int> running{0}, most{0}, done{0};
  {
    TaskPool pool(4);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
      }));
    }
    EXPECT_LE(pool.thread_count(), 4u);
  }  // queued tasks run before the destructor returns
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), 4);
}

TEST(TaskPool, WorkThatComesBackAsItIsAnsweredNeedsNoMoreThreadsThanItHasAtOnce) {
  // Eight clients, each with one request at a time: a task hands its answer
  // back (and the client sends the next request at once) while it still has
  // a little left to do. The next request waits for that thread instead of
  // starting a new one.
  constexpr int kClients = 8;
  TaskPool pool;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::atomic<bool> answered{false};
        ASSERT_TRUE(pool.Submit([&] {
          TaskPool::Finishing();
          answered = true;
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // releasing what it held
        }));
        while (!answered) std::this_thread::yield();
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_LE(pool.thread_count(), size_t{kClients});
  TaskPool::Finishing();  // not a pool thread: nothing happens
}

TEST(HttpDate, MatchesTheCalendar) {
  for (std::time_t t :
       {std::time_t{0}, std::time_t{951782400} /* 2000-02-29 */, std::time_t{4107542399},
        std::time_t{4107542400} /* 2100-03-01 */, std::time_t{1798000123}, std::time(nullptr)}) {
    char want[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(internal::FormatHttpDate(t), want) << t;
  }
}

}  // namespace
}  // namespace httpserver
