// TaskPool: runs submitted tasks on at most max_threads threads of its own.
//
// Below that ceiling a task never waits for another to finish: when no
// thread is idle, Submit starts a new one, unless a running task has said
// that it is all but done (Finishing), whose thread then takes it. At the
// ceiling, or when the system refuses a new thread while some thread exists,
// the task waits in a queue that the threads empty before they go idle. A
// thread that has finished a task waits up to kIdleTime for the next one and
// then ends, so a burst leaves no threads behind for long. The server's
// handler pool has a ceiling as high as its bound on work in flight, so there
// the queue only holds work while thread starts fail; its quick pool
// (CPU-only tasks) has a low ceiling and queues by design.
//
// A task is handed straight to one idle thread: the pool's lock covers only
// taking a thread off the idle list (the one that went idle last, whose
// stack and caches are warm), and the hand-over itself goes through that
// thread's own lock, so request tasks do not queue on one lock. A thread
// that has just gone idle stays awake for kStayAwake before it sleeps.
//
// Submit is safe from any thread, tasks included; it returns false, and drops
// the task, only when no thread exists and none can be started (or memory
// for the task ran out). The destructor waits for every task, queued ones
// included, to return and joins every thread. Tasks must not throw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httpserver {

// How long a thread that has run out of work (a pool thread between tasks,
// an event loop between completions) keeps looking for more, yielding its processor
// between looks, before it goes to sleep. Under load the next piece of work
// usually comes within this time, and work that finds its task awake costs
// no wake-up; an idle server pays at most this much per request.
inline constexpr std::chrono::microseconds kStayAwake{50};

class TaskPool {
 public:
  static constexpr std::chrono::seconds kIdleTime{30};

  explicit TaskPool(size_t max_threads = SIZE_MAX) : max_threads_(max_threads) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  [[nodiscard]] bool Submit(std::function<void()> task);

  // Called by a running task when all that is left of it is short (its
  // answer handed back, its captures to be released). Until it returns, a
  // Submit that finds no idle thread leaves its task queued for this thread
  // rather than starting one more: without that, work that comes back as
  // fast as it is answered would keep finding every thread a moment short of
  // idle, and the pool would creep past the work it ever has at once. Does
  // nothing on a thread that is not a pool's.
  static void Finishing();

  // Threads that exist now (running or idle); for tests and diagnostics.
  size_t thread_count() const;

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;      // guarded by mu: the next task, handed over by Submit
    bool stop = false;               // guarded by mu
    bool sleeping = false;           // guarded by mu: waiting on cv, so a hand-over must notify
    std::atomic<bool> ready{false};  // a task has been handed over (read while spinning)
    bool finishing = false;          // its own thread only: Finishing was called in this task
    TaskPool* pool = nullptr;        // set before the thread starts
    std::thread thread;              // set once by Submit, joined by the pool
  };

  void Work(Worker* w);

  static thread_local Worker* current_;  // the worker that this thread is, if any
  void ReapLocked(std::vector<std::unique_ptr<Worker>>& out);

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queued_;    // guarded by mu_: tasks that found no thread
  bool stopping_ = false;                       // guarded by mu_
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_: every live thread
  std::vector<Worker*> idle_;                   // guarded by mu_: waiting for a task, last idle at the back
  std::vector<Worker*> finished_;               // guarded by mu_: threads that have left Work
  // Tasks that have called Finishing and not returned; raised without mu_,
  // lowered under it.
  std::atomic<size_t> finishing_{0};
};

}  // namespace httpserver
