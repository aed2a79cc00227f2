#include "pkg/kube/config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/base/file.h"
#include "pkg/klog/klog.h"

namespace kube {

namespace {

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::format::Sprintf("%s %s: %s", op, path, base::ErrnoText(err)));
}

// Text made only of blanks becomes empty. The casts matter because isspace is undefined for
// negative char values.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Standard base64 with padding; line ends and blanks are skipped. OpenSSL
// decodes; the shape (alphabet, padding only at the end) is checked first, as
// EVP_DecodeBlock accepts some texts that standard base64 refuses.
base::Result<std::string> DecodeBase64(std::string_view in, std::string_view what) {
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(c);
  }
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  auto in_alphabet = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; };
  bool shaped = text.size() % 4 == 0 && padding <= 2;
  for (size_t i = 0; shaped && i < text.size() - padding; ++i)
    shaped = in_alphabet(static_cast<unsigned char>(text[i]));
  if (!shaped) return base::Errorf("illegal base64 data in %s", what);
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return base::Errorf("illegal base64 data in %s", what);
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Finds the entry of a named list (clusters, users, contexts) by its name and
// returns its inner mapping (`cluster`, `user`, `context`).
YAML::Node FindNamed(const YAML::Node& list, const std::string& name, const char* inner) {
  // A section that is absent or not a list yields an empty node rather than an error; the caller
  // decides whether that is acceptable.
  if (!list || !list.IsSequence()) return YAML::Node();
  YAML::Node found;
  for (const auto& entry : list) {
    if (!entry.IsMap()) continue;
    const YAML::Node n = entry["name"];
    if (n && n.IsScalar() && n.Scalar() == name) found = entry[inner];  // a later entry wins
  }
  return found;
}

// An absent key, a null and a nested value all read as "", so callers cannot tell them from an
// empty string. Scalars come back as their raw text, without conversion to a number or boolean.
std::string ScalarOf(const YAML::Node& map, const char* key) {
  if (!map || !map.IsMap()) return "";
  const YAML::Node v = map[key];
  return v && v.IsScalar() ? v.Scalar() : "";
}

// With dir "/etc/kube", "ca.crt" becomes "/etc/kube/ca.crt", while an absolute path is left alone.
// An empty dir leaves relative paths to the process's working directory.
std::string ResolvePath(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// PEM text from either the inline base64 `*-data` field or the named file.
base::Result<std::string> PemFrom(const YAML::Node& map, const char* data_key, const char* file_key,
                                  const std::string& dir) {
  const std::string data = ScalarOf(map, data_key);
  if (!data.empty()) return DecodeBase64(data, data_key);
  const std::string file = ScalarOf(map, file_key);
  if (file.empty()) return std::string();
  return base::ReadFile(ResolvePath(file, dir));
}

// The cluster and user that the current context names.
struct CurrentContext {
  std::string cluster_name;
  YAML::Node cluster;
  std::string user_name;
  YAML::Node user;  // null when the context names no user
};

base::Result<CurrentContext> FindCurrentContext(const YAML::Node& root) {
  const std::string context_name = ScalarOf(root, "current-context");
  if (context_name.empty()) return base::Error("invalid configuration: no current context is set");
  const YAML::Node context = FindNamed(root["contexts"], context_name, "context");
  if (!context || !context.IsMap()) {
    return base::Errorf("invalid configuration: context was not found for specified context: %s",
                        context_name);
  }
  CurrentContext current;
  current.cluster_name = ScalarOf(context, "cluster");
  current.cluster = FindNamed(root["clusters"], current.cluster_name, "cluster");
  if (!current.cluster || !current.cluster.IsMap()) {
    return base::Errorf("invalid configuration: cluster %q was not found for context %q",
                        current.cluster_name, context_name);
  }
  current.user_name = ScalarOf(context, "user");
  current.user = FindNamed(root["users"], current.user_name, "user");
  if (!current.user_name.empty() && !current.user) {
    return base::Errorf("invalid configuration: user %q was not found for context %q", current.user_name,
                        context_name);
  }
  return current;
}

// The server and its trust settings from a cluster entry.
base::Error ReadCluster(const YAML::Node& cluster, const std::string& cluster_name, const std::string& dir,
                        RestConfig* config) {
  std::string server = TrimSpace(ScalarOf(cluster, "server"));
  if (server.empty())
    return base::Errorf("invalid configuration: no server found for cluster %q", cluster_name);
  if (server.find("://") == std::string::npos) server = "https://" + server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  config->host = server;

  const std::string insecure = ScalarOf(cluster, "insecure-skip-tls-verify");
  config->insecure_skip_tls_verify = insecure == "true" || insecure == "True" || insecure == "TRUE";
  base::Result<std::string> ca = PemFrom(cluster, "certificate-authority-data", "certificate-authority", dir);
  if (!ca.ok()) return ca.err;
  config->ca_pem = ca.value;
  if (config->insecure_skip_tls_verify && !config->ca_pem.empty()) {
    return base::Error(
        "invalid configuration: specifying a root certificates file with the insecure flag is not allowed");
  }
  if (!config->ca_pem.empty()) {
    base::Error err =
        CheckCertificates(config->ca_pem, "the certificate authority of cluster " + cluster_name);
    if (err) return base::Errorf("unable to load root certificates: %v", err);
  }
  return base::Error();
}

// The credentials of a user entry: a client certificate and key, a bearer
// token (inline or from its file), or a user name and password.
base::Error ReadUser(const YAML::Node& user, const std::string& user_name, const std::string& dir,
                     RestConfig* config) {
  if (user["exec"]) {
    return base::Errorf(
        "kubeconfig user %q uses an exec credential plugin, which this client does not support", user_name);
  }
  if (user["auth-provider"]) {
    return base::Errorf("kubeconfig user %q uses an auth-provider plugin, which this client does not support",
                        user_name);
  }
  base::Result<std::string> cert = PemFrom(user, "client-certificate-data", "client-certificate", dir);
  if (!cert.ok()) return cert.err;
  base::Result<std::string> key = PemFrom(user, "client-key-data", "client-key", dir);
  if (!key.ok()) return key.err;
  if (!cert.value.empty() && key.value.empty()) {
    return base::Errorf(
        "invalid configuration: client-key-data or client-key must be specified for %s to use the "
        "clientCert authentication method.",
        user_name);
  }
  if (cert.value.empty() && !key.value.empty()) {
    return base::Errorf(
        "invalid configuration: client-cert-data or client-cert must be specified for %s to use the "
        "clientCert authentication method.",
        user_name);
  }
  config->client_cert_pem = cert.value;
  config->client_key_pem = key.value;

  config->bearer_token = ScalarOf(user, "token");
  const std::string token_file = ScalarOf(user, "tokenFile");
  if (config->bearer_token.empty() && !token_file.empty()) {
    base::Result<std::string> token = base::ReadFile(ResolvePath(token_file, dir));
    if (!token.ok()) return token.err;
    config->bearer_token = TrimSpace(token.value);
  }
  config->username = ScalarOf(user, "username");
  config->password = ScalarOf(user, "password");
  if (!config->bearer_token.empty() && (!config->username.empty() || !config->password.empty())) {
    return base::Error("invalid configuration: username/password or bearer token may be set, but not both");
  }
  return base::Error();
}

}  // namespace

