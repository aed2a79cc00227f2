#include "tests/support/log_capture.h"

#include <glog/logging.h>

#include <mutex>

namespace testsupport {

struct LogCapture::Sink : google::LogSink {
  mutable std::mutex mu;
  std::vector<LogLine> lines;  // guarded by mu

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t len) override {
    static const char* const kLetters[] = {"I", "W", "E", "F"};
    std::lock_guard<std::mutex> l(mu);
    lines.push_back({kLetters[severity >= 0 && severity < 4 ? severity : 0], std::string(message, len)});
  }
};

LogCapture::LogCapture() : sink_(std::make_unique<Sink>()) { google::AddLogSink(sink_.get()); }
LogCapture::~LogCapture() { google::RemoveLogSink(sink_.get()); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> l(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::messages(const std::string& severity) const {
  std::vector<std::string> out;
  for (const LogLine& line : lines()) {
    if (line.severity == severity) out.push_back(line.message);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> l(sink_->mu);
  sink_->lines.clear();
}

}  // namespace testsupport
