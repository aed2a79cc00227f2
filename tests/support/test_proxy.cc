#include "tests/support/test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback.h"

namespace testsupport {

struct TestProxy::Impl {
  int listen_fd = -1;
  std::thread acceptor;
  mutable std::mutex mu;
  bool stopping = false;             // guarded by mu
  std::vector<int> fds;              // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu
  std::vector<std::string> seen;     // guarded by mu

  void Track(int fd) {
    std::lock_guard<std::mutex> l(mu);
    fds.push_back(fd);
  }

  static int Dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testsupport::LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      long n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Copies bytes both ways until either side closes.
  static void Pipe(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      // There is no timeout; a stop ends the wait because the destructor shuts the sockets down,
      // after which recv returns 0.
      if (::poll(p, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          long n = ::recv(p[i].fd, buf, sizeof buf, 0);
          // p[1 - i] is the opposite side. The test of n comes first, so a negative count is never
          // used as a length.
          if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
        }
      }
    }
  }

  // The host is ignored. "h:81" gives 81 and "h" gives def; "[::1]" also gives def, because its
  // last colon belongs to the address, while "[::1]:81" gives 81.
  static int PortOf(const std::string& hostport, int def) {
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos || hostport.back() == ']') return def;
    return std::stoi(hostport.substr(colon + 1));
  }

  void Serve(int fd) {
    std::string data;
    char buf[16384];
    size_t end;
    // One read may bring more than the head; the surplus stays in data and is sent upstream below.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Close(fd);
      data.append(buf, static_cast<size_t>(n));
    }
    std::string line = data.substr(0, data.find("\r\n"));
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    std::string method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1);
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(method + " " + target);
    }
    int up = -1;
    if (method == "CONNECT") {
      up = Dial(PortOf(target, 443));
      if (up < 0) {
        SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return Close(fd);
      }
      // Listed so that the destructor can shut down the upstream side too.
      Track(up);
      SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      // Bytes the client sent right behind its CONNECT head already belong to the tunnel and would
      // be lost if they were not sent here.
      SendAll(up, data.substr(end + 4));
    } else {
      // "http://host:port/path" -> connect to the port, send the origin form.
      std::string rest = target.substr(target.find("://") + 3);
      size_t slash = rest.find('/');
      std::string hostport = rest.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
      up = Dial(PortOf(hostport, 80));
      if (up < 0) {
        SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return Close(fd);
      }
      Track(up);
      // line.substr(s2) starts with the space before the version, and data.substr(line.size())
      // with the CRLF after the request line, so the headers and any body bytes already read
      // follow unchanged: "GET /p HTTP/1.1" and the rest.
      SendAll(up, method + " " + path + line.substr(s2) + data.substr(line.size()));
    }
    Pipe(fd, up);
    Close(up);
    Close(fd);
  }

  void Close(int fd) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Removed from the list before closing, so that the destructor cannot shut down a reused
      // descriptor number.
      std::erase(fds, fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testsupport::LoopbackAddress();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("proxy: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->listen_fd = fd;
  impl_->acceptor = std::thread([this] {
    for (;;) {
      int c = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> l(impl_->mu);
      if (impl_->stopping || c < 0) {
        if (c >= 0) ::close(c);
        if (impl_->stopping || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      impl_->fds.push_back(c);
      impl_->workers.emplace_back([this, c] { impl_->Serve(c); });
    }
  });
}

TestProxy::~TestProxy() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // After this join no worker can be added, so the swap below takes them all. They are joined
  // without mu, which each worker needs in Close.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::vector<std::string> TestProxy::seen() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

}  // namespace testsupport
