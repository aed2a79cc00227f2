// HTTP client over libcurl, shared by the identity client and the Kubernetes
// client.
//
// A Client holds an immutable set of transport options and the proxy settings
// read from the environment when it was built; every call dials its own
// connection on the calling thread's own curl handles (kept from one call on
// that thread to the next, with nothing of a call left in them), so one Client
// may be used from any number of threads at once. Calls block the calling
// thread until the answer (Do) or the body stream (Stream) has ended.
//
// Failures of the transport (no connection, TLS, proxy, a cut-off answer) come
// back as an Error whose text names the method, the URL and the cause, in the
// form callers log:  Get "http://127.0.0.1:1/v3/": dial tcp 127.0.0.1:1: connect: connection refused
// Any HTTP status is a successful exchange; judging it is the caller's job.
//
// Time limits: libcurl has one connect limit that runs over name lookup, TCP
// and TLS together and no limit of the TLS handshake alone, so the client
// watches the phases itself while the transfer runs: `connect_timeout` bounds
// name lookup and TCP connect, `tls_handshake_timeout` bounds what follows the
// TCP connect until TLS is up (for a tunnelled proxy request that includes the
// CONNECT exchange with the proxy). The options set no overall limit; each
// Request may carry its own (`timeout`), its own bound on the answer
// (`max_body_bytes` for Do, `max_line_bytes` per line for Stream) and a stop
// token (`cancel`). A request that is cancelled, runs out of time or meets a
// larger answer ends at once and closes its connection; the error texts are
// Go's: `Get "URL": context canceled`, `Get "URL": context deadline exceeded
// (Client.Timeout exceeded while awaiting headers)`, and, once the answer's
// header has arrived, the cause alone ("context canceled", "context deadline
// exceeded (Client.Timeout or context cancellation while reading body)",
// "http: answer body larger than the limit of N bytes").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/header.h"

namespace httpclient {

// An ordered list of header fields; lookups ignore letter case in names.
using Header = base::Header;

struct TransportOptions {
  // PEM text of the certificate authorities to trust, and only those; empty
  // means the system's trusted roots.
  std::string ca_pem;
  // PEM client certificate and key for mutual TLS; both empty for none.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Accept any server certificate and host name (explicit opt-in only).
  bool insecure_skip_verify = false;
  // Limit of name lookup plus TCP connect; zero means none.
  std::chrono::milliseconds connect_timeout{0};
  // TCP keep-alive probe idle time and interval; zero turns keep-alive off.
  std::chrono::seconds tcp_keepalive{0};
  // Limit of the TLS handshake after the TCP connect; zero means none.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // Offer HTTP/2 during the TLS handshake and use it when the server picks it;
  // false means HTTP/1.1 only. Plain-text requests are always HTTP/1.1.
  bool http2 = true;
  // Choose proxies from the environment; false always connects directly.
  bool proxy_from_environment = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header headers;
  std::string body;
  // Ask the server to close the connection after the answer ("Connection:
  // close" over HTTP/1.1; HTTP/2 has no such header and libcurl drops it).
  bool close_connection = false;
  // A stop request abandons the exchange: the transfer ends within
  // milliseconds and its connection is closed. Do then fails ("context
  // canceled"); Stream returns as for should_stop, without an error.
  std::stop_token cancel;
  // Limit of the whole exchange, from the connect to the last byte of the
  // answer; zero means none.
  std::chrono::milliseconds timeout{0};
  // Do: the largest answer body accepted; a larger one fails the request as
  // soon as the bound is passed. Zero means none.
  size_t max_body_bytes = 0;
  // Stream: the longest line of the body (bytes between two line feeds); a
  // longer one fails the stream. Zero means none.
  size_t max_line_bytes = 0;
};

struct Response {
  int status = 0;
  Header headers;
  std::string body;
  // "HTTP/1.1" or "HTTP/2", as negotiated.
  std::string protocol;
};

class Client {
 public:
  // Reads the proxy environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their
  // lower-case forms, the upper-case form first) once, here, unless the
  // options turn proxies off.
  explicit Client(TransportOptions options = {});

  const TransportOptions& options() const { return options_; }

  // One exchange; the whole answer body is held in memory, up to the
  // request's max_body_bytes.
  // When the answer's header arrived but its body could not be read to the
  // end, the result holds both the error (its text is the cause alone, such
  // as "unexpected EOF") and the status and headers that did arrive; a failure
  // before any answer leaves the status 0.
  base::Result<Response> Do(const Request& request) const;

  // A streaming exchange for watches: on_data receives the status and each
  // piece of the body as it arrives (an answer without a body gives one call
  // with an empty piece, so the status is always seen). Returns when the body
  // ends, when on_data returns false, when should_stop() turns true (polled
  // at least every 100 ms; may be empty) or when the request's cancel token
  // is stopped. Only transport failures, the request's timeout and a line
  // longer than its max_line_bytes are errors; the callbacks run on the
  // calling thread.
  base::Error Stream(const Request& request, std::function<bool(int status, std::string_view chunk)> on_data,
                     std::function<bool()> should_stop) const;

 private:
  TransportOptions options_;
  std::string http_proxy_;   // proxy for http:// URLs, "" for none
  std::string https_proxy_;  // proxy for https:// URLs, "" for none
  std::string no_proxy_;     // hosts, domains and CIDR ranges that go direct
};

// Go's form of a method in an error text: "Get", "Post", "Delete".
std::string MethodWord(std::string_view method);

}  // namespace httpclient
