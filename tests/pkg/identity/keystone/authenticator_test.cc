// Token validation against a stub Keystone, for the answers the real one
// will not give; the real Keystone is driven by authenticator_keystone_test.
#include "pkg/identity/keystone/authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include "pkg/identity/keystone/keystone.h"
#include "tests/support/log_capture.h"
#include "tests/support/stub_server.h"

namespace keystone {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::JSONResponse;
using testsupport::StubRequest;
using testsupport::StubResponse;
using testsupport::StubServer;

// A full project-scoped answer. "member" is listed twice so that the accepted case can show
// repeated roles surviving. The same body comes back with status 201 and in the header injection
// test, where it would authenticate alice if the refusal did not come first.
constexpr char kFullAnswer[] = R"({"token": {
  "methods": ["password"], "expires_at": "2030-01-01T00:00:00.000000Z",
  "user": {"domain": {"id": "default", "name": "Default"}, "id": "u-1", "name": "alice", "password_expires_at": null},
  "project": {"domain": {"id": "default", "name": "Default"}, "id": "p-1", "name": "demo"},
  "roles": [{"id": "r1", "name": "member"}, {"id": "r2", "name": "reader"}, {"id": "r1", "name": "member"}],
  "catalog": [{"endpoints": [], "type": "identity"}]}})";

// The whole warning for answers with status 200 that parse but lack a user id or name. A missing
// member, a null and an empty string all end in this one text.
constexpr char kNoUser[] =
    "Failed: bad response from API call: the token document does not name the user's id and name";

// Unsets both spellings of each proxy variable, as a proxy set in the developer's shell could draw
// the requests away from the stub. The environment belongs to the whole process, so each test
// calls this first, before it starts a stub or creates a client.
void ClearProxyEnv() {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(n);
  }
}

// A directory under /tmp for the CA files of one test, removed afterwards.
class TempDir {
 public:
  // mkdtemp writes the unique suffix into its argument, so the template has to be a writable array
  // and not a string literal. path_ takes a copy before that array goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/vellimar-authn-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // The removal is recursive because tests leave files, and in one case a subdirectory, in here.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Returns the full path, which the tests pass as the CA file and look for again in error
  // messages. The stream is a temporary, so it is flushed and closed at the end of its statement
  // and the file is complete when the path is returned. Binary mode keeps the line ends as given.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds the client and the authenticator from the same URL. A failed creation is recorded with
// EXPECT, since ASSERT needs a function returning void, so the test carries on after the failure.
// An empty ca means that no CA file is configured.
Authenticator MustAuthenticator(const std::string& url, const std::string& ca = "") {
  auto client = createKeystoneClient(url, ca);
  EXPECT_TRUE(client.ok()) << client.err.String();
  return Authenticator(url, client.value);
}

TEST(AuthenticateTokenTest, AcceptedAnswerGivesTheUserInfo) {
  ClearProxyEnv();
  StubServer stub([](const StubRequest&) { return JSONResponse(200, kFullAnswer); });
  Authenticator authn = MustAuthenticator(stub.URL() + "/v3");
  base::Result<userInfo> r = authn.AuthenticateToken("tok-123");
  ASSERT_TRUE(r.ok()) << r.err.String();
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.value.Username, "alice");
  EXPECT_EQ(r.value.UID, "u-1");
  // The project id, not its name, becomes the one group.
  EXPECT_EQ(r.value.Groups, std::vector<std::string>{"p-1"});
  // The whole map is compared, so an extra key fails the test just as a missing one does.
  ExtraMap want = {
      {kExtraRoles, {"member", "reader", "member"}},  // the answer's order, duplicates kept
      {kExtraProjectID, {"p-1"}},
      {kExtraProjectName, {"demo"}},
      {kExtraDomainID, {"default"}},
      {kExtraDomainName, {"Default"}},
  };
  EXPECT_EQ(r.value.Extra, want);

  auto seen = stub.requests();
  // ASSERT, because the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);  // no discovery for a /v3 URL, one GET per call
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v3/auth/tokens");
  // The token is sent twice: once as the credential for the call and once as the token to be
  // checked. The caller's own token therefore authorises its validation.
  EXPECT_EQ(seen[0].headers.Get("X-Auth-Token"), "tok-123");
  EXPECT_EQ(seen[0].headers.Get("X-Subject-Token"), "tok-123");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Connection"), "close");
  EXPECT_FALSE(seen[0].headers.Get("User-Agent").empty());
  EXPECT_TRUE(seen[0].body.empty());
}

