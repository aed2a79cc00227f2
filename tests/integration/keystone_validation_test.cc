// Token validation against the real Keystone that scripts/peers starts:
// accepted and refused tokens, start-up discovery, and the road through a
// proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pkg/identity/keystone/authenticator.h"
#include "tests/support/keystone_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_proxy.h"

namespace keystone {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Clears both spellings of each proxy variable, since HTTP clients differ in which one they read.
// The environment belongs to the whole process, so SetUp and TearDown both call this: a proxy set
// in the developer's shell, or by one test, must not reroute the next test's requests.
void ClearProxyEnv() {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(n);
  }
}

class KeystoneValidationTest : public ::testing::Test {
 protected:
  // One set of Keystone objects for the whole binary: making them is slow.
  static void SetUpTestSuite() {
    // The outer pointer is set even when no Keystone is configured; only the optional inside is
    // empty then. SetUp can therefore always dereference env_, while ks_ stays null after the
    // early return.
    env_ = new std::optional<testsupport::KeystoneEnv>(testsupport::KeystoneFromEnv());
    if (!*env_) return;
    ks_ = new testsupport::KeystoneFixture(**env_);
    project_ = ks_->CreateProject();
    user_ = ks_->CreateUser();
    role_a_ = ks_->CreateRole("reader");
    role_b_ = ks_->CreateRole("writer");
    // Both roles go to the same user on the same project, so one project token carries two role
    // names.
    ks_->Grant(project_, user_, role_a_);
    ks_->Grant(project_, user_, role_b_);
  }
  static void TearDownTestSuite() {
    // Without a Keystone ks_ is still null here, and deleting null does nothing.
    delete ks_;
    delete env_;
  }
  void SetUp() override {
    ClearProxyEnv();
    // A skip in SetUp keeps the test body from running, which is why the bodies use ks_ and
    // env_->value() without checking them.
    if (!*env_) GTEST_SKIP() << testsupport::kNoKeystone;
  }
  void TearDown() override { ClearProxyEnv(); }

  // Builds a new client on each call, so tests that change proxy variables do so before calling
  // it. The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value.
  static Authenticator Make(const std::string& url) {
    auto client = createKeystoneClient(url, "");
    EXPECT_TRUE(client.ok()) << client.err.String();
    return Authenticator(url, client.value);
  }

  static std::optional<testsupport::KeystoneEnv>* env_;
  static testsupport::KeystoneFixture* ks_;
  static testsupport::KsProject project_;
  static testsupport::KsUser user_;
  static testsupport::KsRole role_a_, role_b_;
};

std::optional<testsupport::KeystoneEnv>* KeystoneValidationTest::env_ = nullptr;
testsupport::KeystoneFixture* KeystoneValidationTest::ks_ = nullptr;
testsupport::KsProject KeystoneValidationTest::project_;
testsupport::KsUser KeystoneValidationTest::user_;
testsupport::KsRole KeystoneValidationTest::role_a_;
testsupport::KsRole KeystoneValidationTest::role_b_;

TEST_F(KeystoneValidationTest, ProjectTokenGivesTheWholeIdentity) {
  const std::string token = ks_->ProjectToken(user_, project_);
  // The v3 URL without and with its trailing slash.
  for (const std::string& url : {env_->value().url, env_->value().url + "/"}) {
    SCOPED_TRACE(url);
    base::Result<userInfo> r = Make(url).AuthenticateToken(token);
    ASSERT_TRUE(r.ok()) << r.err.String();
    EXPECT_EQ(r.value.Username, user_.name);
    EXPECT_EQ(r.value.UID, user_.id);
    EXPECT_THAT(*r.value.Groups, ElementsAre(project_.id));
    const ExtraMap& extra = *r.value.Extra;
    EXPECT_EQ(extra.size(), 5u);
    EXPECT_THAT(extra.at(kExtraRoles), UnorderedElementsAre(role_a_.name, role_b_.name));
    EXPECT_THAT(extra.at(kExtraProjectID), ElementsAre(project_.id));
    EXPECT_THAT(extra.at(kExtraProjectName), ElementsAre(project_.name));
    EXPECT_THAT(extra.at(kExtraDomainID), ElementsAre(user_.domain_id));
    EXPECT_THAT(extra.at(kExtraDomainName), ElementsAre(user_.domain_name));
  }
}

