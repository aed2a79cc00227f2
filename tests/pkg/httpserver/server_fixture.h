// A running httpserver::Server on 127.0.0.1 with a fresh certificate, a few
// test routes, its log captured, and helpers to reach it with curl.
//
// Routes:
//   /echo     plain-text lines "key: value" telling what arrived (method,
//             path, query, proto, remote, host, x-test, body-bytes, body)
//   /slow     waits ?ms=N milliseconds, then answers like /echo
//   /block?K  waits until /release?K has been called (at most 20 s), then
//             answers "released" or "not released"
//   /release?K  lets every /block?K waiting (and to come) go on
//   /throw    throws from the handler
//   /cancel?K  waits (at most 20 s) until the request's cancel token fires,
//             then records K as cancelled
// and, answered by the quick handler on the event loop:
//   /quick       "quick PROTO"
//   /quick-throw throws
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpserver/router.h"
#include "pkg/httpserver/server.h"
#include "tests/support/curl.h"
#include "tests/support/subprocess.h"

namespace httpserver_test {

using CurlResult = testsupport::CurlAnswer;

// The "key: value" lines of an /echo answer.
std::map<std::string, std::string> EchoFields(const std::string& body);

class TestServer {
 public:
  // max_in_flight: the server's bound on work in flight (0: its default).
  explicit TestServer(size_t max_in_flight = 0);
  ~TestServer();

  int port() const { return port_; }
  std::string URL(const std::string& path_and_query) const;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return tmp_.path(); }
  std::vector<std::string> LogLines() const;
  // Waits up to 20 s until a /block?key handler is waiting.
  bool WaitForBlocked(const std::string& key) const;
  // Waits up to 20 s until a /cancel?key handler has seen its token fire.
  bool WaitForCancelled(const std::string& key) const;
  // Waits up to 10 s for a log line that contains `part`.
  bool WaitForLog(const std::string& part) const;

  // One curl transfer; `args` come before the URL (e.g. "--http2", "-d", "x").
  CurlResult Curl(const std::vector<std::string>& args, const std::string& path) const;

 private:
  testsupport::TempDir tmp_;
  std::string ca_file_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread serve_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> log_;        // guarded by mu_
  std::set<std::string> released_;      // guarded by mu_: queries of /release so far
  std::map<std::string, int> blocked_;  // guarded by mu_: /block and /cancel calls so far, by query
  std::set<std::string> cancelled_;     // guarded by mu_: /cancel queries whose token fired
};

}  // namespace httpserver_test
