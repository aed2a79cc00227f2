/*
 * Drives the HTTP client against local stub servers, silent listeners and a test proxy, and checks
 * both what it returns and what the far side saw. Most tests clear the proxy variables first,
 * start a server, build a client and make blocking calls through Do, which gathers the body, or
 * Stream, which hands it over in pieces. Failure texts are compared in Go's net/http wording: a
 * failure before the answer begins carries the method and URL, one inside the body does not. Where
 * a call must be ended from outside, a second thread does it and is joined before the results are
 * checked.
 */
#include "pkg/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include "tests/support/stub_server.h"
#include "tests/support/test_proxy.h"

namespace httpclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::StubRequest;
using testsupport::StubResponse;
using testsupport::StubServer;

// Clears the proxy variables for the test and restores nothing: every test
// case runs in its own process.
class ProxyEnv {
 public:
  // Clearing at the start matters as well: variables inherited from the shell would send the calls
  // to some other proxy.
  ProxyEnv() { Clear(); }
  ~ProxyEnv() { Clear(); }
  // The last argument makes setenv overwrite an existing value. Call this before building the
  // Client, which reads the environment at that moment.
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Both spellings are removed, since the client honours upper-case and lower-case names and one
  // left behind would still take effect.
  static void Clear() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(n);
    }
  }
};

// Leaves the method at its default, which the tests expect to go out as GET.
Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Trusts the given CA and turns HTTP/2 off, so TLS tests that use it stay on HTTP/1.1.
TransportOptions WithCA(const std::string& ca_pem) {
  TransportOptions o;
  o.ca_pem = ca_pem;
  o.http2 = false;
  return o;
}

TEST(HeaderTest, LookupIgnoresCaseAndKeepsOrder) {
  Header h;
  h.Add("X-Subject-Token", "a");
  h.Add("x-subject-token", "b");
  h.Add("Content-Type", "application/json");
  EXPECT_EQ(h.Get("X-SUBJECT-TOKEN"), "a");
  // Values returns each match in the order added, whatever the case of the name, while Get above
  // gives the first.
  EXPECT_THAT(h.Values("x-Subject-token"), ElementsAre("a", "b"));
  // A missing name reads as an empty string, so Has is what tells a missing header from an empty
  // one.
  EXPECT_EQ(h.Get("Missing"), "");
  // Set replaces all entries of that name: "a" and "b" both go and "c" is left alone.
  h.Set("X-Subject-Token", "c");
  EXPECT_THAT(h.Values("X-Subject-Token"), ElementsAre("c"));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(ClientTest, SendsOnlyTheCallersHeaders) {
  ProxyEnv env;
  StubServer stub([](const StubRequest&) {
    StubResponse r;
    r.headers = {{"X-Subject-Token", "tok"}, {"Content-Type", "application/json"}};
    r.body = R"({"ok":true})";
    return r;
  });
  Client client;
  Request req;
  req.url = stub.URL() + "/v3/auth/tokens";
  req.headers.Add("X-Auth-Token", "abc");
  req.headers.Add("User-Agent", "vellimar-test");
  // Shows up at the server as the header "Connection: close", checked below.
  req.close_connection = true;
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.err.String();
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(res.value.headers.Get("x-subject-token"), "tok");
  EXPECT_EQ(res.value.body, R"({"ok":true})");
  EXPECT_EQ(res.value.protocol, "HTTP/1.1");

  // Exactly one request must have arrived; the ASSERT also guards the access to seen[0].
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  const StubRequest& got = seen[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/v3/auth/tokens");
  EXPECT_EQ(got.version, "HTTP/1.1");
  EXPECT_EQ(got.headers.Get("X-Auth-Token"), "abc");
  EXPECT_EQ(got.headers.Get("User-Agent"), "vellimar-test");
  EXPECT_EQ(got.headers.Get("Connection"), "close");
  // Nothing libcurl adds by itself.
  EXPECT_FALSE(got.headers.Has("Accept"));
  EXPECT_FALSE(got.headers.Has("Content-Type"));
  EXPECT_FALSE(got.headers.Has("Expect"));
}

TEST(ClientTest, MethodsCarryTheirBodies) {
  ProxyEnv env;
  // The stub echoes method and body, so comparing one string checks that both arrived intact.
  StubServer stub(
      [](const StubRequest& r) { return testsupport::JSONResponse(201, r.method + ":" + r.body); });
  Client client;
  // A body over libcurl's Expect: 100-continue threshold must go out at once.
  const std::string big(2 << 20, 'x');
  // The order of the cases matters. The last GET follows a POST of 2 MiB, so a body or method kept
  // from that call would show up in its echo.
  struct Case {
    std::string method, body;
  } cases[] = {{"POST", R"({"auth":{}})"},
               {"PUT", "put-body"},
               {"PATCH", "patch"},
               {"DELETE", ""},
               {"GET", ""},
               {"POST", big},
               {"GET", ""}};
  // One thread, one call after another: nothing of a call (method, body) is
  // left for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request req;
    req.method = c.method;
    req.url = stub.URL() + "/x";
    req.body = c.body;
    req.headers.Add("Content-Type", "application/json");
    auto res = client.Do(req);
    ASSERT_TRUE(res.ok()) << res.err.String();
    EXPECT_EQ(res.value.status, 201);
    EXPECT_EQ(res.value.body, c.method + ":" + c.body);
  }
  for (const auto& r : stub.requests()) EXPECT_FALSE(r.headers.Has("Expect"));
}

// A line break in a value would let it add headers of its own, and a space or colon does not
// belong in a name. Such requests must fail with an error that names the header, not its value,
// which may be a token.
TEST(ClientTest, HeadersThatWouldBreakTheRequestAreRefused) {
  ProxyEnv env;
  StubServer stub([](const StubRequest&) { return testsupport::JSONResponse(200, "{}"); });
  const std::string url = stub.URL() + "/v3/auth/tokens";
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"X-Auth-Token", "abc\r\nX-Injected: 1", "net/http: invalid header field value for \"X-Auth-Token\""},
      {"X-Auth-Token", std::string("abc\0def", 7),
       "net/http: invalid header field value for \"X-Auth-Token\""},
      {"X-Auth Token", "abc", "net/http: invalid header field name \"X-Auth Token\""},
      {"X-Auth:Token", "abc", "net/http: invalid header field name \"X-Auth:Token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Request req = Get(url);
    req.headers.Add(c.name, c.value);
    auto res = Client().Do(req);
    // The method is written with one capital, as "Get", in front of the quoted URL and the cause.
    EXPECT_EQ(res.err.message(), "Get \"" + url + "\": " + c.error);
  }
  // Shows that the check comes before any sending: none of the four requests reached the stub.
  EXPECT_EQ(stub.request_count(), 0u);
  // Tabs and bytes beyond ASCII are fine in a value.
  Request ok = Get(url);
  ok.headers.Add("X-Note", "a\tb \xc3\xa9");
  EXPECT_TRUE(Client().Do(ok).ok());
}

