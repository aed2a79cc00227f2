// HTTP/2 on one connection. The nghttp2 server session belongs to the
// connection's loop: it alone feeds the session what the TLS stream read,
// drains what the session wants to send, and submits answers. Each complete
// request goes to a worker, within the server's bound on work in flight (past
// it the stream is refused with REFUSED_STREAM); the finished answer is
// posted back to the loop, which submits it if the stream is still open. A
// stream reset by the client, or a connection that closes, fires the cancel
// token of its requests; their handlers still count against the bound until
// they return.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/httpserver/conn.h"
#include "pkg/httpserver/target.h"

namespace httpserver::internal {

using boost::system::error_code;

namespace {

// Per-stream and connection flow-control windows we grant the client.
constexpr int32_t kWindow = 1 << 20;
// Largest frame we take. The protocol library ends a connection whose header
// block needs more than 8 CONTINUATION frames (a flood guard); with frames of
// this size the header limit is reached first.
constexpr uint32_t kMaxFrameSize = 128 * 1024;
// Reads of the TLS stream in one turn of the connection on its loop.
constexpr int kReadsPerTurn = 8;
// Write buffer capacity kept between bursts.
constexpr size_t kKeepWrite = 64 * 1024;
// Most bytes gathered from the session for one socket write.
constexpr size_t kMaxWrite = 256 * 1024;
// What one header field costs against the header limit beyond its name and
// value (the overhead HTTP/2 counts for a field).
constexpr size_t kFieldOverhead = 32;

struct Stream {
  Request req;
  std::stop_source cancel;  // the request's cancel token
  size_t header_bytes = 0;
  bool header_over = false;  // header block went over the limit; fields no longer kept
  bool dispatched = false;   // handed to a handler task
  bool answered = false;     // an answer has been submitted
  bool head = false;
  std::string body;  // the answer's body, read by the data source
  size_t body_offset = 0;
};

class Http2 : public std::enable_shared_from_this<Http2> {
 public:
  explicit Http2(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  ~Http2() {
    conn_->set_on_close(nullptr);
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // The connection closes: every request still with its handler is cancelled.
  void CancelAll() {
    for (auto& [id, s] : streams_) {
      if (s->dispatched && !s->answered) s->cancel.request_stop();
    }
  }

  void Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2::OnBeginHeaders);
    // No exception may cross the C library: one that comes (memory ran out)
    // ends the session.
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
           const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data) -> int {
          try {
            return OnHeader(session, frame, name, namelen, value, valuelen, flags, user_data);
          } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
          }
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        [](nghttp2_session* session, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
           void* user_data) -> int {
          try {
            return OnDataChunk(session, flags, stream_id, data, len, user_data);
          } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
          }
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void* user_data) -> int {
          try {
            return OnFrameRecv(session, frame, user_data);
          } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
          }
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2::OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return conn_->CloseNow();
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
    // The connection outlives this session only within the session's own
    // callbacks, so the raw pointer stays good.
    conn_->set_on_close([this] { CancelAll(); });
    Flush();
    Read();
  }

 private:
  static Http2* Self(void* user_data) { return static_cast<Http2*>(user_data); }

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // --- socket side -------------------------------------------------------

  void Read() {
    if (reading_ || conn_->closed() || !nghttp2_session_want_read(session_)) return;
    reading_ = true;
    ReadNow();
  }

