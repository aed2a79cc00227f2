// A small HTTP/1.1 server for tests, for what a real peer cannot be made to
// do: odd statuses, malformed bodies, hangs. It listens on 127.0.0.1 at a free
// port, optionally behind TLS, serves each connection on its own thread, hands
// every complete request to the handler and records it. The handler runs on
// connection threads, so it must be thread-safe; the server closes each
// connection after one answer. Destruction stops the server and joins all
// threads (a hanging answer is released then).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/httpclient/httpclient.h"

namespace testsupport {

struct StubRequest {
  std::string method;
  std::string target;  // as on the request line: "/v3/auth/tokens" or an absolute URL
  std::string version;
  httpclient::Header headers;
  std::string body;
};

struct StubResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, written to the socket as it is instead of a formed answer.
  std::string raw;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer; the connection is held until the client closes it or the
  // server stops.
  bool hang = false;
  // Send the header (with the whole body's Content-Length) and the first
  // half of the body, then hang as above.
  bool stall_mid_body = false;
  // Close the connection without writing anything.
  bool no_answer = false;
  // Send the body in pieces of this size with a short pause between them (0: at once).
  size_t chunk = 0;
};

// A JSON answer with the given status.
StubResponse JSONResponse(int status, std::string body);

struct TLSFiles {
  std::string cert_pem;  // PEM text of the server certificate (chain)
  std::string key_pem;   // PEM text of its key
};

class StubServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit StubServer(Handler handler, std::optional<TLSFiles> tls = std::nullopt);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string URL() const;
  std::vector<StubRequest> requests() const;
  size_t request_count() const;
  // How many hanging connections the client has closed so far.
  size_t closed_by_client() const;
  // Waits up to `timeout` until closed_by_client() reaches `n`.
  bool WaitClosedByClient(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A test certificate authority and a server certificate for 127.0.0.1 and
// "localhost" signed by it, made fresh with OpenSSL.
struct TestPKI {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPKI MakeTestPKI(const std::string& ca_name = "vellimar test CA");

// A socket that listens on 127.0.0.1 but never accepts: TCP connects succeed
// through the kernel's backlog and then nothing is ever answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  // Fills the backlog so that further TCP connects hang in SYN_SENT.
  void FillBacklog();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int UnusedPort();

}  // namespace testsupport
