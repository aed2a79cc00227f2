// TlsSocket: TLS on an accepted socket, driven from the connection's event
// loop.
//
// OpenSSL reads and writes the non-blocking socket itself, so a connection
// keeps no TLS buffers of its own: between records an idle connection costs
// its SSL object and its socket (the context's SSL_MODE_RELEASE_BUFFERS lets
// OpenSSL give its record buffers back while nothing is in flight). Each call
// is one non-blocking step that either makes progress or says what the
// socket must become ready for before the step is tried again; AsyncRun and
// AsyncWriteAll turn such steps into completion handlers. Everything here
// runs on the connection's loop.
//
// OpenSSL writes with write(2), not send(2) with MSG_NOSIGNAL: the threads
// that drive these sockets block SIGPIPE (see BlockSigpipe), so a write to a
// client that has gone fails with EPIPE instead of ending the process.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace httpserver::internal {

class TlsSocket {
 public:
  enum class Want { kNothing, kRead, kWrite };

  // The outcome of one step.
  struct Step {
    size_t bytes = 0;              // read or written by the step
    Want want = Want::kNothing;    // try again once the socket is ready for this
    boost::system::error_code ec;  // the step failed: asio::error::eof after the client's close alert,
                                   // ssl::error::stream_truncated when the TCP stream ended without
                                   // one, an SSL error (its OpenSSL code) or a system error
  };

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() const { return ssl_; }

  Step Handshake();
  // Reads up to `size` bytes of application data.
  Step Read(void* data, size_t size);
  // Writes some of `size` bytes (at least one record's worth, or all).
  Step Write(const void* data, size_t size);
  // Sends the close alert, then waits for the client's.
  Step Shutdown();

  // Calls `h(ec)` once the socket is ready for `want`; `ec` is set when the
  // wait failed or was cancelled (the socket closed).
  template <class Handler>
  void Wait(Want want, Handler&& h) {
    socket_.async_wait(want == Want::kWrite ? boost::asio::ip::tcp::socket::wait_write
                                            : boost::asio::ip::tcp::socket::wait_read,
                       std::forward<Handler>(h));
  }

 private:
  Step Result(int rv);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

// Runs `step` (a callable returning TlsSocket::Step) until it wants nothing
// more of the socket, waiting for the socket in between, and then calls
// `done(step)`. `done` never runs inside this call, so a chain of steps that
// complete at once cannot grow the stack. The socket must outlive the run
// (the handlers keep its connection alive).
template <class StepFn, class Done>
void AsyncRun(TlsSocket& tls, StepFn step, Done done, bool waited = false) {
  TlsSocket::Step r = step();
  if (!r.ec && r.want != TlsSocket::Want::kNothing) {
    tls.Wait(r.want, [&tls, step = std::move(step),
                      done = std::move(done)](const boost::system::error_code& ec) mutable {
      if (ec) {
        TlsSocket::Step failed;
        failed.ec = ec;
        return done(failed);
      }
      AsyncRun(tls, std::move(step), std::move(done), true);
    });
    return;
  }
  if (waited) return done(r);
  boost::asio::post(tls.socket().get_executor(), [done = std::move(done), r]() mutable { done(r); });
}

// Writes all of [data, data + size) (which must stay put until `done`), then
// calls `done(step)` with the bytes written; as AsyncRun.
template <class Done>
void AsyncWriteAll(TlsSocket& tls, const void* data, size_t size, Done done) {
  AsyncRun(
      tls,
      [&tls, p = static_cast<const char*>(data), size, written = size_t{0}]() mutable {
        TlsSocket::Step r;
        while (written < size) {
          r = tls.Write(p + written, size - written);
          if (r.ec || r.want != TlsSocket::Want::kNothing) break;
          written += r.bytes;
        }
        r.bytes = written;
        return r;
      },
      std::move(done));
}

// Blocks SIGPIPE in the calling thread (a thread that drives TlsSockets).
void BlockSigpipe();

}  // namespace httpserver::internal
