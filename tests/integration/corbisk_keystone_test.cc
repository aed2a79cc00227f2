// corbisk against the real Keystone (scripts/peer-keystone): every kind of
// credential it can send, and the token it prints is one Keystone accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <string>
#include <vector>

#include "pkg/httpclient/httpclient.h"
#include "pkg/identity/keystone/token_getter.h"
#include "pkg/json/json.h"
#include "tests/integration/corbisk_harness.h"
#include "tests/support/keystone_fixture.h"

namespace corbisk_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Credential {
  std::string token;
  std::string expiry;
};

// What Keystone says about a token: the parsed token member, or null when it
// does not accept the token.
json::Value Validate(const testsupport::KeystoneEnv& env, const std::string& token) {
  httpclient::Client client;
  httpclient::Request req;
  req.url = env.url + "/auth/tokens";
  // The token vouches for itself: it is sent both as the caller's own and as the one to look up,
  // so no administrator token is needed.
  req.headers.Add("X-Auth-Token", token);
  req.headers.Add("X-Subject-Token", token);
  req.headers.Add("Accept", "application/json");
  base::Result<httpclient::Response> resp = client.Do(req);
  // A failed transfer and any status but 200 both end as a JSON null, which ExpectAccepted detects
  // with is_object.
  if (!resp.ok() || resp.value.status != 200) return nullptr;
  base::Result<json::Value> body = json::ParseWhole(resp.value.body);
  if (!body.ok()) return nullptr;
  return body.value["token"];
}

// One project, user, role grant and application credential serve the whole suite, and the tests
// only read them. Without a configured Keystone env_ stays null and each test is skipped.
class CorbiskKeystoneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::optional<testsupport::KeystoneEnv> env = testsupport::KeystoneFromEnv();
    if (!env) return;
    env_ = new testsupport::KeystoneEnv(*env);
    ks_ = new testsupport::KeystoneFixture(*env);
    project_ = ks_->CreateProject("corbisk");
    user_ = ks_->CreateUser("corbisk");
    // The role has to be granted first, because Keystone ties an application credential to a
    // project on which its user holds a role.
    ks_->Grant(project_, user_, ks_->CreateRole("corbisk"));
    app_ = ks_->CreateAppCredential(user_, project_, "corbisk");
  }
  static void TearDownTestSuite() {
    delete ks_;
    delete env_;
    ks_ = nullptr;
    env_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may dereference env_ without
    // a check.
    if (env_ == nullptr) GTEST_SKIP() << testsupport::kNoKeystone;
  }

  // This list is the child's whole environment, so OS_* variables of the caller cannot leak in.
  // The URL is the root, which leaves it to the plugin to find the versioned path.
  std::vector<std::string> Env(std::vector<std::string> extra) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "OS_AUTH_URL=" + env_->root};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  ProcessResult Run(std::vector<std::string> env) {
    ProcessOptions o;
    // Standard input is left at its default, /dev/null, and since that is no terminal the plugin
    // reads its environment.
    o.argv = {CorbiskPath()};
    o.env = std::move(env);
    return RunProcess(o);
  }
  // The token and expiry of a success document, checked line by line.
  static Credential Parse(const std::string& out) {
    base::Result<json::Value> doc = json::ParseWhole(out);
    EXPECT_TRUE(doc.ok()) << out;
    // The function returns a value, so the fatal ASSERT macros cannot be used here; an unreadable
    // document yields an empty credential.
    if (!doc.ok()) return {};
    EXPECT_EQ(doc.value["apiVersion"], "client.authentication.k8s.io/v1beta1");
    EXPECT_EQ(doc.value["kind"], "ExecCredential");
    return {doc.value["status"]["token"].get<std::string>(),
            doc.value["status"]["expirationTimestamp"].get<std::string>()};
  }
  // The token is Keystone's: it validates, and the document's expiry is
  // Keystone's own, in Keystone's zone.
  static json::Value ExpectAccepted(const Credential& c) {
    json::Value token = Validate(*env_, c.token);
    EXPECT_TRUE(token.is_object()) << "Keystone does not accept " << c.token;
    if (!token.is_object()) return token;
    // Keystone may write a fraction such as 30.000000Z where the document has 30Z, so the raw
    // strings can differ for the same instant. Parsing and formatting brings Keystone's text to
    // the document's form before the comparison.
    base::Result<keystone::ExpiryTime> expires =
        keystone::ParseRFC3339(token["expires_at"].get<std::string>());
    EXPECT_TRUE(expires.ok());
    EXPECT_EQ(c.expiry, keystone::FormatRFC3339Nano(expires.value));
    // A token that validates could still belong to someone else; this ties it to the suite's user.
    EXPECT_EQ(token["user"]["id"], user_.id);
    return token;
  }

  static testsupport::KeystoneEnv* env_;
  static testsupport::KeystoneFixture* ks_;
  static testsupport::KsProject project_;
  static testsupport::KsUser user_;
  static testsupport::KsAppCredential app_;
};

testsupport::KeystoneEnv* CorbiskKeystoneTest::env_ = nullptr;
testsupport::KeystoneFixture* CorbiskKeystoneTest::ks_ = nullptr;
testsupport::KsProject CorbiskKeystoneTest::project_;
testsupport::KsUser CorbiskKeystoneTest::user_;
testsupport::KsAppCredential CorbiskKeystoneTest::app_;

