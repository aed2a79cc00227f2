// The HTTPS server's connection code, HTTP/1.1 and HTTP/2: the input's first
// byte picks the protocol offered in ALPN, the rest is sent over one TLS
// connection to a server of this process, followed by the client's end of the
// stream. Request parsing, the limits, resets and flow control all run on
// what the fuzzer writes. The server must close every connection once the
// client has ended its side (no hang), and keep accepting and answering.
//
// TLS stays in the road because the server's connections have no other
// transport; it costs a handshake per input.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/httpserver/server.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/loopback.h"

namespace {

// How long the server may take to close a connection after the client's end.
constexpr int kCloseLimitSeconds = 10;

struct State {
  std::string dir;
  httpserver::Server* server = nullptr;
  SSL_CTX* client = nullptr;
  int port = 0;

  State() {
    dir = fuzz::RunDir("connection-fuzz");
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) std::abort();
    httpserver::Options o;
    o.address = "127.0.0.1:0";
    o.cert_file = dir + "/cert.pem";
    o.key_file = dir + "/key.pem";
    o.event_loops = 2;
    o.log = [](std::string_view) {};
    o.handler = [](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()) + "\n");
    };
    server = new httpserver::Server(std::move(o));
    if (server->Listen()) std::abort();
    port = server->port();
    std::thread([s = server] { (void)s->ServeTLS(); }).detach();
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  }
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testsupport::LoopbackAddress(port);
  // The server may still be starting for the first input.
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::usleep(20000);
  }
  timeval limit{kCloseLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Makes an OpenSSL call on the blocking client socket again while a signal
// interrupted it (libFuzzer's alarm, which watches for slow inputs, does);
// OpenSSL reports such a call as wanting to read or write. A receive that
// timed out (EAGAIN) is not made again.
template <class Call>
int Retrying(SSL* ssl, Call call) {
  for (;;) {
    errno = 0;
    int n = call();
    if (n > 0) return n;
    int err = SSL_get_error(ssl, n);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  std::signal(SIGPIPE, SIG_IGN);  // a write after the server's close is an error, not the end
  fuzz::RunState<State>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State& s = fuzz::RunState<State>();
  const bool h2 = (data[0] & 1) != 0;
  int fd = Connect(s.port);
  SSL* ssl = SSL_new(s.client);
  SSL_set_fd(ssl, fd);
  static const unsigned char kH2[] = "\x02h2";
  static const unsigned char kH1[] = "\x08http/1.1";
  if (h2) {
    SSL_set_alpn_protos(ssl, kH2, sizeof kH2 - 1);
  } else {
    SSL_set_alpn_protos(ssl, kH1, sizeof kH1 - 1);
  }
  fuzz::Check(Retrying(ssl, [&] { return SSL_connect(ssl); }) == 1,
              "the server no longer completes a TLS handshake");
  size_t at = 1;
  while (at < size) {
    int n = Retrying(ssl, [&] { return SSL_write(ssl, data + at, static_cast<int>(size - at)); });
    if (n <= 0) break;  // the server refused the bytes and closed: fine
    at += static_cast<size_t>(n);
  }
  // The client's end: the TLS close alert, then the TCP half-close.
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    int n = Retrying(ssl, [&] { return SSL_read(ssl, buf, sizeof buf); });
    if (n > 0) continue;
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ ||
        (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      fuzz::Broken("the server kept the connection open after the client's end");
    }
    break;
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
  return 0;
}
