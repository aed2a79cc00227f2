#include "pkg/openstack/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pkg/openstack/direct_client.h"
#include "tests/support/keystone_fixture.h"
#include "tests/support/stub_server.h"

namespace openstack {
namespace {

using testsupport::JSONResponse;
using testsupport::StubRequest;
using testsupport::StubResponse;
using testsupport::StubServer;

ServiceClient IdentityFor(const std::string& url) {
  auto provider = NewProviderClient(url, Direct());
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_TRUE(provider.ok()) << provider.err.String();
  auto client = NewIdentityV3(provider.value, EndpointOpts{});
  EXPECT_TRUE(client.ok());
  return client.value;
}

TEST(TokenRequestBodyTest, MethodsAndScopes) {
  struct Case {
    const char* name;
    AuthOptions o;
    std::string body_or_error;
  } cases[] = {
      {"password by name, domain name, project name",
       {.Username = "alice", .Password = "pw", .DomainName = "Default", .TenantName = "demo"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"Default"},"name":"alice","password":"pw"}}},"scope":{"project":{"domain":{"name":"Default"},"name":"demo"}}}})"},
      {"password by name, domain id, project id",
       {.Username = "alice",
        .Password = "pw",
        .DomainID = "default",
        .TenantID = "p1",
        .TenantName = "ignored"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"id":"default"},"name":"alice","password":"pw"}}},"scope":{"project":{"id":"p1"}}}})"},
      {"password by user id, unscoped",
       {.UserID = "u1", .Password = "p<w>&"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"p\u003cw\u003e\u0026"}}}}})"},
      {"project name prefers the domain id",
       {.UserID = "u1", .Password = "pw", .TenantName = "demo"},
       "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName"},
      {"application credential by id",
       {.ApplicationCredentialID = "ac1", .ApplicationCredentialSecret = "s"},
       R"({"auth":{"identity":{"application_credential":{"id":"ac1","secret":"s"},"methods":["application_credential"]}}})"},
      {"application credential by name",
       {.Username = "alice",
        .DomainName = "Default",
        .ApplicationCredentialName = "ci",
        .ApplicationCredentialSecret = "s"},
       R"({"auth":{"identity":{"application_credential":{"name":"ci","secret":"s","user":{"domain":{"name":"Default"},"name":"alice"}},"methods":["application_credential"]}}})"},
      {"application credential by name, domain id first",
       {.Username = "alice",
        .DomainID = "d1",
        .DomainName = "Default",
        .ApplicationCredentialName = "ci",
        .ApplicationCredentialSecret = "s"},
       R"({"auth":{"identity":{"application_credential":{"name":"ci","secret":"s","user":{"domain":{"id":"d1"},"name":"alice"}},"methods":["application_credential"]}}})"},
      {"a password wins over an application credential",
       {.UserID = "u1",
        .Password = "pw",
        .ApplicationCredentialID = "ac1",
        .ApplicationCredentialSecret = "s"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}}}})"},
      {"scope checked before the method",
       {.TenantName = "demo"},
       "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName"},
      {"both user name and id",
       {.Username = "a", .UserID = "u", .Password = "pw", .DomainName = "D"},
       "Exactly one of Username and UserID must be provided for password authentication"},
      {"neither user name nor id",
       {.Password = "pw"},
       "Exactly one of Username and UserID must be provided for password authentication"},
      {"user name without domain",
       {.Username = "a", .Password = "pw"},
       "You must provide exactly one of DomainID or DomainName to authenticate by Username"},
      {"user name with both domains",
       {.Username = "a", .Password = "pw", .DomainID = "d", .DomainName = "D"},
       "You must provide exactly one of DomainID or DomainName to authenticate by Username"},
      {"user id with domain id",
       {.UserID = "u", .Password = "pw", .DomainID = "d"},
       "DomainID may not be provided when authenticating with a UserID"},
      {"user id with domain name",
       {.UserID = "u", .Password = "pw", .DomainName = "D"},
       "DomainName may not be provided when authenticating with a UserID"},
      {"application credential id without secret",
       {.ApplicationCredentialID = "ac1"},
       "You must provide an Application Credential Secret"},
      {"application credential name without secret",
       {.Username = "a", .DomainName = "D", .ApplicationCredentialName = "ci"},
       "You must provide an Application Credential Secret"},
      {"application credential name without domain",
       {.Username = "a", .ApplicationCredentialName = "ci", .ApplicationCredentialSecret = "s"},
       "You must provide exactly one of DomainID or DomainName to authenticate by Username"},
      {"nothing to authenticate with",
       {.Username = "a", .DomainName = "D"},
       "You must provide a password to authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = TokenRequestBody(c.o);
    EXPECT_EQ(body.ok() ? body.value : body.err.message(), c.body_or_error);
  }
}

