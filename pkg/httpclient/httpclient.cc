#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace httpclient {
namespace {

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// libcurl's global state must be set up once before any handle is made, and
// curl_global_init itself is not thread-safe.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's getEnvAny: the first of the names that is set to a non-empty value.
std::string EnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  void Add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(list_, line.c_str())) list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// "host:port" of a URL for error texts, the port filled in from the scheme.
std::string HostPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out += ":";
    out += port;
  }
  curl_free(host);
  curl_free(port);
  return out;
}

std::string HostOnly(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  char* host = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
  curl_free(host);
  return out;
}

bool IsHttps(std::string_view url) {
  return url.size() >= 8 && base::EqualFold(url.substr(0, 8), "https://");
}

// One transfer's state, reachable from the libcurl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  Response* response = nullptr;  // headers (and body, for Do)
  const std::function<bool(int, std::string_view)>* on_data = nullptr;
  bool delivered = false;  // on_data has been called
  bool stopped_by_reader = false;
  size_t max_body = 0;                 // Do: bound of the whole body; 0 for none
  size_t max_line = 0;                 // Stream: bound of one line; 0 for none
  size_t line_run = 0;                 // Stream: bytes since the last line feed
  bool too_large = false;              // a bound was passed
  std::vector<curl_socket_t> sockets;  // open sockets of this transfer
};

// libcurl 7.88 reports the connect time only once the whole chain (TCP, proxy
// tunnel, TLS) is up, so the client keeps its own sockets in view to see when
// the TCP connect alone has finished.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) t->sockets.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  std::erase(t->sockets, fd);
  return ::close(fd);
}

bool AnySocketConnected(const Transfer& t) {
  for (curl_socket_t fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx answer): only the final answer's fields count.
    t->response->headers = Header();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;  // the blank line that ends the header
  t->response->headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (t->on_data == nullptr) {
    if (t->max_body != 0 && chunk.size() > t->max_body - t->response->body.size()) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response->body.append(chunk);
    return size * n;
  }
  if (t->max_line != 0) {
    size_t run = t->line_run;
    for (size_t pos = 0; pos < chunk.size();) {
      const size_t lf = chunk.find('\n', pos);
      const size_t end = lf == std::string_view::npos ? chunk.size() : lf;
      run += end - pos;
      if (run > t->max_line) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (lf == std::string_view::npos) break;
      run = 0;
      pos = lf + 1;
    }
    t->line_run = run;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->delivered = true;
  if (!(*t->on_data)(static_cast<int>(status), chunk)) {
    t->stopped_by_reader = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// A header name is a token of RFC 7230: visible characters but separators.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", ch) != nullptr) return false;
  }
  return true;
}

// A header value may hold any byte but control characters other than tab.
bool ValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Why a transfer ended, in the cause part of the error text.
enum class Phase { kDone, kStopped, kCancelled, kTimedOut, kDialTimeout, kTLSTimeout };

}  // namespace

std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

Client::Client(TransportOptions options) : options_(std::move(options)) {
  GlobalInit();
  if (!options_.proxy_from_environment) return;
  http_proxy_ = EnvAny({"HTTP_PROXY", "http_proxy"});
  https_proxy_ = EnvAny({"HTTPS_PROXY", "https_proxy"});
  no_proxy_ = EnvAny({"NO_PROXY", "no_proxy"});
}

namespace {

// A failed request in Go's form: `Get "URL": cause`.
base::Error RequestError(const Request& req, const std::string& cause) {
  return base::Error(base::format::Sprintf("%s %q: %s", MethodWord(req.method), req.url, cause));
}

// A header that would break the request's framing (a line end in a value
// that came from outside, say) is refused before anything is sent.
base::Error CheckHeaders(const Request& req) {
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidHeaderName(name)) {
      return RequestError(req, base::format::Sprintf("net/http: invalid header field name %q", name));
    }
    if (!ValidHeaderValue(value)) {
      return RequestError(req, base::format::Sprintf("net/http: invalid header field value for %q", name));
    }
  }
  return base::Error();
}

// What the easy handle points at while the transfer runs: libcurl keeps these
// addresses, so they live as long as the handle.
struct EasyState {
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_blob ca{};
  curl_blob cert{};
  curl_blob key{};
  HeaderList headers;
};

