/*
 * Checks how kubeconfig text and in-cluster service account files become a RestConfig, and which
 * message each refusal gives. The fixture makes one throwaway certificate and key per run in a
 * temporary directory, and its tests share them. Most tests wrap small cluster and user fragments
 * in a full kubeconfig, then parse it with that directory as the base for relative paths, or write
 * it there and load it as a file. The last tests cover the in-cluster settings and the fallback
 * for an empty path, where the log output is part of what is checked.
 */
#include "pkg/kube/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/base/file.h"
#include "tests/support/log_capture.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

// Standard base64 with padding. bits is the number of unwritten bits minus 6, so a character is
// due whenever it reaches 0. For "a" (97), bits becomes 2 and 97 >> 2 = 24 gives "Y". Two bits
// remain, and the tail step yields 16, "Q"; padding then completes "YQ==".
std::string Base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  // The bytes must be unsigned: where char is signed, one above 127 would be negative and corrupt
  // the sum.
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(a[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Bits left over from the last byte are filled up with zeros on the right to make one more
  // character. When the input length is a multiple of 3, bits is back at -6 and nothing is added.
  if (bits > -6) out.push_back(a[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

class KubeconfigTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the slow key generation is paid for once.
  static void SetUpTestSuite() {
    // The process ID keeps test processes that run at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("kube-config-test-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // The certificate is self-signed, so the same file can serve as CA and as client certificate.
    // -nodes leaves the key without a passphrase, so nothing prompts for one.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test -keyout '" +
                            (*dir_ / "key.pem").string() + "' -out '" + (*dir_ / "cert.pem").string() +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed to make a test certificate";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string Read(const std::string& name) { return base::ReadFile((*dir_ / name).string()).value; }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // test loads the file.
  static void Write(const std::string& name, const std::string& text) { std::ofstream(*dir_ / name) << text; }
  static std::string Dir() { return dir_->string(); }

  static std::string Kubeconfig(const std::string& cluster, const std::string& user,
                                const std::string& current = "ctx") {
    return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
           "\nclusters:\n- name: other\n  cluster:\n    server: https://other:1\n"
           "- name: c\n  cluster:\n" +
           cluster + "contexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n" +
           "- name: wrong\n  context:\n    cluster: other\n    user: u\n" + "users:\n- name: u\n  user:\n" +
           user;
  }

  static fs::path* dir_;
};
fs::path* KubeconfigTest::dir_ = nullptr;

TEST_F(KubeconfigTest, CurrentContextWithFilesRelativeToTheKubeconfig) {
  // The blanks and the line end around the token must be trimmed, as the check for "secret-token"
  // shows.
  Write("token.txt", "  secret-token\n");
  const std::string text =
      Kubeconfig("    server: https://127.0.0.1:6443/\n    certificate-authority: cert.pem\n",
                 "    client-certificate: cert.pem\n    client-key: key.pem\n"
                 "    tokenFile: token.txt\n");
  Write("kubeconfig", text);
  // The bare file names in the text resolve against the directory of the kubeconfig, not the
  // working directory of the test.
  base::Result<RestConfig> config = LoadKubeconfigFile(Dir() + "/kubeconfig");
  ASSERT_TRUE(config.ok()) << config.err.message();
  // The trailing slash of the server address is dropped, so that a path starting with "/" can be
  // appended.
  EXPECT_EQ(config.value.host, "https://127.0.0.1:6443");
  EXPECT_EQ(config.value.ca_pem, Read("cert.pem"));
  EXPECT_EQ(config.value.client_cert_pem, Read("cert.pem"));
  EXPECT_EQ(config.value.client_key_pem, Read("key.pem"));
  EXPECT_EQ(config.value.bearer_token, "secret-token");
  EXPECT_FALSE(config.value.insecure_skip_tls_verify);
}

TEST_F(KubeconfigTest, InlineDataAndTokens) {
  const std::string text = Kubeconfig(
      "    server: https://k:443\n    certificate-authority-data: " + Base64(Read("cert.pem")) + "\n",
      "    client-certificate-data: " + Base64(Read("cert.pem")) + "\n    client-key-data: " +
          Base64(Read("key.pem")) + "\n    token: abc\n    tokenFile: /nonexistent\n");
  // The text also names a token file that does not exist. Success shows that its absence does no
  // harm when an inline token is present.
  base::Result<RestConfig> config = ParseKubeconfig(text, Dir());
  ASSERT_TRUE(config.ok()) << config.err.message();
  EXPECT_EQ(config.value.host, "https://k:443");
  EXPECT_EQ(config.value.ca_pem, Read("cert.pem"));
  EXPECT_EQ(config.value.client_key_pem, Read("key.pem"));
  EXPECT_EQ(config.value.bearer_token, "abc");  // a token given inline wins over the file
}

TEST_F(KubeconfigTest, InsecureAndBasic) {
  base::Result<RestConfig> config =
      ParseKubeconfig(Kubeconfig("    server: k:6443\n    insecure-skip-tls-verify: true\n",
                                 "    username: a\n    password: b\n"),
                      Dir());
  ASSERT_TRUE(config.ok()) << config.err.message();
  // The server was given as "k:6443"; without a scheme, https is assumed.
  EXPECT_EQ(config.value.host, "https://k:6443");
  EXPECT_TRUE(config.value.insecure_skip_tls_verify);
  EXPECT_EQ(config.value.username, "a");
  EXPECT_EQ(config.value.password, "b");
}

TEST_F(KubeconfigTest, Refusals) {
  const std::string server = "    server: https://k\n";
  // The error is compared as a whole. In "token and basic" a username without a password already
  // counts as basic authentication, and in "CA that is no certificate" the file is readable PEM
  // but holds a key. "no current context" passes a quoted empty string, because the argument is
  // pasted in as YAML.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"exec", Kubeconfig(server, "    exec:\n      command: corbisk\n"),
       "kubeconfig user \"u\" uses an exec credential plugin, which this client does not support"},
      {"auth-provider", Kubeconfig(server, "    auth-provider:\n      name: oidc\n"),
       "kubeconfig user \"u\" uses an auth-provider plugin, which this client does not support"},
      {"no current context", Kubeconfig(server, "    token: t\n", "\"\""),
       "invalid configuration: no current context is set"},
      {"unknown context", Kubeconfig(server, "    token: t\n", "nope"),
       "invalid configuration: context was not found for specified context: nope"},
      {"no server", Kubeconfig("    insecure-skip-tls-verify: true\n", "    token: t\n"),
       "invalid configuration: no server found for cluster \"c\""},
      {"empty", "", "invalid configuration: no configuration has been provided"},
      {"cert without key", Kubeconfig(server, "    client-certificate: cert.pem\n"),
       "invalid configuration: client-key-data or client-key must be specified for u to use the clientCert "
       "authentication method."},
      {"token and basic", Kubeconfig(server, "    token: t\n    username: a\n"),
       "invalid configuration: username/password or bearer token may be set, but not both"},
      {"insecure with CA",
       Kubeconfig(server + "    insecure-skip-tls-verify: true\n    certificate-authority: cert.pem\n", ""),
       "invalid configuration: specifying a root certificates file with the insecure flag is not allowed"},
      {"missing CA file", Kubeconfig(server + "    certificate-authority: missing.pem\n", ""),
       "open " + Dir() + "/missing.pem: no such file or directory"},
      {"CA that is no certificate", Kubeconfig(server + "    certificate-authority: key.pem\n", ""),
       "unable to load root certificates: error reading the certificate authority of cluster c: data does "
       "not "
       "contain any valid RSA or ECDSA certificates"},
      {"bad base64", Kubeconfig(server + "    certificate-authority-data: '*'\n", ""),
       "illegal base64 data in certificate-authority-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RestConfig> config = ParseKubeconfig(c.text, Dir());
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.err.message(), c.error);
  }
  base::Result<RestConfig> bad_yaml = ParseKubeconfig("clusters: [", Dir());
  ASSERT_FALSE(bad_yaml.ok());
  // Only the prefix is fixed; the rest is the YAML parser's own description.
  EXPECT_EQ(bad_yaml.err.message().rfind("yaml: ", 0), 0u) << bad_yaml.err.message();
}

// Inline certificate data is standard base64 with its padding; blanks and
// line ends anywhere are skipped, anything else is refused.
TEST_F(KubeconfigTest, CertificateDataIsStandardBase64) {
  const std::string pem = Read("cert.pem");
  const std::string b64 = Base64(pem);
  std::string wrapped;
  // The doubled backslashes put escapes, not real line ends, into the YAML. Inside double quotes
  // the parser turns them into CR, LF, blank and tab, so the decoder really sees them; bare line
  // ends would be folded by YAML first.
  for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\\r\\n \\t";  // YAML escapes
  auto parse = [&](const std::string& data) {
    // The double quotes around the data are needed, since YAML does not interpret backslash
    // escapes in plain or single-quoted text.
    return ParseKubeconfig(
        Kubeconfig("    server: https://k\n    certificate-authority-data: \"" + data + "\"\n", ""), Dir());
  };
  for (const std::string& data : {b64, wrapped}) {
    base::Result<RestConfig> config = parse(data);
    ASSERT_TRUE(config.ok()) << config.err.message();
    EXPECT_EQ(config.value.ca_pem, pem);
  }
  // "YQ==" is "a": the refusals are the shapes around it.
  for (const std::string bad : {"YQ", "YQ=", "YQ===", "YQ==YQ==", "Y=Q=", "-_8=", "YQ.="}) {
    // In order: no padding, too little, too much, data after the padding, padding in the middle,
    // the URL-safe alphabet, and a character outside any base64 alphabet.
    SCOPED_TRACE(bad);
    base::Result<RestConfig> config = parse(bad);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.err.message(), "illegal base64 data in certificate-authority-data");
  }
}

TEST_F(KubeconfigTest, FileErrorsAreTheSystemsWords) {
  base::Result<RestConfig> missing = LoadKubeconfigFile(Dir() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.message(), "stat " + Dir() + "/nope: no such file or directory");
  // A directory passes the stat that a missing path fails, so its error comes from the read and
  // starts with another word.
  base::Result<RestConfig> directory = LoadKubeconfigFile(Dir());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.err.message(), "read " + Dir() + ": is a directory");
  Write("broken", "current-context: [");
  base::Result<RestConfig> broken = LoadKubeconfigFile(Dir() + "/broken");
  ASSERT_FALSE(broken.ok());
  // Loading from a file puts the path in front of the "yaml: " error that ParseKubeconfig returns
  // bare.
  EXPECT_EQ(broken.err.message().rfind("error loading config file \"" + Dir() + "/broken\": yaml: ", 0), 0u)
      << broken.err.message();
  // BuildConfigFromFlags with a path reads that file and nothing else.
  base::Result<RestConfig> flags = BuildConfigFromFlags(Dir() + "/nope");
  ASSERT_FALSE(flags.ok());
  EXPECT_EQ(flags.err.message(), "stat " + Dir() + "/nope: no such file or directory");
}

