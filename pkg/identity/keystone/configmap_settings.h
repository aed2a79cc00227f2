// The settings that the webhook server reads from ConfigMaps of kube-system:
// the policy list in the "policies" entry of the policy ConfigMap and the
// synchronisation settings in the "syncConfig" entry of the sync ConfigMap.
// Both the start-up reading and the reloads go through these helpers, so an
// entry is found and a failure is worded in one place.
//
// Pure functions of the ConfigMap given: no request, no lock, safe on any task.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/policy.h"
#include "pkg/identity/keystone/sync_config.h"
#include "pkg/kube/objects.h"

namespace keystone {

// The only namespace whose ConfigMaps are read.
inline constexpr char kConfigMapNamespace[] = "kube-system";

// The policy list of the "policies" entry; a missing entry reads as the empty
// text, which is no policy list. A text that cannot be read fails with
// "failed to parse policies defined in the configmap <name>: <cause>", where
// `name` is how the caller names the ConfigMap (its name or its key).
base::Result<policyList> PoliciesFromConfigMap(const kube::ConfigMap& cm, const std::string& name);

// What a failed sync settings reading reports besides its error.
enum class SyncParseCause {
  kWrapped,  // only the wrapped error
  kLogged,   // first an error line "Unmarshal: <cause>" (the start-up reading)
};

// The synchronisation settings of the "syncConfig" entry, read over the
// defaults (a missing or empty entry leaves them). A text that cannot be read
// fails with "failed to parse sync config defined in the configmap <name>:
// <cause>". Nothing is validated here.
base::Result<syncConfig> SyncConfigFromConfigMap(const kube::ConfigMap& cm, const std::string& name,
                                                 SyncParseCause cause = SyncParseCause::kWrapped);

}  // namespace keystone
