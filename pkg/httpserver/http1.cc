// HTTP/1.1 on one connection: read a request on the connection's loop, run
// the handler on a worker, write the answer back on the loop, and go on while
// the client keeps the connection alive. While the handler runs the loop
// keeps reading, so that a client that goes away is noticed (and the
// request's cancel token fires); bytes of a next request that come early are
// kept for it.
#include <boost/asio/post.hpp>
// Beast's parser trips GCC's uninitialised-use analysis in sanitizer builds
// (a boost::optional it reads only once set).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <cstring>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/target.h"

namespace httpserver::internal {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Capacity above which an empty read buffer is given back; one that still holds bytes of a next
// request is left as it is.
constexpr size_t kKeepBuffer = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the Transfer-Encoding fields (their values joined by commas) frame
// a body that can be read: the final coding is "chunked", and no earlier one
// is. Anything else leaves the body's length unknown (RFC 9112, 6.3).
bool ChunkedLast(std::string_view codings) {
  bool last_chunked = false;
  for (;;) {
    size_t comma = codings.find(',');
    std::string_view coding = Trim(codings.substr(0, comma));
    if (last_chunked) return false;  // "chunked" before another coding
    last_chunked = base::EqualFold(coding, "chunked");
    if (comma == std::string_view::npos) break;
    codings.remove_prefix(comma + 1);
  }
  return last_chunked;
}

// Whether a header block (request line to the last field line's end) holds a
// line that begins with a blank: obsolete line folding, or whitespace before
// the first field (RFC 9112, 5.2 and 2.2).
bool HasFolding(std::string_view block) {
  for (size_t i = block.find('\n'); i != std::string_view::npos && i + 1 < block.size();
       i = block.find('\n', i + 1)) {
    if (block[i + 1] == ' ' || block[i + 1] == '\t') return true;
  }
  return false;
}

class Http1 : public std::enable_shared_from_this<Http1> {
 public:
  explicit Http1(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  void ReadNext() {
    if (conn_->closed()) return;
    // A large body leaves a large buffer behind; give it back between requests.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    ReadHeader();
  }

 private:
  std::string_view Buffered() const {
    auto b = buffer_.data();
    return {static_cast<const char*>(b.data()), b.size()};
  }

  // Reads until the header block is in the buffer (or more than the limit
  // has come), checks it for folding, then parses it.
  void ReadHeader() {
    std::string_view data = Buffered();
    size_t start = 0;
    while (data.substr(start, 2) == "\r\n") start += 2;  // empty lines before a request are ignored
    size_t end = data.find("\r\n\r\n", start);
    if (end == std::string_view::npos && data.size() - start <= kMaxHeaderBytes) {
      ReadMore([self = shared_from_this()](const error_code& ec) {
        if (self->conn_->closed()) return;
        if (ec) return self->conn_->CloseNow();  // the client is gone
        self->ReadHeader();
      });
      return;
    }
    if (end != std::string_view::npos && HasFolding(data.substr(start, end + 2 - start))) {
      return Refuse(400, "400 Bad Request");
    }
    error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec) return OnReadError(ec);
    if (!parser_->is_header_done()) return OnReadError(http::error::bad_line_ending);
    OnHeader();
  }

  void OnHeader() {
    auto& req = parser_->get();
    bool has_te = false;
    std::string te;
    for (const auto& f : req) {
      if (f.name() != http::field::transfer_encoding) continue;
      if (has_te) te.push_back(',');
      te.append(f.value().data(), f.value().size());
      has_te = true;
    }
    if (has_te && !ChunkedLast(te)) return Refuse(400, "400 Bad Request");
    // An HTTP/1.0 message with Transfer-Encoding has faulty framing: it is
    // served, and the connection closed after it.
    force_close_ = has_te && req.version() < 11;
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      // The client waits for a go-ahead before it sends the body.
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      AsyncWriteAll(conn_->tls(), kContinue, sizeof kContinue - 1,
                    [self = shared_from_this()](const TlsSocket::Step& r) {
                      if (self->conn_->closed()) return;
                      if (r.ec) return self->conn_->CloseNow();
                      self->ReadBody();
                    });
      return;
    }
    ReadBody();
  }

  // Feeds the parser what has come of the body, reading more until the
  // message is complete.
  void ReadBody() {
    parser_->eager(true);
    for (;;) {
      if (conn_->closed()) return;
      if (parser_->is_done()) return Serve();
      if (buffer_.size() == 0) break;
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return OnReadError(ec);
    }
    ReadMore([self = shared_from_this()](const error_code& ec) {
      if (self->conn_->closed()) return;
      if (ec) {
        // The stream ended inside the message.
        error_code eof_ec;
        self->parser_->put_eof(eof_ec);
        return self->OnReadError(eof_ec ? eof_ec : ec);
      }
      self->ReadBody();
    });
  }

  // Appends what the client sends next to buffer_ (once something has come)
  // and calls `next(ec)`; `ec` is set when the client has gone or broke the
  // TLS stream.
  template <class Next>
  void ReadMore(Next next) {
    AsyncRun(
        conn_->tls(),
        [this] {
          LoopBuffer buf = ReadBuffer();
          TlsSocket::Step r = conn_->tls().Read(buf.data, buf.size);
          if (r.bytes > 0) {
            auto space = buffer_.prepare(r.bytes);
            std::memcpy(space.data(), buf.data, r.bytes);
            buffer_.commit(r.bytes);
          }
          return r;
        },
        [next = std::move(next)](const TlsSocket::Step& r) mutable { next(r.ec); });
  }