  // Feeds the session what the client has sent, a few reads at a time, so
  // that a client that sends without pause leaves the loop to its other
  // connections between turns.
  void ReadNow() {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      if (!nghttp2_session_want_read(session_)) {
        reading_ = false;
        return MaybeFinish();
      }
      LoopBuffer buf = ReadBuffer();
      TlsSocket::Step r = conn_->tls().Read(buf.data, buf.size);
      if (r.ec) return conn_->CloseNow();  // the client is gone; running handlers finish unseen
      if (r.want != TlsSocket::Want::kNothing) {
        conn_->tls().Wait(r.want, [self = shared_from_this()](const error_code& ec) {
          if (self->conn_->closed()) return;
          if (ec) return self->conn_->CloseNow();
          self->ReadNow();
        });
        return;
      }
      ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data), r.bytes);
      if (rv < 0) return conn_->CloseNow();
      Flush();
      if (conn_->closed()) return;
    }
    asio::post(conn_->executor(), [self = shared_from_this()] {
      if (!self->conn_->closed()) self->ReadNow();
    });
  }

  void Flush() {
    if (writing_ || conn_->closed()) return;
    wbuf_.clear();
    while (wbuf_.size() < kMaxWrite) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return conn_->CloseNow();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      // A large burst leaves a large buffer behind; give it back.
      if (wbuf_.capacity() > kKeepWrite) std::string().swap(wbuf_);
      return MaybeFinish();
    }
    writing_ = true;
    AsyncWriteAll(conn_->tls(), wbuf_.data(), wbuf_.size(),
                  [self = shared_from_this()](const TlsSocket::Step& r) {
                    self->writing_ = false;
                    if (self->conn_->closed()) return;
                    if (r.ec) return self->conn_->CloseNow();
                    self->Flush();
                    self->Read();
                  });
  }

  // The session is over when it wants neither to read nor to write (after a
  // GOAWAY both ways, or a fatal protocol error).
  void MaybeFinish() {
    if (!writing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      conn_->CloseNow();
    }
  }

  // --- answers -------------------------------------------------------------

  void Dispatch(int32_t id, Stream& s) {
    s.dispatched = true;
    auto target = ParseTarget(s.req.target);
    if (!target.ok()) return Refuse(id, s, 400, "400 Bad Request");
    s.req.path = std::move(target.value.path);
    s.req.raw_query = std::move(target.value.raw_query);
    s.req.force_query = target.value.force_query;
    s.req.proto = "HTTP/2.0";
    s.req.remote_addr = conn_->remote();
    if (s.req.host.empty()) s.req.host = s.req.header.Get("Host");
    s.head = s.req.method == "HEAD";

    s.req.cancel = s.cancel.get_token();

    ServerState& state = conn_->state();
    // Only a connection's one open stream is answered on the loop: the
    // streams of a connection with several go to the workers (the quick
    // handler first, on the quick pool), so that they spread over the
    // processors.
    if (streams_.size() == 1 && with_handlers_ == 0) {
      ResponseWriter w;
      switch (RunQuickHandler(state, w, s.req)) {
        case Quick::kAnswered:
          s.req = Request();
          return Submit(id, s, w);
        case Quick::kFailed:
          s.answered = true;
          s.req = Request();
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
          return;
        case Quick::kPassed:
          break;
      }
    }
    if (!state.TryStartWork()) return RefuseStream(id, s);
    bool submitted = HandOver(
        state, conn_->executor(), std::move(s.req),
        [self = shared_from_this(), id](ResponseWriter* w, bool ok) { self->OnAnswer(id, w, ok); },
        static_cast<bool>(state.quick_handler));
    if (!submitted) return RefuseStream(id, s);
    ++with_handlers_;
  }

  // Past the bound on work in flight, or no worker: the client may send the
  // request again.
  void RefuseStream(int32_t id, Stream& s) {
    s.answered = true;
    s.req = Request();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }

  void OnAnswer(int32_t id, ResponseWriter* w, bool ok) {
    --with_handlers_;
    Stream* s = Find(id);
    if (s == nullptr || s->answered || conn_->closed()) return;  // the stream was reset or the client left
    if (w == nullptr) {
      RefuseStream(id, *s);
    } else if (!ok) {
      s->answered = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else {
      Submit(id, *s, *w);
    }
    FlushSoon();
  }

  // Writes what the session has to send once the loop has taken the other
  // answers that are already waiting for it, so that answers that come back
  // together go out in one write.
  void FlushSoon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(conn_->executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      if (self->conn_->closed()) return;
      self->Flush();
      self->Read();
    });
  }

  // Answers a request that cannot be served (over a limit, a bad target)
  // without running the handler. A client still sending its body may go on;
  // what it sends is dropped. (Resetting the stream after the answer would be
  // allowed, but common clients then throw the answer away.)
  void Refuse(int32_t id, Stream& s, int status, std::string_view message) {
    ResponseWriter w;
    Error(w, message, status);
    s.req = Request();
    Submit(id, s, w);
  }

  void Submit(int32_t id, Stream& s, ResponseWriter& w) {
    s.answered = true;
    int status = w.status();
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool has_date = false;
    for (const auto& [name, value] : w.sent_header().fields()) {
      if (IsConnectionField(name) || base::EqualFold(name, "Content-Length")) continue;
      if (name.empty() || name[0] == ':' || name.find_first_of("\r\n \t") != std::string::npos) continue;
      if (base::EqualFold(name, "Date")) has_date = true;
      fields.emplace_back(name, SafeFieldValue(value));
    }
    if (!has_date) fields.emplace_back("date", HttpDate());
    bool body = BodyAllowed(status);
    if (body) fields.emplace_back("content-length", std::to_string(w.body().size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    s.body = (body && !s.head) ? w.TakeBody() : std::string();
    s.body_offset = 0;
    nghttp2_data_provider prd{};
    prd.source.ptr = &s;
    prd.read_callback = &Http2::ReadBody;
    int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), s.body.empty() ? nullptr : &prd);
    if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->body.size() - s->body_offset);
    std::memcpy(buf, s->body.data() + s->body_offset, n);
    s->body_offset += n;
    if (s->body_offset == s->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(s->body);
    }
    return static_cast<ssize_t>(n);
  }

  // --- session callbacks ---------------------------------------------------

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      try {
        Self(user_data)->streams_[frame->hd.stream_id] = std::make_unique<Stream>();
      } catch (const std::bad_alloc&) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Stream* s = Self(user_data)->Find(frame->hd.stream_id);
    if (s == nullptr || s->answered) return 0;
    s->header_bytes += namelen + valuelen + kFieldOverhead;
    if (s->header_bytes > kMaxHeaderBytes) {
      if (!s->header_over) {
        s->header_over = true;
        s->req = Request();  // what was kept is no longer needed
      }
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not passed on
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.target = std::move(v);
    } else if (n == ":authority") {
      s->req.host = std::move(v);
    } else if (!n.empty() && n[0] != ':') {
      s->req.header.Add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user_data) {
    Http2* self = Self(user_data);
    Stream* s = self->Find(stream_id);
    if (s == nullptr || s->answered || s->dispatched || s->header_over) return 0;
    if (s->req.body.size() + len > kMaxBodyBytes) {
      self->Refuse(stream_id, *s, 413, "413 Request Entity Too Large");
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2* self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    int32_t id = frame->hd.stream_id;
    Stream* s = self->Find(id);
    if (s == nullptr) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (s->answered || s->dispatched) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->header_over) {
        self->Refuse(id, *s, 431, "431 Request Header Fields Too Large");
        return 0;
      }
      // A declared length over the limit is refused before any body comes.
      std::string cl = s->req.header.Get("content-length");
      uint64_t length = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size() && length > kMaxBodyBytes) {
        self->Refuse(id, *s, 413, "413 Request Entity Too Large");
        return 0;
      }
    }
    if (s->header_over) {
      self->Refuse(id, *s, 431, "431 Request Header Fields Too Large");
      return 0;
    }
    if (end) self->Dispatch(id, *s);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Http2* self = Self(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // Reset (or ended) before its answer: nobody waits for the handler's work.
    if (it->second->dispatched && !it->second->answered) it->second->cancel.request_stop();
    self->streams_.erase(it);
    return 0;
  }

  std::shared_ptr<Conn> conn_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string wbuf_;
  bool reading_ = false;
  bool writing_ = false;
  bool flush_posted_ = false;  // a FlushSoon is waiting to run
  size_t with_handlers_ = 0;   // requests handed to a worker whose answer has not come back
};

}  // namespace

void ServeHttp2(std::shared_ptr<Conn> conn) { std::make_shared<Http2>(std::move(conn))->Start(); }

}  // namespace httpserver::internal
