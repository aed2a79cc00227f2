// The logger writes its lines itself and uses glog only as a source of lines.
// glog 0.6 gets the line format right through a prefix callback, but not the
// rest of what this logger promises: it cuts every message at 30000 bytes, it
// drops lines and carries on when a log file cannot be created (no fallback
// from an unusable log_dir to the temporary directory, no exit code 2), it
// never notices a failed write, and every one of its settings can be changed
// from GLOG_* environment variables. So glog's own outputs are switched off
// and its lines come in through a sink.

#include "pkg/klog/klog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glog/logging.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/file.h"

namespace klog {
namespace {

using std::chrono::nanoseconds;

// A severity's number indexes these names, State::files and the letters "IWEF" in Header, so all
// of them must keep the same order and length.
constexpr int kNumSeverities = 4;
constexpr const char* kSeverityNames[kNumSeverities] = {"INFO", "WARNING", "ERROR", "FATAL"};
// Info lines wait in memory until a flush or until this much has gathered.
constexpr size_t kFileBufferSize = 256 * 1024;

// One entry of the vmodule list. Entries keep the order of the flag, which matters because VOn
// stops at the first match.
struct ModulePattern {
  std::string pattern;
  // True when the pattern has no wildcard characters, so plain equality is enough.
  bool literal;
  int level;
};

// One level's log file. It is opened by the first line that needs it, not at start-up, and `fd`
// stays -1 until then.
struct LogFile {
  int fd = -1;
  std::string path;
  std::string pending;  // lines not yet written
};

// One mutex covers both the file state and the writing of a line, so lines from different threads
// do not interleave. The atomics are settings that can be read without it.
struct State {
  std::mutex mu;
  std::string program;                                  // guarded by mu
  std::string log_dir;                                  // guarded by mu
  std::vector<ModulePattern> vmodule;                   // guarded by mu
  // The key is the pointer, not the text it points to. Lookups are cheap, but a pointer passed to
  // VOn must keep naming the same file for as long as the entry lives, as a compiler-supplied file
  // name does.
  std::unordered_map<const char*, int> vmodule_levels;  // by source path; guarded by mu
  std::string trace_file;                               // guarded by mu
  int trace_line = 0;                                   // guarded by mu
  LogFile files[kNumSeverities];                        // guarded by mu

  std::atomic<bool> to_stderr{false};
  std::atomic<bool> also_to_stderr{false};
  std::atomic<int> stderr_threshold{static_cast<int>(Severity::kError)};
  std::atomic<int> verbosity{0};
  // Mirrors whether `vmodule` has entries, so that VOn can skip the mutex in the usual case;
  // trace_set does the same for the trace location.
  std::atomic<bool> vmodule_set{false};
  std::atomic<bool> trace_set{false};

  nanoseconds flush_frequency{std::chrono::seconds(5)};  // main thread only

