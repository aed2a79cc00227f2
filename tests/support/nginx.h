// A real nginx for tests, serving the given server-block directives on a free
// loopback port, over TLS with HTTP/2 offered when a certificate is given.
// It runs in the foreground of a child process, with its files in a temporary
// directory; destruction stops it by its pid and removes the directory.
// Throws std::runtime_error when nginx is missing or does not come up.
#pragma once

#include <optional>
#include <string>

#include "tests/support/stub_server.h"

namespace testsupport {

class Nginx {
 public:
  // `locations`: directives inside the server block, e.g.
  //   location / { return 200 "ok"; }
  Nginx(const std::string& locations, std::optional<TLSFiles> tls = std::nullopt);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  static bool Available();
  int port() const { return port_; }
  std::string URL() const;

 private:
  void Stop();

  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  bool tls_ = false;
};

}  // namespace testsupport
