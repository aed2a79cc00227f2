// HTTP client over libcurl, shared by the identity client and the Kubernetes
// client.
//
// A Client holds an immutable set of transport options and the proxy settings
// read from the environment when it was built; every call makes its own curl
// easy handle and its own connection, so one Client may be used from any
// number of threads at once. Calls block the calling thread until the answer
// (Do) or the body stream (Stream) has ended.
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
// CONNECT exchange with the proxy). There is no overall limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace httpclient {

// An ordered list of header fields; lookups ignore letter case in names.
class Header {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one with this value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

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

  // One exchange; the whole answer body is held in memory, without a limit.
  // When the answer's header arrived but its body could not be read to the
  // end, the result holds both the error (its text is the cause alone, such
  // as "unexpected EOF") and the status and headers that did arrive; a failure
  // before any answer leaves the status 0.
  base::Result<Response> Do(const Request& request) const;

  // A streaming exchange for watches: on_data receives the status and each
  // piece of the body as it arrives (an answer without a body gives one call
  // with an empty piece, so the status is always seen). Returns when the body
  // ends, when on_data returns false, or when should_stop() turns true (polled
  // at least every 100 ms; may be empty). Only transport failures are errors;
  // the callbacks run on the calling thread.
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