// A 503 is a complete answer, so ok() holds and the caller must look at the status itself.
TEST(ClientTest, AStatusIsNotATransportFailure) {
  ProxyEnv env;
  StubServer stub([](const StubRequest&) { return testsupport::JSONResponse(503, "busy"); });
  auto res = Client().Do(Get(stub.URL() + "/"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value.status, 503);
  EXPECT_EQ(res.value.body, "busy");
}

TEST(ClientTest, RefusedConnectionNamesMethodURLAndCause) {
  ProxyEnv env;
  // A port with no listener makes the kernel refuse the connection at once, so no timeout is
  // involved.
  int port = testsupport::UnusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v3/";
  auto res = Client().Do(Get(url));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                   ": connect: connection refused");
  Request post_req = Get(url);
  post_req.method = "POST";
  post_req.body = "{}";
  auto post = Client().Do(post_req);
  // A request with a body gets the same treatment, with its own method in the text.
  EXPECT_THAT(post.err.message(), HasSubstr("Post \"" + url + "\": dial tcp"));
}

TEST(ClientTest, AnswerCutOffIsAnError) {
  ProxyEnv env;
  // The connection ends with no byte of an answer, so there is no status, and the error is a plain
  // EOF behind the method and URL.
  StubServer nothing([](const StubRequest&) {
    StubResponse r;
    r.no_answer = true;
    return r;
  });
  // The header promises 100 bytes and 5 arrive. The status line was complete by then, so the
  // result holds both an error and status 200.
  StubServer cut([](const StubRequest&) {
    StubResponse r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    return r;
  });
  auto a = Client().Do(Get(nothing.URL() + "/"));
  EXPECT_EQ(a.err.message(), "Get \"" + nothing.URL() + "/\": EOF");
  // A body cut short keeps the status that arrived.
  auto b = Client().Do(Get(cut.URL() + "/"));
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.err.message(), "unexpected EOF");
  EXPECT_EQ(b.value.status, 200);
  EXPECT_EQ(a.value.status, 0);
}

