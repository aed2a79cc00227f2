// The HTTPS server against real clients (curl, nghttp, openssl s_client)
// over real TLS: routes, statuses, fields and exact bodies under both
// protocols, keep-alive, limits, handshake failures and clients that leave.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/pkg/httpserver/server_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/stub_server.h"

namespace httpserver_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// One server serves the whole suite, so its log and its /block keys carry over from test to test.
// A test that counts log lines has to start from the count it finds.
class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* ServerTest::server_ = nullptr;

// These are curl flags, and the tests also compare them with "--http2" to pick the version they
// expect.
const std::vector<std::string> kProtocols = {"--http1.1", "--http2"};

// One request and its expected answer; args go to curl after the protocol flag.
struct RouteCase {
  std::string name;
  std::vector<std::string> args;
  std::string path;
  int status;
  std::string body;      // exact body; "*echo" for an /echo answer
  std::string location;  // expected Location, "" for none
};

TEST_F(ServerTest, RoutesStatusesAndBodies) {
  const std::string k404 = "404 page not found\n";
  // The 200 rows show that the path is unescaped before it is matched, and that the method plays
  // no part. The 301 rows show the path being cleaned: "/a/%2e%2e/echo" is unescaped to
  // "/a/../echo" and becomes "/echo". The query is carried over untouched, even an empty one, and
  // the new path is escaped again for Location.
  const std::vector<RouteCase> cases = {
      {"route", {}, "/echo?a=b", 200, "*echo", ""},
      {"post", {"-d", "hello"}, "/echo", 200, "*echo", ""},
      {"other method", {"-X", "DELETE"}, "/echo", 200, "*echo", ""},
      {"escaped path reaches route", {}, "/ech%6F", 200, "*echo", ""},
      {"unknown path", {}, "/nope", 404, k404, ""},
      {"trailing slash", {}, "/echo/", 404, k404, ""},
      {"case counts", {}, "/Echo", 404, k404, ""},
      {"doubled slash", {}, "//echo?x=1&y=2", 301, "", "/echo?x=1&y=2"},
      {"dot dot", {}, "/a/../echo", 301, "", "/echo"},
      {"escaped dot dot", {}, "/a/%2e%2e/echo", 301, "", "/echo"},
      {"dot keeps trailing slash", {}, "/./echo/", 301, "", "/echo/"},
      {"location is escaped", {}, "/%3Cx%3E//", 301, "", "/%3Cx%3E/"},
      {"empty query kept", {}, "//echo?", 301, "", "/echo?"},
  };
  for (const auto& proto : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.name);
      std::vector<std::string> args = {proto};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = server_->Curl(args, c.path);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.version, proto == "--http2" ? "2" : "1.1");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.Header("Location"), c.location);
      EXPECT_FALSE(r.Header("Date").empty());
      // Holds for each row, redirects included: the declared length has to equal the bytes that
      // curl received.
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
      if (c.body == "*echo") {
        auto f = EchoFields(r.body);
        // The row that asks for "/ech%6F" is checked here too, so the handler has to see the
        // unescaped path.
        EXPECT_EQ(f["path"], "/echo");
        EXPECT_EQ(f["proto"], proto == "--http2" ? "HTTP/2.0" : "HTTP/1.1");
        // The port is part of the Host field because it is not the default one for https.
        EXPECT_EQ(f["host"], "127.0.0.1:" + std::to_string(server_->port()));
        EXPECT_EQ(r.Header("X-Echo"), "yes");
      } else {
        EXPECT_EQ(r.body, c.body);
      }
      if (c.status == 404) {
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      }
    }
  }
}

