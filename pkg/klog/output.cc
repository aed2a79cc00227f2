// Where a line goes and how it looks: the "Lmmdd hh:mm:ss.uuuuuu PID
// file:line] " header, standard error, the per-level log files with their
// fallback directory, buffering and flushing, and the exit on a log file
// that cannot be written.
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/klog/state.h"

namespace klog {
namespace internal {

// Built on first use and never deleted, so the detached flush thread and code running during exit
// still find valid state. C++ makes the static's initialisation happen once even when several
// threads race to it.
State& S() {
  static State* state = new State;
  return *state;
}

// Returns a view into the caller's string, not a copy: "pkg/klog/output.cc" gives "output.cc", and
// a path with no slash comes back whole.
std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// write() may accept only part of the data, so the loop goes on with what is left. An interrupted
// call is retried; any other error drops the rest without a report.
void WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "    @ ";
    out +=
        symbols != nullptr ? symbols[i] : base::format::Sprintf("%d", reinterpret_cast<uintptr_t>(frames[i]));
    out += "\n";
  }
  // backtrace_symbols allocates the array and its strings as one block, so one free releases all
  // of it; freeing null does nothing.
  std::free(symbols);
  return out;
}

void StartPeriodicFlush(std::chrono::nanoseconds period) {
  std::thread([period] {
    for (;;) {
      Flush();
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

namespace {

// Writes out what a file holds; the error text on failure.
std::string WritePending(LogFile& file) {
  // This view points into file.pending, so the buffer must not change until the loop is done. The
  // caller holds mu.
  std::string_view data = file.pending;
  while (!data.empty()) {
    ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = base::format::Sprintf("write %s: %s", file.path, base::ErrnoText(errno));
      // The unsent bytes are dropped here, so the last writes in ExitOnFileError do not try them
      // again on this file.
      file.pending.clear();
      return err;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  file.pending.clear();
  return {};
}

// Ends the process after a log file failed; mu is held.
[[noreturn]] void ExitOnFileError(State& s, const std::string& err) {
  WriteFd(STDERR_FILENO, base::format::Sprintf("log: exiting because of error: %s\n", err));
  for (LogFile& f : s.files) {
    if (f.fd >= 0) (void)WritePending(f);
  }
  // _Exit runs no exit handlers or static destructors and flushes no stdio, hence the explicit
  // fflush. Since mu is still held, a destructor that logged during a normal exit would block on
  // it.
  std::fflush(stdout);
  std::_Exit(2);
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string ShortHostname() {
  // The zeroed array and the length of one less keep a terminator in place even if a long name is
  // cut off without one.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "unknownhost";
  std::string name = host;
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name.empty() ? "unknownhost" : name;
}

std::string UserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // A uid with no passwd entry gives return value 0 with a null result, so both are tested.
  // pw_name points into buf and is copied into the returned string before buf goes away.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && *pw.pw_name) {
    return pw.pw_name;
  }
  return "unknownuser";
}

std::string ProgramName(State& s) {
  if (!s.program.empty()) return s.program;
  return program_invocation_short_name;
}

// Opens the file of one level in the first usable directory; mu is held.
std::string CreateFile(State& s, int severity, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string program = ProgramName(s);
  std::string name = base::format::Sprintf("%s.%s.%s.log.%s.", program, ShortHostname(), UserName(),
                                           kSeverityNames[severity]);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()));
  name += stamp;
  std::vector<std::string> dirs;
  if (!s.log_dir.empty()) dirs.push_back(s.log_dir);
  // The temporary directory is last in the list, so there is at least one attempt. If all fail,
  // only the last directory's error is reported.
  dirs.push_back(TempDir());
  std::string last_error;
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      last_error = base::format::Sprintf("open %s: %s", path, base::ErrnoText(errno));
      continue;
    }
    // symlink fails on an existing name, so the old link is removed first. The target is the bare
    // file name, resolved relative to the link's own directory. Failures are ignored because
    // logging does not depend on the link.
    std::string link = dir + "/" + program + "." + kSeverityNames[severity];
    ::unlink(link.c_str());
    (void)::symlink(name.c_str(), link.c_str());
    LogFile& file = s.files[severity];
    file.fd = fd;
    file.path = path;
    char created[32];
    std::strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S", &tm);
    // The preamble is only placed in the buffer; it reaches the disk with the file's first write,
    // ahead of any line.
    file.pending = base::format::Sprintf(
        "Log file created at: %s\nRunning on machine: %s\n"
        "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu pid file:line] msg\n",
        std::string(created), ShortHostname());
    return {};
  }
  return base::format::Sprintf("log: cannot create log: %s", last_error);
}

// Sends one finished line where the settings say; mu is held.
void Output(State& s, int severity, const std::string& data) {
  if (s.to_stderr.load()) {
    WriteFd(STDERR_FILENO, data);
    return;
  }
  if (s.also_to_stderr.load() || severity >= s.stderr_threshold.load()) WriteFd(STDERR_FILENO, data);
  std::time_t now = std::time(nullptr);
  // A level's file also receives the lines of every level above it.
  for (int k = severity; k >= 0 && s.files[k].fd < 0; --k) {
    // Files are opened from the line's level down to 0 and a failure ends the process, so an open
    // file means all lower ones are open too and the loop may stop there. A first ERROR line opens
    // 2, 1 and 0; a later FATAL line opens only 3.
    std::string err = CreateFile(s, k, now);
    if (!err.empty()) {
      WriteFd(STDERR_FILENO, data);  // the line still appears somewhere
      ExitOnFileError(s, err);
    }
  }
  for (int k = severity; k >= 0; --k) {
    LogFile& file = s.files[k];
    file.pending += data;
    // The test uses the line's severity, not the file's: a warning writes out files 1 and 0, and
    // takes along the info lines buffered before it in file 0.
    if (severity >= static_cast<int>(Severity::kWarning) || file.pending.size() >= kFileBufferSize) {
      std::string err = WritePending(file);
      if (!err.empty()) ExitOnFileError(s, err);
    }
  }
}

std::string Header(int severity, std::string_view base, int line) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // The remainder keeps the sign of a time before the epoch: -250 becomes 999750.
  if (micros < 0) micros += 1000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%c%02d%02d %02d:%02d:%02d.%06d %7d ", "IWEF"[severity],
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros),
                        static_cast<int>(getpid()));
  std::string out(buf, static_cast<size_t>(n));
  out.append(base);
  out += ':';
  out += std::to_string(line);
  out += "] ";
  return out;
}

}  // namespace

