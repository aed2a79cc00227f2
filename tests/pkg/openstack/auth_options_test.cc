/*
 * Checks how AuthOptionsFromEnv turns the OS_ variables into options, or into an error that names
 * what is missing. The environment belongs to the whole process, so each case goes through SetEnv,
 * which wipes the known variables before setting its own. One test pins the order of the checks,
 * the other where each value ends up.
 */
#include "pkg/openstack/auth_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace openstack {
namespace {

// SetEnv clears just these names. A variable that AuthOptionsFromEnv reads but this list lacks
// could leak in from the shell or an earlier case.
const char* const kVars[] = {"OS_AUTH_URL",
                             "OS_USERNAME",
                             "OS_USERID",
                             "OS_PASSWORD",
                             "OS_TENANT_ID",
                             "OS_TENANT_NAME",
                             "OS_DOMAIN_ID",
                             "OS_DOMAIN_NAME",
                             "OS_APPLICATION_CREDENTIAL_ID",
                             "OS_APPLICATION_CREDENTIAL_NAME",
                             "OS_APPLICATION_CREDENTIAL_SECRET",
                             "OS_PROJECT_ID",
                             "OS_PROJECT_NAME"};

void SetEnv(const std::map<std::string, std::string>& vars) {
  for (const char* v : kVars) ::unsetenv(v);
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

// The first failed check decides the message: the URL, then the user, then the password, then the
// credential secret. An empty OS_AUTH_URL counts as missing. An application credential does not
// replace the user, but with OS_APPLICATION_CREDENTIAL_ID set the missing password is passed over
// and the secret is asked for instead.
TEST(AuthOptionsFromEnvTest, ChecksInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, "Missing environment variable [OS_AUTH_URL]"},
      {{{"OS_AUTH_URL", ""}, {"OS_USERNAME", "a"}, {"OS_PASSWORD", "p"}},
       "Missing environment variable [OS_AUTH_URL]"},
      {{{"OS_AUTH_URL", "http://k/v3"}, {"OS_PASSWORD", "p"}},
       "Missing one of the following environment variables [OS_USERNAME, OS_USERID]"},
      {{{"OS_AUTH_URL", "http://k/v3"},
        {"OS_APPLICATION_CREDENTIAL_ID", "ac"},
        {"OS_APPLICATION_CREDENTIAL_SECRET", "s"}},
       "Missing one of the following environment variables [OS_USERNAME, OS_USERID]"},
      {{{"OS_AUTH_URL", "http://k/v3"}, {"OS_USERNAME", "a"}}, "Missing environment variable [OS_PASSWORD]"},
      {{{"OS_AUTH_URL", "http://k/v3"}, {"OS_USERNAME", "a"}, {"OS_APPLICATION_CREDENTIAL_ID", "ac"}},
       "Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]"},
      {{{"OS_AUTH_URL", "http://k/v3"},
        {"OS_USERID", "u"},
        {"OS_PASSWORD", "p"},
        {"OS_APPLICATION_CREDENTIAL_NAME", "n"}},
       "Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SetEnv(c.env);
    auto o = AuthOptionsFromEnv();
    // Fatal, so a case that unexpectedly succeeds ends the test and the cases after it do not run.
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.err.message(), c.error);
  }
}

// The values differ from one another, so a field filled from the wrong variable shows up. Both
// project and tenant names are set to test which one takes precedence.
TEST(AuthOptionsFromEnvTest, FillsEveryField) {
  SetEnv({{"OS_AUTH_URL", "http://k:5000/v3"},
          {"OS_USERNAME", "alice"},
          {"OS_USERID", "u1"},
          {"OS_PASSWORD", "pw"},
          {"OS_DOMAIN_ID", "d1"},
          {"OS_DOMAIN_NAME", "Default"},
          {"OS_PROJECT_ID", "p1"},
          {"OS_TENANT_ID", "t1"},
          {"OS_PROJECT_NAME", ""},
          {"OS_TENANT_NAME", "tn"},
          {"OS_APPLICATION_CREDENTIAL_ID", "ac"},
          {"OS_APPLICATION_CREDENTIAL_NAME", "acn"},
          {"OS_APPLICATION_CREDENTIAL_SECRET", "s"}});
  auto o = AuthOptionsFromEnv();
  ASSERT_TRUE(o.ok()) << o.err.String();
  EXPECT_EQ(o.value.IdentityEndpoint, "http://k:5000/v3");
  EXPECT_EQ(o.value.Username, "alice");
  EXPECT_EQ(o.value.UserID, "u1");
  EXPECT_EQ(o.value.Password, "pw");
  EXPECT_EQ(o.value.DomainID, "d1");
  EXPECT_EQ(o.value.DomainName, "Default");
  EXPECT_EQ(o.value.TenantID, "p1");    // OS_PROJECT_ID wins
  EXPECT_EQ(o.value.TenantName, "tn");  // an empty OS_PROJECT_NAME leaves OS_TENANT_NAME
  EXPECT_EQ(o.value.ApplicationCredentialID, "ac");
  EXPECT_EQ(o.value.ApplicationCredentialName, "acn");
  EXPECT_EQ(o.value.ApplicationCredentialSecret, "s");
  // No variable set here turns this on, so it must stay false.
  EXPECT_FALSE(o.value.AllowReauth);
}

}  // namespace
}  // namespace openstack
