// Internal to the server: the event loops, one accepted connection, and the
// state the server shares with its connections.
//
// Every connection lives on one event loop (an io_context that one thread
// runs) from its accept to its end: its socket is opened on that loop's
// io_context, and every read, write and protocol step of the connection runs
// there as a completion handler; nothing on a loop blocks. Other threads
// reach a connection only by posting to its loop (a finished answer, the
// server's Shutdown). Handlers run on the worker pool; a handler task holds
// the connection (a shared_ptr) until its answer has been posted back. The
// loops outlive every connection, so no socket outlives its io_context.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "pkg/httpserver/http.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/task_pool.h"
#include "pkg/httpserver/tls_socket.h"

namespace httpserver::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Conn;

struct ServerState {
  ServerState(size_t max_in_flight, size_t quick_workers)
      : max_in_flight(max_in_flight), pool(max_in_flight), quick_pool(quick_workers) {}

  Handler handler;
  QuickHandler quick_handler;
  LogFunc log;
  const size_t max_in_flight;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::set<Conn*> conns;  // guarded by mu: every connection object that exists

  // Handlers running or waiting for a worker; see TryStartWork.
  std::atomic<size_t> in_flight{0};
  // Open connections, against the limit the descriptor limit allows.
  std::atomic<size_t> open_conns{0};
  size_t max_conns = SIZE_MAX;  // set before the first accept

  // Counted between two lines of the once-a-second refusal log.
  std::atomic<uint64_t> refused_requests{0};
  std::atomic<uint64_t> refused_conns{0};
  std::atomic<uint64_t> failed_requests{0};  // a worker or memory could not be had

  // Last, so that they are destroyed first: their destructors wait for
  // every handler task, and those use the members above. The quick pool
  // goes after the other, as its tasks may hand a request on to it.
  //
  // quick_pool runs the quick handler for requests that are not answered on
  // their loop (the streams of a busy HTTP/2 connection), on half as many
  // threads as processors (the loops that feed it need the rest): what it
  // runs takes only CPU, so more threads would only take turns, and a thread
  // that finds more work waiting takes it without a wake-up. A request that
  // the quick handler passes goes on to pool, which has a thread for every
  // handler in flight.
  TaskPool pool;
  TaskPool quick_pool;

  void Log(const std::string& line) const;

  // Takes one place of the bound on work in flight; false (and the refusal
  // counted) when the bound is reached.
  bool TryStartWork();
  void EndWork() { in_flight.fetch_sub(1, std::memory_order_acq_rel); }
  // Runs `task` on a worker. On false the task is dropped, the place given
  // back and the failure counted; the caller refuses the request.
  bool SubmitWork(std::function<void()> task);
  // The same on quick_pool.
  bool SubmitQuickWork(std::function<void()> task);
};

// Runs the handler; false when it threw (already logged).
bool RunHandler(ServerState& state, ResponseWriter& w, const Request& r);

// How the quick handler took a request.
enum class Quick { kPassed, kAnswered, kFailed };
// Runs the quick handler, when there is one, on the calling thread (an event
// loop, or the quick pool).
// kFailed: it threw (already logged), and the request is answered as a
// handler that threw is.
Quick RunQuickHandler(ServerState& state, ResponseWriter& w, const Request& r);