TEST(ClientTest, TrustsOnlyTheGivenAuthorities) {
  ProxyEnv env;
  auto pki = testsupport::MakeTestPKI();
  // A second, unrelated CA: valid in itself, but not the signer of the stub's certificate.
  auto other = testsupport::MakeTestPKI("another CA");
  StubServer stub([](const StubRequest&) { return testsupport::JSONResponse(200, "{}"); },
                  testsupport::TLSFiles{pki.server_cert_pem, pki.server_key_pem});
  Request req = Get(stub.URL() + "/v3/");

  auto ok = Client(WithCA(pki.ca_cert_pem)).Do(req);
  ASSERT_TRUE(ok.ok()) << ok.err.String();
  EXPECT_EQ(ok.value.status, 200);

  auto wrong = Client(WithCA(other.ca_cert_pem)).Do(req);
  ASSERT_FALSE(wrong.ok());
  // The cause after the prefix comes from the TLS library, so its wording is left open.
  EXPECT_THAT(wrong.err.message(), HasSubstr("Get \"" + req.url + "\": "));

  // With no CA given, the test certificate must be refused as well, because no default authority
  // signed it.
  auto system_roots = Client().Do(req);
  EXPECT_FALSE(system_roots.ok());

  TransportOptions skip;
  // With checking off, the same certificate that just failed is accepted without any CA.
  skip.insecure_skip_verify = true;
  auto insecure = Client(skip).Do(req);
  EXPECT_TRUE(insecure.ok()) << insecure.err.String();
}

TEST(ClientTest, TLSHandshakeLimit) {
  ProxyEnv env;
  testsupport::SilentListener silent;  // TCP connects, TLS never answers
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  TransportOptions o;
  // Bounds the handshake alone. The TCP connect succeeds at once here, so a connect limit would
  // not end this call.
  o.tls_handshake_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto res = Client(o).Do(Get(url));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.message(), "Get \"" + url + "\": net/http: TLS handshake timeout");
  // The bound is far above the 300 ms limit, so a slow machine does not fail the test, yet a
  // hanging call does.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ClientTest, ConnectLimit) {
  ProxyEnv env;
  testsupport::SilentListener full;
  // With the queue of waiting connections full, the connect itself stalls, which is a different
  // phase from the handshake test above.
  full.FillBacklog();  // further SYNs go unanswered
  std::string url = "http://127.0.0.1:" + std::to_string(full.port()) + "/";
  TransportOptions o;
  o.connect_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto res = Client(o).Do(Get(url));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  // The text names the address dialled and says "i/o timeout", so a caller can tell this from a
  // refused connection.
  EXPECT_EQ(res.err.message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ClientTest, StreamDeliversPiecesAndStatus) {
  ProxyEnv env;
  std::string body;
  for (int i = 0; i < 20; ++i) body += "{\"type\":\"ADDED\",\"n\":" + std::to_string(i) + "}\n";
  // The handler holds body by reference, so the string must be complete before the stub starts and
  // must outlive it.
  StubServer stub([&](const StubRequest& r) {
    if (r.target == "/empty") {
      StubResponse e;
      e.status = 410;
      return e;
    }
    StubResponse s = testsupport::JSONResponse(200, body);
    // The body is 470 bytes, ten lines of 23 and ten of 24, so pieces of 64 bytes cut through
    // lines.
    s.chunk = 64;
    return s;
  });
  Client client;
  std::string got;
  int calls = 0, status = 0;
  base::Error err = client.Stream(
      Get(stub.URL() + "/watch"),
      [&](int st, std::string_view chunk) {
        status = st;
        ++calls;
        got.append(chunk);
        return true;
      },
      nullptr);
  EXPECT_TRUE(err.ok()) << err.String();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, body);
  // How the pieces are grouped on arrival is up to the network, so more than one call is required
  // but no exact number.
  EXPECT_GT(calls, 1);

  // An answer without a body still shows its status once.
  std::vector<int> statuses;
  err = client.Stream(Get(stub.URL() + "/empty"),
                      [&](int st, std::string_view chunk) {
                        statuses.push_back(st);
                        EXPECT_TRUE(chunk.empty());
                        return true;
                      },
                      {});
  EXPECT_TRUE(err.ok()) << err.String();
  EXPECT_THAT(statuses, ElementsAre(410));

  // The reader can end the stream; that is not a failure.
  calls = 0;
  // The first call returns 1 < 2, true, and the second 2 < 2, false, which ends the stream; a
  // third call would make the count 3.
  err = client.Stream(Get(stub.URL() + "/watch"), [&](int, std::string_view) { return ++calls < 2; }, {});
  EXPECT_TRUE(err.ok()) << err.String();
  EXPECT_EQ(calls, 2);
}

