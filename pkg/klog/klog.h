// klog: the levelled logger of both programs.
//
//   KLOG(INFO) << "Starting webhook server...";
//   KLOG(ERROR) << base::format::Sprintf("failed to get configmap %s: %v", name, err);
//   KLOG_V(4) << base::format::Sprintf("Policy %s", text);
//   if (klog::VEnabled(4)) { ...build an expensive message... }
//
// Each message is one line "Lmmdd hh:mm:ss.uuuuuu PID file:line] msg"; a line
// end is added only when the message has none, so a message ending in "\n"
// is still one line. Levels INFO, WARNING, ERROR and FATAL; a FATAL message
// is written, the log is flushed and the process ends with exit code 255.
// KLOG_V(n) lines are info lines written only when the verbosity `v` is at
// least n, or the `vmodule` entry matching the source file's base name
// (without its extension) is.
//
// Destinations follow the logger's flags: with `logtostderr` every line goes
// to standard error and nowhere else; without it lines go to log files (in
// `log_dir`, or the system's temporary directory when that is empty or
// unusable; one file per level, each holding its level and those above),
// and also to standard error when `alsologtostderr` is on or the level is at
// least `stderrthreshold`. Files are made at the first line they receive. A
// log file that cannot be created or written ends the process with
// "log: exiting because of error: %s" on standard error and exit code 2.
// Info lines bound for files are buffered until the next flush; warnings and
// above are written through at once.
//
// Lines written through glog's own LOG()/VLOG() (by a linked library; our
// code uses KLOG) are taken in the same way once Init has run.
//
// Everything here is thread-safe; all writes and flushes are serialised under
// one lock, so lines from any thread come out whole. The logger's state lives
// for the whole process and is never destroyed.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/source_location.h"
#include "pkg/flags/flags.h"

namespace klog {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Names the program for the log file names and takes glog's lines into this
// logger. Call once, first thing in main.
void Init(const char* argv0);

// Sets `logtostderr` now; called before AddFlags it also sets the default
// that the usage shows.
void SetLogToStderr(bool on);

// Registers logtostderr, alsologtostderr, v (also -v), stderrthreshold,
// vmodule, log_backtrace_at and log_dir, bound to the logger's state; a value
// given on the command line takes effect as it is parsed.
void AddFlags(flags::FlagSet& fs);
// Registers log-flush-frequency (default 5s). The value is parsed, checked
// and shown, and is not used: the flush task's period is fixed when it starts.
void AddFlushFrequencyFlag(flags::FlagSet& fs);
std::chrono::nanoseconds FlushFrequency();
// Completes the settings after parsing; call once the command line is read.
void ApplyFlags();
// Writes the flag dump ("FLAG: --%s=%q" lines) at verbosity 2, as lines of
// the caller's place.
void LogFlags(const flags::FlagSet& fs, base::SourceLocation where = base::SourceLocation::current());

// Starts a task that flushes the log at once and again `period` after each
// flush has ended, for the life of the process.
void StartFlushDaemon(std::chrono::nanoseconds period);
// Writes buffered lines out to the log files.
void Flush();

// The sink of the process's general-purpose log: each write becomes one info
// line, with no date or prefix of the writer's own.
void StdLogWrite(std::string_view text, base::SourceLocation where = base::SourceLocation::current());

// The error-reporting hook for errors that are handled but not returned: one
// error line with the error's text; then, when less than 1 ms has passed
// since the previous report ended, waits out the rest of that millisecond.
void HandleError(const base::Error& err, base::SourceLocation where = base::SourceLocation::current());

// True when a KLOG_V(level) line at the caller's place would be written.
bool VEnabled(int level, base::SourceLocation where = base::SourceLocation::current());

namespace internal {

bool VOn(int level, const char* file);
// Writes one message; the file is the source path (its base name is shown).
void Emit(Severity severity, std::string_view file, int line, std::string_view text);

class LogMessage {
 public:
  LogMessage(Severity severity, const char* file, int line) : severity_(severity), file_(file), line_(line) {}
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage() { Emit(severity_, file_, line_, stream_.str()); }
  std::ostream& stream() { return stream_; }

 private:
  Severity severity_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

class FatalMessage {
 public:
  FatalMessage(const char* file, int line) : file_(file), line_(line) {}
  FatalMessage(const FatalMessage&) = delete;
  FatalMessage& operator=(const FatalMessage&) = delete;
  [[noreturn]] ~FatalMessage();
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

// Lets `cond ? (void)0 : Voidify() & stream << ...` type-check.
struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace internal
}  // namespace klog

#define KLOG(severity) KLOG_##severity##_
#define KLOG_INFO_ ::klog::internal::LogMessage(::klog::Severity::kInfo, __FILE__, __LINE__).stream()
#define KLOG_WARNING_ ::klog::internal::LogMessage(::klog::Severity::kWarning, __FILE__, __LINE__).stream()
#define KLOG_ERROR_ ::klog::internal::LogMessage(::klog::Severity::kError, __FILE__, __LINE__).stream()
#define KLOG_FATAL_ ::klog::internal::FatalMessage(__FILE__, __LINE__).stream()
#define KLOG_V(level) \
  !::klog::internal::VOn((level), __FILE__) ? (void)0 : ::klog::internal::Voidify() & KLOG_INFO_
