// kubectl itself runs corbisk as its exec credential plugin and presents the
// token to an API server. The API server here is a small TLS server of our
// own that records the bearer token it receives; Keystone is a stub that
// hands out a known token, so that the token kubectl sends can be checked
// byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/httpclient/httpclient.h"
#include "tests/integration/corbisk_harness.h"
#include "tests/support/keystone_fixture.h"
#include "tests/support/stub_server.h"

namespace corbisk_test {
namespace {

using ::testing::HasSubstr;
using testsupport::StubRequest;
using testsupport::StubResponse;

constexpr char kToken[] = "gAAAAABm-kubectl_token-0123456789abcdef";
constexpr char kKubectl[] = "/usr/bin/kubectl";
// The API stub sends this text as its body, and the tests expect kubectl's --raw output to equal
// it exactly.
constexpr char kVersion[] = R"({"major": "1", "minor": "32", "gitVersion": "v1.32.0"})";

// Each test gets its own two stub servers and temporary directory, so the recorded requests come
// from that test alone.
class KubectlTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not in the order of this list. pki_
  // must therefore stay above api_, which takes its certificate and key from it.
  KubectlTest()
      : keystone_([](const StubRequest&) {
          StubResponse r =
              testsupport::JSONResponse(201, R"({"token": {"expires_at": "2099-01-02T03:04:05.000000Z"}})");
          r.headers.push_back({"X-Subject-Token", kToken});
          return r;
        }),
        pki_(testsupport::MakeTestPKI()),
        api_([](const StubRequest&) { return testsupport::JSONResponse(200, kVersion); },
             testsupport::TLSFiles{pki_.server_cert_pem, pki_.server_key_pem}) {
    // kubectl reads the CA from a file named in the kubeconfig; without it the stub's certificate
    // would not be accepted.
    ca_file_ = dir_.Write("ca.pem", pki_.ca_cert_pem);
  }

  // A kubeconfig whose user runs corbisk with these environment variables.
  std::string Kubeconfig(const std::vector<std::pair<std::string, std::string>>& env) const {
    std::string text =
        "apiVersion: v1\nkind: Config\n"
        "clusters:\n- name: test\n  cluster:\n    server: " +
        api_.URL() + "\n    certificate-authority: " + ca_file_ +
        "\n"
        "users:\n- name: keystone\n  user:\n    exec:\n"
        "      apiVersion: client.authentication.k8s.io/v1beta1\n"
        "      command: " +
        CorbiskPath() +
        "\n"
        "      interactiveMode: IfAvailable\n"
        "      env:\n";
    // Values go between double quotes with no escaping, so a value holding a quote or backslash
    // would change the YAML.
    for (const auto& [name, value] : env)
      text += "      - name: " + name + "\n        value: \"" + value + "\"\n";
    text +=
        "contexts:\n- name: test\n  context:\n    cluster: test\n    user: keystone\n"
        "current-context: test\n";
    return dir_.Write("kubeconfig", text);
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << kKubectl << " is not installed";
  }

  // HOME is the temporary directory, which keeps kubectl away from the user's own configuration
  // and cache.
  std::vector<std::string> Env() const { return {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}; }

  // Gives one entry for each recorded request, in order, with "Bearer " still in front.
  std::vector<std::string> BearerTokens() const {
    std::vector<std::string> out;
    for (const StubRequest& r : api_.requests()) out.push_back(r.headers.Get("Authorization"));
    return out;
  }