TEST(CreateTokenTest, AnswersOfTheStub) {
  struct Case {
    const char* name;
    StubResponse answer;
    std::string error;  // "" for success; "$" stands for the request URL
    std::string id;
    std::optional<std::string> expires_at;
  } cases[] = {
      {"201",
       [] {
         auto r = JSONResponse(201, R"({"token": {"expires_at": "2030-01-02T10:20:30.000000Z"}} trailing)");
         r.headers.emplace_back("X-Subject-Token", "gAAAA-token");
         return r;
       }(),
       "", "gAAAA-token", "2030-01-02T10:20:30.000000Z"},
      {"202 without the header or expiry", JSONResponse(202, R"({"token": {}})"), "", "", std::nullopt},
      {"401 is rejected credentials", JSONResponse(401, R"({"error": {"code": 401}})"),
       "Authentication failed", "", std::nullopt},
      {"400 names the request", JSONResponse(400, "bad body"),
       "Bad request with: [POST $], error message: bad body", "", std::nullopt},
      {"404", JSONResponse(404, "{}"), "Resource not found", "", std::nullopt},
      {"200 is not accepted", JSONResponse(200, "{}"),
       "Expected HTTP response code [201 202] when accessing [POST $], but got 200 instead\n{}", "",
       std::nullopt},
      {"no JSON", JSONResponse(201, "not json"), "invalid character 'o' in literal null (expecting 'u')", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer stub([&](const StubRequest&) { return c.answer; });
    ServiceClient client = IdentityFor(stub.URL() + "/identity/v2.0");
    AuthOptions o;
    o.UserID = "u1";
    o.Password = "pw";
    auto token = CreateToken(client, o);
    const std::string url = stub.URL() + "/identity/v3/auth/tokens";
    std::string want = c.error;
    if (size_t at = want.find('$'); at != std::string::npos) want.replace(at, 1, url);
    if (want.empty()) {
      ASSERT_TRUE(token.ok()) << token.err.String();
      EXPECT_EQ(token.value.id, c.id);
      auto expires = token.value.ExpiresAt();
      ASSERT_TRUE(expires.ok());
      EXPECT_EQ(expires.value, c.expires_at);
    } else {
      EXPECT_EQ(token.err.message(), want);
      EXPECT_EQ(token.err.IsUnauthorized(), c.answer.status == 401);
    }
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/identity/v3/auth/tokens");
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
    EXPECT_FALSE(seen[0].headers.Has("X-Auth-Token"));
    EXPECT_EQ(
        seen[0].body,
        R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}}}})");
  }
}

TEST(CreateTokenTest, RuleFailuresSendNothing) {
  StubServer stub([](const StubRequest&) { return JSONResponse(201, "{}"); });
  AuthOptions o;
  o.Username = "alice";
  o.Password = "pw";
  o.TenantName = "demo";
  auto token = CreateToken(IdentityFor(stub.URL()), o);
  EXPECT_EQ(token.err.message(),
            "You must provide exactly one of DomainID or DomainName in a Scope with ProjectName");
  EXPECT_EQ(stub.request_count(), 0u);
}

