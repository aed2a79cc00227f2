#include "pkg/identity/keystone/keystone.h"

#include <utility>

#include "pkg/base/cleanup.h"
#include "pkg/base/format.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"
#include "pkg/identity/keystone/configmap_settings.h"
#include "pkg/identity/keystone/kubernetes_client.h"
#include "pkg/identity/keystone/policy.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/identity/keystone/webhook_http.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

// The Kubernetes client is made once, at the first step that needs it.
base::Error EnsureKubernetesClient(const Config& c, std::shared_ptr<const kube::Client>& client) {
  if (client) return {};
  auto made = createKubernetesClient(c.Kubeconfig);
  if (!made.ok()) return base::Errorf("failed to get kubernetes client: %v", made.err);
  client = std::move(made.value);
  return {};
}

// The Keystone identity client, shared by the Authenticator and the
// Authorizer.
base::Result<std::shared_ptr<const openstack::ServiceClient>> KeystoneClient(const Config& c) {
  auto client = createKeystoneClient(c.KeystoneURL, c.KeystoneCA);
  if (!client.ok()) return base::Errorf("failed to initialize keystone client: %v", client.err);
  return client;
}

// The policy list at start-up: empty, or the policy ConfigMap's (a missing
// "policies" entry reads as the empty text, which is no policy list), which
// the policy file replaces whole, also when it is empty. Makes the
// Kubernetes client when a ConfigMap is to be read.
base::Result<policyList> InitialPolicies(const Config& c, std::shared_ptr<const kube::Client>& k8s_client) {
  policyList pl;
  if (!c.PolicyConfigMapName.empty()) {
    if (auto err = EnsureKubernetesClient(c, k8s_client)) return err;
    auto cm = k8s_client->GetConfigMap(kConfigMapNamespace, c.PolicyConfigMapName);
    if (!cm.ok()) return base::Errorf("failed to get configmap %s: %v", c.PolicyConfigMapName, cm.err);
    auto parsed = PoliciesFromConfigMap(cm.value, c.PolicyConfigMapName);
    if (!parsed.ok()) return parsed.err;
    pl = std::move(parsed.value);
  }
  if (!c.PolicyFile.empty()) {
    auto read = newFromFile(c.PolicyFile);
    if (!read.ok())
      return base::Errorf("failed to extract policy from policy file %s: %v", c.PolicyFile, read.err);
    pl = std::move(read.value);
  }
  if (!pl.empty()) KLOG_V(4) << base::format::Sprintf("Policy %s", WritePolicyList(pl));
  return pl;
}

// The sync settings at start-up: none, or the sync ConfigMap's read over the
// defaults (a missing or empty "syncConfig" entry leaves them), which the sync
// config file replaces. Only these settings are validated; later reloads are
// not. Makes the Kubernetes client when either is configured.
base::Result<std::shared_ptr<const syncConfig>> InitialSyncConfig(
    const Config& c, std::shared_ptr<const kube::Client>& k8s_client) {
  std::shared_ptr<const syncConfig> sc;
  if (!c.SyncConfigMapName.empty()) {
    if (auto err = EnsureKubernetesClient(c, k8s_client)) return err;
    auto cm = k8s_client->GetConfigMap(kConfigMapNamespace, c.SyncConfigMapName);
    if (!cm.ok()) {
      KLOG(ERROR) << base::format::Sprintf("configmap get err   #%v ", cm.err);
      return base::Errorf("failed to get configmap %s: %v", c.SyncConfigMapName, cm.err);
    }
    auto parsed = SyncConfigFromConfigMap(cm.value, c.SyncConfigMapName, SyncParseCause::kLogged);
    if (!parsed.ok()) return parsed.err;
    sc = std::make_shared<const syncConfig>(std::move(parsed.value));
  }
  if (!c.SyncConfigFile.empty()) {
    if (auto err = EnsureKubernetesClient(c, k8s_client)) return err;
    auto read = newSyncConfigFromFile(c.SyncConfigFile);
    if (!read.ok()) {
      return base::Errorf("failed to extract data from sync config file %s: %v", c.SyncConfigFile, read.err);
    }
    sc = std::make_shared<const syncConfig>(std::move(read.value));
  }
  if (sc) {
    if (auto err = sc->validate()) return err;
  }
  return sc;
}

}  // namespace

base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(const Config& c) {
  auto keystone_client = KeystoneClient(c);
  if (!keystone_client.ok()) return keystone_client.err;
  std::shared_ptr<const kube::Client> k8s_client;  // made by the first step that needs it
  auto policies = InitialPolicies(c, k8s_client);
  if (!policies.ok()) return policies.err;
  auto sync_config = InitialSyncConfig(c, k8s_client);
  if (!sync_config.ok()) return sync_config.err;
  return std::unique_ptr<KeystoneAuth>(new KeystoneAuth(c, std::move(keystone_client.value),
                                                        std::move(policies.value),
                                                        std::move(sync_config.value), std::move(k8s_client)));
}

KeystoneAuth::KeystoneAuth(const Config& config,
                           std::shared_ptr<const openstack::ServiceClient> keystone_client,
                           policyList policies, std::shared_ptr<const syncConfig> sync_config,
                           std::shared_ptr<const kube::Client> k8s_client)
    : config_(config),
      authn_(config_.KeystoneURL, keystone_client),
      authz_(config_.KeystoneURL, keystone_client, std::move(policies)),
      syncer_(k8s_client, std::move(sync_config)),
      webhook_(authn_, authz_, syncer_),
      // Without a Kubernetes client there is nothing to watch: the settings
      // stay as read for the life of the process.
      reloader_(k8s_client
                    ? std::make_unique<ConfigMapReloader>(
                          ConfigMapReloader::Names{config_.PolicyConfigMapName, config_.SyncConfigMapName},
                          authz_, syncer_, KubeSystemConfigMaps(k8s_client))
                    : nullptr) {}

void KeystoneAuth::Run() {
  // The webhook is not served before the reloader's first listing is in. The
  // reloader stops on every way out of Run.
  if (reloader_) reloader_->Start();
  base::Cleanup stop([this] {
    if (reloader_) reloader_->Stop();
  });

  httpserver::Router router;
  AddWebhookRoutes(router, webhook_);

  // Serve it over HTTPS with the configured address, certificate and key.
  KLOG(INFO) << "Starting webhook server...";
  httpserver::Options opts;
  opts.address = config_.Address;
  opts.cert_file = config_.CertFile;
  opts.key_file = config_.KeyFile;
  opts.handler = router.AsHandler();
  opts.quick_handler = [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    return ServeQuickWebhook(webhook_, w, r);
  };
  opts.log = [](std::string_view line) { klog::StdLogWrite(line); };
  base::Error err = httpserver::ListenAndServeTLS(std::move(opts));

  // The server comes back only with an error.
  KLOG(FATAL) << base::format::Sprintf("%v", err);
}

void KeystoneAuth::Handler(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  ServeWebhook(webhook_, w, r);
}

}  // namespace keystone
