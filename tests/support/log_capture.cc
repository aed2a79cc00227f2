/*
 * Points file descriptor 2 at a temporary file and parses what lands there into log entries.
 * messages filters lines, lines parses raw, and raw rereads the whole file on each call, so
 * nothing is cached.
 */
#include "tests/support/log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "pkg/klog/klog.h"

namespace testsupport {

LogCapture::LogCapture() {
  // Text still buffered belongs to the old target and must leave before the switch.
  std::fflush(stderr);
  char tmpl[] = "/tmp/vellimar-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  path_ = tmpl;
  saved_stderr_ = ::dup(STDERR_FILENO);
  ::dup2(fd_, STDERR_FILENO);
  klog::SetLogToStderr(true);
}

LogCapture::~LogCapture() {
  std::fflush(stderr);
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::raw() const {
  std::fflush(stderr);
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone, which the writers on standard error share.
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::vector<LogLine> LogCapture::lines() const {
  // "Wmmdd hh:mm:ss.uuuuuu PID file:line] " (and glog's year before mmdd).
  static const std::regex kPrefix(
      R"(^([IWEF])[0-9]{4}([0-9]{4})? [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} +[0-9]+ [^ \]]+:[0-9]+\] )");
  std::vector<LogLine> out;
  std::istringstream in(raw());
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      out.push_back({m[1].str(), line.substr(m[0].length())});
    } else if (line.rfind("WARNING: Logging before InitGoogleLogging()", 0) == 0) {
      continue;
    } else if (!out.empty()) {
      // A line without a prefix continues the entry before it; with no entry yet, it is dropped.
      out.back().message += "\n" + line;
    }
  }
  return out;
}

std::vector<std::string> LogCapture::messages(const std::string& severity) const {
  std::vector<std::string> out;
  for (const LogLine& line : lines()) {
    if (line.severity == severity) out.push_back(line.message);
  }
  return out;
}

void LogCapture::Clear() {
  std::fflush(stderr);
  // Truncating does not move the shared offset. Without the seek, the next write would leave a gap
  // of zero bytes.
  if (::ftruncate(fd_, 0) != 0) return;
  ::lseek(fd_, 0, SEEK_SET);
}

}  // namespace testsupport
