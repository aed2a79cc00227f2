// HTTP/1.1 on one connection: read a request, run the handler on the
// connection's own task, write the answer, and go on while the client keeps
// the connection alive.
#include <boost/asio/write.hpp>
// Beast's parser trips GCC's uninitialised-use analysis in sanitizer builds
// (a boost::optional it reads only once set).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <optional>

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

// Each step starts one asynchronous operation whose handler starts the next: ReadNext, OnHeader,
// ReadBody, Serve, Send, and back to ReadNext. That handler's shared pointer keeps the session
// alive, and the session keeps the Conn alive, so both are let go once no operation is pending.
class Http1 : public std::enable_shared_from_this<Http1> {
 public:
  explicit Http1(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  void ReadNext() {
    if (conn_->closed()) return;
    // A large body leaves a large buffer behind; give it back between requests.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    // A parser takes in one message only, so each request needs a new one. buffer_ is kept, since
    // it may already hold the start of a pipelined request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    http::async_read_header(conn_->stream(), buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) { self->OnHeader(ec); });
  }

 private:
  void OnHeader(const error_code& ec) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    // If the parser is already done there is no body to ask for, so no go-ahead is sent.
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      // The client waits for a go-ahead before it sends the body.
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(conn_->stream(), asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (ec) return self->conn_->CloseNow();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // A Close can run between the end of the header read and its handler, so success there does
    // not prove the socket is still open.
    if (conn_->closed()) return;
    http::async_read(conn_->stream(), buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Serve();
                     });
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
    bool keep_alive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;

    auto target = ParseTarget(req.target);
    if (!target.ok()) return Refuse(400, "400 Bad Request");
    req.path = std::move(target.value.path);
    req.raw_query = std::move(target.value.raw_query);
    req.force_query = target.value.force_query;

    ResponseWriter w;
    // The handler blocks the connection's task, so a Close posted meanwhile takes effect only
    // after it returns.
    if (!RunHandler(conn_->state(), w, req)) return conn_->CloseNow();
    // A handler can end a connection that the client wants to keep, but cannot keep one that the
    // client wants closed.
    if (EqualFold(w.sent_header().Get("Connection"), "close")) keep_alive = false;
    Send(w, keep_alive, head, req.proto == "HTTP/1.0");
  }

  // Answers with a plain-text error and closes the connection: the rest of
  // the request cannot be told from the next one.
  void Refuse(int status, std::string_view message) {
    ResponseWriter w;
    Error(w, message, status);
    Send(w, /*keep_alive=*/false, /*head=*/false, /*http10=*/false);
  }

  // Builds the whole answer in out_, copying the body, because w is a local of the caller and is
  // gone before the write ends. out_ must stay unchanged until the write handler runs.
  void Send(const ResponseWriter& w, bool keep_alive, bool head, bool http10) {
    int status = w.status();
    out_.clear();
    out_.append("HTTP/1.1 ").append(std::to_string(status));
    out_.push_back(' ');
    out_.append(StatusText(status)).append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : w.sent_header().fields()) {
      // The length is taken from the real body below; a wrong one from the handler would make the
      // client misjudge where the next answer begins.
      if (IsConnectionField(name) || EqualFold(name, "Content-Length")) continue;
      // A value can be mended with blanks, but a name with a colon, blank or line end cannot, so
      // the whole field is dropped.
      if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) continue;
      if (EqualFold(name, "Date")) has_date = true;
      out_.append(name).append(": ").append(SafeFieldValue(value)).append("\r\n");
    }
    if (!has_date) out_.append("Date: ").append(HttpDate()).append("\r\n");
    // HEAD gets the length but no body: for a 5-byte body it sends Content-Length: 5 and stops
    // after the empty line. A 204 gets neither.
    if (BodyAllowed(status)) out_.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
    if (!keep_alive) {
      out_.append("Connection: close\r\n");
    } else if (http10) {
      out_.append("Connection: keep-alive\r\n");
    }
    out_.append("\r\n");
    if (BodyAllowed(status) && !head) out_.append(w.body());
    asio::async_write(conn_->stream(), asio::buffer(out_),
                      [self = shared_from_this(), keep_alive](const error_code& ec, size_t) {
                        if (ec) return self->conn_->CloseNow();
                        // The next request is read only after this answer is written, so pipelined
                        // requests are answered in order.
                        if (keep_alive) return self->ReadNext();
                        self->conn_->GracefulClose();
                      });
  }

  std::shared_ptr<Conn> conn_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
};

}  // namespace

// After this returns, only the handler of the pending read owns the session; if the connection is
// already closed, no read starts and the session ends here.
void ServeHttp1(std::shared_ptr<Conn> conn) { std::make_shared<Http1>(std::move(conn))->ReadNext(); }

}  // namespace httpserver::internal
