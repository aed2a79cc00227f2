// TaskPool: runs each submitted task on a thread of its own at once.
//
// A task never waits for another to finish: when no thread is idle, Submit
// starts a new one. Threads that have finished a task wait a while for the
// next one and end after kIdleTime without work, so a burst leaves no threads
// behind for long. This gives every connection and every HTTP/2 stream its own
// task without paying for a thread start on each request under steady load.
//
// Submit is safe from any thread, tasks included. The destructor waits for
// every running task to return and joins every thread; no task may be
// submitted once it has begun. Tasks must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httpserver {

class TaskPool {
 public:
  static constexpr std::chrono::seconds kIdleTime{30};

  TaskPool() = default;
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads that exist now (running or idle); for tests and diagnostics.
  size_t thread_count() const;

 private:
  void Work();
  void ReapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_: threads waiting for a task
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  std::vector<std::thread::id> finished_;    // guarded by mu_: threads that have left Work
};

}  // namespace httpserver
