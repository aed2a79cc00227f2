// The watch cache of ConfigMaps: a local copy of the ConfigMaps of all
// namespaces, filled by a listing and kept current by a watch, that notifies
// its handlers of every change and answers lookups without a request.
//
// What it does, on a task of its own (Run):
// - Lists, then watches from the listing's resource version. When the watch
//   ends, expires (an ERROR event with status 410) or fails, and when a
//   listing fails, it lists again about a second later. Failures (not the
//   ordinary end of a watch, nor an expiry) go to the error hook.
// - Each listing is compared with the local copy: a new object is reported as
//   added, a known one as updated (old, new), also when its resource version
//   did not change, and one that is no longer listed as deleted, with a
//   DeletedFinalStateUnknown marker that carries only its key, because its
//   final state was missed. So the first listing reports every object as
//   added. Watch events are reported as they come: added or updated (updated
//   when the object was known already) and deleted with the last state.
// - Every resync period after the first listing it reports every cached object
//   as updated with the same object as old and new.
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

// Where handled failures are reported (the process's error hook).
using ErrorHandler = std::function<void(const base::Error&)>;

class ConfigMapInformer;

// Lookup of a ConfigMap by namespace and name in the local copy.
class ConfigMapLister {
 public:
  // The ConfigMap, or an error of kind kNotFound when the copy has none.
  base::Result<ConfigMap> Get(const std::string& ns, const std::string& name) const;
  std::vector<ConfigMap> List() const;

 private:
  friend class ConfigMapInformer;
  explicit ConfigMapLister(const ConfigMapInformer* informer) : informer_(informer) {}
  const ConfigMapInformer* informer_;
};

class ConfigMapInformer {
 public:
  static constexpr Duration kRelistDelay = std::chrono::seconds(1);

  // A zero `resync` turns the periodic re-delivery off.
  ConfigMapInformer(ConfigMapSource& source, Duration resync, ErrorHandler on_error,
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
  struct Notification {
    enum class Kind { kAdd, kUpdate, kDelete, kSynced } kind;
    Object obj;         // the new state, or what was deleted
    ConfigMap old_obj;  // kUpdate only
  };

  void Replace(std::vector<ConfigMap> items, bool first);
  void Apply(const WatchEvent& event);
  void PushLocked(Notification n);
  void Deliver(std::stop_token stop);
  void Report(const base::Error& err);

  ConfigMapSource& source_;
  const Duration resync_;
  ErrorHandler on_error_;
  const std::shared_ptr<const Clock> clock_;
  std::vector<ResourceEventHandlerFuncs> handlers_;  // fixed once Run starts

  mutable std::mutex mu_;
  std::condition_variable_any pending_cv_;
  std::map<std::string, ConfigMap> items_;  // guarded by mu_; the local copy by key
  std::deque<Notification> pending_;        // guarded by mu_; not yet handed to the handlers
  std::atomic<bool> synced_{false};
};

// Makes the watch cache of ConfigMaps over a source it owns, and runs it on a
// task of its own. Destroying the factory stops that task and waits for it.
class InformerFactory {
 public:
  InformerFactory(std::unique_ptr<ConfigMapSource> source, Duration resync, ErrorHandler on_error,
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
