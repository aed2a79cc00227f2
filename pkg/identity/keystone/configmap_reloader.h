// ConfigMapReloader: keeps the policy list and the synchronisation settings
// up to date with their ConfigMaps in kube-system.
//
// A watch cache of the ConfigMaps of kube-system feeds a rate-limited work
// queue with the keys of the two configured ConfigMaps; one worker takes the
// keys, reads the ConfigMap from the cache's copy (no request) and installs
// the new list in the Authorizer or the new settings in the Syncer. A
// deleted policy ConfigMap leaves an empty list (every request denied), a
// deleted sync ConfigMap the default settings.
//
// Ownership: the reloader owns its queue, its watch cache with the source
// under it, and its worker; the Authorizer and the Syncer belong to the
// caller and must outlive the reloader.
//
// Threads: the cache's handlers run on the cache's task and only queue keys;
// the worker runs on one task of its own. It builds a new list or new
// settings outside every lock and holds the Authorizer's or the Syncer's
// mutex only for the swap (SetPolicyList, SetSyncConfig), never both at
// once. Start blocks until the first listing is in; Stop and the destructor
// end the worker and the cache's task and wait for them.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/authorizer.h"
#include "pkg/identity/keystone/sync.h"
#include "pkg/kube/client.h"
#include "pkg/kube/watch_cache.h"
#include "pkg/kube/workqueue.h"

namespace keystone {

// The ConfigMaps of kube-system, listed and watched through `client`.
std::unique_ptr<kube::ConfigMapSource> KubeSystemConfigMaps(std::shared_ptr<const kube::Client> client);

class ConfigMapReloader {
 public:
  // The names of the two ConfigMaps in kube-system; an empty name (not
  // configured) matches nothing. One ConfigMap may serve both.
  struct Names {
    std::string policy;
    std::string sync;
  };

  // Makes the queue and the watch cache over `source` and registers the
  // handlers; nothing runs before Start.
  ConfigMapReloader(Names names, Authorizer& authz, Syncer& syncer,
                    std::unique_ptr<kube::ConfigMapSource> source,
                    std::shared_ptr<const kube::Clock> clock = kube::Clock::Real());
  ~ConfigMapReloader();
  ConfigMapReloader(const ConfigMapReloader&) = delete;
  ConfigMapReloader& operator=(const ConfigMapReloader&) = delete;

  // Starts the watch cache, waits (without a time limit) for its first
  // listing, then starts the worker. Once.
  void Start();
  // Shuts the queue down, so that the worker ends, and stops the watch cache.
  // Waits for the worker; may be called more than once.
  void Stop();

 private:
  friend struct ConfigMapReloaderTestPeer;  // drives the handlers and the worker

  void enqueueConfigMap(const kube::Object& obj);  // the add and delete handler
  void UpdateConfigMap(const kube::ConfigMap& old_cm, const kube::ConfigMap& new_cm);  // the update handler
  void runWorker();        // until the work queue is shut down
  bool processNextItem();  // false once the work queue is shut down
  base::Error processItem(const std::string& key);
  void updatePolicies(const kube::ConfigMap& cm, const std::string& key);
  void updateSyncConfig(const kube::ConfigMap& cm, const std::string& key);

  const Names names_;
  Authorizer& authz_;
  Syncer& syncer_;
  std::stop_source stop_;  // requested by Stop
  kube::RateLimitingQueue queue_;
  kube::InformerFactory informer_;
  kube::ConfigMapLister lister_;
  std::thread worker_;  // the periodic runner of runWorker, started by Start
};

}  // namespace keystone