  // Separate from `mu` because HandleError sleeps while holding it; ordinary logging must not wait
  // for that.
  std::mutex report_mu;
  std::chrono::steady_clock::time_point last_report;  // guarded by report_mu
};

// Never destroyed: flush tasks and late writers may run while the process
// ends.
State& S() {
  // The initialization of a local static is thread-safe and happens on first use, so logging works
  // even from another file's static constructors.
  static State* state = new State;
  return *state;
}

// Returns a view into `path`, valid only while the caller's text is. A path without a slash comes
// back whole.
std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Best effort: it resumes after a short write or an interrupting signal, and on any other error
// drops the rest silently.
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

// Writes out what a file holds; the error text on failure.
std::string WritePending(LogFile& file) {
  // `data` is a view into file.pending, so the string must not change until the loop is done.
  std::string_view data = file.pending;
  while (!data.empty()) {
    ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = format::Sprintf("write %s: %s", file.path, base::ErrnoText(errno));
      // The lines are dropped on failure as well. ExitOnFileError goes over every file again, and
      // with an empty buffer it does not retry the one that has just failed.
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
  WriteFd(STDERR_FILENO, format::Sprintf("log: exiting because of error: %s\n", err));
  // The other files still get their buffered lines; errors from these writes are ignored since the
  // process is ending anyway.
  for (LogFile& f : s.files) {
    if (f.fd >= 0) (void)WritePending(f);
  }
  // _Exit runs no atexit handlers and flushes no stdio buffers, so stdout has to be flushed by
  // hand.
  std::fflush(stdout);
  std::_Exit(2);
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the log path would begin at the root directory.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string ShortHostname() {
  // The zero fill and the size less one keep the name terminated even where gethostname cuts it
  // off without a final NUL.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "unknownhost";
  std::string name = host;
  // Keeps the part before the first dot, so "node.a.b" becomes "node". A name that starts with a
  // dot ends up empty and falls back below.
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name.empty() ? "unknownhost" : name;
}

std::string UserName() {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, and then only `result` is null. The name
  // lies in `buf`, so it is copied into the returned string.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && *pw.pw_name) {
    return pw.pw_name;
  }
  return "unknownuser";
}

std::string ProgramName(State& s) {
  // Empty until Init has run, or when Init got no name; the C library's own record of the program
  // name then serves. The caller holds mu.
  if (!s.program.empty()) return s.program;
  return program_invocation_short_name;
}

// Opens the file of one level in the first usable directory; mu is held.
std::string CreateFile(State& s, int severity, std::time_t now) {
  // `now` comes from the caller, so files opened for the same line carry the same time stamp.
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string program = ProgramName(s);
  // The full name is program.host.user.log.LEVEL.yyyymmdd-hhmmss.pid; the pid keeps apart two
  // processes that start within the same second.
  std::string name =
      format::Sprintf("%s.%s.%s.log.%s.", program, ShortHostname(), UserName(), kSeverityNames[severity]);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()));
  name += stamp;
  std::vector<std::string> dirs;
  // The configured directory is tried first and the temporary one second. If both fail, the error
  // returned is that of the last one tried.
  if (!s.log_dir.empty()) dirs.push_back(s.log_dir);
  dirs.push_back(TempDir());
  std::string last_error;
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    // O_CLOEXEC keeps the descriptor from programs this process later executes. The mode is
    // further reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      last_error = format::Sprintf("open %s: %s", path, base::ErrnoText(errno));
      continue;
    }
    // A stable name such as prog.INFO points to the newest file. The old link is removed first
    // because symlink does not replace one, and the target is a bare file name, so it resolves
    // within `dir`. Failures here do not stop the logging.
    std::string link = dir + "/" + program + "." + kSeverityNames[severity];
    ::unlink(link.c_str());
    (void)::symlink(name.c_str(), link.c_str());
    LogFile& file = s.files[severity];
    file.fd = fd;
    file.path = path;
    char created[32];
    std::strftime(created, sizeof created, "%Y/%m/%d %H:%M:%S", &tm);
    // The preamble is only buffered; it reaches the disk together with the first lines written to
    // the file.
    file.pending = format::Sprintf(
        "Log file created at: %s\nRunning on machine: %s\n"
        "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu pid file:line] msg\n",
        std::string(created), ShortHostname());
    return {};
  }
  return format::Sprintf("log: cannot create log: %s", last_error);
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  // backtrace_symbols returns one allocated block, so a single free releases it all. It returns
  // null when memory runs out, and the raw addresses are printed instead.
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "    @ ";
    out += symbols != nullptr ? symbols[i] : format::Sprintf("%d", reinterpret_cast<uintptr_t>(frames[i]));
    out += "\n";
  }
  std::free(symbols);
  return out;
}