  TempDir dir_;
  testsupport::StubServer keystone_;
  testsupport::TestPKI pki_;
  testsupport::StubServer api_;
  std::string ca_file_;
};

TEST_F(KubectlTest, EnvironmentRoadTokenReachesTheAPIServer) {
  std::string kubeconfig = Kubeconfig({{"OS_AUTH_URL", keystone_.URL() + "/v3"},
                                       {"OS_USERNAME", "alice"},
                                       {"OS_PASSWORD", "pw"},
                                       {"OS_DOMAIN_NAME", "Default"},
                                       {"OS_PROJECT_NAME", "demo"}});
  ProcessOptions o;
  o.argv = {kKubectl, "--kubeconfig", kubeconfig, "get", "--raw", "/version"};
  o.env = Env();
  ProcessResult r = RunProcess(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kVersion);
  // Without this check the loop below would pass when no request had arrived.
  ASSERT_FALSE(BearerTokens().empty());
  for (const std::string& auth : BearerTokens()) EXPECT_EQ(auth, std::string("Bearer ") + kToken);
  // One token request means that the plugin logged in once for the whole kubectl run.
  ASSERT_EQ(keystone_.requests().size(), 1u);
  EXPECT_EQ(keystone_.requests()[0].target, "/v3/auth/tokens");
}

TEST_F(KubectlTest, ConsoleRoadPromptsThroughKubectl) {
  // OS_PASSWORD is left out, which is what makes corbisk ask for it.
  std::string kubeconfig = Kubeconfig({{"OS_AUTH_URL", keystone_.URL()},
                                       {"OS_USERNAME", "alice"},
                                       {"OS_DOMAIN_NAME", "Default"},
                                       {"OS_PROJECT_NAME", "demo"}});
  PtyProcess pty({kKubectl, "--kubeconfig", kubeconfig, "get", "--raw", "/version"}, Env());
  ASSERT_TRUE(pty.WaitFor("Please enter password: ")) << pty.output();
  // The prompt may show before echo is off. Sending the password too early would let the terminal
  // print it, and the check on the output below would fail.
  ASSERT_TRUE(pty.WaitForTermios([](const struct termios& t) { return (t.c_lflag & ECHO) == 0; }));
  pty.Send("console-secret\n");
  ASSERT_EQ(pty.Wait(), 0) << pty.output();
  // The reply is read from stdout_text, apart from the terminal output that holds the prompt.
  EXPECT_EQ(pty.stdout_text(), kVersion);
  EXPECT_THAT(pty.output(), ::testing::Not(HasSubstr("console-secret")));
  ASSERT_FALSE(BearerTokens().empty());
  EXPECT_EQ(BearerTokens()[0], std::string("Bearer ") + kToken);
  ASSERT_EQ(keystone_.requests().size(), 1u);
  EXPECT_THAT(keystone_.requests()[0].body, HasSubstr(R"("password":"console-secret")"));
}

TEST_F(KubectlTest, RealKeystoneTokenReachesTheAPIServer) {
  std::optional<testsupport::KeystoneEnv> env = testsupport::KeystoneFromEnv();
  if (!env) GTEST_SKIP() << testsupport::kNoKeystone;
  testsupport::KeystoneFixture ks(*env);
  testsupport::KsProject project = ks.CreateProject("kubectl");
  testsupport::KsUser user = ks.CreateUser("kubectl");
  // Keystone issues a project-scoped token only to a user who has a role on that project.
  ks.Grant(project, user, ks.CreateRole("kubectl"));
  std::string kubeconfig = Kubeconfig({{"OS_AUTH_URL", env->url},
                                       {"OS_USERNAME", user.name},
                                       {"OS_PASSWORD", user.password},
                                       {"OS_DOMAIN_NAME", user.domain_name},
                                       {"OS_PROJECT_NAME", project.name}});
  ProcessOptions o;
  o.argv = {kKubectl, "--kubeconfig", kubeconfig, "get", "--raw", "/version"};
  o.env = Env();
  ProcessResult r = RunProcess(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(BearerTokens().empty());
  std::string bearer = BearerTokens()[0];
  // Searching backwards from position 0 is a prefix test. The prefix is 7 characters long, hence
  // the substr(7) below.
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
  std::string token = bearer.substr(7);

  // Keystone accepts the token kubectl presented, as the webhook would ask it to.
  httpclient::Client client;
  httpclient::Request check;
  // The path is appended directly, so the configured URL must already include the API version.
  check.url = env->url + "/auth/tokens";
  // The token plays both parts: X-Auth-Token identifies the caller and X-Subject-Token names the
  // token to validate.
  check.headers.Add("X-Auth-Token", token);
  check.headers.Add("X-Subject-Token", token);
  base::Result<httpclient::Response> answer = client.Do(check);
  ASSERT_TRUE(answer.ok()) << answer.err.message();
  EXPECT_EQ(answer.value.status, 200) << answer.value.body;
  // The project id in the answer shows that the token was scoped to the requested project.
  EXPECT_THAT(answer.value.body, HasSubstr(project.id));
}

}  // namespace
}  // namespace corbisk_test
