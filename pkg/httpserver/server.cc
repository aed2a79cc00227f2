#include "pkg/httpserver/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/httpserver/conn.h"

namespace httpserver {

using internal::Conn;
using internal::ServerState;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Splits "host:port", "[v6]:port" or ":port".
base::Error SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) { return base::Errorf("address %s: %s", address, why); };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 != colon)
      return fail(end + 1 == address.size() ? "missing port in address" : "too many colons in address");
    *host = address.substr(1, end - 1);
  } else {
    *host = address.substr(0, colon);
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
    if (host->find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  }
  *port = address.substr(colon + 1);
  return {};
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // A dual-stack listener sees IPv4 clients as IPv4-mapped IPv6 addresses; unwrapping them gives
  // the plain dotted form, without brackets.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  // Each name is preceded by its length, and sizeof minus 1 leaves out the closing NUL, giving 12
  // bytes. The order is the preference: h2 wins when the client offers both. The array is static
  // because the pointer returned through out may lead into it.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kProtocols, sizeof kProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: HTTP/1.1 without ALPN
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2 suites: forward-secret AEAD only, which HTTP/2 also requires.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

base::Error LoadKeyPair(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = base::ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.err;
  auto key_pem = base::ReadFile(key_file);
  if (!key_pem.ok()) return key_pem.err;

  std::unique_ptr<BIO, BioFree> cbio(
      BIO_new_mem_buf(cert_pem.value.data(), static_cast<int>(cert_pem.value.size())));
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  for (;;) {
    X509* x = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    chain.emplace_back(x);
  }
  ERR_clear_error();
  if (chain.empty()) return base::Error("tls: failed to find any PEM data in certificate input");

  std::unique_ptr<BIO, BioFree> kbio(
      BIO_new_mem_buf(key_pem.value.data(), static_cast<int>(key_pem.value.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return base::Error("tls: failed to find any PEM data in key input");

  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) {
    ERR_clear_error();
    return base::Error("tls: failed to parse certificate");
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      ERR_clear_error();
      return base::Error("tls: failed to parse certificate chain");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return {};
}

bool TemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Failures are ignored, because a connection works without these options. The first probe goes out
// after 180 idle seconds, and unanswered ones repeat at the same interval.
void SetSocketOptions(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(kKeepAlivePeriod.count());
  int fd = s.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// How often the allocator gives the free pages of its arenas back to the
// system. Each thread that allocates gets an arena of glibc's own, and what
// a connection or a request frees there stays mapped: connections that come
// and go leave every arena a little larger than its live data, and the
// process's RSS creeps up for many minutes. A trim takes a few milliseconds
// on the accepting thread.
constexpr int kTrimEverySeconds = 10;

// One event loop: an io_context and the thread that runs it.
struct EventLoop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
};

// Threads for quick handlers off the loops: half the processors, as the
// loops that feed them need the rest (measured on 15 processors with the API
// server's shape: 4 to 8 threads did best, 15 no better than a thread per
// stream).
size_t QuickWorkers() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

}  // namespace

struct Server::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        acceptor(accept_ioc),
        retry_timer(accept_ioc),
        log_timer(accept_ioc),
        state(options.max_in_flight == 0 ? kMaxInFlight : options.max_in_flight, QuickWorkers()) {
    state.handler = options.handler;
    state.quick_handler = options.quick_handler;
    state.log = options.log;
  }

  base::Error StartLoops();
  void StopLoops();
  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void EverySecond();  // the refusal line, and the trim every kTrimEverySeconds
  void WaitForConns();

  Options options;
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  asio::steady_timer log_timer;  // EverySecond
  std::chrono::milliseconds retry_delay{0};
  int seconds_to_trim = kTrimEverySeconds;
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<EventLoop>> loops;
  size_t next_loop = 0;
  base::Error accept_failure;  // a listener error that ends serving
  std::atomic<int> port{0};
  std::string bound;  // the address as given, for error texts
  // After the loops: connections close on their loops, and the state's pool
  // joins the handler tasks, before the loops go.
  ServerState state;
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Shutdown closes every connection; the handlers still running finish (the
// state's pool waits for them) and their connections go with them, and only
// then do the loops stop, so that every socket goes before its io_context.
Server::~Server() {
  Shutdown();
  Impl& m = *impl_;
  m.WaitForConns();
  m.StopLoops();
}

int Server::port() const { return impl_->port.load(); }

base::Error Server::Listen() {
  Impl& m = *impl_;
  std::string address = m.options.address.empty() ? ":443" : m.options.address;
  m.bound = address;
  std::string host, port_text;
  if (auto err = SplitHostPort(address, &host, &port_text)) return base::Errorf("listen tcp: %v", err);

  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    uint16_t port = 0;
    auto [p, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (perr != std::errc() || p != port_text.data() + port_text.size()) {
      tcp::resolver resolver(m.accept_ioc);
      auto results =
          resolver.resolve("", port_text, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (ec || results.empty()) return base::Errorf("listen tcp: lookup port %s: unknown port", port_text);
      port = results.begin()->endpoint().port();
    }
    // All interfaces: both address families where the machine has IPv6.
    endpoints.emplace_back(asio::ip::address_v6::any(), port);
    endpoints.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(m.accept_ioc);
    auto results = resolver.resolve(host, port_text, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return base::Errorf("listen tcp: lookup %s: %s", host,
                          ec ? base::LowerFirst(ec.message()) : "no such host");
    }
    endpoints.push_back(results.begin()->endpoint());
  }

  error_code last;
  for (const auto& ep : endpoints) {
    m.acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) m.acceptor.set_option(asio::ip::v6_only(false), ec);
    m.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    m.acceptor.bind(ep, ec);
    if (ec) {
      error_code ignored;
      m.acceptor.close(ignored);
      if (&ep != &endpoints.back() && (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) {
        last = ec;
        continue;
      }
      return base::Errorf("listen tcp %s: bind: %s", address, base::LowerFirst(ec.message()));
    }
    m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      m.acceptor.close(ignored);
      return base::Errorf("listen tcp %s: listen: %s", address, base::LowerFirst(ec.message()));
    }
    m.port = m.acceptor.local_endpoint(ec).port();
    return {};
  }
  return base::Errorf("listen tcp %s: socket: %s", address, base::LowerFirst(last.message()));
}

namespace {

// Raises the soft limit on open files to the hard one and returns the limit
// in force, or 0 when it cannot be read.
uint64_t RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace

namespace {

// Runs an event loop until it has no more work. Under load the next piece of
// work (an answer posted back by a worker, the client's next request)
// usually comes within a few tens of microseconds: a loop that has run out
// of work stays awake that long, yielding its processor, before it sleeps
// in the kernel, which saves a sleep and a wake-up per request.
void RunLoop(asio::io_context& ioc) {
  for (;;) {
    if (ioc.poll_one() > 0) continue;
    if (ioc.stopped()) return;
    bool more = false;
    for (auto until = std::chrono::steady_clock::now() + kStayAwake;
         !more && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
      more = ioc.poll_one() > 0;
      if (ioc.stopped()) return;
    }
    if (more) continue;
    if (ioc.run_one() == 0) return;
  }
}

}  // namespace

base::Error Server::Impl::StartLoops() {
  size_t want = options.event_loops;
  if (want == 0) want = std::max(1u, std::thread::hardware_concurrency());
  std::string failure;
  for (size_t i = 0; i < want; ++i) {
    try {
      auto loop = std::make_unique<EventLoop>();
      EventLoop* raw = loop.get();
      loop->thread = std::thread([raw] {
        internal::BlockSigpipe();
        for (;;) {
          try {
            RunLoop(raw->ioc);
            return;
          } catch (const std::exception&) {
            // A completion handler threw (memory ran out in one step): that
            // step's connection is lost with it; the loop goes on.
          }
        }
      });
      loops.push_back(std::move(loop));
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
  }
  if (loops.empty()) return base::Errorf("http: cannot start an event loop: %s", failure);
  if (loops.size() < want) {
    state.Log(
        base::format::Sprintf("http: serving on %d event loops of %d: %s", loops.size(), want, failure));
  }
  return {};
}

void Server::Impl::StopLoops() {
  for (auto& l : loops) l->work.reset();
  for (auto& l : loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  loops.clear();
}

void Server::Impl::WaitForConns() {
  std::unique_lock lock(state.mu);
  state.cv.wait(lock, [&] { return state.conns.empty(); });
}

base::Error Server::ServeTLS() {
  Impl& m = *impl_;
  if (!m.acceptor.is_open()) return base::Error("http: Server is not listening");
  m.tls.emplace(asio::ssl::context::tls_server);
  SSL_CTX* ctx = m.tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(ctx, kCiphers12);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // Idle connections keep no read and write buffers of their own.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "vellimar";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (auto err = LoadKeyPair(ctx, m.options.cert_file, m.options.key_file)) {
    error_code ignored;
    m.acceptor.close(ignored);
    m.port = 0;
    return err;
  }
  {
    std::lock_guard lock(m.state.mu);
    if (m.state.stopping) return base::Error("http: Server closed");
  }
  // Descriptors: connections stay below the limit by a reserve that keeps
  // outbound requests and the log files working however many clients come.
  if (uint64_t limit = RaiseFileLimit(); limit != 0) {
    uint64_t reserve = std::min<uint64_t>(kDescriptorReserve, limit / 4);
    m.state.max_conns = static_cast<size_t>(limit - reserve);
  }
  if (m.options.max_conns != 0) m.state.max_conns = std::min(m.state.max_conns, m.options.max_conns);
  if (m.loops.empty()) {
    if (auto err = m.StartLoops()) {
      error_code ignored;
      m.acceptor.close(ignored);
      return err;
    }
  }
  m.Accept();
  m.EverySecond();
  m.accept_ioc.run();

  // A failed listener ends serving at once: the caller ends the process, and
  // open connections (which may stay open for good) are not waited for.
  if (m.accept_failure) return m.accept_failure;
  // Shut down: wait for the connections to go.
  m.WaitForConns();
  return base::Error("http: Server closed");
}

void Server::Impl::Accept() {
  EventLoop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  // The socket is opened on the loop that will run the connection, whose
  // io_context outlives every connection.
  acceptor.async_accept(
      loop.ioc, [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (!TemporaryAcceptError(ec)) {
      accept_failure = base::Errorf("accept tcp %s: %s", bound, base::LowerFirst(ec.message()));
      error_code ignored;
      acceptor.close(ignored);
      retry_timer.cancel();
      log_timer.cancel();
      return;
    }
    retry_delay = retry_delay.count() == 0 ? std::chrono::milliseconds(5) : retry_delay * 2;
    if (retry_delay > std::chrono::seconds(1)) retry_delay = std::chrono::seconds(1);
    state.Log(base::format::Sprintf("http: Accept error: %s; retrying in %v", base::LowerFirst(ec.message()),
                                    retry_delay));
    retry_timer.expires_after(retry_delay);
    retry_timer.async_wait([this](const error_code& e) {
      if (!e) Accept();
    });
    return;
  }
  retry_delay = std::chrono::milliseconds(0);
  error_code ignored;
  if (state.open_conns.load(std::memory_order_acquire) >= state.max_conns) {
    // Over the connection limit: closed at once, counted in the refusal line.
    socket.close(ignored);
    state.refused_conns.fetch_add(1, std::memory_order_relaxed);
    return Accept();
  }
  error_code ep_ec;
  tcp::endpoint peer = socket.remote_endpoint(ep_ec);
  if (ep_ec) {
    // The client has already reset the connection.
    socket.close(ignored);
    return Accept();
  }
  SetSocketOptions(socket);
  try {
    state.open_conns.fetch_add(1, std::memory_order_acq_rel);
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(state, std::move(socket), tls->native_handle(), EndpointText(peer));
    } catch (...) {
      state.open_conns.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
    asio::post(conn->executor(), [conn] { conn->Start(); });
  } catch (const std::exception& e) {
    socket.close(ignored);
    state.refused_conns.fetch_add(1, std::memory_order_relaxed);
    state.Log(base::format::Sprintf("http: cannot serve a connection: %s", e.what()));
  }
  Accept();
}

void Server::Impl::EverySecond() {
  log_timer.expires_after(std::chrono::seconds(1));
  log_timer.async_wait([this](const error_code& ec) {
    if (ec || !acceptor.is_open()) return;
    uint64_t requests = state.refused_requests.exchange(0, std::memory_order_relaxed);
    uint64_t conns = state.refused_conns.exchange(0, std::memory_order_relaxed);
    uint64_t failed = state.failed_requests.exchange(0, std::memory_order_relaxed);
    if (requests != 0 || conns != 0 || failed != 0) {
      state.Log(base::format::Sprintf(
          "http: refused in the last second: %d requests over the limit of %d in flight, %d "
          "requests without a "
          "worker, %d connections over the limit of %d",
          requests, state.max_in_flight, failed, conns, state.max_conns));
    }
    if (--seconds_to_trim == 0) {
      seconds_to_trim = kTrimEverySeconds;
      malloc_trim(0);
    }
    EverySecond();
  });
}

void Server::Shutdown() {
  Impl& m = *impl_;
  std::lock_guard lock(m.state.mu);
  m.state.stopping = true;
  asio::post(m.accept_ioc, [&m] {
    error_code ignored;
    m.acceptor.close(ignored);
    m.retry_timer.cancel();
    m.log_timer.cancel();
  });
  for (Conn* c : m.state.conns) c->Close();
}

base::Error ListenAndServeTLS(Options options) {
  auto server = std::make_unique<Server>(std::move(options));
  if (auto err = server->Listen()) return err;
  base::Error err = server->ServeTLS();
  if (err.message() != "http: Server closed") {
    // A failed listener: the caller ends the process on this error. Tearing
    // the server down would wait for every running handler first (one that
    // waits on a peer may wait long), so it is left standing to the end.
    (void)server.release();
  }
  return err;
}

}  // namespace httpserver
