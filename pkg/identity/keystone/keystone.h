// KeystoneAuth: the service object of the webhook server.
//
// NewKeystoneAuth builds it once at start-up from the validated Config: the
// Keystone identity client, the initial policy list and synchronisation
// settings, and the Authenticator, Authorizer and Syncer around them. Run
// then serves "/webhook" over HTTPS until the process ends; Handler answers
// each TokenReview and SubjectAccessReview posted there.
//
// Ownership: the service object owns everything it holds for the life of the
// process and keeps a reference to the Config that main built (never a copy);
// nothing is set again after construction.
//
// Threads: NewKeystoneAuth runs alone on the main task. Run blocks its task
// for good. Handler runs on many request tasks at once: a request's document,
// attributes and user info belong to that request alone, and the only shared
// state it touches is read through the Authorizer and the Syncer, each under
// its own mutex (never both at once).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/httpserver/http.h"
#include "pkg/identity/keystone/authenticator.h"
#include "pkg/identity/keystone/authorizer.h"
#include "pkg/identity/keystone/config.h"
#include "pkg/identity/keystone/sync.h"
#include "pkg/identity/keystone/types.h"
#include "pkg/json/json.h"
#include "pkg/kube/client.h"
#include "pkg/kube/watch_cache.h"
#include "pkg/kube/workqueue.h"

namespace keystone {

class KeystoneAuth;

// Builds the service object (see above). Errors carry the texts that main
// logs before it exits with code 1, e.g. "failed to initialize keystone
// client: %v" or "failed to extract policy from policy file %s: %v".
base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(Config& c);

class KeystoneAuth {
 public:
  KeystoneAuth(const KeystoneAuth&) = delete;
  KeystoneAuth& operator=(const KeystoneAuth&) = delete;
  ~KeystoneAuth();

  // Serves the webhook on the configured address with the configured
  // certificate and key. Does not return while the service works: a failure
  // of the HTTPS server is logged at fatal level, which ends the process
  // with exit code 255.
  void Run();

  // The handler of "/webhook": every method, every query.
  void Handler(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // Validates the token and writes the TokenReview answer; the user info
  // exactly when the answer was a 200.
  std::optional<userInfo> authenticateToken(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                            const std::string& token, json::Value& data);
  // Decides the SubjectAccessReview and writes its answer.
  void authorizeToken(httpserver::ResponseWriter& w, const httpserver::Request& r, json::Value& data);

 private:
  friend base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(Config& c);
  friend struct KeystoneAuthTestPeer;  // builds one around a fake watch cache

  // The ConfigMap watcher (keystone_watcher.cc). The handlers run on the watch
  // cache's task and only queue keys of the two configured ConfigMaps in
  // kube-system; the worker runs on one task of its own.
  void enqueueConfigMap(const kube::Object& obj);  // the add and delete handler
  void updateConfigMap(const kube::ConfigMap& old_cm, const kube::ConfigMap& new_cm);  // the update handler
  void runWorker();        // until the work queue is shut down
  bool processNextItem();  // false once the work queue is shut down
  base::Error processItem(const std::string& key);
  void updatePolicies(const kube::ConfigMap& cm, const std::string& key);
  void updateSyncConfig(const kube::ConfigMap& cm, const std::string& key);
  // Makes the work queue and the watch cache and registers the handlers;
  // nothing starts before Run. Only with a Kubernetes client.
  void watchConfigMaps();

  KeystoneAuth(std::unique_ptr<Authenticator> authn, std::unique_ptr<Authorizer> authz,
               std::shared_ptr<const kube::Client> k8s_client, std::unique_ptr<Syncer> syncer,
               const Config& config);

  std::unique_ptr<Authenticator> authn_;
  std::unique_ptr<Authorizer> authz_;              // owns the policy list
  std::shared_ptr<const kube::Client> k8sClient_;  // only with a policy or sync ConfigMap or a sync file
  std::unique_ptr<Syncer> syncer_;                 // owns the synchronisation settings, which may be none
  const Config& config_;
  std::stop_source stop_;  // requested (closed) when Run returns

  // The ConfigMap watching; present only with a Kubernetes client.
  std::unique_ptr<kube::RateLimitingQueue> queue_;
  std::unique_ptr<kube::InformerFactory> informer_;
  std::optional<kube::ConfigMapLister> lister_;
  std::function<bool()> lister_synced_;
  std::thread worker_;  // the periodic runner of runWorker, started by Run
};

}  // namespace keystone
