// Test harness for the credential plugin: run the real binary (or kubectl)
// as a child process, either with pipes (through testsupport::Subprocess) or
// on a real pseudo-terminal, and look at what it wrote, how it ended and what
// it did to the terminal.
// Single-threaded use; every call blocks at most for its timeout.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace corbisk_test {

// The corbisk binary of this build.
std::string CorbiskPath();

using testsupport::ProcessResult;
using testsupport::TempDir;

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;          // the whole environment, KEY=VALUE
  std::string stdin_path = "/dev/null";  // used when stdin_text is empty
  std::string stdin_text;                // fed through a pipe when not empty
  std::chrono::seconds timeout{60};
};

// Runs the process in a session of its own (so without a terminal) to its
// end, killing it after the timeout, and returns its outputs and exit status.
ProcessResult RunProcess(const ProcessOptions& options);

// A child process on a pseudo-terminal: its standard input and error are the
// terminal, as when kubectl runs a plugin from an interactive shell; its
// standard output is a pipe (kubectl reads the credential from it). The test
// holds the master side.
class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads until everything read so far (from the start) contains the text
  // after position `from`; false on timeout or end of output.
  bool WaitFor(const std::string& text, size_t from = 0,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the terminal showed so far.
  const std::string& output() const { return output_; }
  void Send(const std::string& text);
  // The terminal's current settings (read from the master side).
  struct termios Termios() const;
  // Polls the terminal settings until pred holds; false on timeout.
  bool WaitForTermios(const std::function<bool(const struct termios&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Reads the rest of the output and waits for the exit; returns the exit
  // code, or -1 when the child was killed by a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // What the child wrote to its standard output; complete after Wait.
  const std::string& stdout_text() const { return stdout_; }
  int last_signal() const { return signal_; }

 private:
  void ReadSome(std::chrono::milliseconds timeout);
  void DrainStdout(int timeout_ms);

  int master_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_;
  pid_t pid_ = -1;
  bool done_ = false;
  int signal_ = 0;
  int exit_code_cache_ = -1;
  std::string output_;
};

}  // namespace corbisk_test
