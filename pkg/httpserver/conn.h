// Internal to the server: one accepted connection and the state the server
// shares with its connections.
//
// A Conn owns its own io_context, which only its task runs: every read, write
// and protocol step of the connection happens on that task, and other tasks
// reach the connection only by posting to that io_context (a finished HTTP/2
// answer, the server's Shutdown). A handler task that will post back holds a
// work guard on the io_context, so the connection's task keeps running until
// every answer has come back; nothing is ever posted to a connection whose
// task has left except Close, which captures no ownership.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <ctime>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pkg/httpserver/http.h"
#include "pkg/httpserver/server.h"
#include "pkg/httpserver/task_pool.h"

namespace httpserver::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

class Conn;

struct ServerState {
  Handler handler;
  LogFunc log;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;     // guarded by mu
  std::set<Conn*> conns;     // guarded by mu: connections whose task is running

  // Last, so that it is destroyed first: its destructor joins every task,
  // and tasks use the members above.
  TaskPool pool;

  void Log(const std::string& line) const;
};

// Runs the handler; false when it threw (already logged).
bool RunHandler(ServerState& state, ResponseWriter& w, const Request& r);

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
  Conn(ServerState& state, std::unique_ptr<asio::io_context> ioc, tcp::socket socket, asio::ssl::context& tls,
       std::string remote);
  ~Conn();

  // The connection's task: handshake, then the protocol, until it is closed.
  void Run();
  // From any task: closes the connection on its own task.
  void Close();

  // For the protocol sessions, on the connection's task.
  TlsStream& stream() { return stream_; }
  asio::io_context& ioc() { return *ioc_; }
  ServerState& state() { return state_; }
  const std::string& remote() const { return remote_; }
  bool closed() const { return closed_; }
  // Closes the socket now; pending operations end with an error.
  void CloseNow();
  // Sends the TLS close alert and waits up to kCloseLinger for the client's,
  // reading and dropping what it still sends, then closes.
  void GracefulClose();

 private:
  void OnHandshake(const boost::system::error_code& ec);
  // Runs the io_context until the connection is done.
  void Loop();

  ServerState& state_;
  std::unique_ptr<asio::io_context> ioc_;  // before stream_: the socket belongs to it
  TlsStream stream_;
  asio::steady_timer linger_;
  std::string remote_;
  bool closed_ = false;
};

// The two protocol sessions; each takes over the connection after the
// handshake and keeps it alive until the connection is done.
void ServeHttp1(std::shared_ptr<Conn> conn);
void ServeHttp2(std::shared_ptr<Conn> conn);

}  // namespace httpserver::internal
