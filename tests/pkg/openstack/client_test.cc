#include "pkg/openstack/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pkg/openstack/direct_client.h"
#include "tests/support/stub_server.h"

namespace openstack {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::JSONResponse;
using testsupport::StubRequest;
using testsupport::StubResponse;
using testsupport::StubServer;

// Sets just the URL, because choosing a version happens before any credentials are needed.
AuthOptions Endpoint(const std::string& url) {
  AuthOptions o;
  o.IdentityEndpoint = url;
  return o;
}

TEST(StatusErrorTest, TextsOfBothSides) {
  const std::string url = "http://127.0.0.1:5000/v3/auth/tokens";
  struct Case {
    int status;
    std::string validation;  // as token validation reports it (GET, [200])
    std::string creation;    // as token creation reports it (POST, [201 202])
  } cases[] = {
      {400, "Invalid request due to incorrect syntax or missing required parameters.",
       "Bad request with: [POST " + url + "], error message: {\"error\":1}"},
      {401, "Authentication failed", "Authentication failed"},
      {403, "Request forbidden: [GET " + url + "], error message: {\"error\":1}",
       "Request forbidden: [POST " + url + "], error message: {\"error\":1}"},
      {404, "Resource not found", "Resource not found"},
      {405, "Method not allowed", "Method not allowed"},
      {408, "The server timed out waiting for the request", "The server timed out waiting for the request"},
      {429,
       "Too many requests have been sent in a given amount of time. Pause requests, wait up to one minute, "
       "and try "
       "again.",
       "Too many requests have been sent in a given amount of time. Pause requests, wait up to one minute, "
       "and try "
       "again."},
      {500, "Internal Server Error", "Internal Server Error"},
      {503,
       "The service is currently unable to handle the request due to a temporary overloading or maintenance. "
       "This "
       "is a temporary condition. Try again later.",
       "The service is currently unable to handle the request due to a temporary overloading or maintenance. "
       "This "
       "is a temporary condition. Try again later."},
      {204,
       "Expected HTTP response code [200] when accessing [GET " + url +
           "], but got 204 instead\n{\"error\":1}",
       "Expected HTTP response code [201 202] when accessing [POST " + url +
           "], but got 204 instead\n{\"error\":1}"},
      {502,
       "Expected HTTP response code [200] when accessing [GET " + url +
           "], but got 502 instead\n{\"error\":1}",
       "Expected HTTP response code [201 202] when accessing [POST " + url +
           "], but got 502 instead\n{\"error\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    base::Error v = StatusError(c.status, "GET", url, "{\"error\":1}", {200}, false);
    EXPECT_EQ(v.message(), c.validation);
    EXPECT_EQ(v.http_status(), c.status);
    base::Error k = StatusError(c.status, "POST", url, "{\"error\":1}", {201, 202}, true);
    EXPECT_EQ(k.message(), c.creation);
    EXPECT_EQ(k.IsUnauthorized(), c.status == 401);
    EXPECT_EQ(v.IsUnauthorized(), c.status == 401);
  }
}

TEST(ProviderClientTest, RequestHeadersAndAcceptedStatuses) {
  StubServer stub([](const StubRequest& r) {
    if (r.target == "/teapot") return JSONResponse(418, "short and stout");
    return JSONResponse(200, "{}");
  });
  // The URL given here sets up the provider, but Request takes a full URL of its own, so /x is
  // fetched as written and not below /v3.
  auto provider = NewProviderClient(stub.URL() + "/v3", Direct());
  ASSERT_TRUE(provider.ok());
  RequestOpts opts;
  // A header with an empty value is left out of the request altogether, which lets a caller pass a
  // token that may be empty.
  opts.more_headers = {{"X-Auth-Token", "tok"}, {"X-Subject-Token", "tok"}, {"X-Empty", ""}};
  auto res = provider.value->Request("GET", stub.URL() + "/x", opts);
  ASSERT_TRUE(res.ok()) << res.err.String();
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), kUserAgent);
  EXPECT_EQ(seen[0].headers.Get("Connection"), "close");
  EXPECT_EQ(seen[0].headers.Get("X-Auth-Token"), "tok");
  EXPECT_EQ(seen[0].headers.Get("X-Subject-Token"), "tok");
  EXPECT_FALSE(seen[0].headers.Has("X-Empty"));
  // The request has no body, so no content type is announced.
  EXPECT_FALSE(seen[0].headers.Has("Content-Type"));

