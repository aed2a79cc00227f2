// The logger's flags (verbosity, vmodule, the destinations, the trace
// location) bound to its state, and the verbosity checks.
#include <fnmatch.h>

#include <cctype>
#include <limits>
#include <memory>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/klog/state.h"

namespace klog {

using internal::kNumSeverities;
using internal::kSeverityNames;
using internal::ModulePattern;
using internal::S;
using internal::State;

namespace {

// Go's strconv.Atoi, narrowed to int.
base::Error Atoi(std::string_view text, int& out) {
  // `s` is consumed while `text` stays whole, so error messages quote the input with its sign.
  // `out` is assigned only on success.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty string and also a lone "+" or "-", whose sign has just been removed.
  if (s.empty()) return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  int64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
    // Accumulation stops once `v` passes 2^40, so the 64-bit value cannot overflow however long
    // the input is. The loop still runs on, so a bad character later in the text is reported as a
    // syntax error, not a range error.
    if (v > (int64_t{1} << 40))
      range = true;
    else
      v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  // The sign is applied before this test, so -2147483648 is accepted while 2147483648 is out of
  // range.
  if (range || v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return base::Errorf("strconv.Atoi: parsing %q: value out of range", text);
  }
  out = static_cast<int>(v);
  return {};
}

// The flags' values, bound to the logger's state.

class BoolValue : public flags::Value {
 public:
  // The target is borrowed, not owned, and must outlive this object.
  explicit BoolValue(std::atomic<bool>* target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    // These exact spellings are the ones Go's strconv.ParseBool takes. Others, such as "yes" or
    // "tRUE", fail and leave the target as it was.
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
    return base::Error("parse error");
  }
  std::string String() const override { return target_->load() ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  std::atomic<bool>* target_;
};

// An integer setting held in an atomic; `type` is the name the usage shows.
class IntSettingValue : public flags::Value {
 public:
  IntSettingValue(std::atomic<int>* target, std::string type) : target_(target), type_(std::move(type)) {}
  base::Error Set(std::string_view text) override {
    int v = 0;
    // The value is stored only after the whole text has parsed. There is no limit beyond that of
    // int, so negative numbers are accepted.
    if (base::Error err = Atoi(text, v)) return err;
    target_->store(v);
    return {};
  }
  std::string String() const override { return std::to_string(target_->load()); }
  std::string Type() const override { return type_; }

 protected:
  // Protected so that SeverityValue can store a level it has found by name without going through
  // the number parser.
  std::atomic<int>* const target_;
  const std::string type_;
};

// stderrthreshold: a level's name in any case, or its number.
class SeverityValue : public IntSettingValue {
 public:
  SeverityValue() : IntSettingValue(&S().stderr_threshold, "severity") {}
  base::Error Set(std::string_view text) override {
    std::string upper(text);
    // std::toupper is undefined for negative values other than EOF, so the char goes through
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int k = 0; k < kNumSeverities; ++k) {
      if (upper == kSeverityNames[k]) {
        target_->store(k);
        return {};
      }
    }
    // The original text is passed on, not the upper-case copy, so a bad value is quoted as the
    // user typed it.
    return IntSettingValue::Set(text);
  }
};

class ModuleValue : public flags::Value {
 public:
  // The whole list is parsed into a local filter before the lock is taken; an error anywhere in it
  // leaves the patterns in force untouched.
  base::Error Set(std::string_view text) override {
    const base::Error syntax("syntax error: expect comma-separated list of filename=N");
    std::vector<ModulePattern> filter;
    size_t start = 0;
    // `start` may equal the size, which is the empty item after a trailing comma. For "a=1," it
    // goes 0, 4, then 5, and 5 ends the loop.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
      start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
      if (item.empty()) continue;  // a trailing comma, say
      size_t eq = item.find('=');
      // An item needs exactly one '=' with text on both sides: "a", "=1", "a=" and "a=1=2" are all
      // refused.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size() ||
          item.find('=', eq + 1) != std::string_view::npos) {
        return syntax;
      }
      int level = 0;
      if (Atoi(item.substr(eq + 1), level)) return syntax;
      if (level < 0) return base::Error("negative value for vmodule level");
      if (level == 0) continue;  // harmless, and not worth a lookup
      std::string pattern(item.substr(0, eq));
      // A pattern without wildcard characters is marked here once, so VOn can compare strings
      // instead of calling fnmatch.
      bool literal = pattern.find_first_of("*?[\\") == std::string::npos;
      filter.push_back({pattern, literal, level});
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.vmodule = std::move(filter);
    // VOn remembers the level it worked out for each source file. Those entries come from the old
    // patterns, so they must go under the same lock that installs the new ones.
    s.vmodule_levels.clear();
    // Tests s.vmodule because `filter` has been moved from. While this is false, VOn answers
    // without taking the mutex.
    s.vmodule_set.store(!s.vmodule.empty());
    return {};
  }
  // Rebuilds the list from the stored patterns, so dropped items do not come back: "a=1,,b=0"
  // reads as "a=1".
  std::string String() const override {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string out;
    for (const ModulePattern& m : s.vmodule) {
      if (!out.empty()) out += ',';
      out += base::format::Sprintf("%s=%d", m.pattern, m.level);
    }
    return out;
  }
  std::string Type() const override { return "moduleSpec"; }
};

class TraceValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    State& s = S();
    // An empty text turns the trace off; it is not a syntax error.
    if (text.empty()) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.trace_file.clear();
      s.trace_line = 0;
      s.trace_set.store(false);
      return {};
    }
    const base::Error syntax("syntax error: expect file.cc:234");
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return syntax;
    std::string_view file = text.substr(0, colon);
    // Emit compares this name with the base name of the source file, so it is given with its
    // extension and without a directory.
    if (file.find('.') == std::string_view::npos) return syntax;
    int line = 0;
    if (Atoi(text.substr(colon + 1), line)) return syntax;
    if (line <= 0) return base::Error("negative or zero value for level");
    std::lock_guard<std::mutex> lock(s.mu);
    s.trace_file = std::string(file);
    s.trace_line = line;
    s.trace_set.store(true);
    return {};
  }
  std::string String() const override {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // With no location set this gives ":0", which Set itself would refuse; the text that clears
    // the setting is the empty one.
    return base::format::Sprintf("%s:%d", s.trace_file, s.trace_line);
  }
  std::string Type() const override { return "traceLocation"; }
};

class DirValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override {
    State& s = S();
    // The directory is not checked here. It is read when a log file is created, so files already
    // open stay where they are.
    std::lock_guard<std::mutex> lock(s.mu);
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

}  // namespace

void SetLogToStderr(bool on) { S().to_stderr.store(on); }

// The bool and integer values point straight into the State, which is never destroyed, so a parsed
// flag acts on the logger at once. glog's own copy of the verbosity and patterns changes only when
// ApplyFlags runs.
void AddFlags(flags::FlagSet& fs) {
  State& s = S();
  fs.Var(std::make_unique<BoolValue>(&s.to_stderr), "logtostderr", "log to standard error instead of files");
  fs.Var(std::make_unique<BoolValue>(&s.also_to_stderr), "alsologtostderr",
         "log to standard error as well as files");
  fs.Var(std::make_unique<IntSettingValue>(&s.verbosity, "Level"), "v", "log level for V logs", 'v');
  fs.Var(std::make_unique<SeverityValue>(), "stderrthreshold",
         "logs at or above this threshold go to stderr");
  fs.Var(std::make_unique<ModuleValue>(), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  fs.Var(std::make_unique<TraceValue>(), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
  fs.Var(std::make_unique<DirValue>(), "log_dir", "If non-empty, write log files in this directory");
}

void AddFlushFrequencyFlag(flags::FlagSet& fs) {
  fs.DurationVar(&S().flush_frequency, "log-flush-frequency",
                 "Maximum number of seconds between log flushes");
}

std::chrono::nanoseconds FlushFrequency() { return S().flush_frequency; }

void LogFlags(const flags::FlagSet& fs, base::SourceLocation where) {
  // The check uses the caller's file, so a vmodule pattern naming that file can turn the dump on
  // while the global verbosity is below 2.
  if (!VEnabled(2, where)) return;
  for (const std::string& line : fs.DumpLines()) {
    internal::Emit(Severity::kInfo, where.file_name(), static_cast<int>(where.line()), line);
  }
}

bool VEnabled(int level, base::SourceLocation where) { return internal::VOn(level, where.file_name()); }

namespace internal {

// The global verbosity is a floor: a pattern can raise a file above it but not lower it. With
// verbosity 1 and "flags=3", level 3 is on for flags.cc and level 2 is off in files that match
// nothing.
bool VOn(int level, const char* file) {
  State& s = S();
  if (s.verbosity.load(std::memory_order_relaxed) >= level) return true;
  if (!s.vmodule_set.load()) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.vmodule_levels.find(file);
  if (it == s.vmodule_levels.end()) {
    // Patterns match the file's base name without its extension; the first
    // matching pattern decides.
    std::string name(Basename(file));
    // Only the last extension is removed, so "x/foo.pb.cc" is matched as "foo.pb".
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    int found = 0;
    for (const ModulePattern& m : s.vmodule) {
      if (m.literal ? name == m.pattern : fnmatch(m.pattern.c_str(), name.c_str(), 0) == 0) {
        found = m.level;
        break;
      }
    }
    // A file that matches no pattern is stored too, with level 0, so the list is not scanned again
    // for it.
    it = s.vmodule_levels.emplace(file, found).first;
  }
  return it->second >= level;
}

}  // namespace internal
}  // namespace klog
