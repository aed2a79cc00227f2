// Captures what the logger writes while it lives, for tests that check log
// lines. Each entry is the severity letter ("I", "W", "E", "F") and the
// message text without the line prefix. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
  std::string severity;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // The messages logged at this severity ("W" for warnings), in order.
  std::vector<std::string> messages(const std::string& severity) const;
  void Clear();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
};

}  // namespace testsupport