// Absent or null members become empty strings and the five extra keys stay present. An unscoped
// token thus gives one group named "", not an empty group list, while absent roles give an empty
// list. A null inside the roles still counts as an entry: [{"Name": "r"}, null] gives {"r", ""}.
TEST(AuthenticateTokenTest, SparseAnswers) {
  ClearProxyEnv();
  struct Case {
    const char* name;
    std::string body;
    userInfo want;
  } cases[] = {
      {"unscoped token",
       R"({"token": {"user": {"id": "u", "name": "n", "domain": {"id": "d", "name": "D"}}}})",
       {"n", "u", std::vector<std::string>{""},
        ExtraMap{{kExtraRoles, {}},
                 {kExtraProjectID, {""}},
                 {kExtraProjectName, {""}},
                 {kExtraDomainID, {"d"}},
                 {kExtraDomainName, {"D"}}}}},
      {"empty roles and nulls",
       R"({"token": {"user": {"id": "u", "name": "n", "domain": null}, "project": {"id": null, "name": "x"},
           "roles": []}})",
       {"n", "u", std::vector<std::string>{""},
        ExtraMap{{kExtraRoles, {}},
                 {kExtraProjectID, {""}},
                 {kExtraProjectName, {"x"}},
                 {kExtraDomainID, {""}},
                 {kExtraDomainName, {""}}}}},
      {"member names in any case",
       R"({"Token": {"USER": {"Id": "u", "NAME": "n"}, "Roles": [{"Name": "r"}, null]}})",
       {"n", "u", std::vector<std::string>{""},
        ExtraMap{{kExtraRoles, {"r", ""}},
                 {kExtraProjectID, {""}},
                 {kExtraProjectName, {""}},
                 {kExtraDomainID, {""}},
                 {kExtraDomainName, {""}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which works because the stub is destroyed at the end of
    // the same iteration.
    StubServer stub([&](const StubRequest&) { return JSONResponse(200, c.body); });
    base::Result<userInfo> r = MustAuthenticator(stub.URL() + "/v3/").AuthenticateToken("t");
    ASSERT_TRUE(r.ok()) << r.err.String();
    EXPECT_EQ(r.value.Username, c.want.Username);
    EXPECT_EQ(r.value.UID, c.want.UID);
    EXPECT_EQ(r.value.Groups, c.want.Groups);
    EXPECT_EQ(r.value.Extra, c.want.Extra);
    ASSERT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(stub.requests()[0].target, "/v3/auth/tokens");  // one "/" after a URL ending in "/"
  }
}

// The caller sees the same "Failed to authenticate" in each case, and only the logged warning
// tells the causes apart. The table therefore pins the warning texts word for word, including the
// size limit, which is reached with one byte more than kMaxTokenDocumentBytes.
TEST(AuthenticateTokenTest, RefusalsAndTheirWarnings) {
  ClearProxyEnv();
  struct Case {
    const char* name;
    StubResponse answer;
    std::string warning;  // "$" stands for the validation URL
  } cases[] = {
      {"201", JSONResponse(201, kFullAnswer),
       "Failed: bad response from API call: Expected HTTP response code [200] when accessing [GET $], but "
       "got 201 "
       "instead\n" +
           std::string(kFullAnswer)},
      {"203", JSONResponse(203, "{}"),
       "Failed: bad response from API call: Expected HTTP response code [200] when accessing [GET $], but "
       "got 203 "
       "instead\n{}"},
      {"204",
       [] {
         // Built by hand to have no body at all. The warning then ends right after "instead" and
         // its line end, which is the case the trimming in the loop below is needed for.
         StubResponse r;
         r.status = 204;
         return r;
       }(),
       "Failed: bad response from API call: Expected HTTP response code [200] when accessing [GET $], but "
       "got 204 "
       "instead\n"},
      {"401", JSONResponse(401, "{}"), "Failed: bad response from API call: Authentication failed"},
      {"404", JSONResponse(404, R"({"error": {"message": "Could not find token"}})"),
       "Failed: bad response from API call: Resource not found"},
      {"500", JSONResponse(500, "{}"), "Failed: bad response from API call: Internal Server Error"},
      {"503", JSONResponse(503, "{}"),
       "Failed: bad response from API call: The service is currently unable to handle the request due to a "
       "temporary overloading or maintenance. This is a temporary condition. Try again later."},
      {"400", JSONResponse(400, "{}"),
       "Failed: bad response from API call: Invalid request due to incorrect syntax or missing required "
       "parameters."},
      {"403", JSONResponse(403, "nope"),
       "Failed: bad response from API call: Request forbidden: [GET $], error message: nope"},
      {"a number for a name", JSONResponse(200, R"({"token": {"user": {"name": 42}}})"),
       "Cannot unmarshal response: json: cannot unmarshal number into field token.user.name of type string"},
      {"an object for the roles", JSONResponse(200, R"({"token": {"roles": {"name": "admin"}}})"),
       "Cannot unmarshal response: json: cannot unmarshal object into field token.roles of type "
       "[]keystoneRole"},
      {"text after the JSON value", JSONResponse(200, R"({"token": {}} x)"),
       "Cannot unmarshal response: invalid character 'x' after top-level value"},
      {"no JSON at all", JSONResponse(200, ""), "Cannot unmarshal response: unexpected end of JSON input"},
      {"body cut short",
       [] {
         // The raw answer promises 500 bytes but carries only the 9 of {"token":, so reading the
         // body fails before any JSON is parsed. That is why the warning speaks of the body and
         // not of unmarshalling.
         StubResponse r;
         r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"token\":";
         return r;
       }(),
       "Cannot get HTTP response body from keystone token validate: unexpected EOF"},
      // A 200 that does not say whom it authenticates is no authentication.
      {"an empty object", JSONResponse(200, "{}"), kNoUser},
      {"null", JSONResponse(200, "null"), kNoUser},
      {"a null token", JSONResponse(200, R"({"token": null})"), kNoUser},
      {"an empty token", JSONResponse(200, R"({"token": {}})"), kNoUser},
      {"a null user", JSONResponse(200, R"({"token": {"user": null, "project": {"id": "p"}}})"), kNoUser},
      {"a user without id", JSONResponse(200, R"({"token": {"user": {"name": "alice"}}})"), kNoUser},
      {"a user without name", JSONResponse(200, R"({"token": {"user": {"id": "u-1", "name": ""}}})"),
       kNoUser},
      {"a document over the bound", JSONResponse(200, std::string(kMaxTokenDocumentBytes + 1, ' ')),
       "Cannot get HTTP response body from keystone token validate: http: answer body larger than the limit "
       "of "
       "8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer stub([&](const StubRequest&) { return c.answer; });
    Authenticator authn = MustAuthenticator(stub.URL() + "/v3");
    // A new capture for each case, so that the check for exactly one warning does not count those
    // of earlier cases.
    testsupport::LogCapture log;
    base::Result<userInfo> r = authn.AuthenticateToken("secret-token");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), "Failed to authenticate");
    std::string want = c.warning;
    // The stub's address is known only once it runs, so the table holds a placeholder that is
    // filled in here. Warnings without "$" stay as they are, and only the first "$" is replaced,
    // so a warning can name the URL once.
    if (size_t at = want.find('$'); at != std::string::npos)
      want.replace(at, 1, stub.URL() + "/v3/auth/tokens");
    // The logger ends a message with one line end, its own or the message's,
    // and hands its sinks the text without it.
    if (!want.empty() && want.back() == '\n') want.pop_back();
    // ElementsAre with one element also demands that there is no second warning.
    EXPECT_THAT(log.messages("W"), ElementsAre(want));
    // Looks through the captured lines of whatever severity, not just the warnings, because the
    // token must not reach the log at any level.
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("secret-token"), std::string::npos);
    EXPECT_EQ(stub.request_count(), 1u);  // nothing is retried
  }
}

