// Attacks and faults against the running vellimar binary: floods of resets,
// connections that never finish the handshake or stay idle, many idle
// connections under a descriptor limit, HTTP/2 rapid reset and more requests
// than the bound on work in flight against a Keystone that never answers, a
// large body refused while the client still sends it, a low thread limit,
// and a listener that fails. Each asserts that the process stays up, that a
// healthy SubjectAccessReview is still answered 200 while the attack lasts,
// and that the thread count stays bounded.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/httpserver/server.h"
#include "tests/integration/vellimar_process.h"
#include "tests/support/loopback.h"
#include "tests/support/stub_server.h"

namespace {

using testing::HasSubstr;
using testsupport::Subprocess;
using testsupport::VellimarProcess;

const char kSar[] =
    R"({"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview",)"
    R"("spec":{"user":"alice","group":[],"resourceAttributes":{"verb":"get","resource":"pods"}}})";
const char kTokenReview[] =
    R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":"tok"}})";

int ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoi(line.c_str() + key.size() + 1);
  }
  return -1;
}
int Threads(pid_t pid) { return ProcStatus(pid, "Threads"); }
int OpenFiles(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::vector<std::string> Attack(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   VELLIMAR_SOURCE_DIR "/tests/integration/attack_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Waits until the attack client has printed a line that starts with `what`.
bool WaitForOutput(Subprocess& p, const std::string& what,
                   std::chrono::seconds limit = std::chrono::seconds(240)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p.out().find(what) != std::string::npos) return true;
    if (!p.Running()) return p.out().find(what) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The refusal line comes once a second at most: waits up to 5 s for it.
bool WaitForLog(VellimarProcess& v, const std::string& part) {
  for (int i = 0; i < 100; ++i) {
    if (v.Log().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ExpectHealthy(VellimarProcess& v) {
  ASSERT_TRUE(v.Running()) << v.Log();
  for (const std::string proto : {"--http1.1", "--http2"}) {
    auto a = v.Post(proto, kSar, {"--max-time", "15"});
    EXPECT_EQ(a.status, 200) << proto << " " << a.err;
    EXPECT_THAT(a.body, HasSubstr("\"allowed\": false"));
  }
}

// A Keystone that takes every connection and request and never answers. It
// tells how many of its connections the client still holds open.
class HangingPeer {
 public:
  HangingPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = testsupport::LoopbackAddress();
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4096) != 0) {
      throw std::runtime_error("hanging peer: cannot listen");
    }
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("hanging peer: pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~HangingPeer() {
    char c = 0;
    (void)::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v3"; }
  int open() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents != 0) return;
      std::vector<int> keep;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) {
          keep.push_back(fd);  // watched from the next turn on
          ++accepted_;
          ++open_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        bool gone = false;
        if (fds[i].revents != 0) {
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) {
          ::close(fds[i].fd);
          --open_;
        } else {
          keep.push_back(fds[i].fd);
        }
      }
      conns_ = std::move(keep);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<int> conns_;  // only the peer's thread touches it
  std::atomic<int> open_{0}, accepted_{0};
  std::thread thread_;
};

class AttackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new VellimarProcess(
        {"--keystone-url=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v3"});
    ExpectHealthy(*server_);
    base_threads_ = Threads(server_->pid());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    EXPECT_TRUE(server_->Running()) << server_->Log();
    EXPECT_THAT(server_->Log(), testing::Not(HasSubstr("terminate called")));
  }
  // Attacks without handlers add no thread; the healthy reviews may start a
  // few workers.
  static void ExpectFewThreads(VellimarProcess& v) {
    EXPECT_LE(Threads(v.pid()), base_threads_ + 8) << "started with " << base_threads_;
  }

  static VellimarProcess* server_;
  static int base_threads_;
};
VellimarProcess* AttackTest::server_ = nullptr;
int AttackTest::base_threads_ = 0;

TEST_F(AttackTest, ConnectAndResetFlood) {
  // Connections that are reset while they wait to be accepted, as load
  // balancers' TCP health checks do.
  Subprocess flood(Attack({"rst", std::to_string(server_->port()), "24000"}));
  ExpectHealthy(*server_);
  EXPECT_TRUE(WaitForOutput(flood, "done"));
  ExpectHealthy(*server_);
  ExpectFewThreads(*server_);
}

TEST_F(AttackTest, IdleConnectionsCostNoThread) {
  struct Case {
    std::string kind;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{"tcp", "never finish the handshake"}, {"tls", "idle keep-alive"}}) {
    SCOPED_TRACE(c.name);
    Subprocess hold(Attack({"hold", std::to_string(server_->port()), "5000", c.kind, server_->ca_file()}),
                    "");
    ASSERT_TRUE(WaitForOutput(hold, "ready 5000")) << hold.err();
    ExpectHealthy(*server_);
    ExpectFewThreads(*server_);
    EXPECT_GE(OpenFiles(server_->pid()), 5000);
    hold.Signal(SIGTERM);
    hold.Wait();
  }
}

