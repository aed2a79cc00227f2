/*
 * Gives the fuzz targets a small HTTP server with a settable answer, clients pointed at it, run
 * directories, and the ways a run is aborted. A target stores an answer with Set and then makes
 * its client call; the peer's thread accepts the connection, reads the whole request, copies the
 * stored answer and writes it out. The answer is shared between the two threads under mu_, and it
 * stays in place for later requests until it is replaced. Broken invariants and failed set-up end
 * the process instead of returning an error.
 */
#include "tests/fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sanitizer/common_interface_defs.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pkg/klog/klog.h"
#include "tests/support/loopback.h"

namespace fuzz {

void QuietLogs() { klog::SetLogToStderr(true); }

void Broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  // The runs close the target's standard error; the sanitizers' report goes
  // to libFuzzer's own copy of it, so the summary is seen there too.
  const std::string summary = "invariant broken: " + std::string(what);
  __sanitizer_report_error_summary(summary.c_str());
  std::abort();
}

void SetupFailed(std::string_view what, const base::Error& err) {
  std::fprintf(stderr, "fuzz set-up: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.message().c_str());
  std::abort();
}

namespace {

std::vector<std::string>& RunDirs() {
  // Allocated once and never freed, so the list is still there when the exit handler walks it.
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

void RemoveRunDirs() {
  for (const std::string& d : RunDirs()) {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing, so the loop goes
    // on to the next directory.
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace

std::string RunDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp replaces the six X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("fuzz run directory");
    std::abort();
  }
  // Registers the handler before the first directory is added, and so only once however many are
  // made.
  if (RunDirs().empty()) std::atexit(RemoveRunDirs);
  RunDirs().push_back(tmpl);
  return tmpl;
}

Answer JSONAnswer(int status, std::string body) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

KubePeer::KubePeer(std::string bearer_token) {
  kube::RestConfig config;
  config.host = peer.URL();
  config.bearer_token = std::move(bearer_token);
  client = Must(kube::Client::New(config, clock), "the Kubernetes client");
}

void KubePeer::Answer(fuzz::Answer answer) {
  // The answer is in place before the clock moves, and both before the caller's next request.
  peer.Set(std::move(answer));
  clock->Advance(std::chrono::seconds(1));
}

std::shared_ptr<openstack::ProviderClient> ProviderOf(const Peer& peer, const std::string& path) {
  return Must(openstack::NewProviderClient(peer.URL() + path, nullptr), "the provider client");
}

Peer::Peer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testsupport::LoopbackAddress();
  socklen_t len = sizeof addr;
  // The conditions run in order and stop at the first failure. getsockname comes last and
  // overwrites addr with the bound address, from which the port is read.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fuzz peer");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Serve uses listen_fd_. The detached thread keeps using this object, which
  // therefore must outlive it.
  thread_ = std::thread([this] { Serve(); });
  thread_.detach();
}

void Peer::Set(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

std::string Peer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Peer::Serve() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small writes at once instead of holding them back to be joined, which matters for
    // answers sent in pieces.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ServeOne(fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

namespace {

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of s, so the loop continues with the rest. MSG_NOSIGNAL makes a
    // connection closed by the client an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The value of a header field in a request head, "" when absent.
std::string Field(const std::string& head, const char* name) {
  const size_t n = std::strlen(name);
  // Starting at the first line break skips the request line. With pos = 20 and the name "Expect"
  // (n = 6), the name is compared at 22, the colon at 28, and the value is sought from 29.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    if (strncasecmp(head.c_str() + pos + 2, name, n) == 0 && head.compare(pos + 2 + n, 1, ":") == 0) {
      size_t start = head.find_first_not_of(' ', pos + 3 + n);
      size_t end = head.find("\r\n", pos + 2);
      // An empty value makes the search stop at the line's own "\r", where start equals end.
      if (start == std::string::npos || start >= end) return "";
      return head.substr(start, end - start);
    }
  }
  return "";
}

}  // namespace

void Peer::ServeOne(int fd) {
  // The request: its head, then as much body as it announces.
  std::string data;
  char buf[16384];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  // Keeps the line break of the last field, which Field needs to find the end of its value.
  const std::string head = data.substr(0, head_end + 2);
  const size_t length = std::strtoul(Field(head, "Content-Length").c_str(), nullptr, 10);
  if (strcasecmp(Field(head, "Expect").c_str(), "100-continue") == 0) {
    if (!WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  // Body bytes may have arrived along with the head: 120 bytes read with head_end at 96 leave 20
  // of them.
  size_t have = data.size() - head_end - 4;
  while (have < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
  }

  Answer a;
  {
    // Copies under the lock and sends after releasing it, so a slow client does not block Set.
    std::lock_guard<std::mutex> lock(mu_);
    a = answer_;
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  if (a.status != 204) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A piece of 0 must not reach the loop below, whose index would never advance.
  if (a.piece == 0) {
    WriteAll(fd, out + a.body);
    return;
  }
  if (!WriteAll(fd, out)) return;
  // A body of 20 bytes with a piece of 7 goes out as 7, 7 and 6.
  for (size_t i = 0; i < a.body.size(); i += a.piece) {
    if (!WriteAll(fd, std::string_view(a.body).substr(i, a.piece))) return;
  }
}

Answer AnswerFrom(FuzzedDataProvider& in, const char* header_name, const char* header_value) {
  static const int kStatuses[] = {200, 201, 202, 204, 400, 401, 403, 404, 409, 410, 500, 503};
  Answer a;
  a.status = in.PickValueInArray(kStatuses);
  a.headers.emplace_back("Content-Type", "application/json");
  // The deciding byte is consumed only when a header name is given, so the same input splits
  // differently for targets with and without one.
  if (header_name != nullptr && (in.ConsumeIntegral<uint8_t>() & 1) != 0) {
    a.headers.emplace_back(header_name, header_value);
  }
  a.body = in.ConsumeRemainingBytesAsString();
  return a;
}

}  // namespace fuzz