TEST_F(KeystoneValidationTest, UnscopedToken) {
  base::Result<userInfo> r = Make(env_->value().url).AuthenticateToken(ks_->UnscopedToken(user_));
  ASSERT_TRUE(r.ok()) << r.err.String();
  EXPECT_EQ(r.value.Username, user_.name);
  EXPECT_THAT(*r.value.Groups, ElementsAre(""));
  EXPECT_THAT(r.value.Extra->at(kExtraProjectID), ElementsAre(""));
  EXPECT_THAT(r.value.Extra->at(kExtraProjectName), ElementsAre(""));
  EXPECT_THAT(r.value.Extra->at(kExtraRoles), IsEmpty());
  EXPECT_THAT(r.value.Extra->at(kExtraDomainName), ElementsAre(user_.domain_name));
}

TEST_F(KeystoneValidationTest, ApplicationCredentialToken) {
  auto appcred = ks_->CreateAppCredential(user_, project_);
  std::string body =
      R"({"auth":{"identity":{"methods":["application_credential"],"application_credential":{"id":")" +
      appcred.id + R"(","secret":")" + appcred.secret + R"("}}}})";
  auto answer = ks_->RequestToken(body);
  ASSERT_EQ(answer.status, 201) << answer.body;
  base::Result<userInfo> r = Make(env_->value().url).AuthenticateToken(answer.headers.Get("X-Subject-Token"));
  ASSERT_TRUE(r.ok()) << r.err.String();
  EXPECT_THAT(*r.value.Groups, ElementsAre(project_.id));
  EXPECT_THAT(r.value.Extra->at(kExtraRoles), UnorderedElementsAre(role_a_.name, role_b_.name));
}

TEST_F(KeystoneValidationTest, RefusedTokens) {
  const std::string revoked = ks_->ProjectToken(user_, project_);
  ks_->RevokeToken(revoked);
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"revoked", revoked},
      {"garbage", "gAAAAAB-not-a-token-at-all"},
      {"empty", ""},
  };
  Authenticator authn = Make(env_->value().url);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    base::Result<userInfo> r = authn.AuthenticateToken(c.token);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), "Failed to authenticate");
    auto warnings = log.messages("W");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith("Failed: bad response from API call: "));
  }
  // Keystone refuses a request without any token as unauthenticated.
  testsupport::LogCapture log;
  EXPECT_FALSE(authn.AuthenticateToken("").ok());
  EXPECT_THAT(log.messages("W"), ElementsAre("Failed: bad response from API call: Authentication failed"));
}

TEST_F(KeystoneValidationTest, StartUpDiscoveryAndProxies) {
  const std::string token = ks_->ProjectToken(user_, project_);
  testsupport::TestProxy proxy;
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  const std::string root = env_->value().root;  // http://127.0.0.1:PORT/
  const std::string v3 = env_->value().url;     // http://127.0.0.1:PORT/v3

  // The unversioned root: one discovery request at start-up, and validations
  // that then miss the token resource.
  {
    Authenticator authn = Make(root);
    EXPECT_THAT(proxy.seen(), ElementsAre("GET " + root));
    testsupport::LogCapture log;
    EXPECT_FALSE(authn.AuthenticateToken(token).ok());
    EXPECT_THAT(log.messages("W"), ElementsAre("Failed: bad response from API call: Resource not found"));
  }

  // The v3 URL: no request at start-up; validation goes through the proxy,
  // also for a host name only the proxy knows.
  const size_t before = proxy.seen().size();
  Authenticator authn = Make(v3);
  EXPECT_EQ(proxy.seen().size(), before);
  EXPECT_TRUE(authn.AuthenticateToken(token).ok());
  EXPECT_EQ(proxy.seen().back(), "GET " + v3 + "/auth/tokens");

  const std::string by_name = "http://keystone.invalid:" + v3.substr(v3.rfind(':') + 1);
  base::Result<userInfo> named = Make(by_name).AuthenticateToken(token);
  EXPECT_TRUE(named.ok()) << named.err.String();
  EXPECT_EQ(proxy.seen().back(), "GET " + by_name + "/auth/tokens");

  // A CIDR range of NO_PROXY sends requests to literal addresses inside it
  // directly.
  ::setenv("NO_PROXY", "10.0.0.0/8, 127.0.0.0/8", 1);
  const size_t direct_before = proxy.seen().size();
  Authenticator direct = Make(v3);
  EXPECT_TRUE(direct.AuthenticateToken(token).ok());
  EXPECT_EQ(proxy.seen().size(), direct_before);
}

TEST_F(KeystoneValidationTest, ConcurrentValidations) {
  const std::string token = ks_->ProjectToken(user_, project_);
  Authenticator authn = Make(env_->value().url);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        base::Result<userInfo> r = authn.AuthenticateToken(token);
        if (r.ok() && r.value.UID == user_.id) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 40);
}

}  // namespace
}  // namespace keystone