  // Without ok_codes a GET accepts 200, and the error quotes that list, the URL and the body.
  auto teapot = provider.value->Request("GET", stub.URL() + "/teapot", RequestOpts{});
  EXPECT_EQ(teapot.err.message(), "Expected HTTP response code [200] when accessing [GET " + stub.URL() +
                                      "/teapot], but got 418 instead\nshort and stout");
  RequestOpts teapot_ok;
  // Listing 418 makes the same answer a success: the caller's codes decide, not the class of the
  // status.
  teapot_ok.ok_codes = {418};
  EXPECT_TRUE(provider.value->Request("GET", stub.URL() + "/teapot", teapot_ok).ok());
}

TEST(ProviderClientTest, TransportFailureIsTheHTTPClients) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/";
  auto provider = createIdentityV3Provider(Endpoint(url), Direct());
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.err.message(), "Unable to find identity API v3 version : Get \"" + url +
                                        "\": dial tcp " + url.substr(7, url.size() - 8) +
                                        ": connect: connection refused");
}

// Wraps the entries, already joined by commas, in the nested object that Keystone returns for its
// version list.
std::string Discovery(const std::string& entries) { return R"({"versions": {"values": [)" + entries + "]}}"; }

// An empty self still produces a link, but one with another rel. That tests an entry whose links
// lack the wanted one, not an entry without links.
std::string Entry(const std::string& id, const std::string& status, const std::string& self) {
  std::string links = self.empty() ? R"([{"rel": "describedby", "href": "http://docs/"}])"
                                   : R"([{"rel": "self", "href": ")" + self + R"("}])";
  return R"({"id": ")" + id + R"(", "status": ")" + status + R"(", "links": )" + links + "}";
}

TEST(VersionChoiceTest, DiscoveryAnswers) {
  // The stub's URL is only known once it runs; "$" in a body stands for it.
  struct Case {
    const char* name;
    std::string path;  // appended to the stub's URL to form the Keystone URL
    int status;
    std::string body;
    std::string error;  // "" for success; "$" stands for the stub's URL
    size_t requests;
    std::string target;  // where discovery went
  } cases[] = {
      {"v3 endpoint needs no discovery", "/v3", 200, "", "", 0, ""},
      {"v3 endpoint with slash", "/v3/", 200, "", "", 0, ""},
      {"root with a stable v3", "", 200, Discovery(Entry("v3.14", "stable", "$/v3/")), "", 1, "/"},
      {"answer 300 reads like 200", "/", 300, Discovery(Entry("v3.14", "stable", "$/v3/")), "", 1, "/"},
      {"status in any case", "/", 300, Discovery(Entry("v3.0", "CURRENT", "$/v3/")), "", 1, "/"},
      {"supported", "/", 200, Discovery(Entry("v3", "Supported", "$/elsewhere/")), "", 1, "/"},
      {"other version path goes to the root", "/v2.0", 200, Discovery(Entry("v3.14", "stable", "$/v3/")), "",
       1, "/"},
      {"only deprecated", "/", 300, Discovery(Entry("v3.14", "deprecated", "$/v3/")),
       "Unable to find identity API v3 version : No supported version available from endpoint $/", 1, "/"},
      {"no v3 entry", "/", 300, Discovery(Entry("v2.0", "stable", "$/v2.0/")),
       "Unable to find identity API v3 version : No supported version available from endpoint $/", 1, "/"},
      {"no versions at all", "/", 200, "{}",
       "Unable to find identity API v3 version : No supported version available from endpoint $/", 1, "/"},
      {"no self link", "/", 300, Discovery(Entry("v3.14", "stable", "")),
       "Unable to find identity API v3 version : Endpoint missing in version v3 response from $/", 1, "/"},
      {"first qualifying entry stays chosen", "/", 300,
       Discovery(Entry("v3.0", "stable", "") + "," + Entry("v3.14", "stable", "$/v3/")),
       "Unable to find identity API v3 version : Endpoint missing in version v3 response from $/", 1, "/"},
      {"entry for the endpoint itself wins whatever its status", "/x/", 200,
       Discovery(Entry("v3.0", "deprecated", "$/x")), "", 1, "/x/"},
      {"status not accepted", "/", 404, "{}", "Unable to find identity API v3 version : Resource not found",
       1, "/"},
      {"status 400 reads as validation does", "/", 400, "{}",
       "Unable to find identity API v3 version : Invalid request due to incorrect syntax or missing required "
       "parameters.",
       1, "/"},
      {"no JSON", "/", 200, "<html>",
       "Unable to find identity API v3 version : invalid character '<' looking for "
       "beginning of value",
       1, "/"},
      {"wrong type", "/", 200, R"({"versions": {"values": [{"id": 3}]}})",
       "Unable to find identity API v3 version : json: cannot unmarshal number into field "
       "versions.values[0].id of "
       "type string",
       1, "/"},
      {"members in any case", "/", 200,
       R"({"VERSIONS": {"Values": [{"ID": "v3.14", "Status": "stable", "Links": [{"REL": "self", "HREF": "x"}]}]}})",
       "", 1, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base_url;
    StubServer stub([&](const StubRequest&) {
      std::string body = c.body;
      for (size_t at; (at = body.find('$')) != std::string::npos;) body.replace(at, 1, base_url);
      return JSONResponse(c.status, body);
    });
    base_url = stub.URL();
    auto provider = createIdentityV3Provider(Endpoint(stub.URL() + c.path), Direct());
    std::string want = c.error;
    for (size_t at; (at = want.find('$')) != std::string::npos;) want.replace(at, 1, stub.URL());
    if (want.empty()) {
      EXPECT_TRUE(provider.ok()) << provider.err.String();
    } else {
      EXPECT_EQ(provider.err.message(), want);
    }
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), c.requests);
    if (c.requests == 1) {
      EXPECT_EQ(seen[0].method, "GET");
      EXPECT_EQ(seen[0].target, c.target);
      EXPECT_FALSE(seen[0].headers.Has("X-Auth-Token"));
      EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
    }
  }
}

