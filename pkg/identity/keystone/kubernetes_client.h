// createKubernetesClient: the Kubernetes client of the webhook server, made
// from a kubeconfig path (empty: the in-cluster configuration, falling back to
// a configuration without any source, which fails) and checked with a
// server-version request. Logs "Creating kubernetes API client." first and
// the server's version once it answered; every failure is the failing step's
// error, unchanged. Blocks for the version request.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/kube/client.h"

namespace keystone {

base::Result<std::shared_ptr<const kube::Client>> createKubernetesClient(const std::string& kubeconfig);

}  // namespace keystone
