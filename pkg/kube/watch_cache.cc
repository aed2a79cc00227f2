#include "pkg/kube/watch_cache.h"

#include <optional>
#include <set>

#include "pkg/base/format.h"

namespace kube {

std::string MetaNamespaceKeyFunc(const ConfigMap& cm) {
  if (cm.namespace_name.empty()) return cm.name;
  return cm.namespace_name + "/" + cm.name;
}

base::Result<std::string> DeletionHandlingMetaNamespaceKeyFunc(const Object& obj) {
  if (const auto* marker = std::get_if<DeletedFinalStateUnknown>(&obj)) return marker->Key;
  if (const auto* cm = std::get_if<ConfigMap>(&obj)) return MetaNamespaceKeyFunc(*cm);
  return base::Errorf("object has no meta: %v", "object does not implement the Object interfaces");
}

// "a/b" gives ("a", "b") and "b" gives ("", "b"), while "a/b/c" fails on its second slash. Empty
// parts pass: "a/" gives an empty name.
base::Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(const std::string& key) {
  size_t first = key.find('/');
  if (first == std::string::npos) return std::make_pair(std::string(), key);
  if (key.find('/', first + 1) != std::string::npos) return base::Errorf("unexpected key format: %q", key);
  return std::make_pair(key.substr(0, first), key.substr(first + 1));
}

base::Result<ConfigMap> ConfigMapLister::Get(const std::string& ns, const std::string& name) const {
  std::string key = ns.empty() ? name : ns + "/" + name;
  std::shared_ptr<const ConfigMap> found;
  {
    std::lock_guard<std::mutex> lock(informer_->mu_);
    auto it = informer_->items_.find(key);
    if (it != informer_->items_.end()) found = it->second;
  }
  if (!found) {
    return base::Error(base::format::Sprintf("configmap %q not found", name), base::ErrorKind::kNotFound,
                       404);
  }
  return *found;  // copied outside the lock
}

ConfigMapInformer::ConfigMapInformer(ConfigMapSource& source, Duration resync, CacheLog log,
                                     std::shared_ptr<const Clock> clock)
    : source_(source), resync_(resync), log_(std::move(log)), clock_(std::move(clock)) {}

void ConfigMapInformer::AddEventHandler(ResourceEventHandlerFuncs handler) {
  handlers_.push_back(std::move(handler));
}

void ConfigMapInformer::Failed(const base::Error& err) {
  if (out_of_date_) return;  // said once per stretch of failures
  out_of_date_ = true;
  if (log_.warning) log_.warning(base::format::Sprintf("ConfigMap cache is out of date, retrying: %v", err));
}

void ConfigMapInformer::PushLocked(Notification n) {
  pending_.push_back(std::move(n));
  pending_cv_.notify_all();
}

void ConfigMapInformer::StoreLocked(std::string key, Shared cm) {
  auto it = items_.find(key);
  if (it == items_.end()) {
    PushLocked({Notification::Kind::kAdd, cm, nullptr, {}});
    items_.emplace(std::move(key), std::move(cm));
  } else {
    PushLocked({Notification::Kind::kUpdate, cm, it->second, {}});
    it->second = std::move(cm);
  }
}

void ConfigMapInformer::Replace(std::vector<ConfigMap> items, bool first) {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> listed;
  for (auto& item : items) {
    std::string key = MetaNamespaceKeyFunc(item);
    listed.insert(key);
    StoreLocked(std::move(key), std::make_shared<const ConfigMap>(std::move(item)));
  }
  for (auto it = items_.begin(); it != items_.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    // Deleted while no watch was looking: its final state is unknown.
    PushLocked({Notification::Kind::kDelete, nullptr, nullptr, it->first});
    it = items_.erase(it);
  }
  if (first) PushLocked({Notification::Kind::kSynced, nullptr, nullptr, {}});
}

void ConfigMapInformer::Apply(const WatchEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string key = MetaNamespaceKeyFunc(event.object);
  auto it = items_.find(key);
  auto cm = std::make_shared<const ConfigMap>(event.object);
  switch (event.type) {
    case WatchEventType::kAdded:
    case WatchEventType::kModified:
      StoreLocked(std::move(key), std::move(cm));
      break;
    case WatchEventType::kDeleted:
      if (it != items_.end()) items_.erase(it);
      PushLocked({Notification::Kind::kDelete, std::move(cm), nullptr, {}});
      break;
    case WatchEventType::kBookmark:
    case WatchEventType::kError:
      break;  // handled by Run
  }
}

void ConfigMapInformer::Deliver(std::stop_token stop) {
  TimePoint next_resync = Clock::kNever;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    clock_->WaitUntil(pending_cv_, lock, stop, next_resync, [this] { return !pending_.empty(); });
    if (stop.stop_requested()) return;
    if (pending_.empty()) {
      if (clock_->Now() < next_resync) continue;
      // Queued behind any event not yet handed out, so the handlers see the
      // re-deliveries in the same order as the store changed. Only the
      // references are queued: the objects stay where they are.
      for (const auto& [key, cm] : items_) PushLocked({Notification::Kind::kUpdate, cm, cm, {}});
      next_resync = clock_->Now() + resync_;
      continue;
    }
    Notification n = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    const Notification::Kind kind = n.kind;
    switch (kind) {
      case Notification::Kind::kAdd: {
        const Object obj(*n.obj);
        for (auto& h : handlers_)
          if (h.AddFunc) h.AddFunc(obj);
        break;
      }
      case Notification::Kind::kUpdate:
        for (auto& h : handlers_)
          if (h.UpdateFunc) h.UpdateFunc(*n.old_obj, *n.obj);
        break;
      case Notification::Kind::kDelete: {
        const Object obj = n.obj ? Object(*n.obj) : Object(DeletedFinalStateUnknown{n.deleted_key});
        for (auto& h : handlers_)
          if (h.DeleteFunc) h.DeleteFunc(obj);
        break;
      }
      case Notification::Kind::kSynced:
        synced_.store(true);
        break;
    }
    n = {};  // lets go of the objects before the lock is taken again
    lock.lock();
    if (kind == Notification::Kind::kSynced && resync_ > Duration::zero()) {
      next_resync = clock_->Now() + resync_;
    }
  }
}

