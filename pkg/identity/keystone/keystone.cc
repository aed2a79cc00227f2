#include "pkg/identity/keystone/keystone.h"

#include <utility>

#include "pkg/base/format.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"
#include "pkg/identity/keystone/kubernetes_client.h"
#include "pkg/identity/keystone/policy.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

// Where the policy and sync ConfigMaps live, and their entries.
constexpr char kConfigMapNamespace[] = "kube-system";
constexpr char kPoliciesKey[] = "policies";
constexpr char kSyncConfigKey[] = "syncConfig";

// The Kubernetes client is made once, at the first step that needs it.
base::Error ensureKubernetesClient(const Config& c, std::shared_ptr<const kube::Client>& client) {
  if (client) return {};
  auto made = createKubernetesClient(c.Kubeconfig);
  if (!made.ok()) return base::Errorf("failed to get kubernetes client: %v", made.err);
  client = std::move(made.value);
  return {};
}

// Closes the stop channel on every way out of Run.
class StopOnReturn {
 public:
  explicit StopOnReturn(std::stop_source& s) : s_(s) {}
  ~StopOnReturn() { s_.request_stop(); }
  StopOnReturn(const StopOnReturn&) = delete;
  StopOnReturn& operator=(const StopOnReturn&) = delete;

 private:
  std::stop_source& s_;
};

// The text of a ConfigMap entry; a missing one reads as empty.
std::string DataEntry(const kube::ConfigMap& cm, const char* key) {
  auto it = cm.data.find(key);
  return it == cm.data.end() ? std::string() : it->second;
}

}  // namespace

base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(Config& c) {
  // 1. The Keystone identity client, shared by the Authenticator and the
  // Authorizer.
  auto keystoneClient = createKeystoneClient(c.KeystoneURL, c.KeystoneCA);
  if (!keystoneClient.ok()) return base::Errorf("failed to initialize keystone client: %v", keystoneClient.err);

  // 2. The policy list starts empty.
  policyList pl;
  std::shared_ptr<const kube::Client> k8sClient;

  // 3. The policy ConfigMap. A missing "policies" entry reads as the empty
  // text, which is no policy list.
  if (!c.PolicyConfigMapName.empty()) {
    if (auto err = ensureKubernetesClient(c, k8sClient)) return err;
    auto cm = k8sClient->GetConfigMap(kConfigMapNamespace, c.PolicyConfigMapName);
    if (!cm.ok()) return base::Errorf("failed to get configmap %s: %v", c.PolicyConfigMapName, cm.err);
    auto parsed = parsePolicies(DataEntry(cm.value, kPoliciesKey));
    if (!parsed.ok()) {
      return base::Errorf("failed to parse policies defined in the configmap %s: %v", c.PolicyConfigMapName,
                          parsed.err);
    }
    pl = std::move(parsed.value);
  }

  // 4. The policy file replaces the list so far, whole, also when it is empty.
  if (!c.PolicyFile.empty()) {
    auto read = newFromFile(c.PolicyFile);
    if (!read.ok()) return base::Errorf("failed to extract policy from policy file %s: %v", c.PolicyFile, read.err);
    pl = std::move(read.value);
  }

  // 5.
  if (!pl.empty()) KLOG_V(4) << format::Sprintf("Policy %s", WritePolicyList(pl));

  // 6. The sync ConfigMap, read over the defaults; a missing or empty
  // "syncConfig" entry leaves them.
  std::shared_ptr<const syncConfig> sc;
  if (!c.SyncConfigMapName.empty()) {
    if (auto err = ensureKubernetesClient(c, k8sClient)) return err;
    auto cm = k8sClient->GetConfigMap(kConfigMapNamespace, c.SyncConfigMapName);
    if (!cm.ok()) {
      KLOG(ERROR) << format::Sprintf("configmap get err   #%v ", cm.err);
      return base::Errorf("failed to get configmap %s: %v", c.SyncConfigMapName, cm.err);
    }
    auto parsed = ParseSyncConfig(DataEntry(cm.value, kSyncConfigKey));
    if (!parsed.ok()) {
      KLOG(ERROR) << format::Sprintf("Unmarshal: %v", parsed.err);
      return base::Errorf("failed to parse sync config defined in the configmap %s: %v", c.SyncConfigMapName,
                          parsed.err);
    }
    sc = std::make_shared<const syncConfig>(std::move(parsed.value));
  }

  // 7. The sync config file replaces the ConfigMap's settings.
  if (!c.SyncConfigFile.empty()) {
    if (auto err = ensureKubernetesClient(c, k8sClient)) return err;
    auto read = newSyncConfigFromFile(c.SyncConfigFile);
    if (!read.ok()) {
      return base::Errorf("failed to extract data from sync config file %s: %v", c.SyncConfigFile, read.err);
    }
    sc = std::make_shared<const syncConfig>(std::move(read.value));
  }

  // 8. Only the settings read at start-up are validated.
  if (sc) {
    if (auto err = sc->validate()) return err;
  }

  // 9.-10.
  auto authn = std::make_unique<Authenticator>(c.KeystoneURL, keystoneClient.value);
  auto authz = std::make_unique<Authorizer>(c.KeystoneURL, keystoneClient.value, std::move(pl));
  auto syncer = std::make_unique<Syncer>(k8sClient, sc);
  std::unique_ptr<KeystoneAuth> ka(
      new KeystoneAuth(std::move(authn), std::move(authz), k8sClient, std::move(syncer), c));

  // 11. Without a Kubernetes client the object is complete: no work queue, no
  // watch cache, and the settings stay as read for the life of the process.
  // 12. With one, the work queue and the ConfigMap watch cache go here.

  // 13.
  return ka;
}

KeystoneAuth::KeystoneAuth(std::unique_ptr<Authenticator> authn, std::unique_ptr<Authorizer> authz,
                           std::shared_ptr<const kube::Client> k8s_client, std::unique_ptr<Syncer> syncer,
                           const Config& config)
    : authn_(std::move(authn)),
      authz_(std::move(authz)),
      k8sClient_(std::move(k8s_client)),
      syncer_(std::move(syncer)),
      config_(config) {}

KeystoneAuth::~KeystoneAuth() = default;

void KeystoneAuth::Run() {
  // 1.
  StopOnReturn stop(stopCh_);

  // 2. With a Kubernetes client the watch cache and its worker start here,
  // and serving waits for the first listing of ConfigMaps.

  // 3.
  httpserver::Router router;
  router.Handle("/webhook", [this](httpserver::ResponseWriter& w, const httpserver::Request& r) { Handler(w, r); });

  // 4.-5.
  KLOG(INFO) << "Starting webhook server...";
  httpserver::Options opts;
  opts.address = config_.Address;
  opts.cert_file = config_.CertFile;
  opts.key_file = config_.KeyFile;
  opts.handler = router.AsHandler();
  opts.log = [](std::string_view line) { klog::StdLogWrite(line); };
  base::Error err = httpserver::ListenAndServeTLS(std::move(opts));

  // 6. The server comes back only with an error.
  KLOG(FATAL) << format::Sprintf("%v", err);
}

}  // namespace keystone
