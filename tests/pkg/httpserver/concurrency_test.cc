// Requests side by side: a blocked handler holds up neither the other
// streams of its HTTP/2 connection nor other connections, and a burst of
// mixed fast and slow requests over both protocols is answered right; the
// cancel token of a request fires when its client goes; work past the bound
// on work in flight is refused at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/base/file.h"
#include "tests/pkg/httpserver/server_fixture.h"

namespace httpserver_test {
namespace {

using testing::HasSubstr;

TEST(Concurrency, ABlockedStreamDoesNotStallItsConnection) {
  TestServer server;
  // One connection, two streams in this order: the first handler waits for
  // the second to have run. Streams served one after another would leave the
  // first waiting out its limit.
  auto r = testsupport::Run({"nghttp", "-s", server.URL("/block?h2"), server.URL("/release?h2")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("released"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("not released")));
}

TEST(Concurrency, TheStreamsOfABusyConnectionTryTheQuickHandlerOffTheLoop) {
  TestServer server;
  // One connection, all at once: a handler that blocks until the last stream
  // has run, quick answers around it, one that the quick handler passes on,
  // and one where it throws.
  std::vector<std::string> argv = {"nghttp", "-v", server.URL("/block?quick")};
  for (int i = 0; i < 20; ++i)
    argv.push_back(server.URL("/quick?" + std::to_string(i)));  // nghttp drops repeats
  argv.push_back(server.URL("/quick-throw"));
  argv.push_back(server.URL("/echo?passed"));
  argv.push_back(server.URL("/release?quick"));
  auto r = testsupport::Run(argv);
  EXPECT_THAT(r.out, HasSubstr("released"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("not released")));
  EXPECT_THAT(r.out, HasSubstr("query: passed"));
  size_t quick = 0;
  for (size_t at = r.out.find("quick HTTP/2.0\n"); at != std::string::npos;
       at = r.out.find("quick HTTP/2.0\n", at + 1)) {
    ++quick;
  }
  EXPECT_EQ(quick, 20u) << r.out;
  EXPECT_THAT(r.out, testing::ContainsRegex("recv RST_STREAM frame <[^>]*>\\s*\\(error_code=INTERNAL_ERROR"));
  EXPECT_TRUE(server.WaitForLog(": quick boom"));
}

TEST(Concurrency, ABlockedHttp11ConnectionDoesNotStallOthers) {
  TestServer server;
  testsupport::Subprocess blocked(
      {"curl", "-sS", "--noproxy", "*", "--cacert", server.ca_file(), "--http1.1", server.URL("/block?h1")});
  ASSERT_TRUE(server.WaitForBlocked("h1"));
  auto release = server.Curl({"--http1.1"}, "/release?h1");
  EXPECT_EQ(release.status, 200);
  auto r = blocked.Wait();
  EXPECT_EQ(r.out, "released") << r.err;
}

TEST(Concurrency, TwoHundredMixedRequestsOverBothProtocols) {
  TestServer server;
  constexpr int kPerProtocol = 100;
  struct Batch {
    std::string proto;
    std::vector<std::string> extra;
    std::string name;
  };
  // HTTP/1.1 on up to 100 connections at once; HTTP/2 multiplexed on one.
  const std::vector<Batch> batches = {{"--http1.1", {"--parallel-immediate"}, "h1"}, {"--http2", {}, "h2"}};
  std::vector<std::unique_ptr<testsupport::Subprocess>> clients;
  for (const auto& b : batches) {
    std::string config;
    for (int i = 0; i < kPerProtocol; ++i) {
      std::string path =
          i % 5 == 0 ? "/slow?id=" + std::to_string(i) + "&ms=300" : "/echo?id=" + std::to_string(i);
      config += "url = \"" + server.URL(path) + "\"\n";
      config += "output = \"" + server.dir() + "/" + b.name + "-" + std::to_string(i) + "\"\n";
    }
    std::string cfg = server.dir() + "/" + b.name + ".cfg";
    std::ofstream(cfg) << config;
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "--noproxy",
                                     "*",
                                     "--cacert",
                                     server.ca_file(),
                                     b.proto,
                                     "--parallel",
                                     "--parallel-max",
                                     "100",
                                     "-d",
                                     "payload",
                                     "-K",
                                     cfg,
                                     "-w",
                                     "%{http_code}\n"};
    argv.insert(argv.end(), b.extra.begin(), b.extra.end());
    clients.push_back(std::make_unique<testsupport::Subprocess>(argv));
  }
  for (size_t k = 0; k < batches.size(); ++k) {
    const auto& b = batches[k];
    SCOPED_TRACE(b.name);
    auto r = clients[k]->Wait(std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kPerProtocol);
    EXPECT_EQ(r.out.find_first_not_of("200\n"), std::string::npos) << r.out;
    for (int i = 0; i < kPerProtocol; ++i) {
      auto f = EchoFields(base::ReadFile(server.dir() + "/" + b.name + "-" + std::to_string(i)).value);
      std::string id = "id=" + std::to_string(i);
      EXPECT_EQ(f["query"], i % 5 == 0 ? id + "&ms=300" : id);
      EXPECT_EQ(f["proto"], b.proto == "--http2" ? "HTTP/2.0" : "HTTP/1.1");
      EXPECT_EQ(f["method"], "POST");
      EXPECT_EQ(f["body"], "payload");
    }
  }
}

testsupport::ProcessResult RawH2(const TestServer& server, const nlohmann::json& requests) {
  return testsupport::Run({"/usr/bin/python3", VELLIMAR_SOURCE_DIR "/tests/pkg/httpserver/raw_client.py",
                           "h2", std::to_string(server.port()), server.ca_file()},
                          requests.dump());
}

TEST(Concurrency, TheCancelTokenFiresWhenTheClientGoes) {
  TestServer server;
  // The client closes its connection while the handler waits: HTTP/1.1 and
  // HTTP/2 (curl gives up after a second).
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    std::string key = "close" + proto;
    auto r = server.Curl({proto, "--max-time", "1"}, "/cancel?" + key);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(server.WaitForCancelled(key));
  }
  // An HTTP/2 stream reset while its handler runs; the connection and its
  // other streams go on.
  nlohmann::json requests = nlohmann::json::array();
  requests.push_back({{"path", "/cancel?reset"}, {"reset_after", 0.3}});
  requests.push_back({{"path", "/slow?ms=600"}});
  auto r = RawH2(server, requests);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(server.WaitForCancelled("reset"));
  auto answers = nlohmann::json::parse(r.out);
  EXPECT_EQ(answers[1]["status"], 200);
}

TEST(Concurrency, RequestsPastTheBoundAreRefusedAtOnce) {
  constexpr int kBound = 4;
  TestServer server(kBound);
  std::vector<std::unique_ptr<testsupport::Subprocess>> blocked;
  for (int i = 0; i < kBound; ++i) {
    blocked.push_back(std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{"curl", "-sS", "--noproxy", "*", "--cacert", server.ca_file(), "--http1.1",
                                 server.URL("/cancel?full")}));
  }
  ASSERT_TRUE(server.WaitForBlocked("full"));
  // Every place is taken once all four wait; the waits are seen one by one.
  bool all = false;
  for (int i = 0; i < 2000 && !all; ++i) {
    auto r = server.Curl({"--http1.1"}, "/echo");
    all = r.status == 503;
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(all);

  auto h1 = server.Curl({"--http1.1"}, "/echo");
  EXPECT_EQ(h1.status, 503);
  EXPECT_EQ(h1.body, "503 Service Unavailable\n");
  EXPECT_EQ(h1.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h1.Header("Connection"), "");  // the connection is kept
  nlohmann::json requests = nlohmann::json::array();
  requests.push_back({{"path", "/echo"}});
  auto h2 = RawH2(server, requests);
  ASSERT_EQ(h2.exit_code, 0) << h2.err;
  auto answers = nlohmann::json::parse(h2.out);
  EXPECT_EQ(answers[0]["reset"], true);
  EXPECT_EQ(answers[0]["error"], 7);  // REFUSED_STREAM
  EXPECT_TRUE(server.WaitForLog("http: refused in the last second: "));

  // Once the handlers return (their clients gone), requests are served again.
  for (auto& b : blocked) {
    b->Signal(SIGKILL);
    b->Wait();
  }
  ASSERT_TRUE(server.WaitForCancelled("full"));
  bool served = false;
  for (int i = 0; i < 2000 && !served; ++i) {
    served = server.Curl({"--http2"}, "/echo").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace httpserver_test
