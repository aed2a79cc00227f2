#include "pkg/httpserver/task_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace httpserver {

thread_local TaskPool::Worker* TaskPool::current_ = nullptr;

void TaskPool::Finishing() {
  Worker* w = current_;
  if (w == nullptr || w->finishing) return;
  w->finishing = true;
  w->pool->finishing_.fetch_add(1, std::memory_order_acq_rel);
}

TaskPool::~TaskPool() {
  // Running tasks may still submit more (a connection handing on a stream),
  // so join until no thread is left.
  for (;;) {
    std::vector<std::unique_ptr<Worker>> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Worker* w : idle_) {
        std::lock_guard wl(w->mu);
        w->stop = true;
        w->cv.notify_one();
      }
      if (workers_.empty()) break;
      for (auto& w : workers_) threads.push_back(std::move(w));
      workers_.clear();
    }
    for (auto& w : threads) w->thread.join();
    std::lock_guard lock(mu_);
    finished_.clear();  // they are all joined and gone
  }
}

size_t TaskPool::thread_count() const {
  std::lock_guard lock(mu_);
  return workers_.size() - finished_.size();
}

void TaskPool::ReapLocked(std::vector<std::unique_ptr<Worker>>& out) {
  for (Worker* done : finished_) {
    auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == done; });
    if (it != workers_.end()) {
      out.push_back(std::move(*it));
      workers_.erase(it);
    }
  }
  finished_.clear();
}

bool TaskPool::Submit(std::function<void()> task) {
  std::vector<std::unique_ptr<Worker>> done;
  Worker* idle = nullptr;
  bool ok = true;
  try {
    std::lock_guard lock(mu_);
    ReapLocked(done);
    size_t live = workers_.size() - finished_.size();
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    } else if (live >= max_threads_ || finishing_.load(std::memory_order_acquire) > queued_.size()) {
      // At the ceiling, or a thread is about to be free for it.
      queued_.push_back(std::move(task));
    } else {
      auto w = std::make_unique<Worker>();
      w->pool = this;
      w->task = std::move(task);  // read by the new thread only after it starts
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      try {
        raw->thread = std::thread([this, raw] { Work(raw); });
      } catch (const std::system_error&) {
        // No thread now (a thread or memory limit): a thread that exists
        // takes the task when it is done with its own.
        task = std::move(raw->task);
        workers_.pop_back();
        if (live == 0) {
          ok = false;
        } else {
          queued_.push_back(std::move(task));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (idle != nullptr) {
    std::lock_guard wl(idle->mu);
    idle->task = std::move(task);
    idle->ready.store(true, std::memory_order_release);
    if (idle->sleeping) idle->cv.notify_one();
  }
  // Threads that have ended are joined outside the lock; join returns at once.
  for (auto& w : done) w->thread.join();
  return ok;
}

void TaskPool::Work(Worker* w) {
  current_ = w;
  std::function<void()> task;
  {
    std::lock_guard wl(w->mu);
    task = std::move(w->task);
    w->task = nullptr;
  }
  for (;;) {
    task();
    task = nullptr;  // its captures are released before the thread goes idle
    {
      std::lock_guard lock(mu_);
      if (w->finishing) {
        w->finishing = false;
        finishing_.fetch_sub(1, std::memory_order_acq_rel);
      }
      if (!queued_.empty()) {
        task = std::move(queued_.front());
        queued_.pop_front();
        continue;
      }
      if (stopping_) {
        finished_.push_back(w);
        return;
      }
      idle_.push_back(w);
    }
    auto spin_until = std::chrono::steady_clock::now() + kStayAwake;
    while (!w->ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
      std::this_thread::yield();
    }
    std::unique_lock wl(w->mu);
    if (w->task == nullptr) {
      w->sleeping = true;
      w->cv.wait_for(wl, kIdleTime, [w] { return w->task != nullptr || w->stop; });
      w->sleeping = false;
    }
    if (w->task == nullptr) {
      // Idle too long, or the pool is going: leave, unless a Submit has just
      // taken this thread off the idle list, in which case its task is on the
      // way and is run first.
      wl.unlock();
      {
        std::lock_guard lock(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), w);
        if (it != idle_.end()) {
          idle_.erase(it);
          finished_.push_back(w);
          return;
        }
      }
      wl.lock();
      w->sleeping = true;
      w->cv.wait(wl, [w] { return w->task != nullptr; });
      w->sleeping = false;
    }
    task = std::move(w->task);
    w->task = nullptr;
    w->ready.store(false, std::memory_order_relaxed);
  }
}

}  // namespace httpserver
