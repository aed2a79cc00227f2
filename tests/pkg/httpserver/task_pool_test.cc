// The pool that gives every connection and stream a task of its own.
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
      pool.Submit([&] {
        started.count_down();
        started.wait();
        ++done;
      });
    }
  }  // the destructor waits for them
  EXPECT_EQ(done.load(), kTasks);
}

TEST(TaskPool, IdleThreadsAreReused) {
  TaskPool pool;
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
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
          pool.Submit([&] {
            ++done;
            pool.Submit([&] { ++done; });  // a connection handing on a stream
          });
        }
      });
    }
    for (auto& s : submitters) s.join();
  }
  EXPECT_EQ(done.load(), 8 * 250 * 2);
}

TEST(HttpDate, MatchesTheCalendar) {
  for (std::time_t t : {std::time_t{0}, std::time_t{951782400} /* 2000-02-29 */, std::time_t{4107542399},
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