// Sends one finished line where the settings say; mu is held.
void Output(State& s, int severity, const std::string& data) {
  // Returns before any file is looked at, so with this setting no log file is created by a line.
  if (s.to_stderr.load()) {
    WriteFd(STDERR_FILENO, data);
    return;
  }
  // One condition with two causes, so a line that meets both is still written to stderr once here.
  if (s.also_to_stderr.load() || severity >= s.stderr_threshold.load()) WriteFd(STDERR_FILENO, data);
  std::time_t now = std::time(nullptr);
  // A level's file also receives the lines of every level above it.
  for (int k = severity; k >= 0 && s.files[k].fd < 0; --k) {
    std::string err = CreateFile(s, k, now);
    if (!err.empty()) {
      // The line must go out before the exit, since no file may hold it.
      WriteFd(STDERR_FILENO, data);  // the line still appears somewhere
      ExitOnFileError(s, err);
    }
  }
  for (int k = severity; k >= 0; --k) {
    LogFile& file = s.files[k];
    file.pending += data;
    // The test uses the line's severity, not the file's level. An ERROR is therefore written at
    // once to the ERROR, WARNING and INFO files, taking along the info lines buffered before it.
    if (severity >= static_cast<int>(Severity::kWarning) || file.pending.size() >= kFileBufferSize) {
      std::string err = WritePending(file);
      if (!err.empty()) ExitOnFileError(s, err);
    }
  }
}

// Gives a prefix like "W0102 03:04:05.000678    1234 file.cc:56] ". `severity` indexes a
// four-letter string and must lie between 0 and 3.
std::string Header(int severity, std::string_view base, int line) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // The remainder is negative for a clock set before 1970; adding a million brings it back into 0
  // to 999999.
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

// Go's strconv.Atoi, narrowed to int.
base::Error Atoi(std::string_view text, int& out) {
  // The sign is cut from `s` alone, leaving `text` complete for the messages.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  int64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
    // Checked before multiplying: `v` is at most 2^40 when it grows, so the result stays far
    // inside 64 bits. Later characters are still checked, which lets a syntax error win over a
    // range error.
    if (v > (int64_t{1} << 40))
      range = true;
    else
      v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (range || v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return base::Errorf("strconv.Atoi: parsing %q: value out of range", text);
  }
  // Reached only for a valid number that fits, so callers keep their old value on any error.
  out = static_cast<int>(v);
  return {};
}

// The flags' values, bound to the logger's state.

class BoolValue : public flags::Value {
 public:
  // Holds a bare pointer; AddFlags passes members of the State, which lives until the process
  // ends.
  explicit BoolValue(std::atomic<bool>* target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (text == t) {
        target_->store(true);
        return {};
      }
    }
    for (auto f : kFalse) {
      if (text == f) {
        target_->store(false);
        return {};
      }
    }
    // No spelling matched, and the target has not been touched.
    return base::Error("parse error");
  }
  std::string String() const override { return target_->load() ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  std::atomic<bool>* target_;
};

class LevelValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    int v = 0;
    // An Error converts to true when it carries a failure, so this returns before the setting
    // changes.
    if (base::Error err = Atoi(text, v)) return err;
    S().verbosity.store(v);
    return {};
  }
  std::string String() const override { return std::to_string(S().verbosity.load()); }
  std::string Type() const override { return "Level"; }
};

class SeverityValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "warning" is upper-cased and found at index 1, the same value that the number "1" would
    // store.
    for (int k = 0; k < kNumSeverities; ++k) {
      if (upper == kSeverityNames[k]) {
        S().stderr_threshold.store(k);
        return {};
      }
    }
    int v = 0;
    if (base::Error err = Atoi(text, v)) return err;
    // Numbers are not held to 0 through 3. A threshold of 4 is above FATAL, so Output then sends
    // no line to stderr on account of its severity.
    S().stderr_threshold.store(v);
    return {};
  }
  std::string String() const override { return std::to_string(S().stderr_threshold.load()); }
  std::string Type() const override { return "severity"; }
};

class ModuleValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    const base::Error syntax("syntax error: expect comma-separated list of filename=N");
    // Built apart from the live list and swapped in at the end, so a bad item leaves the current
    // patterns working.
    std::vector<ModulePattern> filter;
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
      // Moving one past the end finishes the loop when no comma is left; with `<=` in the
      // condition, size() itself would still be visited.
      start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
      if (item.empty()) continue;  // a trailing comma, say
      size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size() ||
          item.find('=', eq + 1) != std::string_view::npos) {
        return syntax;
      }
      int level = 0;
      // A malformed level reports the general syntax message, not the number parser's own text.
      if (Atoi(item.substr(eq + 1), level)) return syntax;
      if (level < 0) return base::Error("negative value for vmodule level");
      if (level == 0) continue;  // harmless, and not worth a lookup
      std::string pattern(item.substr(0, eq));
      bool literal = pattern.find_first_of("*?[\\") == std::string::npos;
      filter.push_back({pattern, literal, level});
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // The new patterns, the cleared cache and the flag change under one lock, so VOn cannot store
    // a level from the old list after the new one is in place.
    s.vmodule = std::move(filter);
    s.vmodule_levels.clear();
    s.vmodule_set.store(!s.vmodule.empty());
    return {};
  }
  std::string String() const override {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string out;
    for (const ModulePattern& m : s.vmodule) {
      if (!out.empty()) out += ',';
      out += format::Sprintf("%s=%d", m.pattern, m.level);
    }
    return out;
  }
  std::string Type() const override { return "moduleSpec"; }
};

class TraceValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    State& s = S();
    // The empty text switches the trace off and resets both fields, so String shows ":0"
    // afterwards.
    if (text.empty()) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.trace_file.clear();
      s.trace_line = 0;
      s.trace_set.store(false);
      return {};
    }
    const base::Error syntax("syntax error: expect file.cc:234");
    size_t colon = text.find(':');
    // Exactly one colon is allowed: "file.cc:12" passes, while "file.cc" and "a:b.cc:12" do not.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return syntax;
    std::string_view file = text.substr(0, colon);
    if (file.find('.') == std::string_view::npos) return syntax;
    int line = 0;
    if (Atoi(text.substr(colon + 1), line)) return syntax;
    if (line <= 0) return base::Error("negative or zero value for level");
    std::lock_guard<std::mutex> lock(s.mu);
    s.trace_file = std::string(file);
    s.trace_line = line;
    // Set last and under mu, which Emit also holds when it reads the three trace fields.
    s.trace_set.store(true);
    return {};
  }
  std::string String() const override {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return format::Sprintf("%s:%d", s.trace_file, s.trace_line);
  }
  std::string Type() const override { return "traceLocation"; }
};

class DirValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Only CreateFile reads this, so a change has no effect on levels whose file is already open.
    s.log_dir = std::string(text);
    return {};
  }
  std::string String() const override {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log_dir;
  }
  std::string Type() const override { return "string"; }
};

// Takes the lines written through glog's LOG() into this logger.
class GlogSink : public google::LogSink {
 public:
  // glog may call this from any thread that logs; Emit does the locking. The line gets its time
  // from Header, so `time` is not used.
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    // Clamped because the value becomes an array index: below 0 counts as INFO and above 3 as
    // FATAL.
    int sev = severity < 0 ? 0 : severity >= kNumSeverities ? kNumSeverities - 1 : severity;
    // The length is passed along because `message` need not end in a NUL.
    internal::Emit(static_cast<Severity>(sev), full_filename != nullptr ? full_filename : base_filename, line,
                   std::string_view(message, message_len));
  }
};

// glog's hook type carries the GNU attribute, which clang holds part of the
// function's type; the standard one would not convert.
__attribute__((noreturn)) void GlogFailure() {
  // glog calls this after a fatal line and expects it not to return. _Exit would lose the buffered
  // lines and stdout, so both are flushed first.
  Flush();
  std::fflush(stdout);
  std::_Exit(255);
}