TEST_F(AttackTest, TenThousandIdleConnectionsUnderADescriptorLimit) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 12000) GTEST_SKIP() << "the test's own open-files limit is below 12,000";
  VellimarProcess v({"--keystone-url=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v3"},
                    {"prlimit", "--nofile=12000:12000", "--"});
  Subprocess hold(Attack({"hold", std::to_string(v.port()), "10000", "tcp"}), "");
  ASSERT_TRUE(WaitForOutput(hold, "ready 10000")) << hold.err();
  ExpectHealthy(v);
  EXPECT_LE(Threads(v.pid()), base_threads_ + 8);
  EXPECT_GE(OpenFiles(v.pid()), 10000);
  hold.Signal(SIGTERM);
  hold.Wait();
}

TEST_F(AttackTest, ConnectionsBeyondTheDescriptorReserveAreClosedAtOnce) {
  // 2,000 descriptors: a quarter is kept for outbound requests and the log,
  // so about 1,500 connections are served and the rest closed on accept.
  VellimarProcess v({"--keystone-url=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v3"},
                    {"prlimit", "--nofile=2000:2000", "--"});
  Subprocess hold(Attack({"hold", std::to_string(v.port()), "1600", "tcp"}), "");
  ASSERT_TRUE(WaitForOutput(hold, "ready 1600")) << hold.err();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (v.Log().find("connections over the limit of 1500") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(v.Log(), HasSubstr("connections over the limit of 1500"));
  EXPECT_LE(OpenFiles(v.pid()), 1600);
  hold.Signal(SIGTERM);
  hold.Wait();
  // Once they are gone, clients are served again.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (v.Post("--http2", kSar).status != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ExpectHealthy(v);
  EXPECT_THAT(v.Log(), testing::Not(HasSubstr("too many open files")));
}

TEST_F(AttackTest, RapidResetAgainstAKeystoneThatNeverAnswers) {
  HangingPeer keystone;
  VellimarProcess v({"--keystone-url=" + keystone.URL()});
  testsupport::TempDir tmp;
  std::string body = tmp.Write("review.json", kTokenReview);
  auto start = std::chrono::steady_clock::now();
  auto r = testsupport::Run(Attack({"reset", std::to_string(v.port()), v.ca_file(), "4000", body}), "",
                            std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["sent"], 4000);
  const int bound = static_cast<int>(httpserver::kMaxInFlight);
  // Reset streams count until their handlers return: the handlers, their
  // threads and their Keystone sockets stay within the bound, and what
  // comes past it is refused.
  EXPECT_LE(Threads(v.pid()), base_threads_ + bound + 8);
  EXPECT_LE(keystone.accepted(), bound);
  ASSERT_TRUE(v.Running()) << v.Log();
  // (The client has reset each stream before the refusal reaches it, so
  // only the server's log shows the refusals.)
  if (keystone.accepted() >= bound) {
    EXPECT_TRUE(WaitForLog(v, "requests over the limit of " + std::to_string(bound) + " in flight"))
        << v.Log();
  }
  // One refusal line a second at most.
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::string log = v.Log();
  size_t lines = 0;
  for (size_t at = log.find("http: refused in the last second"); at != std::string::npos;
       at = log.find("http: refused in the last second", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, static_cast<size_t>(seconds + 2));

  // A reset request has nobody waiting for it: its Keystone request is
  // cancelled, which frees its place for the healthy review.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (keystone.open() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(keystone.open(), 0) << "Keystone requests of reset streams are still open";
  ExpectHealthy(v);
}

TEST_F(AttackTest, AClientThatGoesAwayEndsItsKeystoneRequest) {
  HangingPeer keystone;
  VellimarProcess v({"--keystone-url=" + keystone.URL()});
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    int before = keystone.accepted();
    // The client gives up after a second, while vellimar still waits for
    // Keystone; the closed connection must end that wait.
    auto a = v.Post(proto, kTokenReview, {"--max-time", "1"});
    EXPECT_NE(a.status, 200);
    EXPECT_EQ(keystone.accepted(), before + 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (keystone.open() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(keystone.open(), 0);
  }
  EXPECT_THAT(v.Log(), HasSubstr("context canceled"));
  ExpectHealthy(v);
}

TEST_F(AttackTest, MoreRequestsThanTheBoundAreRefusedNotQueued) {
  HangingPeer keystone;
  VellimarProcess v({"--keystone-url=" + keystone.URL()});
  testsupport::TempDir tmp;
  std::string body = tmp.Write("review.json", kTokenReview);
  const int bound = static_cast<int>(httpserver::kMaxInFlight);
  // Three connections of 250 streams: 750 requests, none ever answered by
  // Keystone.
  auto r = testsupport::Run(Attack({"many", std::to_string(v.port()), v.ca_file(), "3", "250", body}), "",
                            std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["answered"], 0);
  EXPECT_EQ(got["pending"].get<int>(), bound);
  EXPECT_EQ(got["refused"].get<int>(), 750 - bound);
  EXPECT_LE(Threads(v.pid()), base_threads_ + bound + 8);
  EXPECT_LE(keystone.accepted(), bound);
  EXPECT_TRUE(v.Running());
  EXPECT_TRUE(WaitForLog(v, "requests over the limit of " + std::to_string(bound) + " in flight")) << v.Log();
}

TEST_F(AttackTest, TheClientReadsA413WhileItStillSends) {
  // A client that reads while it sends 64 MiB as fast as it can, and one that
  // sends for longer than the server's linger pause before it reads at all:
  // a close with its bytes unread would reset the connection and take the
  // answer with it.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"2.5"}}) {
    std::vector<std::string> args = {"upload", std::to_string(server_->port()), server_->ca_file(),
                                     std::to_string(64 << 20)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = testsupport::Run(Attack(args), "", std::chrono::seconds(60));
    EXPECT_THAT(r.out, testing::StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"))
        << "exit " << r.exit_code << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("\r\n\r\n413 Request Entity Too Large\n"));
  }
  ExpectHealthy(*server_);
}

TEST_F(AttackTest, ALowThreadLimitRefusesAndNeverAborts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vellimar as a user of its own";
  // As an unprivileged user of its own (a user id that no other process has,
  // since the limit counts every process of the user), vellimar may start
  // only a few threads beyond what it has once it serves.
  int limit = base_threads_ + 2;
  std::string uid = std::to_string(60000 + getpid() % 4000);
  VellimarProcess v({"--keystone-url=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v3"},
                    {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit",
                     "--nproc=" + std::to_string(limit), "--"});
  // 200 reviews at once over both protocols.
  std::string file = v.dir() + "/sar.json";
  std::ofstream(file) << kSar;
  std::vector<std::unique_ptr<Subprocess>> bursts;
  for (const std::string proto : {"--http1.1", "--http2"}) {
    std::vector<std::string> argv = {
        "curl",           "-s",  "--noproxy", "*",         "--cacert", v.ca_file(),     proto, "--parallel",
        "--parallel-max", "100", "-o",        "/dev/null", "-w",       "%{http_code}\n"};
    for (int i = 0; i < 100; ++i) {
      argv.insert(argv.end(), {"--data-binary", "@" + file, v.URL()});
      if (i + 1 < 100) argv.push_back("--next");
      if (i + 1 < 100)
        argv.insert(argv.end(), {"-s", "--noproxy", "*", "--cacert", v.ca_file(), proto, "-o", "/dev/null",
                                 "-w", "%{http_code}\n"});
    }
    bursts.push_back(std::make_unique<Subprocess>(argv));
  }
  for (auto& b : bursts) {
    auto r = b->Wait(std::chrono::seconds(120));
    EXPECT_FALSE(r.timed_out);
    // Each answered, or refused with 503 (a refused HTTP/2 stream shows as 000).
    std::istringstream in(r.out);
    for (std::string code; in >> code;) EXPECT_TRUE(code == "200" || code == "503" || code == "000") << code;
  }
  ExpectHealthy(v);
  EXPECT_LE(Threads(v.pid()), limit);
  EXPECT_THAT(v.Log(), testing::Not(HasSubstr("terminate called")));
}

TEST_F(AttackTest, AFailedListenerEndsTheProcessAtOnce) {
  VellimarProcess v({"--keystone-url=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v3"});
  // A keep-alive connection stays open, as the API server's do.
  Subprocess hold(Attack({"hold", std::to_string(v.port()), "1", "tls", v.ca_file()}), "");
  ASSERT_TRUE(WaitForOutput(hold, "ready 1")) << hold.err();
  // The listening socket is shut down from outside; the kernel fails the
  // next accept with EINVAL, which no retry mends.
  auto start = std::chrono::steady_clock::now();
  auto shut = testsupport::Run(Attack({"shut-listener", std::to_string(v.pid()), std::to_string(v.port())}));
  ASSERT_EQ(shut.out, "ok\n") << shut.err;
  auto r = v.process().Wait(std::chrono::seconds(10));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(v.Log(),
              HasSubstr("] accept tcp 127.0.0.1:" + std::to_string(v.port()) + ": invalid argument"));
  std::cout << "exit after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  hold.Signal(SIGTERM);
  hold.Wait();
}

}  // namespace
