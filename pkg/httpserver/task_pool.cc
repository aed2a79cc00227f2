#include "pkg/httpserver/task_pool.h"

#include <algorithm>
#include <utility>

namespace httpserver {

TaskPool::~TaskPool() {
  // Running tasks may still submit more (a connection handing on a stream),
  // so join until no thread is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      if (threads_.empty()) break;
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& t : threads) t.join();
  }
}

size_t TaskPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void TaskPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void TaskPool::Submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // A queued task always finds a thread: an idle one that has not yet been
    // promised a task, or a new one.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else {
      threads_.emplace_back([this] { Work(); });
    }
    ReapLocked(done);
  }
  // Threads that have ended are joined outside the lock; join returns at once.
  for (auto& t : done) t.join();
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleTime, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures are released outside the lock
    lock.lock();
  }
  finished_.push_back(std::this_thread::get_id());
}

}  // namespace httpserver
