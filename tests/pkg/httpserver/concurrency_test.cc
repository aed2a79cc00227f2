// Requests side by side: a blocked handler holds up neither the other
// streams of its HTTP/2 connection nor other connections, and a burst of
// mixed fast and slow requests over both protocols is answered right.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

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

TEST(Concurrency, ABlockedHttp11ConnectionDoesNotStallOthers) {
  TestServer server;
  testsupport::Subprocess blocked({"curl", "-sS", "--noproxy", "*", "--cacert", server.ca_file(), "--http1.1",
                                   server.URL("/block?h1")});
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
      std::string path = i % 5 == 0 ? "/slow?id=" + std::to_string(i) + "&ms=300" : "/echo?id=" + std::to_string(i);
      config += "url = \"" + server.URL(path) + "\"\n";
      config += "output = \"" + server.dir() + "/" + b.name + "-" + std::to_string(i) + "\"\n";
    }
    std::string cfg = server.dir() + "/" + b.name + ".cfg";
    std::ofstream(cfg) << config;
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--cacert", server.ca_file(), b.proto,
                                     "--parallel", "--parallel-max", "100", "-d", "payload", "-K", cfg,
                                     "-w", "%{http_code}\n"};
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
      auto f = EchoFields(testsupport::ReadFileText(server.dir() + "/" + b.name + "-" + std::to_string(i)));
      std::string id = "id=" + std::to_string(i);
      EXPECT_EQ(f["query"], i % 5 == 0 ? id + "&ms=300" : id);
      EXPECT_EQ(f["proto"], b.proto == "--http2" ? "HTTP/2.0" : "HTTP/1.1");
      EXPECT_EQ(f["method"], "POST");
      EXPECT_EQ(f["body"], "payload");
    }
  }
}

}  // namespace
}  // namespace httpserver_test