// The URL, the callbacks into the transfer state, one connection per call,
// and the proxies.
void SetConnection(CURL* e, Transfer& t, EasyState& s, const Request& req, const std::string& proxy,
                   const std::string& no_proxy) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &t);
  // Each call has its own connection, name lookup and TLS session; nothing is
  // kept for a later call.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);

  // Proxies: set explicitly from what the constructor read, so that the
  // upper-case HTTP_PROXY counts too and NO_PROXY wins over no_proxy; libcurl
  // matches the NO_PROXY list itself, CIDR ranges included.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
}

// Trusted roots, the client certificate and the HTTP versions offered.
void SetTLS(CURL* e, const TransportOptions& o, EasyState& s) {
  if (!o.ca_pem.empty()) {
    s.ca.data = const_cast<char*>(o.ca_pem.data());
    s.ca.len = o.ca_pem.size();
    s.ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &s.ca);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!o.client_cert_pem.empty()) {
    s.cert = {const_cast<char*>(o.client_cert_pem.data()), o.client_cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &s.cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!o.client_key_pem.empty()) {
    s.key = {const_cast<char*>(o.client_key_pem.data()), o.client_key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &s.key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (o.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
}

// Connect phases. libcurl's own connect limit (name lookup, TCP and TLS
// together) is a backstop set to the sum; Drive enforces each phase on its
// own. libcurl reads 0 as its built-in 300 s, so "none" is a very long time.
void SetConnectLimits(CURL* e, const TransportOptions& o) {
  constexpr long kNoLimitMs = 30L * 24 * 3600 * 1000;
  long connect_ms = kNoLimitMs;
  if (o.connect_timeout.count() > 0) {
    connect_ms = static_cast<long>(o.connect_timeout.count()) +
                 (o.tls_handshake_timeout.count() > 0 ? static_cast<long>(o.tls_handshake_timeout.count())
                                                      : kNoLimitMs);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (o.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count()));
  } else {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 0L);
  }
}

void SetMethodAndBody(CURL* e, const Request& req) {
  const std::string& m = req.method;
  if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// The caller's headers, and nothing libcurl would add on its own (a default
// Accept, a form Content-Type, Expect: 100-continue).
void SetHeaders(CURL* e, const Request& req, HeaderList& headers) {
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.headers.Has("Accept")) headers.Add("Accept:");
  if (!req.headers.Has("Content-Type")) headers.Add("Content-Type:");
  headers.Add("Expect:");
  if (req.close_connection && !req.headers.Has("Connection")) headers.Add("Connection: close");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
}

// Drives the added transfer until it ends, the reader or the caller stops it,
// or a time limit passes, polling at least every 100 ms. A failure of the
// multi interface itself is left in *multi_code.
Phase Drive(CURLM* multi, CURL* e, const Transfer& t, const TransportOptions& o, const Request& req,
            bool https, const std::function<bool()>* should_stop, CURLMcode* multi_code) {
  const auto start = std::chrono::steady_clock::now();
  const bool has_deadline = req.timeout.count() > 0;
  const auto deadline = start + req.timeout;
  // A stop request wakes the poll below at once. The callback is unhooked
  // (waiting for a running one) before the multi handle goes away.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (req.cancel.stop_possible()) {
    wake.emplace(req.cancel, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
  std::optional<std::chrono::steady_clock::time_point> tcp_up_at;
  for (;;) {
    int running = 0;
    *multi_code = curl_multi_perform(multi, &running);
    if (*multi_code != CURLM_OK) return Phase::kDone;
    if (running == 0) return Phase::kDone;
    if (should_stop != nullptr && *should_stop && (*should_stop)()) return Phase::kStopped;
    if (req.cancel.stop_requested()) return Phase::kCancelled;
    const auto now = std::chrono::steady_clock::now();
    if (has_deadline && now >= deadline) return Phase::kTimedOut;
    if (!tcp_up_at && AnySocketConnected(t)) tcp_up_at = now;
    if (!tcp_up_at && o.connect_timeout.count() > 0 && now - start > o.connect_timeout)
      return Phase::kDialTimeout;
    if (https && tcp_up_at && o.tls_handshake_timeout.count() > 0 &&
        now - *tcp_up_at > o.tls_handshake_timeout) {
      curl_off_t tls_us = 0;
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls_us);
      if (tls_us == 0) return Phase::kTLSTimeout;
    }
    int wait_ms = 100;
    if (has_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 100));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

// The error of a transfer that the loop ended before libcurl did.
base::Error InterruptedError(Phase phase, const Request& req, const Response& response, bool streaming) {
  switch (phase) {
    case Phase::kStopped:
      return base::Error();
    case Phase::kCancelled:
      if (streaming) return base::Error();
      // Once the header is in, a failure belongs to reading the body.
      if (response.status != 0) return base::Error("context canceled");
      return RequestError(req, "context canceled");
    case Phase::kTimedOut:
      if (response.status != 0) {
        return base::Error(
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
      }
      return RequestError(req, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    case Phase::kDialTimeout:
      return RequestError(req, base::format::Sprintf("dial tcp %s: i/o timeout", HostPort(req.url)));
    case Phase::kTLSTimeout:
      return RequestError(req, "net/http: TLS handshake timeout");
    case Phase::kDone:
      break;
  }
  return base::Error();
}

// The error of a transfer that libcurl ended with `code` (not CURLE_OK), in
// Go's texts.
base::Error TransferError(CURLcode code, CURL* e, const Transfer& t, const EasyState& s, const Request& req,
                          const Response& response, const std::string& proxy, long os_errno, bool streaming) {
  if (code == CURLE_WRITE_ERROR && t.stopped_by_reader) return base::Error();
  if (code == CURLE_WRITE_ERROR && t.too_large) {
    if (streaming) {
      return base::Errorf("http: a line of the answer body is larger than the limit of %d bytes", t.max_line);
    }
    return base::Errorf("http: answer body larger than the limit of %d bytes", t.max_body);
  }

  std::string detail = s.errbuf[0] != '\0' ? TrimSpace(s.errbuf) : std::string(curl_easy_strerror(code));
  if (response.status != 0) {
    // The answer's header arrived and its body did not: that is a failure to
    // read the body, which names no request.
    return base::Error(code == CURLE_PARTIAL_FILE ? std::string("unexpected EOF") : detail);
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return RequestError(req, base::format::Sprintf("dial tcp: lookup %s: no such host", HostOnly(req.url)));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return RequestError(
          req, base::format::Sprintf("proxyconnect tcp: dial tcp: lookup %s: no such host", HostOnly(proxy)));
    case CURLE_COULDNT_CONNECT: {
      // libcurl names the address it tried in its own text; it is the proxy's
      // when the request went through one.
      char* ip = nullptr;
      long port = 0;
      curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
      std::string cause = os_errno != 0 ? base::ErrnoText(static_cast<int>(os_errno)) : detail;
      std::string target = HostPort(req.url);
      if (ip != nullptr && *ip != '\0' && port != 0) {
        std::string addr = ip;
        target = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
      }
      return RequestError(req, base::format::Sprintf("dial tcp %s: connect: %s", target, cause));
    }
    case CURLE_GOT_NOTHING:
      return RequestError(req, "EOF");
    case CURLE_OPERATION_TIMEDOUT:
      return RequestError(req, base::format::Sprintf("dial tcp %s: i/o timeout", HostPort(req.url)));
    default:
      return RequestError(req, detail);
  }
}

// The libcurl handles of one call. A thread keeps the pair of its last call
// for its next: a new multi handle opens a socket pair for its wake-up and a
// new easy handle clears several kilobytes, which every Keystone validation
// paid. Nothing kept changes what goes on the wire: each call still dials its
// own connection (FORBID_REUSE), looks the host up again and starts TLS afresh
// (SetConnection turns the name and session caches off).
class CallHandles {
 public:
  // Takes this thread's kept pair, or makes a new one (a call made from inside
  // another, by a streaming reader, finds none kept), for the transfer `t`.
  explicit CallHandles(const Transfer& t) : pair_(std::move(kept_)), transfer_(t) {
    if (!pair_.easy) pair_.easy.reset(curl_easy_init());
    if (!pair_.multi) pair_.multi.reset(curl_multi_init());
  }
  // Keeps the pair for the thread's next call unless it is `Spoiled` or its
  // transfer left a socket open: closing that later would call back into the
  // transfer's state, which is gone by then, so the pair is cleaned up here,
  // while the state still lives.
  ~CallHandles() {
    if (spoiled_ || !ok() || !transfer_.sockets.empty()) return;
    curl_easy_reset(pair_.easy.get());
    kept_ = std::move(pair_);
  }
  CallHandles(const CallHandles&) = delete;
  CallHandles& operator=(const CallHandles&) = delete;

  bool ok() const { return pair_.easy && pair_.multi; }
  CURL* easy() const { return pair_.easy.get(); }
  CURLM* multi() const { return pair_.multi.get(); }
  // The multi handle failed: the pair is not kept.
  void Spoil() { spoiled_ = true; }

 private:
  struct Pair {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
  };
  static thread_local Pair kept_;
  Pair pair_;
  const Transfer& transfer_;  // its open sockets keep the pair from being kept
  bool spoiled_ = false;
};
thread_local CallHandles::Pair CallHandles::kept_;

// Runs one transfer to its end on its own multi handle, so that the loop can
// poll should_stop and watch the connect and TLS phases at least every 100 ms.
base::Error Run(const TransportOptions& o, const std::string& http_proxy, const std::string& https_proxy,
                const std::string& no_proxy, const Request& req, Response* response,
                const std::function<bool(int, std::string_view)>* on_data,
                const std::function<bool()>* should_stop) {
  // The transfer state outlives the handles: their clean-up may still close
  // sockets through the callbacks.
  Transfer t;
  EasyState state;
  CallHandles handles(t);
  if (!handles.ok()) return RequestError(req, "out of memory");
  if (base::Error err = CheckHeaders(req)) return err;
  const bool streaming = on_data != nullptr;
  // A caller that is already gone gets nothing sent.
  if (req.cancel.stop_requested()) return streaming ? base::Error() : RequestError(req, "context canceled");

  t.easy = handles.easy();
  t.response = response;
  t.on_data = on_data;
  t.max_body = streaming ? 0 : req.max_body_bytes;
  t.max_line = streaming ? req.max_line_bytes : 0;
  CURL* e = handles.easy();
  CURLM* multi = handles.multi();
  const bool https = IsHttps(req.url);
  const std::string& proxy = https ? https_proxy : http_proxy;
  SetConnection(e, t, state, req, proxy, no_proxy);
  SetTLS(e, o, state);
  SetConnectLimits(e, o);
  SetMethodAndBody(e, req);
  SetHeaders(e, req, state.headers);

  CURLMcode multi_code = curl_multi_add_handle(multi, e);
  if (multi_code != CURLM_OK) {
    handles.Spoil();
    return RequestError(req, curl_multi_strerror(multi_code));
  }
  const Phase phase = Drive(multi, e, t, o, req, https, should_stop, &multi_code);
  if (multi_code != CURLM_OK) {
    handles.Spoil();
    curl_multi_remove_handle(multi, e);
    return RequestError(req, curl_multi_strerror(multi_code));
  }

  CURLcode code = CURLE_OK;
  if (phase == Phase::kDone) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response->status = static_cast<int>(status);
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  response->protocol = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2" : "HTTP/1.1";
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(multi, e);

  if (phase != Phase::kDone) return InterruptedError(phase, req, *response, streaming);
  if (code == CURLE_OK) {
    if (streaming && !t.delivered) (*on_data)(response->status, std::string_view());
    return base::Error();
  }
  return TransferError(code, e, t, state, req, *response, proxy, os_errno, streaming);
}

}  // namespace

base::Result<Response> Client::Do(const Request& request) const {
  base::Result<Response> result;
  result.err = Run(options_, http_proxy_, https_proxy_, no_proxy_, request, &result.value, nullptr, nullptr);
  return result;
}

base::Error Client::Stream(const Request& request,
                           std::function<bool(int status, std::string_view chunk)> on_data,
                           std::function<bool()> should_stop) const {
  Response response;
  if (!on_data) on_data = [](int, std::string_view) { return true; };
  return Run(options_, http_proxy_, https_proxy_, no_proxy_, request, &response, &on_data, &should_stop);
}

}  // namespace httpclient