TEST_F(CorbiskKeystoneTest, PasswordWithProjectAndDomainNames) {
  ProcessResult r = Run(Env({"OS_USERNAME=" + user_.name, "OS_PASSWORD=" + user_.password,
                             "OS_DOMAIN_NAME=" + user_.domain_name, "OS_PROJECT_NAME=" + project_.name}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  json::Value token = ExpectAccepted(Parse(r.out));
  EXPECT_EQ(token["project"]["id"], project_.id);
}

TEST_F(CorbiskKeystoneTest, PasswordWithIdsAgainstTheVersionedEndpoint) {
  // The list is written out in full because Env would set OS_AUTH_URL to the root. Ids are unique
  // by themselves, so no domain is given.
  ProcessResult r = Run({"PATH=/usr/bin:/bin", "OS_AUTH_URL=" + env_->url, "OS_USERID=" + user_.id,
                         "OS_PASSWORD=" + user_.password, "OS_PROJECT_ID=" + project_.id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value token = ExpectAccepted(Parse(r.out));
  EXPECT_EQ(token["project"]["id"], project_.id);
}

TEST_F(CorbiskKeystoneTest, UnscopedToken) {
  ProcessResult r = Run(
      Env({"OS_USERNAME=" + user_.name, "OS_PASSWORD=" + user_.password, "OS_DOMAIN_ID=" + user_.domain_id}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value token = ExpectAccepted(Parse(r.out));
  // With no project in the environment the token must carry no project scope; the domain only
  // serves to find the user by name.
  EXPECT_FALSE(token.contains("project"));
}

TEST_F(CorbiskKeystoneTest, ApplicationCredentialById) {
  // The id alone identifies the credential to Keystone, but the plugin insists on a user name or
  // user id in its environment.
  ProcessResult r = Run(Env({"OS_USERNAME=" + user_.name, "OS_APPLICATION_CREDENTIAL_ID=" + app_.id,
                             "OS_APPLICATION_CREDENTIAL_SECRET=" + app_.secret}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value token = ExpectAccepted(Parse(r.out));
  // No project was passed in; this one comes from the credential itself.
  EXPECT_EQ(token["project"]["id"], project_.id);
  EXPECT_EQ(token["methods"], json::Value::array({"application_credential"}));
}

TEST_F(CorbiskKeystoneTest, ApplicationCredentialByName) {
  // Names of application credentials are unique only per user, so the user and the user's domain
  // must go along.
  ProcessResult r = Run(Env({"OS_USERNAME=" + user_.name, "OS_DOMAIN_NAME=" + user_.domain_name,
                             "OS_APPLICATION_CREDENTIAL_NAME=" + app_.name,
                             "OS_APPLICATION_CREDENTIAL_SECRET=" + app_.secret}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value token = ExpectAccepted(Parse(r.out));
  EXPECT_EQ(token["project"]["id"], project_.id);
}

TEST_F(CorbiskKeystoneTest, RefusedCredentials) {
  // The "not-" prefix makes each secret differ from the real one, while all the rest stays valid.
  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"wrong password", Env({"OS_USERNAME=" + user_.name, "OS_PASSWORD=not-" + user_.password,
                              "OS_DOMAIN_NAME=" + user_.domain_name, "OS_PROJECT_NAME=" + project_.name})},
      {"wrong application credential secret",
       Env({"OS_USERNAME=" + user_.name, "OS_APPLICATION_CREDENTIAL_ID=" + app_.id,
            "OS_APPLICATION_CREDENTIAL_SECRET=not-" + app_.secret})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.env);
    // A refusal is still a clean exit: the empty status on standard output carries the result, and
    // the reason goes to standard error.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\n"
              "\t\"apiVersion\": \"client.authentication.k8s.io/v1beta1\",\n"
              "\t\"kind\": \"ExecCredential\",\n"
              "\t\"status\": {}\n"
              "}\n");
    EXPECT_EQ(r.err, "Invalid user credentials were provided\n");
  }
}

TEST_F(CorbiskKeystoneTest, ConsoleRoad) {
  // With no OS_* variable and no flag, each value has to be asked for.
  PtyProcess pty({CorbiskPath()}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(pty.WaitFor("Please enter Keystone Auth URL: "));
  pty.Send(env_->url + "\n");
  ASSERT_TRUE(pty.WaitFor("Please enter domain name: "));
  pty.Send(user_.domain_name + "\n");
  ASSERT_TRUE(pty.WaitFor("Please enter user name: "));
  pty.Send(user_.name + " " + project_.name + "\n");  // typed ahead: the project name
  ASSERT_TRUE(pty.WaitFor("Please enter password: "));
  // The prompt alone does not prove that echo is off. Sent too early, the password would be echoed
  // and the output check below would fail.
  ASSERT_TRUE(pty.WaitForTermios([](const struct termios& t) { return (t.c_lflag & ECHO) == 0; }));
  pty.Send(user_.password + "\n");
  // Wait has to come before stdout_text, because it drains the pipe.
  ASSERT_EQ(pty.Wait(), 0) << pty.output();
  EXPECT_THAT(pty.output(), Not(HasSubstr(user_.password)));
  json::Value token = ExpectAccepted(Parse(pty.stdout_text()));
  EXPECT_EQ(token["project"]["id"], project_.id);
}

}  // namespace
}  // namespace corbisk_test