// The caller going away abandons the Keystone request at once and closes its
// connection; the validation fails as for a transport failure.
TEST(AuthenticateTokenTest, CancelledValidationFails) {
  ClearProxyEnv();
  StubServer stub([](const StubRequest&) {
    StubResponse r;
    // The stub holds its answer back, so the stop request is what has to end the call.
    r.hang = true;
    return r;
  });
  // Creating a client for a /v3 URL sends nothing, so the first request the stub counts is the
  // validation. With discovery, the hanging stub would block here, before the thread that requests
  // the stop exists.
  Authenticator authn = MustAuthenticator(stub.URL() + "/v3");
  testsupport::LogCapture log;
  std::stop_source gone;
  // AuthenticateToken blocks this thread, so the stop has to come from another. It waits until the
  // stub has counted the request; an earlier stop could end the call before there was a connection
  // to see closed.
  std::thread caller_leaves([&] {
    while (stub.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gone.request_stop();
  });
  base::Result<userInfo> r = authn.AuthenticateToken("t", gone.get_token());
  // Joined before the checks, as destroying a thread that is still joinable terminates the
  // process.
  caller_leaves.join();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "Failed to authenticate");
  // Cancellation is worded like other transport failures, with the method and URL in front of the
  // cause.
  EXPECT_THAT(log.messages("W"), ElementsAre("Failed: bad response from API call: Get \"" + stub.URL() +
                                             "/v3/auth/tokens\": context canceled"));
  // The stub notices the close on its own side and perhaps slightly later, hence a wait with a
  // bound instead of an immediate check.
  EXPECT_TRUE(stub.WaitClosedByClient(1, std::chrono::seconds(1)));
}

