// A forward proxy for tests: answers CONNECT with a tunnel and forwards
// absolute-form requests ("GET http://host:port/path"), recording the target
// of each. Whatever host a request names, the proxy connects to 127.0.0.1 at
// that port, so names that do not resolve work too. One thread per client
// connection; destruction stops it and joins the threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "CONNECT host:port" or "GET http://host:port/path", one per request seen.
  std::vector<std::string> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
