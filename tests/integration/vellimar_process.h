// The vellimar binary as a child process: RunVellimar runs it to its end for
// tests of its start-up; a VellimarProcess keeps it serving on a free loopback
// port, with a fresh certificate, for tests that talk to it over real TLS with
// curl.
//
//   VellimarProcess v({"--keystone-url=" + url, "--keystone-policy-file=" + path, "--v=4"});
//   auto r = v.Post("--http2", body);   // r.status, r.body, r.Header("Content-Type")
//   v.Log();                            // what it wrote to standard error so far
//
// The constructor returns once the server answers; it throws
// std::runtime_error when the binary ends first. Destruction stops it by its
// pid. Post may be called from several threads at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/curl.h"
#include "tests/support/subprocess.h"

namespace testsupport {

// The vellimar binary of this build.
std::string VellimarBinary();

// Runs the binary with "--listen=127.0.0.1:0" (a run that gets through
// start-up binds no fixed port) and then `args`, with exactly the environment
// `env` and standard input from /dev/null, to its end; a run still going after
// `timeout` is killed and says timed_out.
ProcessResult RunVellimar(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

using WebhookAnswer = CurlAnswer;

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
