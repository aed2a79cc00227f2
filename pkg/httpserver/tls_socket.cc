/*
 * Runs TLS over a non-blocking socket, one attempt per call. Handshake, Read, Write and Shutdown
 * clear the error state, make their OpenSSL call and report through Result, which yields either a
 * direction to wait for or an error code. On a wanted direction the caller waits for the socket
 * and repeats the same call.
 */
#include "pkg/httpserver/tls_socket.h"

#include <openssl/err.h>
#include <pthread.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <csignal>
#include <new>

namespace httpserver::internal {

namespace asio = boost::asio;

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    // The destructor does not run when a constructor throws, so the session is freed here;
    // SSL_free accepts null.
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  SSL_set_accept_state(ssl_);
  // A write may take only part of the data, so callers go on from the returned count. A repeated
  // write may pass the same bytes at another address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record comes in one read rather than its header and then its body.
  SSL_set_read_ahead(ssl_, 1);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }  // the socket (closed by its own destructor) is not owned by it

TlsSocket::Step TlsSocket::Handshake() {
  // SSL_get_error also looks at this thread's error queue, so an entry left by another connection
  // would be taken for this call's failure.
  ERR_clear_error();
  errno = 0;
  return Result(SSL_do_handshake(ssl_));
}

TlsSocket::Step TlsSocket::Read(void* data, size_t size) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_read_ex(ssl_, data, size, &n) == 1) return Step{n, Want::kNothing, {}};
  return Result(0);
}

TlsSocket::Step TlsSocket::Write(const void* data, size_t size) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_write_ex(ssl_, data, size, &n) == 1) return Step{n, Want::kNothing, {}};
  return Result(0);
}

TlsSocket::Step TlsSocket::Shutdown() {
  ERR_clear_error();
  errno = 0;
  int rv = SSL_shutdown(ssl_);
  if (rv == 0) rv = SSL_shutdown(ssl_);  // ours is out; now the client's
  if (rv == 1) return Step{};
  return Result(rv);
}

TlsSocket::Step TlsSocket::Result(int rv) {
  Step r;
  // Saved first, since the calls below may change errno. SSL_get_error must likewise run before
  // ERR_get_error removes the entry it inspects.
  int saved_errno = errno;
  int ssl_error = SSL_get_error(ssl_, rv);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      break;
    case SSL_ERROR_WANT_READ:
      r.want = Want::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      r.want = Want::kWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      r.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (code != 0) {
        r.ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else if (saved_errno != 0) {
        r.ec = boost::system::error_code(saved_errno, boost::system::system_category());
      } else {
        r.ec = asio::ssl::error::stream_truncated;
      }
      break;
    default:
      // An end of stream without a close alert shows up here or as a system error with errno 0,
      // depending on the OpenSSL version; both become stream_truncated, distinct from the orderly
      // eof.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        r.ec = asio::ssl::error::stream_truncated;
      } else {
        r.ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      }
      break;
  }
  return r;
}

// Affects the calling thread and threads it starts later, which inherit the mask. A write to a
// closed connection then fails with EPIPE instead of ending the process.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace httpserver::internal
