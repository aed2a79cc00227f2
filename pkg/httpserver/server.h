// Server: the HTTPS server of the webhook.
//
// It speaks HTTP/2 (ALPN "h2") and HTTP/1.1 (ALPN "http/1.1", or no ALPN at
// all) over TLS 1.2 or later. Listen binds the address; ServeTLS then loads
// the certificate chain and the private key from their PEM files, once, and
// serves until Shutdown. A certificate or key that cannot be loaded makes
// ServeTLS release the bound address and return the error.
//
// Tasks: a fixed set of event loops (Options::event_loops, by default one per
// processor), each a thread of its own, runs every connection as a chain of
// asynchronous steps: the TLS handshake, HTTP/1.1 reads and writes, the
// HTTP/2 session. An idle or half-handshaken connection costs its socket and
// buffers, no thread. Handlers run on a pool of worker threads, so a handler
// that blocks (one that waits on a peer) holds up neither other connections
// nor other streams of its own connection, and the streams of one HTTP/2
// connection spread over the processors. HTTP/1.1 connections stay open for
// further requests. There is no time limit on reading a request, writing an
// answer or an idle connection; accepted connections get TCP keep-alive
// probes every kKeepAlivePeriod.
//
// Work in flight (handlers running or waiting for a worker) is bounded by
// kMaxInFlight; an HTTP/2 stream counts until its handler returns, whether or
// not the client has reset it. A request past the bound is refused at once:
// HTTP/2 with RST_STREAM REFUSED_STREAM (the client may retry it), HTTP/1.1
// with the plain-text answer 503, the connection kept. A request that finds
// no worker thread (the system refuses one) or no memory is refused the same
// way. Open connections are kept below the open-files limit (whose soft value
// ServeTLS raises to the hard one) by kDescriptorReserve; a connection beyond
// that is closed as soon as it is accepted. Refusals are counted into one log
// line a second at most. A temporary accept error (EMFILE, ENFILE, ENOBUFS,
// ...) pauses accepting briefly; any other ends ServeTLS at once, without
// waiting for open connections.
//
// Cancellation: Request::cancel is requested when the client closes its
// connection (or the server does) or, under HTTP/2, resets the stream.
//
// HTTP/1.1 framing follows RFC 9112: a Transfer-Encoding whose final coding
// is not "chunked", and obsolete line folding in the header fields, get the
// plain-text answer 400. After an answer that closes the connection (400,
// 413, 431, or a client's "Connection: close") nothing more is read as a
// request: the server sends the TLS close alert, half-closes, and reads and
// drops what the client still sends until it pauses for kCloseLinger (for
// kMaxCloseLinger at most), so that the client reads the answer instead of
// meeting a reset.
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
// Listen, ServeTLS and the destructor are called from one thread; Shutdown
// and port may be called from any thread.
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
// How long a closing connection waits for the client to take the TLS close
// alert, or, while it still sends, for a pause in what it sends, before its
// socket is closed; and the most time a closing connection reads and drops
// what a client that never pauses sends.
inline constexpr std::chrono::seconds kCloseLinger{1};
inline constexpr std::chrono::seconds kMaxCloseLinger{30};
// Handlers running or waiting, over all connections; also the most worker
// threads the server starts.
inline constexpr size_t kMaxInFlight = 512;
// Open files kept free of connections for outbound requests (Keystone,
// Kubernetes) and the log: connections stay below the open-files limit less
// this (less a quarter of the limit, when that is smaller).
inline constexpr size_t kDescriptorReserve = 1024;

// Receives one line of the server's own log output.
using LogFunc = std::function<void(std::string_view line)>;

struct Options {
  // "host:port", "[v6addr]:port" or ":port" (all interfaces); "" is ":443".
  // Port 0 picks a free port (see Server::port).
  std::string address;
  std::string cert_file;  // PEM: the certificate, then any intermediates
  std::string key_file;   // PEM: its private key
  Handler handler;
  // When set, tried first for each request on its event loop (see
  // QuickHandler). Under HTTP/2 that is only for a connection's one open
  // stream: the streams of a busy connection try it on a small pool of
  // workers of its own (half the processors), so that they still spread
  // over the processors, and what it passes goes on to the handler's pool.
  QuickHandler quick_handler;
  LogFunc log;  // when empty, lines go to standard error
  // Event loop threads; 0 is one per processor.
  size_t event_loops = 0;
  // The bound on work in flight; 0 is kMaxInFlight.
  size_t max_in_flight = 0;
  // A lower ceiling on open connections than the descriptor limit gives; 0
  // is none.
  size_t max_conns = 0;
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

  // Stops accepting, closes every connection (their requests' cancel tokens
  // fire) and makes ServeTLS return once they are gone. Handlers already
  // running finish; their answers are dropped.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen, then ServeTLS: returns only with an error. After a listener error
// the server is not torn down (that would wait for running handlers): the
// caller is to end the process.
base::Error ListenAndServeTLS(Options options);

}  // namespace httpserver
