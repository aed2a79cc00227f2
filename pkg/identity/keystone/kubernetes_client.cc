#include "pkg/identity/keystone/kubernetes_client.h"

namespace keystone {

base::Result<std::shared_ptr<const kube::Client>> createKubernetesClient(const std::string&) {
  return base::Error("the Kubernetes client is not available in this build yet");
}

}  // namespace keystone