TEST(ClientTest, StreamStopsWhenAsked) {
  ProxyEnv env;
  StubServer stub([](const StubRequest&) {
    StubResponse r;
    r.hang = true;
    return r;
  });
  // Atomic because the stopper thread writes it while the thread inside Stream reads it through
  // the callback.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  // The server stays silent, so the reader is not called and cannot end the stream; the third
  // argument must be asked even while nothing arrives.
  base::Error err = Client().Stream(
      Get(stub.URL() + "/watch"), [](int, std::string_view) { return true; }, [&] { return stop.load(); });
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(err.ok()) << err.String();
  EXPECT_LT(took, std::chrono::seconds(2));
}

// A stop request ends the exchange within well under a second and closes its
// connection, whether the answer has not begun or stalls in its body, over
// plain HTTP and TLS.
TEST(ClientTest, CancelEndsTheExchangeAndClosesItsConnection) {
  ProxyEnv env;
  const testsupport::TestPKI pki = testsupport::MakeTestPKI();
  struct Case {
    const char* name;
    bool tls;
    bool stall;         // the header and half the body arrive, then nothing
    std::string error;  // "$" stands for the URL
  } cases[] = {
      {"no answer", false, false, "Get \"$\": context canceled"},
      {"no answer over TLS", true, false, "Get \"$\": context canceled"},
      {"stalled body", false, true, "context canceled"},
      {"stalled body over TLS", true, true, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One stub per case, so its counts of requests and closed connections start at zero. The
    // handler picks the flag by c.stall: half an answer, or none.
    StubServer stub(
        [&](const StubRequest&) {
          StubResponse r = testsupport::JSONResponse(200, std::string(1000, 'x'));
          (c.stall ? r.stall_mid_body : r.hang) = true;
          return r;
        },
        c.tls ? std::optional(testsupport::TLSFiles{pki.server_cert_pem, pki.server_key_pem}) : std::nullopt);
    Client client(c.tls ? WithCA(pki.ca_cert_pem) : TransportOptions{});
    std::stop_source stop;
    Request req = Get(stub.URL() + "/v3/auth/tokens");
    req.cancel = stop.get_token();
    std::chrono::steady_clock::time_point stopped_at;
    // Waits until the stub has the request, because a stop before that would test a call that was
    // not yet sent.
    std::thread stopper([&] {
      while (stub.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The longer pause for a stalled body gives the header and the first half time to arrive, so
      // the status is 200 when the stop comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.stall ? 200 : 50));
      // Written before the stop and read after join(), which orders the two accesses, so no lock
      // is needed.
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto res = client.Do(req);
    const auto returned_at = std::chrono::steady_clock::now();
    stopper.join();
    std::string want = c.error;
    // The stalled cases have no "$", so their text is compared as it stands, without method and
    // URL.
    if (size_t at = want.find('$'); at != std::string::npos) want.replace(at, 1, req.url);
    EXPECT_EQ(res.err.message(), want);
    EXPECT_EQ(res.value.status, c.stall ? 200 : 0);
    EXPECT_LT(returned_at - stopped_at, std::chrono::seconds(1));
    // Waits for the server to see the close, since it may notice a moment after the client has
    // returned.
    EXPECT_TRUE(stub.WaitClosedByClient(1, std::chrono::seconds(1)));
  }

  // A watch ends as for should_stop: no error, and its connection closed.
  StubServer stub([](const StubRequest&) {
    StubResponse r;
    r.hang = true;
    return r;
  });
  std::stop_source stop;
  Request req = Get(stub.URL() + "/watch");
  req.cancel = stop.get_token();
  std::thread stopper([&] {
    while (stub.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  base::Error err = Client().Stream(
      req, [](int, std::string_view) { return true; }, nullptr);
  stopper.join();
  // Unlike Do, which reports "context canceled", a stream ended on request counts as a normal end.
  EXPECT_TRUE(err.ok()) << err.String();
  EXPECT_TRUE(stub.WaitClosedByClient(1, std::chrono::seconds(1)));

  // A token stopped before the call sends nothing.
  std::stop_source already;
  already.request_stop();
  // The request is otherwise the one just used, so the token is the sole difference.
  req.cancel = already.get_token();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client().Do(req).err.message(), "Get \"" + req.url + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Still the one request of the watch above: the cancelled call did not reach the server.
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(ClientTest, TotalTimeLimit) {
  ProxyEnv env;
  // One stub plays all parts, chosen by path. The 100 ms delay of /slow is inside the 400 ms limit
  // set below, so that call must succeed.
  StubServer stub([](const StubRequest& r) {
    StubResponse a = testsupport::JSONResponse(200, std::string(1000, 'x'));
    if (r.target == "/hang") a.hang = true;
    if (r.target == "/stall") a.stall_mid_body = true;
    if (r.target == "/slow") a.delay = std::chrono::milliseconds(100);
    return a;
  });
  struct Case {
    const char* path;
    int status;
    std::string error;  // "$" stands for the URL
  } cases[] = {
      {"/hang", 0, "Get \"$\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"/stall", 200,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"/slow", 200, ""},
  };
  // Counts across the cases because they share the stub: /hang waits for the first closed
  // connection, /stall for the second.
  size_t closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = Get(stub.URL() + c.path);
    req.timeout = std::chrono::milliseconds(400);
    auto start = std::chrono::steady_clock::now();
    auto res = Client().Do(req);
    auto took = std::chrono::steady_clock::now() - start;
    std::string want = c.error;
    if (size_t at = want.find('$'); at != std::string::npos) want.replace(at, 1, req.url);
    EXPECT_EQ(res.err.message(), want);
    EXPECT_EQ(res.value.status, c.status);
    EXPECT_LT(took, std::chrono::seconds(3));
    if (!want.empty()) {
      // The lower bound shows that the call used its whole time and did not fail early for another
      // reason.
      EXPECT_GE(took, std::chrono::milliseconds(400));
      EXPECT_TRUE(stub.WaitClosedByClient(++closed, std::chrono::seconds(1)));
    }
  }
}

TEST(ClientTest, AnswerBodyBound) {
  ProxyEnv env;
  // The path gives the size: for "/1001", substr(1) drops the slash and 1001 bytes come back.
  StubServer stub([](const StubRequest& r) {
    return testsupport::JSONResponse(200, std::string(std::stoul(r.target.substr(1)), 'x'));
  });
  // 1000 is the largest body allowed and 1001 the first refused; 4 MiB goes far past the bound.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{1001}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    Request req = Get(stub.URL() + "/" + std::to_string(size));
    req.max_body_bytes = 1000;
    auto res = Client().Do(req);
    EXPECT_EQ(res.value.status, 200);
    if (size <= 1000) {
      EXPECT_TRUE(res.ok()) << res.err.String();
      EXPECT_EQ(res.value.body.size(), size);
    } else {
      EXPECT_EQ(res.err.message(), "http: answer body larger than the limit of 1000 bytes");
      // The result may keep a part of the body, but no more than the bound.
      EXPECT_LE(res.value.body.size(), 1000u);
    }
  }
  // The bound is the caller's: none by default.
  auto whole = Client().Do(Get(stub.URL() + "/" + std::to_string(4 << 20)));
  EXPECT_EQ(whole.value.body.size(), size_t{4} << 20);
}

// In a stream the bound is on each line, not on the whole body, and holds
// across the pieces the body arrives in.
TEST(ClientTest, StreamLineBound) {
  ProxyEnv env;
  // 99 letters and the newline make 100 bytes, so the line is at the bound with its newline
  // counted.
  const std::string line100 = std::string(99, 'a') + "\n";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"many lines at the bound",
       [&] {
         // 20 lines make 2000 bytes, twenty times the bound, and must still pass because each
         // newline starts the count again.
         std::string b;
         for (int i = 0; i < 20; ++i) b += line100;
         return b;
       }(),
       true},
      {"an unended last line at the bound", line100 + std::string(100, 'b'), true},
      {"one line over the bound", line100 + std::string(101, 'c') + "\n" + line100, false},
      {"an unended line over the bound", line100 + std::string(300, 'd'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer stub([&](const StubRequest&) {
      StubResponse r = testsupport::JSONResponse(200, c.body);
      // The first line's 100 bytes end inside the second piece, so a count restarted with each
      // piece would miss lines that are too long.
      r.chunk = 73;  // lines cross the pieces
      return r;
    });
    Request req = Get(stub.URL() + "/watch");
    req.max_line_bytes = 100;
    std::string got;
    base::Error err = Client().Stream(
        req,
        [&](int, std::string_view piece) {
          got.append(piece);
          return true;
        },
        nullptr);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.String();
      EXPECT_EQ(got, c.body);
    } else {
      // What was delivered is not compared here, since pieces may have reached the reader before
      // the line grew too long.
      EXPECT_EQ(err.message(), "http: a line of the answer body is larger than the limit of 100 bytes");
    }
  }
}

TEST(ClientTest, ProxiesFromTheEnvironment) {
  // The target is sent back as the body, but the route is judged by what the proxy recorded.
  StubServer stub([](const StubRequest& r) { return testsupport::JSONResponse(200, r.target); });
  const std::string port = std::to_string(stub.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;  // "$PROXY" stands for the proxy's URL
    std::string url;
    bool via_proxy;
  } cases[] = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "$PROXY"}}, "http://keystone.invalid:" + port + "/v3/", true},
      {"lower-case http_proxy", {{"http_proxy", "$PROXY"}}, "http://keystone.invalid:" + port + "/v3/", true},
      {"HTTPS_PROXY does not serve http",
       {{"HTTPS_PROXY", "$PROXY"}},
       "http://127.0.0.1:" + port + "/",
       false},
      {"NO_PROXY CIDR range",
       {{"HTTP_PROXY", "$PROXY"}, {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}},
       "http://127.0.0.1:" + port + "/",
       false},
      {"no_proxy when NO_PROXY is empty",
       {{"HTTP_PROXY", "$PROXY"}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1/32"}},
       "http://127.0.0.1:" + port + "/",
       false},
      {"NO_PROXY wins over no_proxy",
       {{"HTTP_PROXY", "$PROXY"}, {"NO_PROXY", "10.0.0.0/8"}, {"no_proxy", "127.0.0.0/8"}},
       "http://127.0.0.1:" + port + "/",
       true},
      {"range that does not hold the host",
       {{"HTTP_PROXY", "$PROXY"}, {"NO_PROXY", "192.168.0.0/16"}},
       "http://127.0.0.1:" + port + "/",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so the variables of one case are gone before the next; the fresh
    // proxy likewise starts with an empty record.
    ProxyEnv env;
    testsupport::TestProxy proxy;
    // The proxy's URL is known only once it runs, so the mark is replaced here, and only where it
    // is the whole value.
    for (const auto& [k, v] : c.env) env.Set(k, v == "$PROXY" ? proxy.URL() : v);
    Client client;  // reads the environment now
    auto res = client.Do(Get(c.url));
    ASSERT_TRUE(res.ok()) << res.err.String();
    EXPECT_EQ(res.value.status, 200);
    if (c.via_proxy) {
      // For plain HTTP the proxy is given the full URL, not just the path.
      EXPECT_THAT(proxy.seen(), ElementsAre("GET " + c.url));
    } else {
      EXPECT_THAT(proxy.seen(), IsEmpty());
    }
  }
}

TEST(ClientTest, HTTPSThroughAConnectTunnel) {
  ProxyEnv env;
  auto pki = testsupport::MakeTestPKI();
  StubServer stub([](const StubRequest& r) { return testsupport::JSONResponse(200, r.target); },
                  testsupport::TLSFiles{pki.server_cert_pem, pki.server_key_pem});
  testsupport::TestProxy proxy;
  // Set before the client is built, or the call would go straight to the stub and the record would
  // stay empty.
  env.Set("HTTPS_PROXY", proxy.URL());
  Client client(WithCA(pki.ca_cert_pem));
  auto res = client.Do(Get(stub.URL() + "/v3/"));
  ASSERT_TRUE(res.ok()) << res.err.String();
  EXPECT_EQ(res.value.body, "/v3/");
  // The proxy sees just the host and port of the tunnel; the path /v3/ travels inside TLS and
  // shows up in the stub's answer.
  EXPECT_THAT(proxy.seen(), ElementsAre("CONNECT 127.0.0.1:" + std::to_string(stub.port())));
}

TEST(ClientTest, ManyThreadsShareOneClient) {
  ProxyEnv env;
  StubServer stub([](const StubRequest& r) { return testsupport::JSONResponse(200, r.target); });
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and stays
    // alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client.Do(Get(stub.URL() + path));
        // Each path, such as /t3/7, is used once, so an answer handed to the wrong thread does not
        // match and is not counted.
        if (res.ok() && res.value.body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 calls each: one failed or mixed-up call would leave the sum below 80.
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace httpclient