// The webhook hands the request's stop token on to Keystone: the API server
// going away ends the validation at once, answered as a Keystone failure, and
// the Keystone connection is closed.
TEST(WebhookHandlerTest, TheCallerGoingAwayEndsTheValidation) {
  ClearProxyEnv();
  StubServer stub([](const StubRequest&) {
    StubResponse r;
    r.hang = true;
    return r;
  });
  Config config;
  // The path ends in /v3 so that start-up needs no version discovery, which this stub would leave
  // hanging.
  config.KeystoneURL = stub.URL() + "/v3";
  auto service = NewKeystoneAuth(config);
  ASSERT_TRUE(service.ok()) << service.err.String();
  httpserver::Request request;
  request.method = "POST";
  request.body =
      R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"t"}})";
  std::stop_source gone;
  // The token has to be in the request before Handler is called; the stop itself arrives later
  // from the other thread.
  request.cancel = gone.get_token();
  std::thread caller_leaves([&] {
    while (stub.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gone.request_stop();
  });
  httpserver::ResponseWriter w;
  // A steady clock, so that an adjustment of the system time cannot upset the bound checked below.
  const auto start = std::chrono::steady_clock::now();
  service.value->Handler(w, request);
  caller_leaves.join();
  EXPECT_EQ(w.status(), 401);
  // The match includes the space after the colon, so it depends on how the answer is laid out as
  // well as on its value.
  EXPECT_THAT(w.body(), ::testing::HasSubstr("\"authenticated\": false"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(stub.WaitClosedByClient(1, std::chrono::seconds(1)));
}

// An empty token leaves both headers out instead of sending them with an empty value. The request
// is still made, and the refusal comes from the stub's 401.
TEST(AuthenticateTokenTest, EmptyTokenSendsNeitherHeader) {
  ClearProxyEnv();
  StubServer stub([](const StubRequest&) { return JSONResponse(401, "{}"); });
  testsupport::LogCapture log;
  base::Result<userInfo> r = MustAuthenticator(stub.URL() + "/v3").AuthenticateToken("");
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(log.messages("W"), ElementsAre("Failed: bad response from API call: Authentication failed"));
  ASSERT_EQ(stub.request_count(), 1u);
  EXPECT_FALSE(stub.requests()[0].headers.Has("X-Auth-Token"));
  EXPECT_FALSE(stub.requests()[0].headers.Has("X-Subject-Token"));
}

// A carriage return and line feed in a token would end its header line and start another one. The
// stub would accept any request with a full answer, so the failure and the count of 0 together
// show that the token is refused before anything is sent.
TEST(AuthenticateTokenTest, TokenCannotAddHeaders) {
  ClearProxyEnv();
  StubServer stub([](const StubRequest&) { return JSONResponse(200, kFullAnswer); });
  testsupport::LogCapture log;
  base::Result<userInfo> r =
      MustAuthenticator(stub.URL() + "/v3").AuthenticateToken("tok\r\nX-Injected: yes");
  EXPECT_FALSE(r.ok());
  // The message names the header but does not quote its value, which keeps the token out of the
  // log.
  EXPECT_THAT(log.messages("W"), ElementsAre("Failed: bad response from API call: Get \"" + stub.URL() +
                                             "/v3/auth/tokens\": net/http: invalid header field value for "
                                             "\"X-Auth-Token\""));
  EXPECT_EQ(stub.request_count(), 0u);
}

// The URL and client are declared outside the inner block so that they outlive the stub. Its
// destruction closes the port, and the validation that follows meets a refused connection.
TEST(AuthenticateTokenTest, TransportFailure) {
  ClearProxyEnv();
  std::string url;
  std::shared_ptr<const openstack::ServiceClient> client;
  {
    StubServer stub([](const StubRequest&) { return JSONResponse(200, "{}"); });
    url = stub.URL() + "/v3";
    auto c = createKeystoneClient(url, "");
    ASSERT_TRUE(c.ok());
    client = c.value;
  }  // Keystone is gone now
  testsupport::LogCapture log;
  base::Result<userInfo> r = Authenticator(url, client).AuthenticateToken("t");
  EXPECT_FALSE(r.ok());
  const std::string hostport = url.substr(7, url.size() - 10);
  EXPECT_THAT(log.messages("W"),
              ElementsAre("Failed: bad response from API call: Get \"" + url + "/auth/tokens\": dial tcp " +
                          hostport + ": connect: connection refused"));
}

// Shows which URLs cause a discovery request at start-up. A path ending in v3 needs none;
// otherwise the root is asked, after a version segment such as v2.0 has been cut off but with a
// prefix such as /identity kept.
TEST(CreateKeystoneClientTest, URLsAndDiscovery) {
  ClearProxyEnv();
  // The discovery answer must contain the stub's own URL, which exists only after the stub is
  // built. The handler therefore refers to this string, which is filled in before the first
  // request and is declared ahead of the stub so that it outlives it.
  std::string self;
  StubServer stub([&](const StubRequest& r) {
    // Only the two discovery roots are answered. Everything else, validation included, gets a 404,
    // so the loop can tell where a validation went by its target alone.
    if (r.target == "/" || r.target == "/identity/") {
      return JSONResponse(
          300,
          R"({"versions": {"values": [{"id": "v3.14", "status": "stable", "links": [{"rel": "self", "href": ")" +
              self + R"(/v3/"}]}]}})");
    }
    return JSONResponse(404, R"({"error": {"code": 404}})");
  });
  self = stub.URL();
  struct Case {
    std::string path;
    std::vector<std::string> startup_targets;  // what start-up asked
    std::string validation_target;
  } cases[] = {
      {"/v3", {}, "/v3/auth/tokens"},
      {"/v3/", {}, "/v3/auth/tokens"},
      {"", {"/"}, "/auth/tokens"},
      {"/", {"/"}, "/auth/tokens"},
      {"/v2.0", {"/"}, "/v2.0/auth/tokens"},
      {"/identity/v2.0/", {"/identity/"}, "/identity/v2.0/auth/tokens"},
  };
  // Index of the first request not yet accounted for, as one stub serves all the cases. "/v3" and
  // "/v3/" each add only a validation, which brings it to 2. The empty path then has its discovery
  // at index 2 and its validation at 3, leaving it at 4.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = createKeystoneClient(stub.URL() + c.path, "");
    ASSERT_TRUE(client.ok()) << client.err.String();
    std::vector<std::string> targets;
    auto seen = stub.requests();
    for (size_t i = before; i < seen.size(); ++i) targets.push_back(seen[i].target);
    EXPECT_EQ(targets, c.startup_targets);
    before = seen.size();

    // Validation goes to the configured URL itself; off the v3 path that fails.
    testsupport::LogCapture log;
    // The authenticator is given the configured URL again, so the v3 link found by discovery does
    // not redirect the validation: "/v2.0" still leads to "/v2.0/auth/tokens".
    base::Result<userInfo> r = Authenticator(stub.URL() + c.path, client.value).AuthenticateToken("t");
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(log.messages("W"), ElementsAre("Failed: bad response from API call: Resource not found"));
    seen = stub.requests();
    // Exactly one more request, so a 404 sets off neither a retry nor a second discovery.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.validation_target);
    before = seen.size();
  }
}

