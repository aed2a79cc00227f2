/*
 * Exercises the logger through what a process shows to the outside: lines on stderr, files in a
 * log directory and the exit status. Most tests first choose a destination with SetLogToStderr or
 * ParseLoggerFlags, then log, then capture stderr or read the files back. Logger settings are
 * shared by the whole process, so within a test the order of these calls matters. Several tests
 * expect their own line numbers in the output, and the distance between __LINE__ and the logging
 * calls is part of the test.
 */
#include "pkg/klog/klog.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "pkg/base/file.h"
#include "tests/support/lines.h"

// Every test case runs in a process of its own, so each starts from the
// logger's defaults.

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using testsupport::Lines;

// A fresh directory under /tmp, removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = "/tmp/klog_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer and
    // not a literal.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // The one file of a level (the link to it is left out).
  std::vector<fs::path> Files(const std::string& level) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) {
      std::string name = e.path().filename();
      // File names have the form klog_test.<...>.log.INFO.<date>-<time>.<number>. Searching for
      // the level with ".log." before it and a dot after it keeps a level name elsewhere in the
      // file name from matching.
      if (!e.is_symlink() && name.find(".log." + level + ".") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
};

// Parses a logger command line on a fresh flag set.
base::Error ParseLoggerFlags(std::vector<std::string> args) {
  // The set is made on the first call and lives until the process ends. Later calls parse into the
  // same one, so a flag they leave out keeps its earlier value; the verbosity test needs this.
  static flags::FlagSet* fs = [] {
    auto* set = new flags::FlagSet("prog");
    klog::AddFlags(*set);
    return set;
  }();
  return fs->Parse(args);
}

TEST(KlogFormat, LinePrefixAndLineEnds) {
  klog::SetLogToStderr(true);
  CaptureStderr();
  // Expected positions are counted from here: the four KLOG calls below must stay on four lines in
  // a row, directly after this one.
  int first = __LINE__ + 1;
  KLOG(INFO) << "hello " << 42;
  KLOG(WARNING) << "ends in a line end\n";
  KLOG(ERROR) << "two\nlines";
  KLOG(INFO) << "";
  std::vector<std::string> lines = Lines(GetCapturedStderr());
  // Four messages make five lines. The line end already in the second is not doubled, the third
  // spans two lines, and the empty one still gets a prefix.
  ASSERT_EQ(lines.size(), 5u);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%7d", static_cast<int>(getpid()));
  const std::string tail = std::string(" ") + pid + " klog_test.cc:";
  const std::regex head(R"(^([IWEF])(\d\d)(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) .*)");
  // Index 3 is left out: it is the second half of "two\nlines", and only the first line of a
  // message has a prefix.
  for (int k : {0, 1, 2, 4}) {
    SCOPED_TRACE(lines[k]);
    EXPECT_TRUE(std::regex_match(lines[k], head));
  }
  EXPECT_EQ(lines[0].substr(0, 1), "I");
  // The severity letter, date and time take 21 characters: 1 + 4, a blank, 8 for the clock, the
  // point and 6 digits. What remains starts with the blank before the process number.
  EXPECT_EQ(lines[0].substr(21), tail + std::to_string(first) + "] hello 42");
  EXPECT_EQ(lines[1].substr(21), tail + std::to_string(first + 1) + "] ends in a line end");
  EXPECT_EQ(lines[1][0], 'W');
  EXPECT_EQ(lines[2].substr(21), tail + std::to_string(first + 2) + "] two");
  EXPECT_EQ(lines[3], "lines");
  EXPECT_EQ(lines[4].substr(21), tail + std::to_string(first + 3) + "] ");
}

// The message must come out neither cut short nor split over several lines.
TEST(KlogFormat, LongMessagesStayWhole) {
  klog::SetLogToStderr(true);
  CaptureStderr();
  KLOG(INFO) << std::string(100000, 'x');
  std::vector<std::string> lines = Lines(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("] " + std::string(100000, 'x')));
}

TEST(KlogVerbosity, GatesAndVmodule) {
  EXPECT_TRUE(klog::VEnabled(0));
  EXPECT_FALSE(klog::VEnabled(1));
  ASSERT_TRUE(ParseLoggerFlags({"-v", "2"}).ok());
  EXPECT_TRUE(klog::VEnabled(2));
  EXPECT_FALSE(klog::VEnabled(3));
  // The first matching pattern decides; a file that none matches keeps v.
  ASSERT_TRUE(ParseLoggerFlags({"--vmodule=other=9,klog_t?st=5,klog_test=1"}).ok());
  // "klog_t?st=5" matches this file because ? stands for one character, and it comes before
  // "klog_test=1", so the limit is 5 and not 1.
  EXPECT_TRUE(klog::VEnabled(5));
  EXPECT_FALSE(klog::VEnabled(6));
  // Patterns are held against the file name without directory and extension, so "other" matches
  // /src/pkg/other.cc.
  EXPECT_TRUE(klog::internal::VOn(9, "/src/pkg/other.cc"));
  // No pattern matches this file, so the -v 2 of the first parse still applies: 3 is off and 2 is
  // on.
  EXPECT_FALSE(klog::internal::VOn(3, "/src/pkg/unrelated.cc"));
  EXPECT_TRUE(klog::internal::VOn(2, "/src/pkg/unrelated.cc"));

  klog::SetLogToStderr(true);
  CaptureStderr();
  KLOG_V(5) << "shown";
  KLOG_V(6) << "hidden";
  std::vector<std::string> lines = Lines(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("] shown"));
}

// The rows run in order on one flag set, and the dump at the end shows what the accepted ones left
// behind, so moving a row can change it. Names may be given with underscores, but the messages and
// the dump write them with dashes.
TEST(KlogFlags, ValuesAndRefusals) {
  struct Case {
    std::string arg;
    std::string error;  // empty: accepted
  } cases[] = {
      {"--stderrthreshold=warning", ""},
      {"--stderrthreshold=Fatal", ""},
      {"--stderrthreshold=1", ""},
      {"--stderrthreshold=bogus",
       "invalid argument \"bogus\" for \"--stderrthreshold\" flag: strconv.Atoi: parsing \"bogus\": invalid "
       "syntax"},
      {"-v=x", "invalid argument \"x\" for \"-v, --v\" flag: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"--v=", "invalid argument \"\" for \"-v, --v\" flag: strconv.Atoi: parsing \"\": invalid syntax"},
      {"--logtostderr=maybe", "invalid argument \"maybe\" for \"--logtostderr\" flag: parse error"},
      {"--vmodule=a",
       "invalid argument \"a\" for \"--vmodule\" flag: syntax error: expect comma-separated list "
       "of filename=N"},
      {"--vmodule=a=b=1",
       "invalid argument \"a=b=1\" for \"--vmodule\" flag: syntax error: expect "
       "comma-separated list of filename=N"},
      {"--vmodule=a=-1",
       "invalid argument \"a=-1\" for \"--vmodule\" flag: negative value for vmodule level"},
      {"--vmodule=a=0,,b=2,", ""},
      {"--log_backtrace_at=nodot:3",
       "invalid argument \"nodot:3\" for \"--log-backtrace-at\" flag: syntax error: expect file.cc:234"},
      {"--log_backtrace_at=x.cc:0",
       "invalid argument \"x.cc:0\" for \"--log-backtrace-at\" flag: negative or zero value for level"},
      {"--log-backtrace-at=x.cc:12", ""},
      {"--log_dir=/tmp/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    base::Error err = ParseLoggerFlags({c.arg});
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error);
  }
  // A new flag set still shows the values parsed above, because they belong to the logger and not
  // to the set. The threshold "warning" reads as 1. Of "a=0,,b=2," only b=2 is left: empty pieces
  // are skipped and a level of 0 is dropped.
  flags::FlagSet fs("prog");
  klog::AddFlags(fs);
  EXPECT_THAT(
      fs.DumpLines(),
      testing::ElementsAre("FLAG: --alsologtostderr=\"false\"", "FLAG: --log-backtrace-at=\"x.cc:12\"",
                           "FLAG: --log-dir=\"/tmp/x\"", "FLAG: --logtostderr=\"false\"",
                           "FLAG: --stderrthreshold=\"1\"", "FLAG: --v=\"0\"", "FLAG: --vmodule=\"b=2\""));
}

TEST(KlogFlags, UsageOfTheServer) {
  // Must come before AddFlags: the usage text takes the value at registration as the default,
  // hence "default true" for logtostderr. Defaults of false, 0 or an empty string are not printed.
  klog::SetLogToStderr(true);
  flags::FlagSet fs("vellimar");
  klog::AddFlushFrequencyFlag(fs);
  klog::AddFlags(fs);
  EXPECT_EQ(
      fs.Usage(),
      "Usage of vellimar:\n"
      "      --alsologtostderr                  log to standard error as well as files\n"
      "      --log-backtrace-at traceLocation   when logging hits line file:N, emit a stack trace "
      "(default :0)\n"
      "      --log-dir string                   If non-empty, write log files in this directory\n"
      "      --log-flush-frequency duration     Maximum number of seconds between log flushes (default "
      "5s)\n"
      "      --logtostderr                      log to standard error instead of files (default true)\n"
      "      --stderrthreshold severity         logs at or above this threshold go to stderr (default 2)\n"
      "  -v, --v Level                          log level for V logs\n"
      "      --vmodule moduleSpec               comma-separated list of pattern=N settings for "
      "file-filtered logging\n");
}

// The threshold is 2 by default, which is ERROR, so only the error reaches stderr. A level's file
// also takes the lines of the levels above it: INFO holds all three and ERROR just its own.
TEST(KlogFiles, LevelsGoToTheirFilesAndThresholdToStderr) {
  TempDir dir;
  ASSERT_TRUE(ParseLoggerFlags({"--log_dir=" + dir.path.string()}).ok());
  CaptureStderr();
  KLOG(INFO) << "an info";
  KLOG(WARNING) << "a warning";
  KLOG(ERROR) << "an error";
  // Lines may still be in a buffer, so they are flushed before the files are read.
  klog::Flush();
  std::vector<std::string> err_lines = Lines(GetCapturedStderr());
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_THAT(err_lines[0], testing::EndsWith("] an error"));

  auto info = dir.Files("INFO"), warning = dir.Files("WARNING"), error = dir.Files("ERROR");
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(warning.size(), 1u);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_TRUE(dir.Files("FATAL").empty());
  EXPECT_THAT(info[0].filename().string(), testing::StartsWith("klog_test."));
  EXPECT_TRUE(fs::is_symlink(dir.path / "klog_test.INFO"));
  std::string text = base::ReadFile(info[0].string()).value;
  EXPECT_THAT(text, testing::HasSubstr("] an info\n"));
  EXPECT_THAT(text, testing::HasSubstr("] a warning\n"));
  EXPECT_THAT(text, testing::HasSubstr("] an error\n"));
  EXPECT_THAT(base::ReadFile(warning[0].string()).value, testing::Not(testing::HasSubstr("an info")));
  EXPECT_THAT(base::ReadFile(error[0].string()).value, testing::Not(testing::HasSubstr("a warning")));

  // alsologtostderr copies every line to stderr.
  ASSERT_TRUE(ParseLoggerFlags({"--alsologtostderr"}).ok());
  CaptureStderr();
  KLOG(INFO) << "copied";
  EXPECT_THAT(GetCapturedStderr(), testing::EndsWith("] copied\n"));
}

// /dev/null is no directory, so nothing can be created below it, whatever rights the test has.
TEST(KlogFiles, UnusableLogDirFallsBackToTempDir) {
  TempDir tmp;
  // Set before the first line is logged, so that the fallback lands in a directory the test can
  // search and clean up.
  setenv("TMPDIR", tmp.path.c_str(), 1);
  ASSERT_TRUE(ParseLoggerFlags({"--log-dir=/dev/null/nowhere"}).ok());
  KLOG(INFO) << "still kept";
  klog::Flush();
  auto info = tmp.Files("INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_THAT(base::ReadFile(info[0].string()).value, testing::HasSubstr("] still kept\n"));
}

// Both the named directory and the fallback are unusable here. The line itself still has to appear
// on stderr before the reason for the exit.
TEST(KlogFiles, NoWritableDirectoryEndsWithTwo) {
  setenv("TMPDIR", "/dev/null/tmp", 1);
  ASSERT_TRUE(ParseLoggerFlags({"--log-dir=/dev/null/nowhere"}).ok());
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against the child's
  // stderr, so the exit does not end the test.
  EXPECT_EXIT(
      KLOG(INFO) << "lost", testing::ExitedWithCode(2),
      "\\] lost\nlog: exiting because of error: log: cannot create log: open "
      "/dev/null/tmp/klog_test\\.[^ ]*\\.log\\.INFO\\.[0-9]{8}-[0-9]{6}\\.[0-9]+: not a directory\n$");
}

TEST(KlogFiles, FailedWriteEndsWithTwo) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  ASSERT_TRUE(ParseLoggerFlags({"--log-dir=" + dir.path.string()}).ok());
  KLOG(INFO) << "make the files";
  // Empties the buffer while the file can still be written, so that the failure below comes from
  // the child's own line.
  klog::Flush();
  // Point the INFO link's file at a full device: the next write fails.
  auto info = dir.Files("INFO");
  ASSERT_EQ(info.size(), 1u);
  // The block runs in a child process, so the descriptors it replaces are not those of the test.
  // Each open descriptor is looked up under /proc/self/fd, and the one that leads to the INFO file
  // is pointed at /dev/full, where every write fails for lack of space. A warning also goes to the
  // INFO file, so it meets that failure.
  EXPECT_EXIT(
      {
        int full = open("/dev/full", O_WRONLY);
        for (int fd = 3; fd < 64; ++fd) {
          // Numbers that are not open make read_symlink fail; with an error code it returns an
          // empty path instead of throwing.
          std::error_code ec;
          if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == info[0]) dup2(full, fd);
        }
        KLOG(WARNING) << "cannot land";
      },
      testing::ExitedWithCode(2), "log: exiting because of error: write .*: no space left on device\n$");
}