// A missing or null value at any level means no expiry and is not an error, while a value of the
// wrong type is. The string comes back as it stands, with no check that it is a date: "x" is
// returned as "x". Member names match in any case.
TEST(CreatedTokenTest, ExpiryReading) {
  struct Case {
    std::string answer;
    bool ok;
    std::optional<std::string> expires;
  } cases[] = {
      {R"({"token": {"expires_at": "x"}})", true, "x"},
      {R"({"TOKEN": {"Expires_At": "y"}})", true, "y"},
      {R"({"token": {"expires_at": null}})", true, std::nullopt},
      {R"({"token": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"(null)", true, std::nullopt},
      {R"({"token": {"expires_at": 5}})", false, std::nullopt},
      {R"({"token": []})", false, std::nullopt},
      {R"([1])", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    CreatedToken t;
    // Fills the answer directly, without a server. The parse result is used unchecked because each
    // row is valid JSON, including those of the wrong shape.
    t.answer = json::ParseWhole(c.answer).value;
    auto e = t.ExpiresAt();
    EXPECT_EQ(e.ok(), c.ok) << e.err.String();
    // A failed reading has no meaningful value, so the expected expiry is compared for successful
    // rows only.
    if (c.ok) {
      EXPECT_EQ(e.value, c.expires);
    }
  }
}

// The real Keystone takes every request shape this client makes.
TEST(CreateTokenTest, RealKeystone) {
  auto env = testsupport::KeystoneFromEnv();
  if (!env) GTEST_SKIP() << testsupport::kNoKeystone;
  testsupport::KeystoneFixture ks(*env);
  auto project = ks.CreateProject();
  auto user = ks.CreateUser();
  ks.Grant(project, user, ks.CreateRole());
  auto appcred = ks.CreateAppCredential(user, project);

  struct Case {
    const char* name;
    AuthOptions o;
    bool scoped;
  } cases[] = {
      {"password, names",
       {.Username = user.name,
        .Password = user.password,
        .DomainName = user.domain_name,
        .TenantName = project.name},
       true},
      {"password, ids", {.UserID = user.id, .Password = user.password, .TenantID = project.id}, true},
      {"password, domain id, unscoped",
       {.Username = user.name, .Password = user.password, .DomainID = user.domain_id},
       false},
      {"application credential id",
       {.ApplicationCredentialID = appcred.id, .ApplicationCredentialSecret = appcred.secret},
       true},
      {"application credential name",
       {.Username = user.name,
        .DomainName = user.domain_name,
        .ApplicationCredentialName = appcred.name,
        .ApplicationCredentialSecret = appcred.secret},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root URL, the v3 URL and another version's URL all reach v3.
    for (const std::string& url : {env->root, env->url, env->root + "v2.0"}) {
      SCOPED_TRACE(url);
      auto token = CreateToken(IdentityFor(url), c.o);
      ASSERT_TRUE(token.ok()) << token.err.String();
      EXPECT_FALSE(token.value.id.empty());
      auto expires = token.value.ExpiresAt();
      ASSERT_TRUE(expires.ok());
      ASSERT_TRUE(expires.value.has_value());
      EXPECT_THAT(*expires.value,
                  ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}.*Z"));
      const json::Value* t = token.value.Token();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->contains("project"), c.scoped);
    }
  }

  AuthOptions wrong{.UserID = user.id, .Password = "not-the-password"};
  // Keystone on sqlite now and then fails a refusal with "database is locked"
  // under the other tests' load, and its server then closes the connection
  // without an answer: ask again, a few times, before judging.
  auto refused = CreateToken(IdentityFor(env->url), wrong);
  for (int i = 0; i < 3 && !refused.err.IsUnauthorized() && refused.err.message().ends_with(": EOF"); ++i) {
    refused = CreateToken(IdentityFor(env->url), wrong);
  }
  EXPECT_TRUE(refused.err.IsUnauthorized()) << refused.err.String();
  EXPECT_EQ(refused.err.message(), "Authentication failed");
}

}  // namespace
}  // namespace openstack
