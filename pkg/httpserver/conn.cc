#include "pkg/httpserver/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace httpserver::internal {

void ServerState::Log(const std::string& line) const {
  std::string text = line;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (log) {
    log(text);
  } else {
    fputs(text.c_str(), stderr);
  }
}

bool ServerState::TryStartWork() {
  size_t n = in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (n < max_in_flight) return true;
  in_flight.fetch_sub(1, std::memory_order_acq_rel);
  refused_requests.fetch_add(1, std::memory_order_relaxed);
  return false;
}

namespace {

bool Submit(ServerState& state, TaskPool& pool, std::function<void()> task) {
  bool ok = false;
  try {
    ok = pool.Submit(std::move(task));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    state.EndWork();
    state.failed_requests.fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

}  // namespace

bool ServerState::SubmitWork(std::function<void()> task) { return Submit(*this, pool, std::move(task)); }

bool ServerState::SubmitQuickWork(std::function<void()> task) {
  return Submit(*this, quick_pool, std::move(task));
}

namespace {

// Runs `f`; false when it threw, which is logged as Go's server logs a
// handler's panic.
template <class F>
bool Guarded(ServerState& state, const Request& r, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    state.Log(base::format::Sprintf("http: panic serving %s: %s", r.remote_addr, e.what()));
  } catch (...) {
    state.Log(base::format::Sprintf("http: panic serving %s: unknown exception", r.remote_addr));
  }
  return false;
}

}  // namespace

bool RunHandler(ServerState& state, ResponseWriter& w, const Request& r) {
  return Guarded(state, r, [&] { state.handler(w, r); });
}

Quick RunQuickHandler(ServerState& state, ResponseWriter& w, const Request& r) {
  if (!state.quick_handler) return Quick::kPassed;
  bool answered = false;
  if (!Guarded(state, r, [&] { answered = state.quick_handler(w, r); })) return Quick::kFailed;
  return answered ? Quick::kAnswered : Quick::kPassed;
}

// The calendar arithmetic is <chrono>'s (no gmtime, so no time-zone lock on
// every call).
std::string FormatHttpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds t{seconds{now}};
  const sys_days days = floor<std::chrono::days>(t);
  const year_month_day date{days};
  const hh_mm_ss time{t - days};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{days}.c_encoding()],
           static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
           static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
           static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buf;
}

std::string HttpDate() {
  // Formatted once per second and task.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = FormatHttpDate(now);
    cached_at = now;
  }
  return cached;
}

bool IsConnectionField(std::string_view name) {
  for (std::string_view f :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (base::EqualFold(name, f)) return true;
  }
  return false;
}

std::string SafeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

namespace {

// The cause of a failed handshake as the log shows it.
std::string HandshakeCause(const boost::system::error_code& ec) {
  // A peer that drops TCP without a TLS close alert gives stream_truncated, which is logged like
  // an ordinary end.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool LooksLikePlainHTTP(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

}  // namespace

LoopBuffer ReadBuffer() {
  static constexpr size_t kSize = 32 * 1024;
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kSize);
  return {buf.get(), kSize};
}

Conn::Conn(ServerState& state, tcp::socket socket, SSL_CTX* tls, std::string remote)
    : state_(state),
      executor_(socket.get_executor()),
      tls_(std::move(socket), tls),
      linger_(executor_),
      remote_(std::move(remote)) {
  std::lock_guard lock(state_.mu);
  state_.conns.insert(this);
}

Conn::~Conn() {
  closed_source_.request_stop();
  state_.open_conns.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(state_.mu);
  state_.conns.erase(this);
  state_.cv.notify_all();
}

void Conn::Start() {
  {
    std::lock_guard lock(state_.mu);
    if (state_.stopping) return CloseNow();
  }
  AsyncRun(
      tls_, [this] { return tls_.Handshake(); },
      [self = shared_from_this()](const TlsSocket::Step& r) { self->OnHandshake(r.ec); });
}

void Conn::Close() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CloseNow();
  });
}

void Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  linger_.cancel();
  boost::system::error_code ignored;
  tls_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tls_.socket().close(ignored);
  closed_source_.request_stop();
  if (on_close_) {
    auto f = std::move(on_close_);
    on_close_ = nullptr;
    f();
  }
}

void Conn::GracefulClose() {
  if (closed_ || closing_) return;
  closing_ = true;
  // The handler of a request whose answer has gone out has nothing left to
  // do for this client.
  closed_source_.request_stop();
  auto self = shared_from_this();
  linger_end_ = std::chrono::steady_clock::now() + kMaxCloseLinger;
  LingerTimer();
  AsyncRun(
      tls_, [this] { return tls_.Shutdown(); },
      [self](const TlsSocket::Step& r) {
        if (self->closed_) return;
        if (!r.ec) return self->CloseNow();  // the client took the close alert and sent its own
        // The client is still sending (a body we refused): stop sending, and
        // read and drop until it closes or the linger time ends.
        boost::system::error_code ignored;
        self->tls_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->Drain();
      });
}

void Conn::LingerTimer() {
  heard_ = false;
  linger_.expires_after(kCloseLinger);
  linger_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->closed_) return;
    if (self->heard_ && std::chrono::steady_clock::now() < self->linger_end_) return self->LingerTimer();
    self->CloseNow();
  });
}

void Conn::Drain() {
  if (closed_) return;
  // Whatever comes is dropped: wait until something does, then read it into
  // the loop's buffer.
  tls_.Wait(TlsSocket::Want::kRead, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (self->closed_) return;
    if (ec) return self->CloseNow();
    LoopBuffer buf = ReadBuffer();
    boost::system::error_code read_ec;
    size_t n = self->tls_.socket().read_some(asio::buffer(buf.data, buf.size), read_ec);
    if (read_ec == asio::error::would_block) return self->Drain();
    if (read_ec || n == 0) return self->CloseNow();
    self->heard_ = true;
    self->Drain();
  });
}

void Conn::OnHandshake(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec) {
    if (LooksLikePlainHTTP(ec)) {
      // A plain HTTP client gets told so in its own protocol. The answer is
      // far smaller than any socket buffer, so the write does not block.
      static constexpr char kAnswer[] =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      boost::system::error_code ignored;
      asio::write(tls_.socket(), asio::buffer(kAnswer, sizeof kAnswer - 1), ignored);
    } else {
      state_.Log(base::format::Sprintf("http: TLS handshake error from %s: %s", remote_, HandshakeCause(ec)));
    }
    CloseNow();
    return;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls_.ssl(), &proto, &len);
  if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
    ServeHttp2(shared_from_this());
  } else {
    ServeHttp1(shared_from_this());
  }
}

}  // namespace httpserver::internal