void StartPeriodicFlush(nanoseconds period) {
  // Each call starts another thread, and none is ever stopped. They may still be in Flush while
  // the process ends, which is why the State is never destroyed.
  std::thread([period] {
    for (;;) {
      Flush();
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

}  // namespace

void Init(const char* argv0) {
  State& s = S();
  {
    // The lock ends with this block. mu is not recursive, and a line that arrives through the sink
    // locks it again in Emit.
    std::lock_guard<std::mutex> lock(s.mu);
    s.program = std::string(Basename(argv0 != nullptr ? argv0 : ""));
  }
  // A second Init only renames the program. Without this test it would add another sink, and each
  // glog line would come out twice.
  if (!google::IsGoogleLoggingInitialized()) {
    google::InitGoogleLogging(argv0);
    // glog writes nothing itself; its sink passes every line on.
    FLAGS_logtostderr = false;
    FLAGS_logtostdout = false;
    FLAGS_alsologtostderr = false;
    // One above FATAL, so no glog line is severe enough for glog's own stderr output.
    FLAGS_stderrthreshold = kNumSeverities;
    FLAGS_minloglevel = 0;
    for (int k = 0; k < kNumSeverities; ++k) google::SetLogDestination(k, "");
    // glog keeps the bare pointer, so the sink is left allocated for the life of the process.
    google::AddLogSink(new GlogSink);
    google::InstallFailureFunction(&GlogFailure);
    // The logger's own periodic flush, beside whatever the program starts.
    StartPeriodicFlush(std::chrono::seconds(30));
  }
}

void SetLogToStderr(bool on) { S().to_stderr.store(on); }

void AddFlags(flags::FlagSet& fs) {
  State& s = S();
  fs.Var(std::make_unique<BoolValue>(&s.to_stderr), "logtostderr", "log to standard error instead of files");
  fs.Var(std::make_unique<BoolValue>(&s.also_to_stderr), "alsologtostderr",
         "log to standard error as well as files");
  fs.Var(std::make_unique<LevelValue>(), "v", "log level for V logs", 'v');
  fs.Var(std::make_unique<SeverityValue>(), "stderrthreshold",
         "logs at or above this threshold go to stderr");
  fs.Var(std::make_unique<ModuleValue>(), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  fs.Var(std::make_unique<TraceValue>(), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
  fs.Var(std::make_unique<DirValue>(), "log_dir", "If non-empty, write log files in this directory");
}

void AddFlushFrequencyFlag(flags::FlagSet& fs) {
  // The field is a plain value, not an atomic, so parsing has to happen on the same thread that
  // later calls FlushFrequency.
  fs.DurationVar(&S().flush_frequency, "log-flush-frequency",
                 "Maximum number of seconds between log flushes");
}

nanoseconds FlushFrequency() { return S().flush_frequency; }

void ApplyFlags() {
  // glog's VLOG() keeps its own verbosity; give it ours so that its lines
  // are gated alike.
  State& s = S();
  // This is a copy, so ApplyFlags has to run after the flags are parsed and again after any later
  // change.
  FLAGS_v = s.verbosity.load();
  std::vector<ModulePattern> modules;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The patterns are copied so that glog is called without mu held.
    modules = s.vmodule;
  }
  for (const ModulePattern& m : modules) google::SetVLOGLevel(m.pattern.c_str(), m.level);
}

void LogFlags(const flags::FlagSet& fs, base::SourceLocation where) {
  if (!VEnabled(2, where)) return;
  for (const std::string& line : fs.DumpLines()) {
    // The lines carry the caller's file and line, not those of this function.
    internal::Emit(Severity::kInfo, where.file_name(), static_cast<int>(where.line()), line);
  }
}

void StartFlushDaemon(nanoseconds period) { StartPeriodicFlush(period); }

void Flush() {
  State& s = S();
  // mu must be held across the writes: they empty the same buffers that Output appends to, and
  // ExitOnFileError relies on it.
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
  // The error is logged before any waiting, so the delay slows the caller but does not hold back
  // the report.
  internal::Emit(Severity::kError, where.file_name(), static_cast<int>(where.line()), err.String());
  // A burst of errors is slowed to one report per millisecond.
  State& s = S();
  // Held through the sleep, so threads that report together queue up and pass one by one.
  std::lock_guard<std::mutex> lock(s.report_mu);
  auto since = std::chrono::steady_clock::now() - s.last_report;
  // If 0.3 ms have passed since the last report, this sleeps for the other 0.7 ms.
  if (since < std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1) - since);
  // The clock is read again because the sleep may have run longer than asked.
  s.last_report = std::chrono::steady_clock::now();
}

bool VEnabled(int level, base::SourceLocation where) { return internal::VOn(level, where.file_name()); }

namespace internal {

bool VOn(int level, const char* file) {
  State& s = S();
  // Relaxed order is enough, as no other data depends on this value. This is the quick way out
  // when the global level already allows the line.
  if (s.verbosity.load(std::memory_order_relaxed) >= level) return true;
  if (!s.vmodule_set.load()) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.vmodule_levels.find(file);
  if (it == s.vmodule_levels.end()) {
    // Patterns match the file's base name without its extension; the first
    // matching pattern decides.
    std::string name(Basename(file));
    // Cuts at the last dot only: "state.h" becomes "state", and a name without a dot stays whole.
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    int found = 0;
    for (const ModulePattern& m : s.vmodule) {
      if (m.literal ? name == m.pattern : fnmatch(m.pattern.c_str(), name.c_str(), 0) == 0) {
        found = m.level;
        break;
      }
    }
    // The result is kept even when it is 0, so later calls from this file need just the one
    // lookup.
    it = s.vmodule_levels.emplace(file, found).first;
  }
  return it->second >= level;
}

void Emit(Severity severity, std::string_view file, int line, std::string_view text) {
  State& s = S();
  int sev = static_cast<int>(severity);
  std::string_view base = Basename(file);
  // Formatting happens before the lock is taken, to hold it for less time. Two threads may
  // therefore write their lines in a slightly different order than their time stamps.
  std::string data = Header(sev, base, line);
  data.append(text);
  // The header makes `data` non-empty, so back() is valid even for an empty text. A text that
  // already ends in a newline gets no second one.
  if (data.back() != '\n') data.push_back('\n');
  std::lock_guard<std::mutex> lock(s.mu);
  // The flag is tested first, so the comparisons are skipped while no location is set. The trace
  // becomes part of the line's data and goes wherever the line goes.
  if (s.trace_set.load() && s.trace_line == line && base == s.trace_file) data += StackTrace();
  Output(s, sev, data);
  // From here on the line is fatal: Output has already written it, and what remains is the trace
  // and the exit. mu stays held, so no other thread can log in between.
  if (severity != Severity::kFatal) return;
  std::string trace = StackTrace();
  // The trace goes to stderr whatever the destination flags say.
  WriteFd(STDERR_FILENO, trace);
  for (LogFile& f : s.files) {
    // No file is open when logging goes to stderr alone.
    if (f.fd < 0) continue;
    f.pending += trace;
    (void)WritePending(f);
  }
  std::fflush(stdout);
  // Status 255 marks a fatal line, as in GlogFailure, while a failed log file exits with 2.
  std::_Exit(255);
}

FatalMessage::~FatalMessage() {
  // The text gathered in stream_ goes out when the object is destroyed, and the process ends
  // there.
  Emit(Severity::kFatal, file_, line_, stream_.str());
  std::_Exit(255);  // Emit does not return for a fatal line
}

}  // namespace internal
}  // namespace klog
