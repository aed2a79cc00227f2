// KeystoneAuth: the service object of the webhook server.
//
// NewKeystoneAuth builds it once at start-up from the validated Config: the
// Keystone identity client, the initial policy list and synchronisation
// settings, and around them the Authenticator, the Authorizer, the Syncer,
// the Webhook (the review logic, webhook.h) and, with a Kubernetes client,
// the ConfigMapReloader (configmap_reloader.h). Run then serves "/webhook"
// over HTTPS (webhook_http.h) until the process ends.
//
// Ownership: the service object owns its copy of the Config and every part
// for the life of the process; the parts are made by the constructor and
// nothing is set again afterwards.
//
// Threads: NewKeystoneAuth runs alone on the main task. Run blocks its task
// for good. Handler runs on many request tasks at once (see webhook.h).
#pragma once

#include <memory>

#include "pkg/base/error.h"
#include "pkg/httpserver/http.h"
#include "pkg/identity/keystone/authenticator.h"
#include "pkg/identity/keystone/authorizer.h"
#include "pkg/identity/keystone/config.h"
#include "pkg/identity/keystone/configmap_reloader.h"
#include "pkg/identity/keystone/sync.h"
#include "pkg/identity/keystone/webhook.h"
#include "pkg/kube/client.h"

namespace keystone {

class KeystoneAuth;

// Builds the service object (see above). Errors carry the texts that main
// logs before it exits with code 1, e.g. "failed to initialize keystone
// client: %v" or "failed to extract policy from policy file %s: %v".
base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(const Config& c);

class KeystoneAuth {
 public:
  KeystoneAuth(const KeystoneAuth&) = delete;
  KeystoneAuth& operator=(const KeystoneAuth&) = delete;

  // With a Kubernetes client: starts the ConfigMap reloader and waits for its
  // first listing. Then serves the webhook on the configured address with
  // the configured certificate and key. Does not return while the service
  // works: a failure of the HTTPS server is logged at fatal level, which
  // ends the process with exit code 255.
  void Run();

  // The handler of "/webhook": every method, every query.
  void Handler(httpserver::ResponseWriter& w, const httpserver::Request& r);

 private:
  friend base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(const Config& c);

  KeystoneAuth(const Config& config, std::shared_ptr<const openstack::ServiceClient> keystone_client,
               policyList policies, std::shared_ptr<const syncConfig> sync_config,
               std::shared_ptr<const kube::Client> k8s_client);

  const Config config_;
  Authenticator authn_;
  Authorizer authz_;  // owns the policy list
  Syncer syncer_;     // owns the synchronisation settings, which may be none
  Webhook webhook_;   // refers to the three above
  // Only with a Kubernetes client (a policy or sync ConfigMap or a sync
  // file); refers to authz_ and syncer_ and goes first.
  const std::unique_ptr<ConfigMapReloader> reloader_;
};

}  // namespace keystone