// The process must exit normally with status 255; being killed by a signal, as abort would do,
// does not satisfy ExitedWithCode.
TEST(KlogFatal, ExitsWith255) {
  klog::SetLogToStderr(true);
  EXPECT_EXIT(KLOG(FATAL) << "the end", testing::ExitedWithCode(255),
              "F[0-9]{4} .* klog_test\\.cc:[0-9]+\\] the end\n");
}

TEST(KlogBacktrace, AtTheNamedLine) {
  klog::SetLogToStderr(true);
  // Names the KLOG call inside the loop, four lines down. Inserting or removing a line between the
  // two would set the trace on another line.
  int line = __LINE__ + 4;
  ASSERT_TRUE(ParseLoggerFlags({"--log_backtrace_at=klog_test.cc:" + std::to_string(line)}).ok());
  CaptureStderr();
  for (int k = 0; k < 2; ++k) {
    KLOG(INFO) << "traced" << k;
  }
  KLOG(INFO) << "not traced";
  std::string out = GetCapturedStderr();
  // A stack frame is printed as a line that begins with four blanks and "@". Both rounds of the
  // loop must have one, so the trace is not limited to the first hit.
  EXPECT_THAT(out, testing::ContainsRegex("traced0\n    @ "));
  EXPECT_THAT(out, testing::ContainsRegex("traced1\n    @ "));
  EXPECT_THAT(out, testing::EndsWith("] not traced\n"));
}