TEST_F(ServerTest, RequestPartsReachTheHandler) {
  for (const auto& proto : kProtocols) {
    SCOPED_TRACE(proto);
    // --data-binary keeps the newline that -d would strip when reading a file. EchoFields cuts the
    // echoed body at that newline, so the test checks the length, 3, in place of the text.
    auto r = server_->Curl({proto, "-X", "PUT", "-H", "X-Test: v1", "--data-binary", "a\nb"}, "/echo?q=%20x");
    ASSERT_EQ(r.status, 200) << r.err;
    auto f = EchoFields(r.body);
    EXPECT_EQ(f["method"], "PUT");
    // The query arrives still escaped, unlike the path.
    EXPECT_EQ(f["query"], "q=%20x");
    EXPECT_EQ(f["x-test"], "v1");
    EXPECT_EQ(f["body-bytes"], "3");
    // The client's port is picked by the system, so only the address is fixed.
    EXPECT_THAT(f["remote"], testing::StartsWith("127.0.0.1:"));

    // HEAD: the length of the body that GET would get, and no body, so that
    // the next answer on the connection still parses.
    auto head = server_->Curl({proto, "-I"}, "/nope");
    EXPECT_EQ(head.status, 404);
    // The text "404 page not found" has 18 characters, and its newline makes 19.
    EXPECT_EQ(head.Header("Content-Length"), "19");
    auto twice =
        testsupport::Run({"curl", "-sS", "--noproxy", "*", "--cacert", server_->ca_file(), proto, "-I", "-o",
                          "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                          server_->URL("/nope"), server_->URL("/echo")});
    // num_connects counts the connections opened for a transfer: 1 for the first, then 0 because
    // the second reused it. Stray body bytes after the first HEAD answer would spoil that reuse.
    EXPECT_EQ(twice.out, "404 1\n200 0\n") << twice.err;
  }
}

TEST_F(ServerTest, NghttpSeesTheSameAnswers) {
  auto r = testsupport::Run({"nghttp", "-v", server_->URL("/nope")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(":status: 404"));
  // HTTP/2 sends field names in lower case, so the names are matched that way here.
  EXPECT_THAT(r.out, HasSubstr("content-type: text/plain; charset=utf-8"));
  EXPECT_THAT(r.out, HasSubstr("x-content-type-options: nosniff"));
  EXPECT_THAT(r.out, HasSubstr("content-length: 19"));
  EXPECT_THAT(r.out, HasSubstr("404 page not found\n"));

  r = testsupport::Run({"nghttp", "-v", server_->URL("//echo?k=v")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(":status: 301"));
  EXPECT_THAT(r.out, HasSubstr("location: /echo?k=v"));
}

TEST_F(ServerTest, Http11KeepsTheConnectionAlive) {
  const std::vector<std::string> base = {"curl",     "-sS", "--noproxy", "*", "--cacert", server_->ca_file(),
                                         "--http1.1"};
  auto remotes = [](const std::string& out) {
    // A multiset keeps repeats, so its size is the number of answers, while the set built from it
    // later counts distinct client addresses. One connection has one client port: four answers
    // over it give sizes 4 and 1.
    std::multiset<std::string> seen;
    std::regex re("remote: (\\S+)");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) seen.insert((*it)[1]);
    return seen;
  };

  auto argv = base;
  // All URLs go to one curl process, since a connection can be reused only within it.
  for (int i = 0; i < 4; ++i) argv.push_back(server_->URL("/echo?n=" + std::to_string(i)));
  auto r = testsupport::Run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto seen = remotes(r.out);
  ASSERT_EQ(seen.size(), 4u) << r.out;
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << "four requests, one connection";

  // A client that asks for the connection to close gets a new one each time.
  argv = base;
  // The two requests now have to come from two client ports, so both sizes are 2.
  argv.insert(argv.end(), {"-H", "Connection: close", server_->URL("/echo"), server_->URL("/echo")});
  r = testsupport::Run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  seen = remotes(r.out);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 2u);
}

TEST_F(ServerTest, WithoutAlpnTheClientSpeaksHttp11) {
  // With no ALPN in the handshake the server has to settle on a protocol by itself, and the echoed
  // proto tells which one it used.
  auto r = server_->Curl({"--http1.1", "--no-alpn"}, "/echo");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(EchoFields(r.body)["proto"], "HTTP/1.1");
}

// The raw clients of raw_client.py, for what curl and nghttp will not send
// (Debian's python3, which has the h2 package).
testsupport::ProcessResult RawClient(const std::string& mode, int port, const std::string& ca,
                                     const std::string& input, bool cut = false) {
  // The input goes to the script's standard input: the request bytes as they stand for "h1", a
  // JSON array of requests for "h2".
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   VELLIMAR_SOURCE_DIR "/tests/pkg/httpserver/raw_client.py", mode,
                                   std::to_string(port), ca};
  if (cut) argv.push_back("--cut");
  return testsupport::Run(argv, input);
}

TEST_F(ServerTest, RequestsOverTheLimitsAreRefusedAlone) {
  std::string big_body = server_->dir() + "/big-body";
  // One byte over the limit, the smallest body that has to be refused. The unnamed stream is
  // destroyed at the end of the statement, so the file is complete before curl opens it.
  std::ofstream(big_body) << std::string(httpserver::kMaxBodyBytes + 1, 'b');
  std::string fitting_body = server_->dir() + "/fitting-body";
  std::ofstream(fitting_body) << std::string(2 << 20, 'c');  // large enough for curl's 100-continue
  const std::string k413 = "413 Request Entity Too Large\n";
  const std::string k431 = "431 Request Header Fields Too Large\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // A declared length shows the excess before any of the body arrives, while a chunked body shows
  // it only as the bytes are counted. Both have to end in the same answer.
  const std::vector<Case> cases = {
      {"declared body", {"--data-binary", "@" + big_body}},
      {"chunked body", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big_body}},
  };
  for (const auto& proto : kProtocols) {
    for (const auto& c : cases) {
      if (proto == "--http2" && c.name == "chunked body") continue;  // HTTP/2 has no chunked coding
      SCOPED_TRACE(proto + " " + c.name);
      std::vector<std::string> args = {proto};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = server_->Curl(args, "/echo");
      EXPECT_EQ(r.status, 413) << r.err;
      EXPECT_EQ(r.body, k413);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    SCOPED_TRACE(proto);
    auto ok = server_->Curl({proto, "--data-binary", "@" + fitting_body}, "/echo");
    EXPECT_EQ(ok.status, 200) << ok.err;
    // That is 2097152 bytes, well over the 200 up to which /echo repeats a body, so the length is
    // what there is to check.
    EXPECT_EQ(EchoFields(ok.body)["body-bytes"], std::to_string(2 << 20));
  }

  // Under HTTP/2 the refusal is one stream's: the next request takes the same
  // connection.
  const std::vector<std::string> common = {
      "-sS",     "--noproxy", "*",         "--cacert", server_->ca_file(),
      "--http2", "-o",        "/dev/null", "-w",       "%{http_code} %{num_connects}\n"};
  std::vector<std::string> argv = {"curl"};
  argv.insert(argv.end(), common.begin(), common.end());
  argv.insert(argv.end(), {"--data-binary", "@" + big_body, server_->URL("/echo"), "--next"});
  argv.insert(argv.end(), common.begin(), common.end());
  argv.push_back(server_->URL("/echo"));
  auto r = testsupport::Run(argv);
  // The refused upload opened the connection (1) and the request after it opened none (0). A
  // server that closed the whole connection on refusal would give "200 1".
  EXPECT_EQ(r.out, "413 1\n200 0\n") << r.err;

  // A header block over the limit, in fields that each stay under HTTP/2's
  // own per-field ceiling.
  std::vector<std::pair<std::string, std::string>> big;
  size_t size = 0;
  // Adds fields until the sum first passes the limit. Each counts as 60010 bytes, slightly less
  // than it takes in HTTP/1.1, where "x-big-0: " and the line end add 11 to the value, so the real
  // block is over the limit as well.
  for (int i = 0; size <= httpserver::kMaxHeaderBytes; ++i) {
    big.emplace_back("x-big-" + std::to_string(i), std::string(60000, 'a'));
    size += 60000 + 10;
  }
  std::string h1 = "GET /echo HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [k, v] : big) h1 += k + ": " + v + "\r\n";
  // The empty line ends the header block, so the request is complete and it is the size that gets
  // it refused.
  h1 += "\r\n";
  r = RawClient("h1", server_->port(), server_->ca_file(), h1);
  EXPECT_THAT(r.out, testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(r.out, HasSubstr("\r\nConnection: close\r\n"));
  // The match runs to the end of the output, so nothing may follow the refusal on this connection.
  EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\n" + k431));

  nlohmann::json requests = nlohmann::json::array();
  // The JSON library turns each name and value pair into an array of two strings, the same form
  // the cut request in a later test spells out by hand.
  requests.push_back({{"path", "/echo"}, {"headers", big}});
  requests.push_back({{"path", "/echo?after"}});
  r = RawClient("h2", server_->port(), server_->ca_file(), requests.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answers = nlohmann::json::parse(r.out);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["status"], 431);
  EXPECT_EQ(answers[0]["body"], k431);
  EXPECT_EQ(answers[0]["headers"]["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(answers[1]["status"], 200);
  // The echoed query ties this answer to the second request, which the refusal of the first must
  // leave alone.
  EXPECT_EQ(EchoFields(answers[1]["body"])["query"], "after");
}

TEST_F(ServerTest, Http11FramingThatCannotBeReadIsRefused) {
  // Each request is followed by a second one that a server reading the body
  // wrongly would serve: only the refusal may come back, and the connection
  // then closes.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  // If this were served, /echo would put "smuggled" in its answer, which is what the check below
  // looks for.
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, fields;
    int status;
  };
  // The rows follow one rule: chunked has to be the last coding and appear once, counted over all
  // Transfer-Encoding fields together. Two fields "chunked" and "gzip" thus read as "chunked,
  // gzip" and fail. Folded lines and a blank before the first field are refused even with valid
  // chunking. With "gzip, chunked" only the framing is undone, and the handler gets the inner
  // bytes as they are.
  const std::vector<Case> cases = {
      {"final coding not chunked", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", 400},
      {"identity alone", "Transfer-Encoding: identity\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked in an earlier field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"empty coding", "Transfer-Encoding: \r\n", 400},
      {"folded field", "Transfer-Encoding: chunked\r\nX-Test: a\r\n b\r\n", 400},
      {"folded with a tab", "Transfer-Encoding: chunked\r\nX-Test: a\r\n\tb\r\n", 400},
      {"blank before the first field", " X-Test: a\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked", "Transfer-Encoding: chunked\r\n", 200},
      {"chunked last", "Transfer-Encoding: gzip, chunked\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + body;
    // The request after an accepted body asks for the connection to close, which ends the exchange
    // once both answers are in.
    if (c.status == 200)
      request += "GET /echo?next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    else
      request += smuggled;
    auto r = RawClient("h1", server_->port(), server_->ca_file(), request);
    EXPECT_THAT(r.out, testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("smuggled")));
    if (c.status == 400) {
      EXPECT_THAT(r.out, HasSubstr("\r\nConnection: close\r\n"));
      // The refusal has to be the last thing sent, so a second answer of any kind fails here.
      EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\n400 Bad Request\n"));
    } else {
      EXPECT_THAT(r.out, HasSubstr("body: hello\n"));
      EXPECT_THAT(r.out, HasSubstr("query: next\n"));  // the connection went on after the body
    }
  }
}

// Closes without sending a byte, so the server meets the end of the stream where it expects a
// handshake. The function returns void because ASSERT_EQ needs that, and a failed assertion leaves
// only this function, not the test that called it.
void ConnectAndClose(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testsupport::LoopbackAddress(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(ServerTest, HandshakeFailuresAreLogged) {
  // The whole line has to match, its newline included, and the group captures only the cause.
  const std::regex line_re("http: TLS handshake error from 127\\.0\\.0\\.1:[0-9]+: (.+)\n");
  auto causes = [&] {
    std::vector<std::string> out;
    for (const auto& l : server_->LogLines()) {
      std::smatch m;
      if (std::regex_match(l, m, line_re)) out.push_back(m[1]);
    }
    return out;
  };
  // Other tests of the suite may have left such lines, so the test looks only at what is added:
  // with 2 here it waits for 5 and checks the last 3.
  size_t before = causes().size();

  // A client that does not trust the certificate aborts the handshake.
  auto r = testsupport::Run({"curl", "-sS", "--noproxy", "*", server_->URL("/echo")});
  EXPECT_NE(r.exit_code, 0);
  // A client that leaves before saying anything.
  ConnectAndClose(server_->port());
  // A client that offers only TLS 1.1.
  r = testsupport::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_->port()),
                        "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  // SECLEVEL=0 lets the openssl client offer TLS 1.1 at all, so that it is the server that turns
  // it down.
  EXPECT_NE(r.exit_code, 0);

  // A client can be gone before the server has logged its failure, so this polls for up to 5
  // seconds.
  for (int i = 0; i < 500 && causes().size() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto all = causes();
  ASSERT_EQ(all.size(), before + 3) << testing::PrintToString(server_->LogLines());
  std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
  // The order is left open because the three connections are handled independently, and their
  // lines may be logged in another order than the clients ran. "EOF" has to be the whole cause,
  // the other two only part of it.
  EXPECT_THAT(
      got, testing::UnorderedElementsAre(HasSubstr("unknown ca"), "EOF", HasSubstr("unsupported protocol")));

  // Plain HTTP on the TLS port is told so, in its own protocol.
  r = testsupport::Run({"curl", "-sS", "--noproxy", "*", "-w", "%{http_code}",
                        "http://127.0.0.1:" + std::to_string(server_->port()) + "/echo"});
  // The last three digits are the status that -w prints right after the body, not part of the
  // body.
  EXPECT_EQ(r.out, "Client sent an HTTP request to an HTTPS server.\n400");
  // The plain request got its own answer and must not be counted as a handshake error.
  EXPECT_EQ(causes().size(), before + 3);
}

TEST_F(ServerTest, ClientsThatLeaveMidRequestLeaveNothingBehind) {
  // Half a body, then the client is gone, under both protocols.
  auto r = RawClient("h1", server_->port(), server_->ca_file(),
                     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", /*cut=*/true);
  // The request declares 100 bytes and sends 3, so the server is still waiting for the body when
  // the client leaves.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json half = nlohmann::json::array();
  // The same over HTTP/2: 1000 bytes declared, 3 sent, and the stream not ended. The headers use
  // json::array explicitly because the library would read a plain braced list of string pairs as
  // an object.
  half.push_back({{"method", "POST"},
                  {"path", "/echo"},
                  {"headers", nlohmann::json::array({nlohmann::json::array({"content-length", "1000"})})},
                  {"body", "abc"},
                  {"end", false}});
  r = RawClient("h2", server_->port(), server_->ca_file(), half.dump(), /*cut=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The client is killed while its handler is still at work: the answer that
  // comes later finds the stream, and the connection, gone.
  testsupport::Subprocess h2({"nghttp", server_->URL("/slow?ms=500")});
  // The kill comes about 200 ms into a handler that sleeps 500 ms. The second sleep ends at about
  // 700 ms, so the late answer has been tried before the checks below run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  h2.Signal(SIGKILL);
  h2.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // What counts is that the server still answers under both protocols after all three departures.
  for (const auto& proto : kProtocols) {
    auto ok = server_->Curl({proto}, "/echo");
    EXPECT_EQ(ok.status, 200) << ok.err;
  }
}

TEST_F(ServerTest, AThrowingHandlerResetsOnlyItsOwnRequest) {
  for (std::string path : {"/throw", "/quick-throw"}) {
    SCOPED_TRACE(path);
    auto h1 = server_->Curl({"--http1.1"}, path);
    EXPECT_EQ(h1.exit_code, 52) << h1.err;  // empty reply
    auto h2 = server_->Curl({"--http2"}, path);
    EXPECT_EQ(h2.exit_code, 92) << h2.err;  // stream reset
    // Asked right after each reset, to show that the server goes on serving.
    EXPECT_EQ(server_->Curl({"--http2"}, "/echo").status, 200);
  }
  EXPECT_TRUE(server_->WaitForLog("http: panic serving 127.0.0.1:"));
  // "quick boom" cannot satisfy this, since its colon is followed by "quick". The two checks
  // therefore each need their own handler's exception in the log.
  EXPECT_TRUE(server_->WaitForLog(": boom"));
  EXPECT_TRUE(server_->WaitForLog(": quick boom"));
}

TEST_F(ServerTest, TheQuickHandlerAnswersWhatItTakesAndPassesTheRest) {
  // Pipelined HTTP/1.1: quick and ordinary requests in one write, answered in order.
  auto r = RawClient("h1", server_->port(), server_->ca_file(),
                     "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /echo?after HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t first = r.out.find("\r\n\r\nquick HTTP/1.1\n");
  size_t echo = r.out.find("query: after\n");
  size_t last = r.out.rfind("\r\n\r\nquick HTTP/1.1\n");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(echo, std::string::npos) << r.out;
  // The first and the last quick answer are searched from opposite ends. Were there only one,
  // first would equal last and the strict order would fail, so this proves two quick answers with
  // the slower route's answer between them.
  EXPECT_TRUE(first < echo && echo < last) << r.out;

  auto h2 = server_->Curl({"--http2"}, "/quick");
  EXPECT_EQ(h2.status, 200) << h2.err;
  EXPECT_EQ(h2.body, "quick HTTP/2.0\n");
  EXPECT_FALSE(h2.Header("date").empty());
}

// --- listening and loading the key pair ------------------------------------

class ListenTest : public testing::Test {
 protected:
  void SetUp() override {
    auto pki = testsupport::MakeTestPKI();
    cert_ = tmp_.Write("cert.pem", pki.server_cert_pem);
    key_ = tmp_.Write("key.pem", pki.server_key_pem);
    // A second PKI gives a well-formed key that does not belong to cert_, for the mismatch case.
    other_key_ = tmp_.Write("other-key.pem", testsupport::MakeTestPKI().server_key_pem);
  }
  // Builds options that answer each request with "ok" and discard the log, so a test chooses only
  // the address and the key pair.
  httpserver::Options Opts(std::string address, std::string cert, std::string key) {
    httpserver::Options o;
    o.address = std::move(address);
    o.cert_file = std::move(cert);
    o.key_file = std::move(key);
    o.handler = [](httpserver::ResponseWriter& w, const httpserver::Request&) { w.Write("ok"); };
    o.log = [](std::string_view) {};
    return o;
  }
  testsupport::TempDir tmp_;
  std::string cert_, key_, other_key_;
};

TEST_F(ListenTest, AddressErrors) {
  // This server stays alive through the loop and keeps its port bound, which makes the address of
  // the first case taken. Listening is enough for that; it never serves.
  httpserver::Server first(Opts("127.0.0.1:0", cert_, key_));
  ASSERT_TRUE(first.Listen().ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address, error;
  };
  // The first case fails at the bind, the other three while the address is parsed. An IPv6 address
  // needs brackets, because in "::1:80" it cannot be told where the port begins.
  for (const auto& c : std::vector<Case>{
           {taken, "listen tcp " + taken + ": bind: address already in use"},
           {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
           {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
           {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
       }) {
    SCOPED_TRACE(c.address);
    httpserver::Server s(Opts(c.address, cert_, key_));
    EXPECT_EQ(s.Listen().message(), c.error);
  }
}

TEST_F(ListenTest, ABadKeyPairFailsAfterBindingAndReleasesTheAddress) {
  std::string garbage = tmp_.Write("garbage.pem", "not a certificate\n");
  struct Case {
    std::string cert, key, error;
  };
  // Each row spoils one input and keeps the other good, so the error shows which file was at
  // fault. The last row has two readable files that do not fit together.
  for (const auto& c : std::vector<Case>{
           {tmp_.path() + "/missing.pem", key_,
            "open " + tmp_.path() + "/missing.pem: no such file or directory"},
           {cert_, tmp_.path() + "/missing.pem",
            "open " + tmp_.path() + "/missing.pem: no such file or directory"},
           {garbage, key_, "tls: failed to find any PEM data in certificate input"},
           {cert_, garbage, "tls: failed to find any PEM data in key input"},
           {cert_, other_key_, "tls: private key does not match public key"},
       }) {
    SCOPED_TRACE(c.error);
    httpserver::Server s(Opts("127.0.0.1:0", c.cert, c.key));
    // Listen succeeds even with a missing file, because the key pair is read only in ServeTLS.
    ASSERT_TRUE(s.Listen().ok());
    int port = s.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(s.ServeTLS().message(), c.error);
    // The port is free again.
    httpserver::Server again(Opts("127.0.0.1:" + std::to_string(port), cert_, key_));
    // s is still in scope here, so the address must have been released by the failed ServeTLS and
    // not by the destructor.
    EXPECT_TRUE(again.Listen().ok());
  }
}

TEST_F(ListenTest, EmptyAddressMeansPort443OnAllInterfaces) {
  httpserver::Server s(Opts("", cert_, key_));
  auto err = s.Listen();
  // Only a taken port skips the test; any other error fails it at the assertion below.
  if (err && err.message().find("address already in use") != std::string::npos) {
    GTEST_SKIP() << "port 443 is taken on this machine";
  }
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.port(), 443);
}

TEST_F(ListenTest, ServesOnIPv6Loopback) {
  httpserver::Server s(Opts("[::1]:0", cert_, key_));
  if (auto err = s.Listen()) GTEST_SKIP() << "no IPv6 loopback: " << err.message();
  // The thread uses s by reference, so it has to be joined before s goes out of scope.
  std::thread serve([&] { (void)s.ServeTLS(); });
  // -g stops curl from reading the brackets of the IPv6 address as a URL pattern, and -k skips the
  // certificate check.
  auto r = testsupport::Run(
      {"curl", "-sS", "-k", "--noproxy", "*", "-g", "https://[::1]:" + std::to_string(s.port()) + "/"});
  // A failed EXPECT lets the test go on to Shutdown and join. Leaving early would destroy a
  // joinable thread, which ends the whole process.
  EXPECT_EQ(r.out, "ok") << r.err;
  s.Shutdown();
  serve.join();
}

}  // namespace
}  // namespace httpserver_test