// Each of these must fail when the client is created, before there is a token to check, and the
// error has to name the file or URL at fault.
TEST(CreateKeystoneClientTest, StartUpFailures) {
  ClearProxyEnv();
  // The version itself would do, but its status is "deprecated", and that alone makes discovery
  // report that no version is supported.
  StubServer deprecated([](const StubRequest&) {
    return JSONResponse(
        200, R"({"versions": {"values": [{"id": "v3.14", "status": "deprecated", "links": []}]}})");
  });
  TempDir dir;
  const std::string not_pem = dir.Write("not-pem.crt", "just some text\nno blocks here\n");
  auto pki = testsupport::MakeTestPKI();
  std::string with_headers = pki.ca_cert_pem;
  // Puts PEM header lines directly after the BEGIN line, followed by the blank line that ends
  // them. The certificate data is untouched, yet a block with headers is passed over, so the file
  // counts as holding no certificate.
  with_headers.insert(with_headers.find('\n') + 1,
                      "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00000000000000000000000000000000\n\n");
  const std::string headers_only = dir.Write("headers.crt", with_headers);
  // The first block decodes as PEM but is not a certificate, which is an error even though a good
  // certificate follows. A block that cannot be decoded at all is skipped instead, as the mixed
  // file in the next test shows.
  const std::string garbage =
      dir.Write("garbage.crt", "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n" +
                                   pki.ca_cert_pem);
  ::mkdir((dir.path() + "/a-directory").c_str(), 0700);

  // The cases with a /v3 URL need no server behind it, because start-up sends nothing for such a
  // path and the failure comes from the CA file.
  struct Case {
    std::string url, ca, error;
  } cases[] = {
      {"", "", "auth URL is empty"},
      {"", not_pem, "auth URL is empty"},  // checked before the CA file is read
      {"http://127.0.0.1:1/v3", "/nonexistent/ca.crt", "open /nonexistent/ca.crt: no such file or directory"},
      {"http://127.0.0.1:1/v3", dir.path() + "/a-directory",
       "read " + dir.path() + "/a-directory: is a directory"},
      {"http://127.0.0.1:1/v3", not_pem,
       "error reading " + not_pem + ": data does not contain any valid RSA or ECDSA certificates"},
      {"http://127.0.0.1:1/v3", headers_only,
       "error reading " + headers_only + ": data does not contain any valid RSA or ECDSA certificates"},
      {"http://[::1", "", R"(parse "http://[::1": missing ']' in host)"},
      {deprecated.URL(), "",
       "Unable to find identity API v3 version : No supported version available from endpoint " +
           deprecated.URL() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = createKeystoneClient(c.url, c.ca);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.err.message(), c.error);
  }
  // The first bad certificate block stops the reading, whatever follows.
  auto bad = createKeystoneClient("http://127.0.0.1:1/v3", garbage);
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, which leaves the parser's wording after "x509: " free to change.
  EXPECT_THAT(bad.err.message(), ::testing::StartsWith("error reading " + garbage + ": x509: "));
}

// The same TLS server is tried with its own CA, with a different CA and with none. Only the first
// may succeed.
TEST(CreateKeystoneClientTest, CAFileIsTheOnlyTrust) {
  ClearProxyEnv();
  auto pki = testsupport::MakeTestPKI();
  auto other = testsupport::MakeTestPKI("someone else");
  StubServer keystone([](const StubRequest&) { return JSONResponse(200, kFullAnswer); },
                      testsupport::TLSFiles{pki.server_cert_pem, pki.server_key_pem});
  TempDir dir;
  // A key block, text between blocks, a broken block and the certificate:
  // only the certificate is taken.
  const std::string mixed = dir.Write(
      "mixed.crt", pki.ca_key_pem +
                       "some commentary\n-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" +
                       pki.ca_cert_pem);
  // A well-formed CA file that did not sign the server's certificate. The client is created
  // without complaint, and the refusal appears only when it connects.
  const std::string wrong = dir.Write("other.crt", other.ca_cert_pem);

  const std::string url = keystone.URL() + "/v3";
  base::Result<userInfo> ok = MustAuthenticator(url, mixed).AuthenticateToken("t");
  EXPECT_TRUE(ok.ok()) << ok.err.String();
  EXPECT_EQ(ok.value.Username, "alice");
  // The connection stays on HTTP/1.1 under TLS too, where a newer version could have been
  // negotiated.
  EXPECT_EQ(keystone.requests().back().version, "HTTP/1.1");

  // Started after the successful call, so that only the refusal can add to the count below.
  testsupport::LogCapture log;
  base::Result<userInfo> refused = MustAuthenticator(url, wrong).AuthenticateToken("t");
  EXPECT_FALSE(refused.ok());
  ASSERT_EQ(log.messages("W").size(), 1u);
  // The reason for the TLS failure is left open; what matters is that it is reported as a failed
  // request to this URL.
  EXPECT_THAT(log.messages("W")[0],
              ::testing::StartsWith("Failed: bad response from API call: Get \"" + url + "/auth/tokens\": "));

  // Without a CA file the system's roots do not know the test CA either.
  log.Clear();
  EXPECT_FALSE(MustAuthenticator(url).AuthenticateToken("t").ok());
  EXPECT_EQ(log.messages("W").size(), 1u);
}

}  // namespace
}  // namespace keystone