TEST(VersionChoiceTest, ProviderFields) {
  StubServer stub([](const StubRequest&) { return JSONResponse(200, "{}"); });
  auto p = createIdentityV3Provider(Endpoint(stub.URL() + "/v3?q=1"), Direct());
  // "/v3?q=1" does not end in "/v3/", so discovery runs and finds nothing.
  EXPECT_FALSE(p.ok());
  auto ok = createIdentityV3Provider(Endpoint(stub.URL() + "/identity/v3"), Direct());
  ASSERT_TRUE(ok.ok()) << ok.err.String();
  // The endpoint gains a final slash and the base loses the version part, so "/identity/v3" gives
  // "/identity/v3/" and "/identity/".
  EXPECT_EQ(ok.value->identity_endpoint, stub.URL() + "/identity/v3/");
  EXPECT_EQ(ok.value->identity_base, stub.URL() + "/identity/");
  // The single request comes from the failed discovery above; the URL ending in v3 added none.
  EXPECT_THAT(stub.requests(), ::testing::SizeIs(1));

  // The opening bracket of the IPv6 host is not closed. The URL fails to parse, and the error
  // lacks the "Unable to find identity API v3 version" prefix that discovery failures carry.
  auto parse = createIdentityV3Provider(Endpoint("http://[::1"), Direct());
  EXPECT_EQ(parse.err.message(), R"(parse "http://[::1": missing ']' in host)");

  auto identity = NewIdentityV3(ok.value, EndpointOpts{});
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity.value.endpoint, stub.URL() + "/identity/v3/");
  EXPECT_EQ(identity.value.ServiceURL({"auth", "tokens"}), stub.URL() + "/identity/v3/auth/tokens");
  // With empty options the endpoint comes from the provider, as above. Naming a region makes the
  // call fail here instead of silently ignoring the wish.
  EndpointOpts catalogue;
  catalogue.region = "RegionOne";
  EXPECT_FALSE(NewIdentityV3(ok.value, catalogue).ok());
}

}  // namespace
}  // namespace openstack
