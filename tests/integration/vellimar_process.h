// The vellimar binary running as a child process on a free loopback port,
// with a fresh certificate, for tests that talk to it over real TLS with curl.
//
//   VellimarProcess v({"--keystone-url=" + url, "--keystone-policy-file=" + path, "--v=4"});
//   auto r = v.Post("--http2", body);   // r.status, r.body, r.Header("Content-Type")
//   v.Log();                            // what it wrote to standard error so far
//
// The constructor returns once the server answers; it throws
// std::runtime_error when the binary ends first. Destruction stops it by its
// pid. Post may be called from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace testsupport {

struct WebhookAnswer {
  int exit_code = -1;
  int status = 0;
  std::string version;  // "1.1" or "2"
  std::string headers;
  std::string body;
  std::string err;
  std::string Header(const std::string& name) const;
};

class VellimarProcess {
 public:
  // `wrapper` runs the binary (e.g. {"prlimit", "--nofile=100", "--"}); with
  // one the directory is opened to every user, for a wrapper that changes it.
  explicit VellimarProcess(const std::vector<std::string>& flags,
                           const std::vector<std::string>& wrapper = {});
  ~VellimarProcess();

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return tmp_.path(); }
  std::string URL(const std::string& path = "/webhook") const;
  std::string Log() const { return proc_->err(); }
  bool Running() { return proc_->Running(); }
  pid_t pid() const { return proc_->pid(); }
  Subprocess& process() { return *proc_; }

  // One curl request with `body` (sent as it is, even when empty); `args`
  // choose the protocol ("--http1.1", "--http2") and anything else.
  WebhookAnswer Post(const std::string& proto, const std::string& body,
                     const std::vector<std::string>& args = {}, const std::string& path = "/webhook") const;

 private:
  TempDir tmp_;
  std::string ca_file_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace testsupport
