// A ConfigMap source for tests: an in-memory "API server" that keeps the
// history of its changes, streams them to the watch that is open at the time,
// replays those after the resource version a watch starts from, and can be
// told to end or break a watch, send an ERROR event, or fail listings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kube/watch_source.h"

namespace kube::testing {

class FakeSource : public ConfigMapSource {
 public:
  void Create(const std::string& ns, const std::string& name, std::map<std::string, std::string> data = {}) {
    Change(WatchEventType::kAdded, ns, name, std::move(data));
  }
  void Update(const std::string& ns, const std::string& name, std::map<std::string, std::string> data = {}) {
    Change(WatchEventType::kModified, ns, name, std::move(data));
  }
  void Delete(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key = ns + "/" + name;
    ConfigMap last = objects_.at(key);
    objects_.erase(key);
    ++rv_;
    last.resource_version = std::to_string(rv_);
    Stream({WatchEventType::kDeleted, last});
  }
  // The resource versions that watches started from, in order.
  std::vector<std::string> WatchedFrom() {
    std::lock_guard<std::mutex> lock(mu_);
    return watched_from_;
  }

  // The open watch returns, with `err` (no error: the server closed it).
  // Changes made from now on are not streamed to it.
  void EndWatch(base::Error err = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    watch_open_ = false;
    watch_end_ = err;
    end_requested_ = true;
    cv_.notify_all();
  }
  // An ERROR event on the open watch with that status code and message.
  void SendError(int code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    WatchEvent ev;
    ev.type = WatchEventType::kError;
    ev.status_code = code;
    ev.status_message = message;
    if (watch_open_) events_.push_back(std::move(ev));  // not part of the history
    cv_.notify_all();
  }
  void FailLists(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_lists_ = n;
  }

  int Lists() {
    std::lock_guard<std::mutex> lock(mu_);
    return lists_;
  }
  int Watches() {
    std::lock_guard<std::mutex> lock(mu_);
    return watches_;
  }
  // Blocks (real time, at most 5 s) until `n` watches have been opened.
  bool WaitForWatches(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return watches_ >= n && watch_open_; });
  }

  base::Result<ConfigMapList> List() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lists_;
    if (failing_lists_ > 0) {
      --failing_lists_;
      return base::Error("connection refused");
    }
    ConfigMapList list;
    for (const auto& [key, cm] : objects_) list.items.push_back(cm);
    list.resource_version = std::to_string(rv_);
    return list;
  }

  base::Error Watch(const std::string& resource_version,
                    const std::function<bool(const WatchEvent&)>& on_event,
                    const std::function<bool()>& should_stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++watches_;
    watched_from_.push_back(resource_version);
    const int from = std::stoi(resource_version);
    watch_open_ = true;
    end_requested_ = false;
    events_.clear();
    for (const auto& ev : history_) {
      if (std::stoi(ev.object.resource_version) > from) events_.push_back(ev);
    }
    cv_.notify_all();
    for (;;) {
      cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !events_.empty() || end_requested_; });
      while (!events_.empty()) {
        WatchEvent ev = std::move(events_.front());
        events_.pop_front();
        lock.unlock();
        bool go_on = on_event(ev);
        bool stop = !go_on || should_stop();
        lock.lock();
        if (stop) return Closed({});
      }
      if (end_requested_) return Closed(watch_end_);
      lock.unlock();
      bool stop = should_stop();
      lock.lock();
      if (stop) return Closed({});
    }
  }

 private:
  void Change(WatchEventType type, const std::string& ns, const std::string& name,
              std::map<std::string, std::string> data) {
    std::lock_guard<std::mutex> lock(mu_);
    ++rv_;
    ConfigMap cm{ns, name, "uid-" + ns + "-" + name, std::to_string(rv_), std::move(data)};
    objects_[ns + "/" + name] = cm;
    Stream({type, cm});
  }
  void Stream(WatchEvent ev) {  // mu_ held
    history_.push_back(ev);
    if (!watch_open_) return;
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }
  base::Error Closed(base::Error err) {  // mu_ held
    watch_open_ = false;
    end_requested_ = false;
    events_.clear();
    watch_end_ = {};
    return err;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ConfigMap> objects_;
  int rv_ = 100;
  bool watch_open_ = false;
  bool end_requested_ = false;
  base::Error watch_end_;
  std::deque<WatchEvent> events_;
  std::vector<WatchEvent> history_;  // every change, for watches that start behind
  std::vector<std::string> watched_from_;
  int failing_lists_ = 0;
  int lists_ = 0;
  int watches_ = 0;
};

// Polls `cond` every millisecond for up to `timeout` of real time.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kube::testing
