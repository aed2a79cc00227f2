// Running real programs from tests: curl, nghttp, openssl, the vellimar and
// corbisk binaries. A Subprocess starts a program with its standard output and
// error captured (each by a reader thread of its own, so a chatty child never
// blocks) and its standard input fed from a text or opened from a file; Wait
// collects its exit. Only the started child is ever signalled, by its pid.
//
// A Subprocess is used from one thread; the captured texts may be read at any
// time through the locked accessors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal for a killed child
  int signal = 0;      // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

// How a Subprocess starts its program.
struct SubprocessOptions {
  std::string input;       // fed to standard input through a pipe
  std::string stdin_file;  // when set, opened as standard input in place of the pipe
  // The environment: the current one (or none, with clear_env) plus `env`
  // (set or replaced) and less `unset`.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  bool clear_env = false;
  bool new_session = false;  // no controlling terminal: /dev/tty is out of reach
};

class Subprocess {
 public:
  // Starts argv[0] (looked up in PATH). Throws std::runtime_error when the
  // program cannot be started.
  Subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options);
  Subprocess(const std::vector<std::string>& argv, const std::string& input = "",
             const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& unset = {});
  ~Subprocess();  // kills a child still running, then waits for it
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the exit; a child still running then is killed
  // and the result says timed_out.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Whether the child has exited (without reaping it for Wait's sake).
  bool Running();
  void Signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  struct Pipe;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::thread out_reader_, err_reader_, in_writer_;
};

// Runs a program to its end.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
ProcessResult Run(const std::vector<std::string>& argv, const SubprocessOptions& options,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `text` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace testsupport
