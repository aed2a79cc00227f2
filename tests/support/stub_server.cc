/*
 * Runs a small HTTP/1.1 server, plain or TLS, inside the test process, and makes test
 * certificates. One thread accepts, and each connection gets a worker that reads one request,
 * records it, calls the handler and plays out the StubResponse, stalls and hangs included. The
 * threads share their state in Impl under mu, while handler and ctx are set before the acceptor
 * starts and only read afterwards. The destructor sets stopping, shuts the sockets down to wake
 * blocked threads, and then joins them.
 */
#include "tests/support/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "pkg/base/strings.h"
#include "pkg/httpserver/http.h"
#include "tests/support/loopback.h"

namespace testsupport {
namespace {

// Binds port 0, so the kernel picks a free port, and reads the choice back with getsockname. *port
// is written only on success; the caller owns the returned descriptor.
int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = testsupport::LoopbackAddress();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The reason phrase of a status line; the server's own table, with a word
// for a status it has no name for.
std::string Reason(int status) {
  std::string_view text = httpserver::StatusText(status);
  return text.empty() ? "Status" : std::string(text);
}

}  // namespace

StubResponse JSONResponse(int status, std::string body) {
  StubResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

struct StubServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;             // guarded by mu
  std::vector<int> open_fds;         // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu
  std::vector<StubRequest> seen;     // guarded by mu
  size_t closed_by_client = 0;       // guarded by mu

  // One face for plain and TLS connections; a null ssl means plain. It owns neither member: Serve
  // frees and closes them. Read gives 0 or less at the end of the stream and on errors.
  struct Conn {
    int fd;
    SSL* ssl;
    long Read(char* buf, size_t n) {
      if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
      return ::recv(fd, buf, n, 0);
    }
    // Loops because a send may take only part of the data. MSG_NOSIGNAL covers the plain path; the
    // TLS path has no such flag and relies on SIGPIPE being blocked in the worker.
    bool Write(std::string_view s) {
      while (!s.empty()) {
        long w = ssl != nullptr ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                                : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        s.remove_prefix(static_cast<size_t>(w));
      }
      return true;
    }
  };

  // Returns false when the client goes away before the request is complete or the first line lacks
  // its two spaces. Serve then closes without recording or answering anything.
  bool ReadRequest(Conn& c, StubRequest* req) {
    std::string data;
    char buf[16384];
    size_t head_end;
    // Searches all the data again after each read, so a blank line split across two reads is still
    // found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = c.Read(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    // The last read may have gone past the headers, so this can already hold some or all of the
    // body.
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space. For "GET /a HTTP/1.1" these are at 3
    // and 6, which gives the two characters from 4, "/a".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    req->method = first.substr(0, s1);
    req->target = first.substr(s1 + 1, s2 - s1 - 1);
    req->version = first.substr(s2 + 1);
    // Without a line end the head is only the request line, and the header loop is skipped.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req->headers.Add(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    // Stays 0 without a Content-Length header, and the body is then empty.
    size_t length = 0;
    std::string cl = req->headers.Get("Content-Length");
    if (!cl.empty()) length = std::stoul(cl);
    while (rest.size() < length) {
      long n = c.Read(buf, sizeof buf);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    req->body = rest.substr(0, length);
    return true;
  }

  // Takes one connection from handshake to close. stall_mid_body is looked at first, then hang,
  // then delay, and the first one set wins. After a delay, no_answer closes without writing a
  // byte, and a non-empty raw replaces the whole answer, status line included.
  void Serve(int fd) {
    Conn c{fd, nullptr};
    if (ctx != nullptr) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        Close(fd);
        return;
      }
    }
    StubRequest req;
    if (ReadRequest(c, &req)) {
      {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(req);
      }
      // Runs without mu, so a handler may call requests() itself and will find its own request
      // there. Connections are served in parallel, so it can be called from several threads at
      // once.
      StubResponse resp = handler(req);
      if (resp.stall_mid_body) {
        std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
        for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
        // Announces the full length but sends half: for a 10-byte body the client is told 10, gets
        // 5 and keeps waiting.
        head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
        c.Write(head + resp.body.substr(0, resp.body.size() / 2));
        HangUntilClosed(fd);
      } else if (resp.hang) {
        HangUntilClosed(fd);
      } else if (resp.delay.count() > 0) {
        std::unique_lock<std::mutex> l(mu);
        // Waits on the condition instead of sleeping, so that the destructor can cut a long delay
        // short.
        stopped_cv.wait_for(l, resp.delay, [&] { return stopping; });
      }
      if (!resp.hang && !resp.stall_mid_body && !resp.no_answer) {
        if (!resp.raw.empty()) {
          c.Write(resp.raw);
        } else {
          std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
          bool has_length = false;
          for (const auto& [k, v] : resp.headers) {
            out += k + ": " + v + "\r\n";
            if (base::EqualFold(k, "content-length")) has_length = true;
          }
          // A length set by the handler wins, even one that does not match the body. A 204 answer
          // must not carry the header.
          if (!has_length && resp.status != 204)
            out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
          out += "Connection: close\r\n\r\n";
          if (resp.chunk == 0) {
            c.Write(out + resp.body);
          } else if (c.Write(out)) {
            // Pieces of the plain body, not chunked transfer coding: 10 bytes with a chunk of 4 go
            // out as 4, 4 and 2, with 20 ms after each.
            for (size_t i = 0; i < resp.body.size(); i += resp.chunk) {
              if (!c.Write(std::string_view(resp.body).substr(i, resp.chunk))) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
        }
      }
    }
    if (c.ssl != nullptr) {
      // Sends the TLS closing alert, so it has to come before the descriptor is closed.
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    Close(fd);
  }

  // Holds the connection without answering until the client closes it
  // (counted) or the server stops. Whatever the client still sends (a TLS
  // alert, say) is read and dropped.
  void HangUntilClosed(int fd) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) return;
      }
      pollfd p{fd, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stopping.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      std::lock_guard<std::mutex> l(mu);
      // The destructor's shutdown also looks like a close from here. It sets stopping under mu
      // before it shuts the sockets, so this check keeps its own closes out of the count.
      if (!stopping) closed_by_client++;
      return;
    }
  }