namespace {

// The text of an ERROR event's Status, as an error of the watch.
std::string StatusText(const WatchEvent& event) {
  if (!event.status_message.empty()) return event.status_message;
  if (!event.status_reason.empty()) return event.status_reason;
  return base::format::Sprintf("an ERROR event with status %d", event.status_code);
}

}  // namespace

void ConfigMapInformer::Run(std::stop_token stop) {
  std::thread delivery([this, stop] { Deliver(stop); });
  bool first = true;
  while (!stop.stop_requested()) {
    base::Result<ConfigMapList> list = source_.List();
    if (stop.stop_requested()) break;
    if (!list.ok()) {
      Failed(base::Errorf("failed to list ConfigMaps: %v", list.err));
      clock_->SleepFor(kRelistDelay, stop);
      continue;
    }
    Replace(std::move(list.value.items), first);
    first = false;
    if (out_of_date_) {
      out_of_date_ = false;
      if (log_.info) log_.info("ConfigMap cache is current again");
    }

    // Watch, and after each normal end watch again from where the last one
    // got to; anything else ends this loop and leads to a listing.
    std::string resource_version = std::move(list.value.resource_version);
    for (;;) {
      std::optional<WatchEvent> stream_error;  // an ERROR event, which ends the watch
      base::Error err = source_.Watch(
          resource_version,
          [&](const WatchEvent& event) {
            if (event.type == WatchEventType::kError) {
              stream_error = event;
              return false;
            }
            if (!event.object.resource_version.empty()) resource_version = event.object.resource_version;
            if (event.type != WatchEventType::kBookmark) Apply(event);
            return !stop.stop_requested();
          },
          [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) break;
      // An expired resource version (410) is routine: the listing catches up.
      // Other failures make the copy out of date until that listing.
      if (err) {
        if (err.http_status() != 410) Failed(base::Errorf("failed to watch ConfigMaps: %v", err));
        break;
      }
      if (stream_error) {
        if (stream_error->status_code != 410) {
          Failed(base::Errorf("watch of ConfigMaps ended with: %v", StatusText(*stream_error)));
        }
        break;
      }
    }
    if (stop.stop_requested()) break;
    clock_->SleepFor(kRelistDelay, stop);
  }
  delivery.join();
}

InformerFactory::InformerFactory(std::unique_ptr<ConfigMapSource> source, Duration resync, CacheLog log,
                                 std::shared_ptr<const Clock> clock)
    : source_(std::move(source)), informer_(*source_, resync, std::move(log), std::move(clock)) {}

InformerFactory::~InformerFactory() {
  own_stop_.request_stop();
  if (task_.joinable()) task_.join();
  // Dropping the link waits for a callback running on another thread, so none reaches own_stop_
  // once it is gone.
  link_.reset();
}

void InformerFactory::Start(std::stop_token stop) {
  if (task_.joinable()) return;
  // Passes the caller's stop on to own_stop_, whose token Run sees, so either the caller or the
  // destructor can end it. If stop was already requested, the callback runs right here and Run
  // ends without listing.
  link_.emplace(stop, std::function<void()>([this] { own_stop_.request_stop(); }));
  task_ = std::thread([this] { informer_.Run(own_stop_.get_token()); });
}

}  // namespace kube
