// The client against a real HTTP/2 and HTTP/1.1 server (nginx).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "pkg/httpclient/httpclient.h"
#include "tests/support/nginx.h"

namespace httpclient {
namespace {

// Both ends report the protocol: the client in res.value.protocol and nginx in the body, through
// $server_protocol. They spell it differently, so a call over HTTP/2 expects "HTTP/2" from the
// first and "HTTP/2.0" from the second.
TEST(ClientNginxTest, HTTP2WhereOfferedOrHTTP11Only) {
  if (!testsupport::Nginx::Available()) GTEST_SKIP() << "nginx is not installed (bash scripts/setup)";
  // Must come before a Client is built, since it reads these variables then; a proxy set in the
  // shell would otherwise take the calls.
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(n);
  auto pki = testsupport::MakeTestPKI();
  testsupport::Nginx tls(
      R"(location / { default_type application/json; return 200 '{"proto":"$server_protocol"}'; })",
      testsupport::TLSFiles{pki.server_cert_pem, pki.server_key_pem});
  testsupport::Nginx plain(R"(location / { return 200 '$server_protocol'; })");

  struct Case {
    const char* name;
    std::string url;
    bool http2;
    std::string protocol, body;
  } cases[] = {
      {"h2 offered over TLS", tls.URL() + "/v3/", true, "HTTP/2", R"({"proto":"HTTP/2.0"})"},
      {"HTTP/1.1 only over TLS", tls.URL() + "/v3/", false, "HTTP/1.1", R"({"proto":"HTTP/1.1"})"},
      {"plain text is HTTP/1.1", plain.URL() + "/", true, "HTTP/1.1", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    // The server certificate comes from a CA made for this run, so the handshake passes only if
    // that CA is handed over.
    o.ca_pem = pki.ca_cert_pem;
    o.http2 = c.http2;
    Client client(o);
    // One client makes both calls, so the POST also shows that it works after an earlier exchange.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      Request req;
      req.method = method;
      req.url = c.url;
      req.close_connection = true;  // must not break HTTP/2, which has no such header
      req.headers.Add("User-Agent", "vellimar-test");
      if (std::string(method) == "POST") {
        req.headers.Add("Content-Type", "application/json");
        req.body = R"({"kind":"TokenReview"})";
      }
      auto res = client.Do(req);
      ASSERT_TRUE(res.ok()) << res.err.String();
      EXPECT_EQ(res.value.status, 200);
      EXPECT_EQ(res.value.protocol, c.protocol);
      EXPECT_EQ(res.value.body, c.body);
    }
  }
}

// Calls made one after another on one thread each dial their own connection
// and make a full TLS handshake: nginx would resume a session (it keeps a
// session cache here), and none is offered.
TEST(ClientNginxTest, EachCallHasItsOwnConnectionAndTLSSession) {
  if (!testsupport::Nginx::Available()) GTEST_SKIP() << "nginx is not installed (bash scripts/setup)";
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(n);
  auto pki = testsupport::MakeTestPKI();
  testsupport::Nginx tls(
      R"(ssl_session_cache shared:tls:1m; location / { return 200 '$connection $ssl_session_reused'; })",
      testsupport::TLSFiles{pki.server_cert_pem, pki.server_key_pem});
  // HTTP/2 is tried too because it could carry several calls on one connection, which must not
  // happen here either.
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    TransportOptions o;
    o.ca_pem = pki.ca_cert_pem;
    o.http2 = http2;
    Client client(o);
    std::set<std::string> connections;
    for (int i = 0; i < 4; ++i) {
      Request req;
      req.method = "GET";
      req.url = tls.URL() + "/";
      auto res = client.Do(req);
      ASSERT_TRUE(res.ok()) << res.err.String();
      // The body looks like "17 .": the connection's number, a space, then nginx's mark, "r" for a
      // resumed session or "." for a new one.
      const size_t space = res.value.body.find(' ');
      ASSERT_NE(space, std::string::npos) << res.value.body;
      EXPECT_EQ(res.value.body.substr(space + 1), ".") << "TLS session resumed on call " << i;
      connections.insert(res.value.body.substr(0, space));
    }
    // The set drops repeats, so four entries prove four connections; a single reuse would leave
    // three.
    EXPECT_EQ(connections.size(), 4u);
  }
}

}  // namespace
}  // namespace httpclient
