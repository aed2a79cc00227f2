// The logger's state, shared by its parts: the settings the flags fill
// (flags.cc), the files and the line format (output.cc) and glog's hand-over
// (glog.cc). Internal to pkg/klog.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/klog/klog.h"

namespace klog::internal {

constexpr int kNumSeverities = 4;
constexpr const char* kSeverityNames[kNumSeverities] = {"INFO", "WARNING", "ERROR", "FATAL"};
// Info lines wait in memory until a flush or until this much has gathered.
constexpr size_t kFileBufferSize = 256 * 1024;

struct ModulePattern {
  std::string pattern;
  bool literal;
  int level;
};

struct LogFile {
  int fd = -1;
  std::string path;
  std::string pending;  // lines not yet written
};

struct State {
  std::mutex mu;
  std::string program;                                  // guarded by mu
  std::string log_dir;                                  // guarded by mu
  std::vector<ModulePattern> vmodule;                   // guarded by mu
  std::unordered_map<const char*, int> vmodule_levels;  // by source path; guarded by mu
  std::string trace_file;                               // guarded by mu
  int trace_line = 0;                                   // guarded by mu
  LogFile files[kNumSeverities];                        // guarded by mu

  std::atomic<bool> to_stderr{false};
  std::atomic<bool> also_to_stderr{false};
  std::atomic<int> stderr_threshold{static_cast<int>(Severity::kError)};
  std::atomic<int> verbosity{0};
  std::atomic<bool> vmodule_set{false};
  std::atomic<bool> trace_set{false};

  std::chrono::nanoseconds flush_frequency{std::chrono::seconds(5)};  // main thread only

  std::mutex report_mu;
  std::chrono::steady_clock::time_point last_report;  // guarded by report_mu
};

// The one State of the process; never destroyed, since flush tasks and late
// writers may run while the process ends.
State& S();

std::string_view Basename(std::string_view path);

// Writes all of `data` to `fd`, giving up silently on an error.
void WriteFd(int fd, std::string_view data);
// The stack of the calling thread, one "    @ " line per frame.
std::string StackTrace();
// Starts a task that flushes the log every `period`, for the life of the
// process.
void StartPeriodicFlush(std::chrono::nanoseconds period);

}  // namespace klog::internal
