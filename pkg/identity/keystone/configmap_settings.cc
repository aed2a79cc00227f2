#include "pkg/identity/keystone/configmap_settings.h"

#include "pkg/base/format.h"
#include "pkg/klog/klog.h"

namespace keystone {

namespace {

constexpr char kPoliciesKey[] = "policies";
constexpr char kSyncConfigKey[] = "syncConfig";

// The text of a ConfigMap entry; a missing one reads as empty.
std::string DataEntry(const kube::ConfigMap& cm, const char* key) {
  auto it = cm.data.find(key);
  return it == cm.data.end() ? std::string() : it->second;
}

}  // namespace

base::Result<policyList> PoliciesFromConfigMap(const kube::ConfigMap& cm, const std::string& name) {
  base::Result<policyList> pl = parsePolicies(DataEntry(cm, kPoliciesKey));
  if (!pl.ok()) return base::Errorf("failed to parse policies defined in the configmap %s: %v", name, pl.err);
  return pl;
}

base::Result<syncConfig> SyncConfigFromConfigMap(const kube::ConfigMap& cm, const std::string& name,
                                                 SyncParseCause cause) {
  base::Result<syncConfig> sc = ParseSyncConfig(DataEntry(cm, kSyncConfigKey));
  if (!sc.ok()) {
    if (cause == SyncParseCause::kLogged) KLOG(ERROR) << base::format::Sprintf("Unmarshal: %v", sc.err);
    return base::Errorf("failed to parse sync config defined in the configmap %s: %v", name, sc.err);
  }
  return sc;
}

}  // namespace keystone
