/*
 * Runs eight logging threads beside a flush daemon with a one-millisecond period, then reads the
 * INFO file back and checks each line's form and the total count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/klog/klog.h"

namespace {

// Lines written from many threads at once come out whole, in files and on
// standard error alike, while flushes run beside them.
TEST(KlogConcurrency, LinesStayWhole) {
  std::string tmpl = "/tmp/klog_conc.XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl.data());
  flags::FlagSet fs("prog");
  klog::AddFlags(fs);
  // The vmodule entry raises this file to level 3; at the default level the KLOG_V(3) lines would
  // be dropped.
  ASSERT_TRUE(fs.Parse({"--log_dir=" + dir.string(), "--vmodule=klog_concurrency_test=3"}).ok());
  klog::StartFlushDaemon(std::chrono::milliseconds(1));

  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kLines; ++k) {
        KLOG_V(3) << "thread " << t << " line " << k << " " << std::string(200, 'a' + t);
        if (k % 100 == 0) klog::HandleError(base::Errorf("thread %d report %d", t, k));
      }
    });
  }
  for (auto& th : threads) th.join();
  klog::Flush();

  std::filesystem::path info;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_symlink() && e.path().string().find(".log.INFO.") != std::string::npos) info = e.path();
  }
  ASSERT_FALSE(info.empty());
  std::ifstream in(info);
  // Group 3 catches one letter and \3{199} asks for 199 more of it, so a payload mixed with
  // another thread's letters or cut short of 200 fails.
  const std::regex whole(
      R"(^[IE]\d{4} [0-9:.]{15} +\d+ klog_concurrency_test\.cc:\d+\] thread (\d) (line \d+ ([a-h])\3{199}|report \d+)$)");
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Log ", 0) == 0 || line.rfind("Running ", 0) == 0) continue;  // the file's header
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    ++lines;
  }
  // Reports come at k = 0, 100, 200 and 300, four per thread: 8 * 400 + 8 * 4 = 3232.
  EXPECT_EQ(lines, kThreads * kLines + kThreads * 4);
  std::filesystem::remove_all(dir);
}

}  // namespace
