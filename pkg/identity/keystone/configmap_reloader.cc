#include "pkg/identity/keystone/configmap_reloader.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pkg/base/cleanup.h"
#include "pkg/base/format.h"
#include "pkg/identity/keystone/configmap_settings.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/wait.h"

namespace keystone {

namespace {

// Every resync period the watch cache hands each cached ConfigMap to the update
// handler again; with an unchanged resource version that queues nothing.
constexpr auto kResyncPeriod = std::chrono::minutes(5);
// The worker is started again this long after it returns.
constexpr auto kWorkerRestartDelay = std::chrono::seconds(1);
// A key that failed this many retries in a row is dropped until its next event.
constexpr int kMaxRetries = 5;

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

}  // namespace

std::unique_ptr<kube::ConfigMapSource> KubeSystemConfigMaps(std::shared_ptr<const kube::Client> client) {
  return kube::NewConfigMapSource(std::move(client), kConfigMapNamespace, WatchTimeoutFromEnvironment());
}

// The work queue waits per key 5 ms doubling to 1000 s, overall 10 per second
// with bursts of 100. The handlers are registered before anything starts the
// watch cache.
ConfigMapReloader::ConfigMapReloader(Names names, Authorizer& authz, Syncer& syncer,
                                     std::unique_ptr<kube::ConfigMapSource> source,
                                     std::shared_ptr<const kube::Clock> clock)
    : names_(std::move(names)),
      authz_(authz),
      syncer_(syncer),
      queue_(clock),
      informer_(std::move(source), kResyncPeriod,
                kube::CacheLog{[](const std::string& line) { KLOG(WARNING) << line; },
                               [](const std::string& line) { KLOG(INFO) << line; }},
                clock),
      lister_(informer_.ConfigMaps().Lister()) {
  informer_.ConfigMaps().AddEventHandler({
      [this](const kube::Object& obj) { enqueueConfigMap(obj); },
      [this](const kube::ConfigMap& old_cm, const kube::ConfigMap& new_cm) {
        UpdateConfigMap(old_cm, new_cm);
      },
      [this](const kube::Object& obj) { enqueueConfigMap(obj); },
  });
}

ConfigMapReloader::~ConfigMapReloader() {
  // The worker goes first, while everything it uses still stands; the watch
  // cache's task is stopped and joined by its factory.
  Stop();
}

void ConfigMapReloader::Start() {
  informer_.Start(stop_.get_token());  // lists and watches on tasks of its own
  kube::ConfigMapInformer& config_maps = informer_.ConfigMaps();
  if (kube::WaitForCacheSync(stop_.get_token(), {[&config_maps] { return config_maps.HasSynced(); }})) {
    KLOG_V(4) << "caches populated";
  }
  KLOG(INFO) << "ConfigMaps synced and ready";
  worker_ =
      std::thread([this] { kube::Until([this] { runWorker(); }, kWorkerRestartDelay, stop_.get_token()); });
}

void ConfigMapReloader::Stop() {
  // The queue is shut down before the stop is requested, so that the worker
  // ends before its runner is told to stop.
  queue_.ShutDown();
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void ConfigMapReloader::enqueueConfigMap(const kube::Object& obj) {
  base::Result<std::string> key = kube::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    KLOG(ERROR) << base::format::Sprintf("Failed to get key for object: %v", key.err);
    return;
  }
  auto split = kube::SplitMetaNamespaceKey(key.value);
  if (!split.ok()) {
    KLOG(ERROR) << base::format::Sprintf("Failed to get namespace and name for the key %s: %v", key.value,
                                         split.err);
    return;
  }
  const auto& [ns, name] = split.value;
  // A name setting that is not set is empty and must match nothing, also the
  // odd key that splits into an empty name.
  if (ns != kConfigMapNamespace || name.empty()) return;
  if (name == names_.policy || name == names_.sync) queue_.Add(key.value);
}

void ConfigMapReloader::UpdateConfigMap(const kube::ConfigMap& old_cm, const kube::ConfigMap& new_cm) {
  // Periodic re-deliveries and relistings carry the same resource version:
  // only a real change is queued.
  if (new_cm.resource_version == old_cm.resource_version) return;
  enqueueConfigMap(new_cm);
}

void ConfigMapReloader::runWorker() {
  while (processNextItem()) {
  }
}

bool ConfigMapReloader::processNextItem() {
  std::optional<std::string> key = queue_.Get();
  if (!key) return false;
  // Marked done on every way out, after everything below.
  base::Cleanup done([this, &key] { queue_.Done(*key); });

  base::Error err = processItem(*key);
  if (!err) {
    queue_.Forget(*key);
  } else if (queue_.NumRequeues(*key) < kMaxRetries) {
    KLOG(ERROR) << base::format::Sprintf("Failed to process key %s (will retry): %v", *key, err);
    queue_.AddRateLimited(*key);
  } else {
    KLOG(ERROR) << base::format::Sprintf("Failed to process key %s (giving up): %v", *key, err);
    queue_.Forget(*key);
    klog::HandleError(err);
  }
  return true;
}

base::Error ConfigMapReloader::processItem(const std::string& key) {
  auto split = kube::SplitMetaNamespaceKey(key);
  if (!split.ok()) return split.err;
  const auto& [ns, name] = split.value;

  base::Result<kube::ConfigMap> cm = lister_.Get(ns, name);
  if (cm.err.IsNotFound()) {
    if (name == names_.policy) {
      KLOG(INFO) << base::format::Sprintf("PolicyConfigmap %v has been deleted.", names_.policy);
      authz_.SetPolicyList(policyList());
    }
    if (name == names_.sync) {
      KLOG(INFO) << base::format::Sprintf("SyncConfigmap %v has been deleted.", names_.sync);
      syncer_.SetSyncConfig(std::make_shared<const syncConfig>(defaultSyncConfig()));
    }
    return base::Error();
  }
  if (!cm.ok()) return base::Errorf("error fetching object with key %s: %v", key, cm.err);

  // One ConfigMap may serve both settings; the policies always come first.
  if (name == names_.policy) updatePolicies(cm.value, key);
  if (name == names_.sync) updateSyncConfig(cm.value, key);
  return base::Error();
}

void ConfigMapReloader::updatePolicies(const kube::ConfigMap& cm, const std::string& key) {
  KLOG(INFO) << "ConfigMap created or updated, will update the authorization policy.";
  // A text that cannot be read leaves an empty list (every request denied):
  // the reading hands out nothing of a list that failed.
  base::Result<policyList> pl = PoliciesFromConfigMap(cm, key);
  if (!pl.ok()) klog::HandleError(pl.err);
  authz_.SetPolicyList(std::move(pl.value));
  KLOG(INFO) << "Authorization policy updated.";
}

void ConfigMapReloader::updateSyncConfig(const kube::ConfigMap& cm, const std::string& key) {
  KLOG(INFO) << "ConfigMap created or updated, will update the sync configuration.";
  // Read over the defaults; an empty text is the defaults. A text that cannot
  // be read turns synchronisation off until a readable one arrives. Settings
  // installed here are not validated: only those read at start-up are.
  base::Result<syncConfig> sc = SyncConfigFromConfigMap(cm, key);
  std::shared_ptr<const syncConfig> installed;
  if (sc.ok()) {
    installed = std::make_shared<const syncConfig>(std::move(sc.value));
  } else {
    klog::HandleError(sc.err);
  }
  syncer_.SetSyncConfig(std::move(installed));
  KLOG(INFO) << "Sync configuration updated.";
}

}  // namespace keystone
