/*
 * Goes from configuration to client object to one version request, and hands the client out only
 * when all three worked, so a server that does not answer fails here and not at a later use.
 */
#include "pkg/identity/keystone/kubernetes_client.h"

#include "pkg/base/format.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/config.h"

namespace keystone {

base::Result<std::shared_ptr<const kube::Client>> createKubernetesClient(const std::string& kubeconfig) {
  KLOG(INFO) << "Creating kubernetes API client.";
  base::Result<kube::RestConfig> config = kube::BuildConfigFromFlags(kubeconfig);
  if (!config.ok()) return config.err;
  base::Result<std::shared_ptr<kube::Client>> client = kube::Client::New(config.value);
  if (!client.ok()) return client.err;
  base::Result<kube::ServerVersionInfo> version = client.value->ServerVersion();
  if (!version.ok()) return version.err;
  KLOG(INFO) << base::format::Sprintf(
      "Kubernetes API client created, server version %s",
      base::format::Sprintf("v%v.%v", version.value.major, version.value.minor));
  // Callers get a pointer to const and can use only the const methods.
  return std::shared_ptr<const kube::Client>(std::move(client.value));
}

}  // namespace keystone
