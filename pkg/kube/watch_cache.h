// The watch cache of ConfigMaps: a local copy of the ConfigMaps of its
// source (the service's source covers the one namespace kube-system), filled
// by a listing and kept current by a watch, that notifies its handlers of
// every change and answers lookups without a request.
//
// What it does, on a task of its own (Run):
// - Lists, then watches from the listing's resource version. When a watch
//   ends normally (the server closed it), it watches again at once from the
//   last resource version it saw (the listing's, an event's or a bookmark's),
//   without a listing. Only after an expiry (status 410, as the refusal of the
//   watch or as an ERROR event) or a failure (of the watch or of a listing)
//   does it list again, about a second later.
// - A failure makes the copy out of date until a listing succeeds again: the
//   first failure of such a stretch is logged once as a warning with its cause,
//   the retries say nothing, and the listing that ends it logs one info line.
//   An expiry is routine and says nothing.
// - Each listing is compared with the local copy: a new object is reported as
//   added, a known one as updated (old, new), also when its resource version
//   did not change, and one that is no longer listed as deleted, with a
//   DeletedFinalStateUnknown marker that carries only its key, because its
//   final state was missed. So the first listing reports every object as
//   added. Watch events are reported as they come: added or updated (updated
//   when the object was known already) and deleted with the last state.
// - Every resync period after the first listing it reports every cached object
//   as updated with the same object as old and new. The copy holds each
//   object once, shared and never changed, so a resync copies none.
// - Notifications reach the handlers on ONE task, one at a time, in the order
//   of the events. HasSynced() answers true once the notifications of the
//   first listing have all been handed to the handlers.
//
// Lookups (ConfigMapLister) and HasSynced are safe from any task. Handlers are
// registered before Run and stay for the life of the cache. The source must
// outlive the cache; a lister is valid while its cache lives.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/kube/clock.h"
#include "pkg/kube/watch_source.h"

namespace kube {

// Handed to a delete handler for an object that a relisting no longer found.
struct DeletedFinalStateUnknown {
  std::string Key;
};

// What a handler receives. std::monostate stands for an object without
// metadata (no key can be made of it); the cache itself never sends one.
using Object = std::variant<std::monostate, ConfigMap, DeletedFinalStateUnknown>;

// "namespace/name", or the name alone for an object without a namespace.
std::string MetaNamespaceKeyFunc(const ConfigMap& cm);
// As MetaNamespaceKeyFunc; a deletion marker gives the key it carries.
// Fails with "object has no meta: %v" for an object without metadata.
base::Result<std::string> DeletionHandlingMetaNamespaceKeyFunc(const Object& obj);
// The namespace and the name of a key: one part is a name without namespace,
// more than two fail with "unexpected key format: %q".
base::Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(const std::string& key);

struct ResourceEventHandlerFuncs {
  std::function<void(const Object& obj)> AddFunc;  // obj holds a ConfigMap
  std::function<void(const ConfigMap& old_obj, const ConfigMap& new_obj)> UpdateFunc;
  std::function<void(const Object& obj)> DeleteFunc;  // a ConfigMap or a DeletedFinalStateUnknown
};

// Where the cache says whether its copy is current: `warning` once when a
// failure makes it out of date (the text holds the cause), `info` once when a
// listing has made it current again. Either may be empty.
struct CacheLog {
  std::function<void(const std::string&)> warning;
  std::function<void(const std::string&)> info;
};

class ConfigMapInformer;

// Lookup of a ConfigMap by namespace and name in the local copy.
class ConfigMapLister {
 public:
  // The ConfigMap, or an error of kind kNotFound when the copy has none.
  base::Result<ConfigMap> Get(const std::string& ns, const std::string& name) const;

 private:
  friend class ConfigMapInformer;
  explicit ConfigMapLister(const ConfigMapInformer* informer) : informer_(informer) {}
  const ConfigMapInformer* informer_;
};

class ConfigMapInformer {
 public:
  static constexpr Duration kRelistDelay = std::chrono::seconds(1);

  // A zero `resync` turns the periodic re-delivery off.
  ConfigMapInformer(ConfigMapSource& source, Duration resync, CacheLog log,
                    std::shared_ptr<const Clock> clock = Clock::Real());
  ConfigMapInformer(const ConfigMapInformer&) = delete;
  ConfigMapInformer& operator=(const ConfigMapInformer&) = delete;

  void AddEventHandler(ResourceEventHandlerFuncs handler);
  ConfigMapLister Lister() const { return ConfigMapLister(this); }
  bool HasSynced() const { return synced_.load(); }

  // Lists, watches and notifies until `stop` is requested; blocks until then.
  void Run(std::stop_token stop);

 private:
  friend class ConfigMapLister;
  using Shared = std::shared_ptr<const ConfigMap>;
  struct Notification {
    enum class Kind { kAdd, kUpdate, kDelete, kSynced } kind;
    Shared obj;               // the new state, or what was deleted; none for a marker
    Shared old_obj;           // kUpdate only
    std::string deleted_key;  // kDelete of an object whose final state is unknown
  };

  void Replace(std::vector<ConfigMap> items, bool first);
  void Apply(const WatchEvent& event);
  void PushLocked(Notification n);
  // Stores `cm` under `key` and queues its add, or its update when the key
  // is known; mu_ is held.
  void StoreLocked(std::string key, Shared cm);
  void Deliver(std::stop_token stop);
  // Logs the warning of a failure unless the copy is out of date already.
  void Failed(const base::Error& err);

  ConfigMapSource& source_;
  const Duration resync_;
  CacheLog log_;
  const std::shared_ptr<const Clock> clock_;
  std::vector<ResourceEventHandlerFuncs> handlers_;  // fixed once Run starts

  mutable std::mutex mu_;
  std::condition_variable_any pending_cv_;
  std::map<std::string, Shared> items_;  // guarded by mu_; the local copy by key
  std::deque<Notification> pending_;     // guarded by mu_; not yet handed to the handlers
  std::atomic<bool> synced_{false};
  bool out_of_date_ = false;  // Run's task only: a failure was logged, no listing since
};

// Makes the watch cache of ConfigMaps over a source it owns, and runs it on a
// task of its own. Destroying the factory stops that task and waits for it.
class InformerFactory {
 public:
  InformerFactory(std::unique_ptr<ConfigMapSource> source, Duration resync, CacheLog log,
                  std::shared_ptr<const Clock> clock = Clock::Real());
  ~InformerFactory();
  InformerFactory(const InformerFactory&) = delete;
  InformerFactory& operator=(const InformerFactory&) = delete;

  ConfigMapInformer& ConfigMaps() { return informer_; }

  // Starts the watch cache, once; it runs until `stop` is requested or the
  // factory is destroyed. Returns at once.
  void Start(std::stop_token stop);

 private:
  std::unique_ptr<ConfigMapSource> source_;
  ConfigMapInformer informer_;
  std::stop_source own_stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::thread task_;
};

}  // namespace kube
