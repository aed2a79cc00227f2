#include "pkg/identity/keystone/keystone.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "pkg/base/cleanup.h"
#include "pkg/base/format.h"
#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"
#include "pkg/identity/keystone/kubernetes_client.h"
#include "pkg/identity/keystone/policy.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/wait.h"

namespace keystone {

namespace {

// Where the policy and sync ConfigMaps live, and their entries.
constexpr char kConfigMapNamespace[] = "kube-system";
constexpr char kPoliciesKey[] = "policies";
constexpr char kSyncConfigKey[] = "syncConfig";

// Every resync period the watch cache hands each cached ConfigMap to the update
// handler again; with an unchanged resource version that queues nothing.
constexpr auto kResyncPeriod = std::chrono::minutes(5);
// The worker is started again this long after it returns.
constexpr auto kWorkerRestartDelay = std::chrono::seconds(1);

// For tests only: VELLIMAR_TEST_WATCH_TIMEOUT_SECONDS (1 to 600) makes the API
// server end each ConfigMap watch after that many seconds, so that a test can
// see watches renewed; unset or out of range, the server is asked for 5 to 10
// minutes.
kube::WatchTimeout WatchTimeoutFromEnvironment() {
  const char* text = std::getenv("VELLIMAR_TEST_WATCH_TIMEOUT_SECONDS");
  if (!text || !*text) return {};
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds < 1 || seconds > 600) return {};
  return {static_cast<int>(seconds), static_cast<int>(seconds)};
}

// The Kubernetes client is made once, at the first step that needs it.
base::Error ensureKubernetesClient(const Config& c, std::shared_ptr<const kube::Client>& client) {
  if (client) return {};
  auto made = createKubernetesClient(c.Kubeconfig);
  if (!made.ok()) return base::Errorf("failed to get kubernetes client: %v", made.err);
  client = std::move(made.value);
  return {};
}

// The text of a ConfigMap entry; a missing one reads as empty.
std::string DataEntry(const kube::ConfigMap& cm, const char* key) {
  auto it = cm.data.find(key);
  return it == cm.data.end() ? std::string() : it->second;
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
    if (auto err = ensureKubernetesClient(c, k8s_client)) return err;
    auto cm = k8s_client->GetConfigMap(kConfigMapNamespace, c.PolicyConfigMapName);
    if (!cm.ok()) return base::Errorf("failed to get configmap %s: %v", c.PolicyConfigMapName, cm.err);
    auto parsed = parsePolicies(DataEntry(cm.value, kPoliciesKey));
    if (!parsed.ok()) {
      return base::Errorf("failed to parse policies defined in the configmap %s: %v", c.PolicyConfigMapName,
                          parsed.err);
    }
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
    if (auto err = ensureKubernetesClient(c, k8s_client)) return err;
    auto cm = k8s_client->GetConfigMap(kConfigMapNamespace, c.SyncConfigMapName);
    if (!cm.ok()) {
      KLOG(ERROR) << base::format::Sprintf("configmap get err   #%v ", cm.err);
      return base::Errorf("failed to get configmap %s: %v", c.SyncConfigMapName, cm.err);
    }
    auto parsed = ParseSyncConfig(DataEntry(cm.value, kSyncConfigKey));
    if (!parsed.ok()) {
      KLOG(ERROR) << base::format::Sprintf("Unmarshal: %v", parsed.err);
      return base::Errorf("failed to parse sync config defined in the configmap %s: %v", c.SyncConfigMapName,
                          parsed.err);
    }
    sc = std::make_shared<const syncConfig>(std::move(parsed.value));
  }
  if (!c.SyncConfigFile.empty()) {
    if (auto err = ensureKubernetesClient(c, k8s_client)) return err;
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

base::Result<std::unique_ptr<KeystoneAuth>> NewKeystoneAuth(Config& c) {
  auto keystone_client = KeystoneClient(c);
  if (!keystone_client.ok()) return keystone_client.err;
  std::shared_ptr<const kube::Client> k8s_client;  // made by the first step that needs it
  auto policies = InitialPolicies(c, k8s_client);
  if (!policies.ok()) return policies.err;
  auto sync_config = InitialSyncConfig(c, k8s_client);
  if (!sync_config.ok()) return sync_config.err;

  auto authn = std::make_unique<Authenticator>(c.KeystoneURL, keystone_client.value);
  auto authz = std::make_unique<Authorizer>(c.KeystoneURL, keystone_client.value, std::move(policies.value));
  auto syncer = std::make_unique<Syncer>(k8s_client, std::move(sync_config.value));
  std::unique_ptr<KeystoneAuth> ka(
      new KeystoneAuth(std::move(authn), std::move(authz), k8s_client, std::move(syncer), c));
  // Without a Kubernetes client the object is complete: no work queue, no
  // watch cache, and the settings stay as read for the life of the process.
  if (k8s_client) ka->watchConfigMaps();
  return ka;
}

void KeystoneAuth::watchConfigMaps() {
  // The work queue (per key 5 ms doubling to 1000 s, overall 10 per second
  // with bursts of 100) and the watch cache of the ConfigMaps of kube-system
  // (the only namespace whose ConfigMaps are read), its handlers registered
  // before anything starts it.
  queue_ = std::make_unique<kube::RateLimitingQueue>();
  kube::CacheLog cache_log{[](const std::string& line) { KLOG(WARNING) << line; },
                           [](const std::string& line) { KLOG(INFO) << line; }};
  informer_ = std::make_unique<kube::InformerFactory>(
      kube::NewConfigMapSource(k8sClient_, kConfigMapNamespace, WatchTimeoutFromEnvironment()), kResyncPeriod,
      std::move(cache_log));
  kube::ConfigMapInformer& config_maps = informer_->ConfigMaps();
  config_maps.AddEventHandler({
      [this](const kube::Object& obj) { enqueueConfigMap(obj); },
      [this](const kube::ConfigMap& old_cm, const kube::ConfigMap& new_cm) {
        updateConfigMap(old_cm, new_cm);
      },
      [this](const kube::Object& obj) { enqueueConfigMap(obj); },
  });
  lister_ = config_maps.Lister();
  lister_synced_ = [&config_maps] { return config_maps.HasSynced(); };
}

KeystoneAuth::KeystoneAuth(std::unique_ptr<Authenticator> authn, std::unique_ptr<Authorizer> authz,
                           std::shared_ptr<const kube::Client> k8s_client, std::unique_ptr<Syncer> syncer,
                           const Config& config)
    : authn_(std::move(authn)),
      authz_(std::move(authz)),
      k8sClient_(std::move(k8s_client)),
      syncer_(std::move(syncer)),
      config_(config) {}

KeystoneAuth::~KeystoneAuth() {
  // Only tests get here: in the service Run never returns. The worker goes
  // first, while everything it uses still stands; the watch cache's task is
  // stopped and joined by its factory.
  stop_.request_stop();
  if (queue_) queue_->ShutDown();
  if (worker_.joinable()) worker_.join();
}

void KeystoneAuth::Run() {
  // Closes the stop channel on every way out of Run.
  base::Cleanup stop([this] { stop_.request_stop(); });

  // Shuts the work queue down on the way out of Run, before `stop` closes the
  // stop channel, so that the worker ends before its runner is told to stop.
  base::Cleanup shut_down([this] {
    if (k8sClient_) queue_->ShutDown();
  });

  // With a Kubernetes client: start the watch cache, wait (without a time
  // limit) for its first listing, then start the one worker. The webhook is
  // not served before the first listing is in.
  if (k8sClient_) {
    informer_->Start(stop_.get_token());  // lists and watches on tasks of its own
    if (kube::WaitForCacheSync(stop_.get_token(), {lister_synced_})) KLOG_V(4) << "caches populated";
    KLOG(INFO) << "ConfigMaps synced and ready";
    worker_ =
        std::thread([this] { kube::Until([this] { runWorker(); }, kWorkerRestartDelay, stop_.get_token()); });
  }

  // The one route, "/webhook", for every method and query.
  httpserver::Router router;
  router.Handle("/webhook",
                [this](httpserver::ResponseWriter& w, const httpserver::Request& r) { Handler(w, r); });

  // Serve it over HTTPS with the configured address, certificate and key.
  KLOG(INFO) << "Starting webhook server...";
  httpserver::Options opts;
  opts.address = config_.Address;
  opts.cert_file = config_.CertFile;
  opts.key_file = config_.KeyFile;
  opts.handler = router.AsHandler();
  opts.log = [](std::string_view line) { klog::StdLogWrite(line); };
  base::Error err = httpserver::ListenAndServeTLS(std::move(opts));

  // The server comes back only with an error.
  KLOG(FATAL) << base::format::Sprintf("%v", err);
}

}  // namespace keystone
