// The logger writes its lines itself and uses glog only as a source of lines.
// glog 0.6 gets the line format right through a prefix callback, but not the
// rest of what this logger promises: it cuts every message at 30000 bytes, it
// drops lines and carries on when a log file cannot be created (no fallback
// from an unusable log_dir to the temporary directory, no exit code 2), it
// never notices a failed write, and every one of its settings can be changed
// from GLOG_* environment variables. So glog's own outputs are switched off
// and its lines come in through a sink.
#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pkg/klog/state.h"

namespace klog {

using internal::Basename;
using internal::kNumSeverities;
using internal::ModulePattern;
using internal::S;
using internal::StartPeriodicFlush;
using internal::State;
using std::chrono::nanoseconds;

namespace {

// Takes the lines written through glog's LOG()/VLOG() into this logger. No
// code of ours writes through them, but a library linked into the programs
// may, and its lines must then come out as ours do (the klog tests pin it).
class GlogSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override {
    int sev = severity < 0 ? 0 : severity >= kNumSeverities ? kNumSeverities - 1 : severity;
    internal::Emit(static_cast<Severity>(sev), full_filename != nullptr ? full_filename : base_filename, line,
                   std::string_view(message, message_len));
  }
};

// glog's hook type carries the GNU attribute, which clang holds part of the
// function's type; the standard one would not convert.
__attribute__((noreturn)) void GlogFailure() {
  Flush();
  std::fflush(stdout);
  std::_Exit(255);
}

}  // namespace

void Init(const char* argv0) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.program = std::string(Basename(argv0 != nullptr ? argv0 : ""));
  }
  if (!google::IsGoogleLoggingInitialized()) {
    google::InitGoogleLogging(argv0);
    // glog writes nothing itself; its sink passes every line on.
    FLAGS_logtostderr = false;
    FLAGS_logtostdout = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = kNumSeverities;
    FLAGS_minloglevel = 0;
    for (int k = 0; k < kNumSeverities; ++k) google::SetLogDestination(k, "");
    google::AddLogSink(new GlogSink);
    google::InstallFailureFunction(&GlogFailure);
    // The logger's own periodic flush, beside whatever the program starts.
    StartPeriodicFlush(std::chrono::seconds(30));
  }
}

void ApplyFlags() {
  // glog's VLOG() keeps its own verbosity; give it ours so that the lines of
  // a library writing through VLOG() are gated alike.
  State& s = S();
  FLAGS_v = s.verbosity.load();
  std::vector<ModulePattern> modules;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    modules = s.vmodule;
  }
  for (const ModulePattern& m : modules) google::SetVLOGLevel(m.pattern.c_str(), m.level);
}

void StartFlushDaemon(nanoseconds period) { StartPeriodicFlush(period); }

}  // namespace klog
