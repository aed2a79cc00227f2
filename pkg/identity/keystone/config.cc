/*
 * Fills the webhook server's settings in two layers and then checks them. NewConfig must run
 * first, because AddFlags hands each field to the flag set with whatever it holds at that moment
 * as the default. ValidateFlags belongs after parsing, when a field holds its final value, whether
 * that came from the environment or the command line.
 */
#include "pkg/identity/keystone/config.h"

#include <cstdlib>

#include "pkg/klog/klog.h"

namespace keystone {
namespace {

// getenv returns null for an unset variable, and building a std::string from null is undefined,
// hence the test.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Config NewConfig() {
  Config c;
  // The one setting here that no environment variable can change; only --listen replaces it.
  c.Address = "0.0.0.0:8443";
  c.CertFile = Env("TLS_CERT_FILE");
  c.KeyFile = Env("TLS_PRIVATE_KEY_FILE");
  c.KeystoneURL = Env("OS_AUTH_URL");
  c.KeystoneCA = Env("KEYSTONE_CA_FILE");
  c.PolicyFile = Env("KEYSTONE_POLICY_FILE");
  c.PolicyConfigMapName = Env("KEYSTONE_POLICY_CONFIGMAP_NAME");
  c.SyncConfigFile = Env("KEYSTONE_SYNC_CONFIG_FILE");
  c.SyncConfigMapName = Env("KEYSTONE_SYNC_CONFIGMAP_NAME");
  c.Kubeconfig = Env("KEYSTONE_KUBECONFIG_FILE");
  return c;
}

// With OS_AUTH_URL set to A, leaving out --keystone-url keeps A, while --keystone-url=B overwrites
// the field with B.
void Config::AddFlags(flags::FlagSet& fs) {
  fs.StringVar(&Address, "listen", "<address>:<port> to listen on");
  fs.StringVar(&CertFile, "tls-cert-file", "File containing the default x509 Certificate for HTTPS.");
  fs.StringVar(&KeyFile, "tls-private-key-file",
               "File containing the default x509 private key matching --tls-cert-file.");
  fs.StringVar(&KeystoneURL, "keystone-url", "URL for the OpenStack Keystone API");
  fs.StringVar(&KeystoneCA, "keystone-ca-file",
               "File containing the certificate authority for Keystone Service.");
  fs.StringVar(&PolicyFile, "keystone-policy-file",
               "File containing the policy, if provided, it takes precedence over the policy configmap.");
  fs.StringVar(
      &PolicyConfigMapName, "policy-configmap-name",
      "ConfigMap in kube-system namespace containing the policy configuration, the ConfigMap data must "
      "contain the key 'policies'");
  fs.StringVar(&SyncConfigFile, "sync-config-file",
               "File containing config values for data synchronization beetween Keystone and Kubernetes.");
  fs.StringVar(
      &SyncConfigMapName, "sync-configmap-name",
      "ConfigMap in kube-system namespace containing config values for data synchronization beetween "
      "Keystone and Kubernetes.");
  fs.StringVar(
      &Kubeconfig, "kubeconfig",
      "Kubeconfig file used to connect to Kubernetes API to get policy configmap. If the service is running "
      "inside the pod, this option is not necessary, will use in-cluster config instead.");
}

base::Error Config::ValidateFlags() const {
  // Failures are collected rather than returned at once, so a single run logs both a missing URL
  // and a missing key pair.
  bool failed = false;
  if (KeystoneURL.empty()) {
    KLOG(ERROR) << "please specify --keystone-url or set the OS_AUTH_URL environment variable.";
    failed = true;
  }
  if (CertFile.empty() || KeyFile.empty()) {
    KLOG(ERROR) << "Please specify --tls-cert-file and --tls-private-key-file arguments.";
    failed = true;
  }
  // Either source is enough, and having neither only warns: the function still succeeds.
  if (PolicyFile.empty() && PolicyConfigMapName.empty()) {
    KLOG(WARNING) << "Argument --keystone-policy-file or --policy-configmap-name missing. Only keystone "
                     "authentication will work. Use RBAC for authorization.";
  }
  if (SyncConfigFile.empty() && SyncConfigMapName.empty()) {
    KLOG(WARNING) << "Argument --sync-config-file or --sync-configmap-name missing. Data synchronization "
                     "between Keystone and Kubernetes is disabled.";
  }
  // The returned error is general; which setting is missing appears only in the log.
  if (failed) return base::Error("failed to validate the input parameters");
  return {};
}

}  // namespace keystone