  void OnReadError(const error_code& ec) {
    if (conn_->closed()) return;
    // Both limit errors belong to the same category as the syntax errors below, so they must be
    // tested first or they would be answered with 400.
    if (ec == http::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
    // Any parser error would do to fetch the category. A connection that ends between requests
    // (end_of_stream) or inside one (partial_message) shares it but gets no answer.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(400, "400 Bad Request");
    }
    // The client went away or broke the TLS stream: nothing to answer.
    conn_->CloseNow();
  }

  void Serve() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.host = std::string(msg[http::field::host]);
    req.remote_addr = conn_->remote();
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    keep_alive_ = msg.keep_alive() && !force_close_;
    head_ = msg.method() == http::verb::head;
    http10_ = req.proto == "HTTP/1.0";
    parser_.reset();

    auto target = ParseTarget(req.target);
    if (!target.ok()) return Refuse(400, "400 Bad Request");
    req.path = std::move(target.value.path);
    req.raw_query = std::move(target.value.raw_query);
    req.force_query = target.value.force_query;
    req.cancel = conn_->closed_token();

    ServerState& state = conn_->state();
    {
      ResponseWriter w;
      switch (RunQuickHandler(state, w, req)) {
        case Quick::kAnswered:
          busy_ = true;
          return OnAnswer(&w, true);
        case Quick::kFailed:
          return conn_->CloseNow();
        case Quick::kPassed:
          break;
      }
    }
    if (!state.TryStartWork()) return Busy();
    busy_ = true;
    bool submitted =
        HandOver(state, conn_->executor(), std::move(req),
                 [self = shared_from_this()](ResponseWriter* w, bool ok) { self->OnAnswer(w, ok); });
    if (!submitted) {
      busy_ = false;
      return Busy();
    }
    Watch();
  }

  // Over the bound on work in flight, or no worker: the request was read
  // whole, so the connection can go on.
  void Busy() {
    ResponseWriter w;
    Error(w, "503 Service Unavailable", 503);
    Send(w);
  }

  // Reads while the handler runs: an error means the client has gone. Only
  // while nothing of a next request has come: bytes that have come are served
  // as soon as the answer is out, so a pending read must not hold them up.
  void Watch() {
    if (watching_ || conn_->closed() || buffer_.size() != 0) return;
    watching_ = true;
    ReadMore([self = shared_from_this()](const error_code& ec) {
      self->watching_ = false;
      if (self->conn_->closed()) return;
      if (self->close_after_) return self->conn_->GracefulClose();
      if (ec) return self->conn_->CloseNow();  // fires the cancel token
      if (self->busy_) return self->Watch();
      self->ReadNext();
    });
  }

  void OnAnswer(ResponseWriter* w, bool ok) {
    if (conn_->closed()) return;
    if (w == nullptr) {
      busy_ = false;
      return Busy();
    }
    if (!ok) return conn_->CloseNow();
    if (base::EqualFold(w->sent_header().Get("Connection"), "close")) keep_alive_ = false;
    Send(*w);
  }

  // Answers with a plain-text error and closes the connection: the rest of
  // the request cannot be told from the next one.
  void Refuse(int status, std::string_view message) {
    parser_.reset();
    keep_alive_ = false;
    head_ = false;
    http10_ = false;
    ResponseWriter w;
    Error(w, message, status);
    Send(w);
  }

  void Send(const ResponseWriter& w) {
    int status = w.status();
    out_.clear();
    out_.append("HTTP/1.1 ").append(std::to_string(status));
    out_.push_back(' ');
    out_.append(StatusText(status)).append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : w.sent_header().fields()) {
      if (IsConnectionField(name) || base::EqualFold(name, "Content-Length")) continue;
      if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) continue;
      if (base::EqualFold(name, "Date")) has_date = true;
      out_.append(name).append(": ").append(SafeFieldValue(value)).append("\r\n");
    }
    if (!has_date) out_.append("Date: ").append(HttpDate()).append("\r\n");
    if (BodyAllowed(status))
      out_.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
    if (!keep_alive_) {
      out_.append("Connection: close\r\n");
    } else if (http10_) {
      out_.append("Connection: keep-alive\r\n");
    }
    out_.append("\r\n");
    if (BodyAllowed(status) && !head_) out_.append(w.body());
    AsyncWriteAll(conn_->tls(), out_.data(), out_.size(),
                  [self = shared_from_this()](const TlsSocket::Step& r) { self->AfterWrite(r.ec); });
  }

  void AfterWrite(const error_code& ec) {
    busy_ = false;
    if (out_.capacity() > kKeepBuffer) std::string().swap(out_);
    if (ec) return conn_->CloseNow();
    if (keep_alive_) {
      if (!watching_) ReadNext();  // else the pending read goes on with the next request
      return;
    }
    if (watching_) {
      // The pending read ends, and then the connection closes.
      close_after_ = true;
      error_code ignored;
      conn_->tls().socket().cancel(ignored);
      return;
    }
    conn_->GracefulClose();
  }

  std::shared_ptr<Conn> conn_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  // The request being served.
  bool keep_alive_ = true;
  bool head_ = false;
  bool http10_ = false;
  bool force_close_ = false;
  bool busy_ = false;         // a request is with its handler or its answer is being written
  bool watching_ = false;     // a read is pending while the request is served
  bool close_after_ = false;  // the answer closed the connection while a read was pending
};

}  // namespace

// After this returns, only the handler of the pending read owns the session; if the connection is
// already closed, no read starts and the session ends here.
void ServeHttp1(std::shared_ptr<Conn> conn) { std::make_shared<Http1>(std::move(conn))->ReadNext(); }

}  // namespace httpserver::internal