// Runs the handler for `req` on a worker and then `done(w, ok)` on `ex` (the
// connection's loop), as RunHandler's result; `w` is null when memory for
// the answer ran out. The request stops counting against the bound on work
// in flight once its handler has returned, whether or not its client is
// still there. False when no worker took it: the place is given back and
// the caller refuses the request.
//
// With `quick_first`, the quick handler is tried first, on quick_pool, and
// only a request that it passes goes on to a worker of pool (and when none
// can be had there, the answer is `done(nullptr, false)`).
template <class Done>
bool HandOver(ServerState& state, asio::any_io_executor ex, Request req, Done done,
              bool quick_first = false) {
  struct Task {
    ServerState& state;
    asio::any_io_executor ex;
    Request req;
    Done done;

    void Answer(std::shared_ptr<ResponseWriter> w, bool ok) {
      state.EndWork();
      TaskPool::Finishing();
      Reply(std::move(w), ok);
    }
    void Reply(std::shared_ptr<ResponseWriter> w, bool ok) {
      req = Request();  // the body is not needed any more
      try {
        asio::post(ex, [done = std::move(done), w = std::move(w), ok]() mutable { done(w.get(), ok); });
      } catch (const std::exception&) {
        // Memory ran out: the request stays unanswered, and the connection's
        // close (Shutdown, or the client leaving) still ends it.
      }
    }
    void Serve() {
      std::shared_ptr<ResponseWriter> w;
      bool ok = false;
      try {
        w = std::make_shared<ResponseWriter>();
        ok = RunHandler(state, *w, req);
      } catch (const std::bad_alloc&) {
        w.reset();
      }
      Answer(std::move(w), ok);
    }
    void ServeQuick(std::shared_ptr<Task> self) {
      std::shared_ptr<ResponseWriter> w;
      Quick q = Quick::kFailed;
      try {
        w = std::make_shared<ResponseWriter>();
        q = RunQuickHandler(state, *w, req);
      } catch (const std::bad_alloc&) {
        w.reset();
      }
      if (w && q == Quick::kPassed) {
        // On failure SubmitWork has given the place back already.
        if (!state.SubmitWork([self] { self->Serve(); })) Reply(nullptr, false);
        return;
      }
      Answer(std::move(w), q == Quick::kAnswered);
    }
  };
  if (!quick_first) {
    return state.SubmitWork(
        [t = Task{state, std::move(ex), std::move(req), std::move(done)}]() mutable { t.Serve(); });
  }
  std::shared_ptr<Task> t;
  try {
    t = std::make_shared<Task>(Task{state, std::move(ex), std::move(req), std::move(done)});
  } catch (const std::bad_alloc&) {
    state.EndWork();
    state.failed_requests.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return state.SubmitQuickWork([t] { t->ServeQuick(t); });
}

// The Date field value for a time: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);
// The same for now.
std::string HttpDate();

// Field names that HTTP/2 forbids and HTTP/1.1 connections set themselves.
bool IsConnectionField(std::string_view name);

// A field value with every CR and LF turned into a blank, so that no value
// can break a field line.
std::string SafeFieldValue(std::string_view v);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `socket` is open on the io_context of the loop the connection lives on.
  // Throws std::bad_alloc when memory for the connection runs out.
  Conn(ServerState& state, tcp::socket socket, SSL_CTX* tls, std::string remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On the connection's loop: handshake, then the protocol.
  void Start();
  // From any thread: closes the connection on its loop.
  void Close();

  // For the protocol sessions, on the connection's loop.
  TlsSocket& tls() { return tls_; }
  const asio::any_io_executor& executor() const { return executor_; }
  ServerState& state() { return state_; }
  const std::string& remote() const { return remote_; }
  bool closed() const { return closed_; }
  // Requested when the connection closes: the cancel token of its requests.
  std::stop_token closed_token() const { return closed_source_.get_token(); }
  // Called once when the connection closes (the HTTP/2 session resets the
  // cancel tokens of its streams there).
  void set_on_close(std::function<void()> f) { on_close_ = std::move(f); }
  // Closes the socket now; pending operations end with an error.
  void CloseNow();
  // Sends the TLS close alert and lets the client read what was sent: waits
  // up to kCloseLinger for its close alert; a client still sending gets a
  // half-closed TCP stream, and what it sends is read and dropped until it
  // closes, or sends nothing for kCloseLinger, or kMaxCloseLinger is over.
  // Closing a socket with unread bytes resets the connection, and a reset
  // can throw away the last answer before the client has read it. Nothing
  // more is read as a request.
  void GracefulClose();

 private:
  void OnHandshake(const boost::system::error_code& ec);
  void Drain();
  void LingerTimer();

  ServerState& state_;
  asio::any_io_executor executor_;
  TlsSocket tls_;
  asio::steady_timer linger_;
  std::string remote_;
  bool closed_ = false;
  bool closing_ = false;  // GracefulClose has begun
  bool heard_ = false;    // the closing connection has read something since the timer was set
  std::chrono::steady_clock::time_point linger_end_;  // kMaxCloseLinger after GracefulClose
  std::stop_source closed_source_;
  std::function<void()> on_close_;
};

// A read buffer of the calling event loop's own, for bytes that are handed
// on (to a session, a parser or the bin) before the loop does anything else.
struct LoopBuffer {
  char* data;
  size_t size;
};
LoopBuffer ReadBuffer();

// The two protocol sessions; each takes over the connection after the
// handshake and keeps it alive until the connection is done.
void ServeHttp1(std::shared_ptr<Conn> conn);
void ServeHttp2(std::shared_ptr<Conn> conn);

}  // namespace httpserver::internal
