// The ConfigMap watcher of KeystoneAuth: the watch cache's handlers, the one
// worker that takes ConfigMap keys from the work queue, and the reloads of
// the policy list and the synchronisation settings.
//
// The handlers run on the watch cache's task and only make a key and queue
// it. The worker runs on its own task; it reads the ConfigMap from the watch
// cache's copy (no request), builds the new list or settings outside every
// lock, and holds the Authorizer's or the Syncer's mutex only for the swap
// (SetPolicyList, SetSyncConfig), never both at once.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/cleanup.h"
#include "pkg/base/format.h"
#include "pkg/identity/keystone/keystone.h"
#include "pkg/identity/keystone/policy.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

// The namespace of the policy ConfigMap and of the sync ConfigMap.
constexpr char kConfigMapNamespace[] = "kube-system";
constexpr char kPoliciesKey[] = "policies";
constexpr char kSyncConfigKey[] = "syncConfig";
// A key that failed this many retries in a row is dropped until its next event.
constexpr int kMaxRetries = 5;

// The text of a data key; a missing key reads as the empty text.
std::string DataText(const kube::ConfigMap& cm, const char* key) {
  auto it = cm.data.find(key);
  return it == cm.data.end() ? std::string() : it->second;
}

}  // namespace

void KeystoneAuth::enqueueConfigMap(const kube::Object& obj) {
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
  if (name == config_.PolicyConfigMapName || name == config_.SyncConfigMapName) queue_->Add(key.value);
}

void KeystoneAuth::updateConfigMap(const kube::ConfigMap& old_cm, const kube::ConfigMap& new_cm) {
  // Periodic re-deliveries and relistings carry the same resource version:
  // only a real change is queued.
  if (new_cm.resource_version == old_cm.resource_version) return;
  enqueueConfigMap(new_cm);
}

void KeystoneAuth::runWorker() {
  while (processNextItem()) {
  }
}

bool KeystoneAuth::processNextItem() {
  std::optional<std::string> key = queue_->Get();
  if (!key) return false;
  // Marked done on every way out, after everything below.
  base::Cleanup done([this, &key] { queue_->Done(*key); });

  base::Error err = processItem(*key);
  if (!err) {
    queue_->Forget(*key);
  } else if (queue_->NumRequeues(*key) < kMaxRetries) {
    KLOG(ERROR) << base::format::Sprintf("Failed to process key %s (will retry): %v", *key, err);
    queue_->AddRateLimited(*key);
  } else {
    KLOG(ERROR) << base::format::Sprintf("Failed to process key %s (giving up): %v", *key, err);
    queue_->Forget(*key);
    klog::HandleError(err);
  }
  return true;
}

base::Error KeystoneAuth::processItem(const std::string& key) {
  auto split = kube::SplitMetaNamespaceKey(key);
  if (!split.ok()) return split.err;
  const auto& [ns, name] = split.value;

  base::Result<kube::ConfigMap> cm = lister_->Get(ns, name);
  if (cm.err.IsNotFound()) {
    if (name == config_.PolicyConfigMapName) {
      KLOG(INFO) << base::format::Sprintf("PolicyConfigmap %v has been deleted.",
                                          config_.PolicyConfigMapName);
      authz_->SetPolicyList(policyList());
    }
    if (name == config_.SyncConfigMapName) {
      KLOG(INFO) << base::format::Sprintf("SyncConfigmap %v has been deleted.", config_.SyncConfigMapName);
      syncer_->SetSyncConfig(std::make_shared<const syncConfig>(defaultSyncConfig()));
    }
    return base::Error();
  }
  if (!cm.ok()) return base::Errorf("error fetching object with key %s: %v", key, cm.err);

  // One ConfigMap may serve both settings; the policies always come first.
  if (name == config_.PolicyConfigMapName) updatePolicies(cm.value, key);
  if (name == config_.SyncConfigMapName) updateSyncConfig(cm.value, key);
  return base::Error();
}

void KeystoneAuth::updatePolicies(const kube::ConfigMap& cm, const std::string& key) {
  KLOG(INFO) << "ConfigMap created or updated, will update the authorization policy.";
  // A text that cannot be read leaves an empty list (every request denied):
  // the reading hands out nothing of a list that failed.
  base::Result<policyList> pl = parsePolicies(DataText(cm, kPoliciesKey));
  if (!pl.ok()) {
    klog::HandleError(base::Errorf("failed to parse policies defined in the configmap %s: %v", key, pl.err));
  }
  authz_->SetPolicyList(std::move(pl.value));
  KLOG(INFO) << "Authorization policy updated.";
}

void KeystoneAuth::updateSyncConfig(const kube::ConfigMap& cm, const std::string& key) {
  KLOG(INFO) << "ConfigMap created or updated, will update the sync configuration.";
  // Read over the defaults; an empty text is the defaults. A text that cannot
  // be read turns synchronisation off until a readable one arrives. Settings
  // installed here are not validated: only those read at start-up are.
  base::Result<syncConfig> sc = ParseSyncConfig(DataText(cm, kSyncConfigKey));
  std::shared_ptr<const syncConfig> installed;
  if (sc.ok()) {
    installed = std::make_shared<const syncConfig>(std::move(sc.value));
  } else {
    klog::HandleError(
        base::Errorf("failed to parse sync config defined in the configmap %s: %v", key, sc.err));
  }
  syncer_->SetSyncConfig(std::move(installed));
  KLOG(INFO) << "Sync configuration updated.";
}

}  // namespace keystone
