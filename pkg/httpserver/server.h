// Server: the HTTPS server of the webhook.
//
// It speaks HTTP/2 (ALPN "h2") and HTTP/1.1 (ALPN "http/1.1", or no ALPN at
// all) over TLS 1.2 or later. Listen binds the address; ServeTLS then loads
// the certificate chain and the private key from their PEM files, once, and
// serves until Shutdown. A certificate or key that cannot be loaded makes
// ServeTLS release the bound address and return the error.
//
// Tasks: the task that calls ServeTLS accepts connections; every connection
// runs on a task of its own, and under HTTP/2 every request runs on a task of
// its own, so a slow handler holds up neither other connections nor other
// streams of its own connection. HTTP/1.1 connections stay open for further
// requests. There is no time limit on reading a request, writing an answer or
// an idle connection; accepted connections get TCP keep-alive probes every
// kKeepAlivePeriod.
//
// A handler sees a complete request and fills a buffered ResponseWriter; the
// answer is sent when it returns. Handlers run on many tasks at once and must
// be thread-safe. A handler that throws gets its connection (HTTP/1.1) or its
// stream (HTTP/2) reset, and a line in the log.
//
// Limits: a request whose header block exceeds kMaxHeaderBytes gets the
// plain-text answer 431, one whose body exceeds kMaxBodyBytes gets 413; an
// HTTP/1.1 connection is closed after such an answer, an HTTP/2 connection
// goes on serving its other streams. Under HTTP/2 the protocol library sets
// two ceilings of its own, each of which ends the whole connection: a single
// header field over 64 KiB, and a header block in more than 9 frames (with
// the 128 KiB frames we allow that lies beyond the header limit, but a client
// that keeps to 16 KiB frames meets it at about 144 KiB).
//
// The server's own error lines ("http: TLS handshake error from %s: %v") go
// to the LogFunc, one call per line, each ending in "\n".
//
// Listen, ServeTLS and the destructor are called from one task; Shutdown and
// port may be called from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/httpserver/http.h"

namespace httpserver {

// Largest request header block accepted (request line or pseudo-header
// fields, and every field).
inline constexpr size_t kMaxHeaderBytes = 1 << 20;  // 1 MiB
// Largest request body accepted.
inline constexpr size_t kMaxBodyBytes = 16 << 20;  // 16 MiB
// Period of the TCP keep-alive probes on accepted connections.
inline constexpr std::chrono::seconds kKeepAlivePeriod{180};
// Streams that one HTTP/2 client may have open at once.
inline constexpr uint32_t kMaxConcurrentStreams = 250;
// How long a closing connection waits for the client to read the last answer
// and take the TLS close alert before its socket is closed.
inline constexpr std::chrono::seconds kCloseLinger{1};

// Receives one line of the server's own log output.
using LogFunc = std::function<void(std::string_view line)>;

struct Options {
  // "host:port", "[v6addr]:port" or ":port" (all interfaces); "" is ":443".
  // Port 0 picks a free port (see Server::port).
  std::string address;
  std::string cert_file;  // PEM: the certificate, then any intermediates
  std::string key_file;   // PEM: its private key
  Handler handler;
  LogFunc log;  // when empty, lines go to standard error
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the address. Errors read as "listen tcp ADDR: bind:
  // address already in use".
  base::Error Listen();
  // The bound port once Listen has succeeded, else 0.
  int port() const;

  // Loads the certificate and key, then serves until Shutdown, and returns
  // "http: Server closed" then. Returns a load error (the address released
  // first), or an error of the listener.
  base::Error ServeTLS();

  // Stops accepting, closes every connection and makes ServeTLS return once
  // they are gone. Handlers already running finish; their answers are dropped.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen, then ServeTLS: returns only with an error.
base::Error ListenAndServeTLS(Options options);

}  // namespace httpserver
