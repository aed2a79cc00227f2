/*
 * Carries one accepted TLS connection from handshake to close on a single task, with helpers for
 * logging, dates and field values. Run enters the connection in the shared conns set, starts the
 * handshake and turns the io_context until no work is left; OnHandshake passes the connection to
 * an HTTP/2 or HTTP/1.1 session. Pending handlers hold shared pointers to the connection, so
 * closing the socket, which ends them, also lets the loop finish.
 */
#include "pkg/httpserver/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <chrono>
#include <exception>
#include <thread>

#include "pkg/base/format.h"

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

// On false, w may hold a half-built answer that must not be sent; the HTTP/1.1 session closes the
// connection instead.
bool RunHandler(ServerState& state, ResponseWriter& w, const Request& r) {
  try {
    state.handler(w, r);
    return true;
  } catch (const std::exception& e) {
    state.Log(format::Sprintf("http: panic serving %s: %s", r.remote_addr, e.what()));
  } catch (...) {
    state.Log(format::Sprintf("http: panic serving %s: unknown exception", r.remote_addr));
  }
  return false;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the
// C library's time-zone lock that gmtime takes on every call.
void CivilFromDays(int64_t z, int* year, unsigned* month, unsigned* day) {
  // Counting from 0000-03-01 puts the leap day at the end of a counted year. Day 0 becomes 719468:
  // era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1 and year 369 + 1600 + 1 =
  // 1970.
  z += 719468;
  // Division truncates towards zero, so a negative z is shifted first to round down and keep doe
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

std::string FormatHttpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = now / 86400;
  int64_t secs = now % 86400;
  // For now = -1 the division gives day 0 and -1 seconds; this makes it day -1 at 23:59:59, which
  // the weekday index below maps to 6, Wed.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int year = 0;
  unsigned month = 1, day = 1;
  CivilFromDays(days, &year, &month, &day);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[((days % 7) + 7) % 7], day,
           kMonths[month - 1], year, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
           static_cast<int>(secs % 60));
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
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualFold(name, f)) return true;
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

Conn::Conn(ServerState& state, std::unique_ptr<asio::io_context> ioc, tcp::socket socket, asio::ssl::context& tls,
           std::string remote)
    : state_(state),
      ioc_(std::move(ioc)),
      stream_(std::move(socket), tls),
      linger_(*ioc_),
      remote_(std::move(remote)) {}

Conn::~Conn() = default;

void Conn::Run() {
  {
    // Check and insert share one lock, so whoever sets stopping under mu either finds this
    // connection in conns or keeps it from starting.
    std::lock_guard lock(state_.mu);
    if (state_.stopping) return;
    state_.conns.insert(this);
  }
  {
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self](const boost::system::error_code& ec) { self->OnHandshake(ec); });
  }
  for (;;) {
    try {
      Loop();
      break;
    } catch (const std::exception& e) {
      // A fault inside one step ends this connection only; the loop goes on
      // so that answers still on their way are taken in.
      state_.Log(format::Sprintf("http: connection from %s failed: %s", remote_, e.what()));
      CloseNow();
    }
  }
  std::lock_guard lock(state_.mu);
  // The set holds raw pointers without ownership, so a pointer taken from it is good only while mu
  // is held.
  state_.conns.erase(this);
  state_.cv.notify_all();
}

// Returns once the io_context has run out of work, which stops it; a work guard held by a handler
// task prevents that. Each handler that runs starts a new stay-awake period, and only after an
// idle one does run_one block.
void Conn::Loop() {
  for (;;) {
    if (ioc_->poll_one() > 0) continue;
    if (ioc_->stopped()) return;
    // Nothing to do this instant. A client that keeps its connection busy
    // sends its next request, and a handler task posts its answer, within a
    // few tens of microseconds: staying awake that long, yielding the
    // processor to whoever needs it, saves a sleep and a wake-up per request.
    bool more = false;
    for (auto until = std::chrono::steady_clock::now() + kStayAwake;
         !more && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
      more = ioc_->poll_one() > 0;
      if (ioc_->stopped()) return;
    }
    if (more) continue;
    if (ioc_->run_one() == 0) return;
  }
}

void Conn::Close() {
  // Captures no shared pointer: if the task has left, the posted step never runs and stays in the
  // io_context that the Conn itself owns, so an owning capture would keep both alive for good.
  asio::post(*ioc_, [this] { CloseNow(); });
}

void Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  // Without the cancel, a pending linger wait would keep Loop running until the timer ran out.
  linger_.cancel();
  boost::system::error_code ignored;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

void Conn::GracefulClose() {
  if (closed_) return;
  auto self = shared_from_this();
  linger_.expires_after(kCloseLinger);
  // The timer and the TLS shutdown race; the first to finish closes the socket, which ends the
  // other, and closed_ makes the second CloseNow do nothing.
  linger_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->CloseNow();
  });
  stream_.async_shutdown([self](const boost::system::error_code&) { self->CloseNow(); });
}

void Conn::OnHandshake(const boost::system::error_code& ec) {
  // A Close during the handshake makes it fail; returning here keeps that from being logged as a
  // client's error.
  if (closed_) return;
  if (ec) {
    if (LooksLikePlainHTTP(ec)) {
      // A plain HTTP client gets told so in its own protocol.
      static constexpr char kAnswer[] =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      boost::system::error_code ignored;
      // Goes straight to the TCP socket, as no TLS session exists to carry it.
      asio::write(stream_.next_layer(), asio::buffer(kAnswer, sizeof kAnswer - 1), ignored);
    } else {
      state_.Log(format::Sprintf("http: TLS handshake error from %s: %s", remote_, HandshakeCause(ec)));
    }
    CloseNow();
    return;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
  // Without an ALPN choice len is 0, so proto is not read and the client gets HTTP/1.1.
  if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
    ServeHttp2(shared_from_this());
  } else {
    ServeHttp1(shared_from_this());
  }
}

}  // namespace httpserver::internal