TEST(KlogHooks, StdLogAndHandleError) {
  klog::SetLogToStderr(true);
  CaptureStderr();
  // Both hooks report the place they are called from: StdLogWrite on the next line and HandleError
  // two lines below that. The distances must stay as they are.
  int line = __LINE__ + 1;
  klog::StdLogWrite("http: TLS handshake error from 127.0.0.1:5555: EOF\n");
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 10; ++k) klog::HandleError(base::Errorf("boom %d", k));
  auto spent = std::chrono::steady_clock::now() - start;
  std::vector<std::string> lines = Lines(GetCapturedStderr());
  // One line from StdLogWrite, whose own line end is not doubled, and ten from HandleError.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0][0], 'I');
  EXPECT_THAT(lines[0], testing::EndsWith("klog_test.cc:" + std::to_string(line) +
                                          "] http: TLS handshake error from 127.0.0.1:5555: EOF"));
  EXPECT_EQ(lines[1][0], 'E');
  EXPECT_THAT(lines[1], testing::EndsWith("klog_test.cc:" + std::to_string(line + 2) + "] boom 0"));
  // Reports are spaced at least a millisecond apart.
  EXPECT_GE(spent, std::chrono::milliseconds(9));
}

TEST(KlogHooks, GlogLinesComeThrough) {
  // Called before glog's own LOG macro is used below, whose line must then appear once, in this
  // logger's format and with the place of the LOG call.
  klog::Init("/usr/bin/klog_test");
  klog::SetLogToStderr(true);
  CaptureStderr();
  int line = __LINE__ + 1;
  LOG(WARNING) << "through glog";
  std::vector<std::string> lines = Lines(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][0], 'W');
  EXPECT_THAT(lines[0], testing::EndsWith(" klog_test.cc:" + std::to_string(line) + "] through glog"));
}

TEST(KlogFlush, DaemonWritesBufferedLines) {
  TempDir dir;
  ASSERT_TRUE(ParseLoggerFlags({"--log-dir=" + dir.path.string()}).ok());
  KLOG(INFO) << "buffered";
  auto info = dir.Files("INFO");
  ASSERT_EQ(info.size(), 1u);
  // The first line creates the file, but an INFO line waits in the buffer, so the file exists
  // without it.
  EXPECT_THAT(base::ReadFile(info[0].string()).value, testing::Not(testing::HasSubstr("buffered")));
  klog::StartFlushDaemon(std::chrono::milliseconds(20));
  // Waits up to 500 times 10 ms, about 5 seconds, and stops as soon as the line is there. The test
  // does not call Flush, so the line arrives through the daemon, which was told to flush every 20
  // ms.
  for (int k = 0; k < 500 && base::ReadFile(info[0].string()).value.find("buffered") == std::string::npos;
       ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(base::ReadFile(info[0].string()).value, testing::HasSubstr("] buffered\n"));
}

}  // namespace
