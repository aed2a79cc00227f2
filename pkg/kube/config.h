// Where and how the Kubernetes client reaches the API server.
//
// A RestConfig comes from a kubeconfig file (its current context only) or from
// the in-cluster environment of a pod. Certificates and keys are held as PEM
// text, and a token file is read once, when the configuration is built; the
// client never reads a file again.
//
// BuildConfigFromFlags is the entry point of the service: a kubeconfig path
// selects that file and nothing else; an empty path tries the in-cluster
// configuration and, when that fails, a configuration without any source,
// which fails too. It logs the warnings that tell an operator which way it
// went. Everything here is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/file.h"

namespace kube {

struct RestConfig {
  std::string host;          // "https://host:port", maybe with a path prefix; no trailing "/"
  std::string bearer_token;  // "" for none
  std::string username;      // basic authentication, both "" for none
  std::string password;
  std::string ca_pem;           // trusted authorities; "" means the system's
  std::string client_cert_pem;  // client certificate and key, both "" for none
  std::string client_key_pem;
  bool insecure_skip_tls_verify = false;
};

// The file at `path`, read as a kubeconfig. A file that is missing or cannot
// be read fails with the system's error ("stat PATH: no such file or directory").
base::Result<RestConfig> LoadKubeconfigFile(const std::string& path);

// Kubeconfig text; relative file names in it are taken from `dir`.
base::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir);

// The in-cluster configuration, from KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT and the service account's token and CA files.
base::Result<RestConfig> InClusterConfig();

inline constexpr char kServiceAccountTokenFile[] = "/var/run/secrets/kubernetes.io/serviceaccount/token";
inline constexpr char kServiceAccountCAFile[] = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

// InClusterConfig with the environment values and file paths given.
base::Result<RestConfig> InClusterConfigFrom(std::string_view host, std::string_view port,
                                             const std::string& token_file, const std::string& ca_file);

// The kubeconfig at `kubeconfig_path`, or the in-cluster configuration when it
// is empty (see the top of this file).
base::Result<RestConfig> BuildConfigFromFlags(const std::string& kubeconfig_path);

// Whether `pem` holds at least one certificate that parses; the error names
// `source` ("error reading SOURCE: data does not contain any valid RSA or
// ECDSA certificates").
base::Error CheckCertificates(std::string_view pem, std::string_view source);

}  // namespace kube