void Emit(Severity severity, std::string_view file, int line, std::string_view text) {
  State& s = S();
  int sev = static_cast<int>(severity);
  std::string_view base = Basename(file);
  // The header is built before the lock is taken, so lines from different threads can land
  // slightly out of timestamp order.
  std::string data = Header(sev, base, line);
  data.append(text);
  // The header makes data non-empty even when text is empty, so back() has a character to read.
  if (data.back() != '\n') data.push_back('\n');
  std::lock_guard<std::mutex> lock(s.mu);
  // The trace joins the line itself and so goes to the same destinations under the same lock.
  if (s.trace_set.load() && s.trace_line == line && base == s.trace_file) data += StackTrace();
  Output(s, sev, data);
  if (severity != Severity::kFatal) return;
  // Files are written directly here because Flush would lock mu a second time and deadlock.
  std::string trace = StackTrace();
  WriteFd(STDERR_FILENO, trace);
  for (LogFile& f : s.files) {
    if (f.fd < 0) continue;
    f.pending += trace;
    (void)WritePending(f);
  }
  std::fflush(stdout);
  std::_Exit(255);
}

FatalMessage::~FatalMessage() {
  Emit(Severity::kFatal, file_, line_, stream_.str());
  std::_Exit(255);  // Emit does not return for a fatal line
}

}  // namespace internal

using internal::ExitOnFileError;
using internal::LogFile;
using internal::S;
using internal::State;
using internal::WritePending;

// Holds mu for the whole pass, so threads that log meanwhile wait for the disk. It must not be
// called with mu held.
void Flush() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  for (LogFile& file : s.files) {
    if (file.fd < 0 || file.pending.empty()) continue;
    std::string err = WritePending(file);
    if (!err.empty()) ExitOnFileError(s, err);
  }
}

void StdLogWrite(std::string_view text, base::SourceLocation where) {
  internal::Emit(Severity::kInfo, where.file_name(), static_cast<int>(where.line()), text);
}

void HandleError(const base::Error& err, base::SourceLocation where) {
  internal::Emit(Severity::kError, where.file_name(), static_cast<int>(where.line()), err.String());
  // A burst of errors is slowed to one report per millisecond.
  State& s = S();
  // Emit has already released mu, so the wait below holds up only other HandleError callers, not
  // ordinary log lines. With 0.3 ms gone since the last report, the caller sleeps about 0.7 ms.
  std::lock_guard<std::mutex> lock(s.report_mu);
  auto since = std::chrono::steady_clock::now() - s.last_report;
  if (since < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1) - since);
  // Taken after the sleep, so the next interval counts from the end of this report.
  s.last_report = std::chrono::steady_clock::now();
}

}  // namespace klog
