// Captures what the logger writes while it lives, for tests that check log
// lines: standard error is redirected into a temporary file, the logger is
// told to write there, and the lines are read back. Both the logger's own
// lines (KLOG) and glog's (LOG) are seen. Each entry is the severity letter
// ("I", "W", "E", "F") and the message without the line prefix and without
// its final line end; a message that spans lines stays one entry.
//
// Standard error is one per process, so only one LogCapture may live at a
// time; lines may come from any thread.
#pragma once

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
  // Everything written to standard error so far, as it stands.
  std::string raw() const;
  void Clear();

 private:
  int saved_stderr_ = -1;
  int fd_ = -1;
  std::string path_;
};

}  // namespace testsupport