  void Close(int fd) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Must happen before the close. A closed number can be reused at once, and the destructor
      // would then shut down a descriptor that is not ours.
      std::erase(open_fds, fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checking stopping and adding the worker happen under one lock, so no worker is added once
      // the destructor has set the flag.
      std::lock_guard<std::mutex> l(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // These errors concern a single call or connection; after any other the acceptor ends.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] {
        // A client that has gone makes TLS writes (the closing alert) fail
        // with EPIPE on this thread instead of ending the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Serve(fd);
      });
    }
  }
};

StubServer::StubServer(Handler handler, std::optional<TLSFiles> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(impl_->ctx, cert);
    // The first certificate in the text is the server's own, and the rest are sent as its chain.
    // The context takes over each extra one, so they are not freed here, while cert is only
    // referenced by it and is.
    while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr))
      SSL_CTX_add_extra_chain_cert(impl_->ctx, extra);
    // The loop ends with a failed read at the end of the text, which leaves an error queued on
    // this thread that later OpenSSL calls could mistake for theirs.
    ERR_clear_error();
    X509_free(cert);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(impl_->ctx, key);
    EVP_PKEY_free(key);
    BIO_free(kb);
  }
  impl_->listen_fd = ListenLoopback(128, &port_);
  // Started last, because the thread reads handler, ctx and listen_fd without a lock.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

StubServer::~StubServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    // Only shuts down, which wakes workers blocked on the socket. Each worker still closes its own
    // descriptor.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Once the acceptor is gone the list of workers can no longer grow, so the swap below gets them
  // all.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Moved out so that the joins run without mu, which finishing workers need in Close.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  // Freed after the joins, since workers use it until they end.
  if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

std::string StubServer::URL() const {
  return std::string(impl_->ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

size_t StubServer::request_count() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen.size();
}

size_t StubServer::closed_by_client() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->closed_by_client;
}

bool StubServer::WaitClosedByClient(size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Looks every 5 ms. The count is checked before the clock, so a number already reached returns
  // true even with a zero timeout.
  while (closed_by_client() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

std::string KeyPEM(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the copy must be made before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string CertPEM(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The key identifier extensions are worked out from these two certificates: "hash" from the
  // subject's key, "keyid" from the issuer's identifier.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer this makes a self-signed CA, otherwise a server certificate signed with
// issuer_key. The caller frees the result.
X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (issuer == nullptr) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" is copied from this, so the CA needs it before it can
    // issue.
    AddExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients check the host of URL() against these names.
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all fields and extensions, so it has to come last.
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TestPKI MakeTestPKI(const std::string& ca_name) {
  TestPKI pki;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, ca_name, nullptr, nullptr, 1);
  // The serial differs from the CA's because both carry the same issuer name, and issuer plus
  // serial must identify one certificate.
  X509* srv = NewCert(srv_key, "127.0.0.1", ca, ca_key, 2);
  pki.ca_cert_pem = CertPEM(ca);
  pki.ca_key_pem = KeyPEM(ca_key);
  pki.server_cert_pem = CertPEM(srv);
  pki.server_key_pem = KeyPEM(srv_key);
  X509_free(ca);
  X509_free(srv);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(srv_key);
  return pki;
}

SilentListener::SilentListener() { fd_ = ListenLoopback(0, &port_); }
SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

void SilentListener::FillBacklog() {
  // With a backlog of 0 the kernel keeps one finished connect; later SYNs are dropped.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testsupport::LoopbackAddress(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Kept open until the destructor, so that the connection goes on filling the queue; nothing
    // here ever accepts it.
    fillers_.push_back(fd);
  } else {
    ::close(fd);
  }
}

int UnusedPort() {
  int port = 0;
  int fd = ListenLoopback(1, &port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