TEST_F(KubeconfigTest, InCluster) {
  Write("sa-token", "sa-secret");
  base::Result<RestConfig> config =
      InClusterConfigFrom("10.0.0.1", "443", Dir() + "/sa-token", Dir() + "/cert.pem");
  ASSERT_TRUE(config.ok()) << config.err.message();
  EXPECT_EQ(config.value.host, "https://10.0.0.1:443");
  EXPECT_EQ(config.value.bearer_token, "sa-secret");
  EXPECT_EQ(config.value.ca_pem, Read("cert.pem"));

  // The capture starts after the first call, so the messages compared below belong to the second
  // one.
  testsupport::LogCapture log;
  // A CA file that cannot be read is logged and the call still succeeds, unlike a missing token
  // file, which fails it further down.
  config = InClusterConfigFrom("fd00::1", "6443", Dir() + "/sa-token", Dir() + "/nope.crt");
  ASSERT_TRUE(config.ok()) << config.err.message();
  EXPECT_EQ(log.messages("E"), std::vector<std::string>{"Expected to load root CA config from " + Dir() +
                                                        "/nope.crt, but got err: open " + Dir() +
                                                        "/nope.crt: no such file or directory"});
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(config.value.host, "https://[fd00::1]:6443");
  EXPECT_EQ(config.value.ca_pem, "");  // the system's authorities instead

  const std::string not_defined =
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
      "defined";
  // Host and port are checked before any file is opened: "x" and "y" are not there either, yet the
  // message speaks of the variables.
  EXPECT_EQ(InClusterConfigFrom("", "443", "x", "y").err.message(), not_defined);
  EXPECT_EQ(InClusterConfigFrom("h", "", "x", "y").err.message(), not_defined);
  EXPECT_EQ(InClusterConfigFrom("h", "1", Dir() + "/none", "y").err.message(),
            "open " + Dir() + "/none: no such file or directory");
}

TEST(BuildConfigFromFlags, EmptyPathOutsideAClusterFails) {
  // Inside a pod these variables are set and the in-cluster path could succeed, so they are
  // removed. They stay unset for the rest of the process.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  testsupport::LogCapture log;
  base::Result<RestConfig> config = BuildConfigFromFlags("");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.err.message(), "invalid configuration: no configuration has been provided");
  // An empty path first tries the in-cluster settings and then the default configuration, which is
  // empty here. Both steps warn, and the order of the warnings is checked too; the returned error
  // is that of the last step.
  EXPECT_EQ(log.messages("W"),
            (std::vector<std::string>{
                "Neither --kubeconfig nor --master was specified.  Using the inClusterConfig.  This might "
                "not work.",
                "error creating inClusterConfig, falling back to default config: unable to load in-cluster "
                "configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"}));
}

}  // namespace
}  // namespace kube