base::Error CheckCertificates(std::string_view pem, std::string_view source) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  if (bio != nullptr) {
    // The loop ends at the first failed read, which includes the normal end of the data. One
    // readable certificate is therefore enough for the whole text to pass.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ++count;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  // The read that ends the loop leaves an entry in OpenSSL's per-thread error queue. Left there,
  // it could be mistaken for the failure of a later TLS call on this thread.
  ERR_clear_error();
  if (count == 0) {
    return base::Errorf("error reading %s: data does not contain any valid RSA or ECDSA certificates",
                        source);
  }
  return {};
}

base::Result<RestConfig> LoadKubeconfigFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.err;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base::Result<RestConfig> config = ParseKubeconfig(text.value, dir);
  if (!config.ok()) return base::Errorf("error loading config file %q: %v", path, config.err);
  return config;
}

base::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
  if (root.IsNull()) return base::Error("invalid configuration: no configuration has been provided");
  if (!root.IsMap()) return base::Error("invalid configuration: the kubeconfig is not a mapping");

  try {
    base::Result<CurrentContext> current = FindCurrentContext(root);
    if (!current.ok()) return current.err;
    RestConfig config;
    if (base::Error err = ReadCluster(current.value.cluster, current.value.cluster_name, dir, &config))
      return err;
    if (current.value.user && current.value.user.IsMap()) {
      if (base::Error err = ReadUser(current.value.user, current.value.user_name, dir, &config)) return err;
    }
    return config;
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

base::Result<RestConfig> InClusterConfigFrom(std::string_view host, std::string_view port,
                                             const std::string& token_file, const std::string& ca_file) {
  if (host.empty() || port.empty()) {
    return base::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must "
        "be "
        "defined");
  }
  base::Result<std::string> token = base::ReadFile(token_file);
  if (!token.ok()) return token.err;

  RestConfig config;
  const bool ipv6 = host.find(':') != std::string_view::npos;
  config.host =
      "https://" + (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
  config.bearer_token = token.value;

  base::Result<std::string> ca = base::ReadFile(ca_file);
  base::Error ca_err = ca.ok() ? CheckCertificates(ca.value, ca_file) : ca.err;
  if (ca_err) {
    KLOG(ERROR) << base::format::Sprintf("Expected to load root CA config from %s, but got err: %v", ca_file,
                                         ca_err);
  } else {
    config.ca_pem = ca.value;
  }
  return config;
}

base::Result<RestConfig> InClusterConfig() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // Unset variables are passed as "", since a string_view must not be built from a null pointer;
  // the callee treats both cases alike.
  return InClusterConfigFrom(host ? host : "", port ? port : "", kServiceAccountTokenFile,
                             kServiceAccountCAFile);
}

// An explicit path is final: if it fails, its error is returned and the in-cluster source is not
// tried. When the in-cluster attempt fails, its cause goes only to the log and the caller gets the
// general message.
base::Result<RestConfig> BuildConfigFromFlags(const std::string& kubeconfig_path) {
  if (!kubeconfig_path.empty()) return LoadKubeconfigFile(kubeconfig_path);
  KLOG(WARNING)
      << "Neither --kubeconfig nor --master was specified.  Using the inClusterConfig.  This might not "
         "work.";
  base::Result<RestConfig> config = InClusterConfig();
  if (config.ok()) return config;
  KLOG(WARNING) << "error creating inClusterConfig, falling back to default config: " << config.err.message();
  // Nothing else is a source here: no default kubeconfig location, no
  // environment variable naming one.
  return base::Error("invalid configuration: no configuration has been provided");
}

}  // namespace kube
