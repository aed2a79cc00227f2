// createKubernetesClient: the Kubernetes client of the webhook server, made
// from a kubeconfig path (empty: the in-cluster configuration) and checked
// with a server-version request.
//
// Stand-in until the client set-up lands: it refuses, so that a server
// configured for ConfigMaps or synchronisation stops at start-up instead of
// running without them.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/kube/client.h"

namespace keystone {

base::Result<std::shared_ptr<const kube::Client>> createKubernetesClient(const std::string& kubeconfig);

}  // namespace keystone
