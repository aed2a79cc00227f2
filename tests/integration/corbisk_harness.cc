/*
 * Starts child processes for the tests in two ways. RunProcess translates its options and leaves
 * the whole run to testsupport::Run, while PtyProcess forks onto a pseudo-terminal itself and is
 * then driven step by step. It gathers terminal text in output_ and piped output in stdout_;
 * WaitFor reads the terminal, Wait reads both. Either of them may find that the child has ended,
 * and done_ records this so that the child is not waited for twice.
 */
#include "tests/integration/corbisk_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corbisk_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from the list, which must outlive them. The closing nullptr is the end mark
// execve needs.
std::vector<char*> CStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  for (const std::string& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because a negative timeout would make poll wait without limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

void DecodeStatus(int status, int* exit_code, int* sig) {
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    *exit_code = -1;
    *sig = WTERMSIG(status);
  }
}

}  // namespace

std::string CorbiskPath() { return std::string(VELLIMAR_BUILD_DIR) + "/cmd/corbisk/corbisk"; }

ProcessResult RunProcess(const ProcessOptions& options) {
  testsupport::SubprocessOptions o;
  o.clear_env = true;
  for (const std::string& kv : options.env) {
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; an entry without '=' becomes a
    // name with an empty value.
    size_t eq = kv.find('=');
    o.env.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
  }
  if (options.stdin_text.empty()) {
    o.stdin_file = options.stdin_path;
  } else {
    o.input = options.stdin_text;
  }
  o.new_session = true;
  return testsupport::Run(options.argv, o, options.timeout);
}

// ---- PtyProcess ----------------------------------------------------------------

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  struct winsize ws = {24, 200, 0, 0};
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
    // original pipe ends close.
    dup2(out[1], 1);
    execve(args[0], args.data(), envp.data());
    // Reached when execve fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // While the parent held this write end, the pipe would not report end of file.
  close(out[1]);
  stdout_fd_ = out[0];
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (!done_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  close(master_);
  close(stdout_fd_);
}

void PtyProcess::DrainStdout(int timeout_ms) {
  for (;;) {
    struct pollfd p = {stdout_fd_, POLLIN, 0};
    // The timeout applies to each poll, so it limits the silence, not the total time.
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return;
    stdout_.append(buf, static_cast<size_t>(n));
  }
}

void PtyProcess::ReadSome(std::chrono::milliseconds timeout) {
  struct pollfd p = {master_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool PtyProcess::WaitFor(const std::string& text, size_t from, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (output_.find(text, from) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    size_t before = output_.size();
    // Slices of at most 100 ms let the loop notice early that the child has ended.
    ReadSome(std::chrono::milliseconds(std::min(RemainingMs(deadline), 100)));
    if (output_.size() == before) {
      // Nothing came: the child may have ended (the master then reads EIO).
      int status;
      if (!done_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        int code = -1;
        DecodeStatus(status, &code, &signal_);
        exit_code_cache_ = code;
      }
      if (done_) {
        // The child may have written between the last read and its exit, so read once more before
        // judging.
        ReadSome(std::chrono::milliseconds(50));
        return output_.find(text, from) != std::string::npos;
      }
    }
  }
  return true;
}

void PtyProcess::Send(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(master_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

struct termios PtyProcess::Termios() const {
  struct termios t {};
  tcgetattr(master_, &t);
  return t;
}

bool PtyProcess::WaitForTermios(const std::function<bool(const struct termios&)>& pred,
                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred(Termios())) {
    if (Clock::now() >= deadline) return false;
    usleep(2000);
  }
  return true;
}

void PtyProcess::Signal(int sig) { kill(pid_, sig); }

int PtyProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done_) {
    ReadSome(std::chrono::milliseconds(20));
    // Both channels are emptied while waiting; a child blocked on a full pipe or terminal would
    // not exit.
    DrainStdout(0);
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      DecodeStatus(status, &exit_code_cache_, &signal_);
      break;
    }
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      done_ = true;
      // -2 tells a timeout from the -1 of a child killed by a signal.
      return -2;
    }
  }
  // Drain what is left on the terminal and the pipe.
  for (int i = 0; i < 5; ++i) ReadSome(std::chrono::milliseconds(10));
  DrainStdout(100);
  return exit_code_cache_;
}

}  // namespace corbisk_test
