#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Owns fd and reads to end of file. The lock covers only the append, so out() and err() do not
// wait on a quiet child.
void ReadAll(int fd, std::mutex& mu, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env, const std::vector<std::string>& unset)
    : Subprocess(argv, SubprocessOptions{.input = input, .env = env, .unset = unset}) {}

Subprocess::Subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_file.empty()) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, options.stdin_file.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> envs;
  for (char** e = environ; !options.clear_env && *e != nullptr; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset) drop = drop || u == key;
    if (!drop) envs.push_back(kv);
  }
  for (const auto& [k, v] : options.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int rc = posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  out_reader_ = std::thread(ReadAll, out[0], std::ref(mu_), std::ref(out_));
  err_reader_ = std::thread(ReadAll, err[0], std::ref(mu_), std::ref(err_));
  in_writer_ = std::thread([fd = in[1], input = options.input] {
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

Subprocess::~Subprocess() {
  // A child that Running() has already reaped still has its pipe threads to
  // join.
  if (Running()) Signal(SIGKILL);
  Wait(std::chrono::seconds(30));
}

bool Subprocess::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

void Subprocess::Signal(int sig) {
  // After reaping, the pid may belong to another process, so it is no longer signalled.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

ProcessResult Subprocess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      Signal(SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = st;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (in_writer_.joinable()) in_writer_.join();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  int st = *status_;
  res.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  res.out = out();
  res.err = err();
  return res;
}

std::string Subprocess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Subprocess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

ProcessResult Run(const std::vector<std::string>& argv, const std::string& input,
                  std::chrono::milliseconds timeout) {
  Subprocess p(argv, input);
  return p.Wait(timeout);
}

ProcessResult Run(const std::vector<std::string>& argv, const SubprocessOptions& options,
                  std::chrono::milliseconds timeout) {
  Subprocess p(argv, options);
  return p.Wait(timeout);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vellimar-test.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl must be a writable array.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  std::ofstream f(p, std::ios::binary);
  f << text;
  return p;
}

}  // namespace testsupport
