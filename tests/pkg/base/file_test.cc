/*
 * Checks file reading, text helpers and a scope guard through small real effects: files in a
 * temporary directory, literal strings, a counter. Error texts are compared whole, so the
 * operation, the path and the lower-cased cause are all part of what callers may rely on.
 */
#include "pkg/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/base/cleanup.h"
#include "pkg/base/strings.h"

namespace {

TEST(ReadFileTest, ContentAndErrors) {
  char dir_template[] = "/tmp/base-file-test.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  // Runs on each way out, also when the ASSERT below returns early, and before dir, declared
  // earlier, is destroyed.
  base::Cleanup remove_dir([&] { std::system(("rm -rf " + dir).c_str()); });
  std::string file = dir + "/f";
  // The length 5 keeps the NUL byte; without it the string would end after "a".
  std::string content("a\0b\nc", 5);
  // The temporary stream is closed at the end of this statement, so the bytes are written before
  // the read.
  std::ofstream(file, std::ios::binary) << content;

  auto read = base::ReadFile(file);
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_EQ(read.value, content);

  EXPECT_EQ(base::ReadFile(dir + "/missing").err.message(),
            "open " + dir + "/missing: no such file or directory");
  EXPECT_EQ(base::ReadFile(dir).err.message(), "read " + dir + ": is a directory");
  // Root passes permission checks, so mode 0 would not make the open fail.
  if (geteuid() != 0) {
    chmod(file.c_str(), 0);
    EXPECT_EQ(base::ReadFile(file).err.message(), "open " + file + ": permission denied");
  }
}

TEST(StringsTest, EqualFoldAndLowerFirst) {
  EXPECT_TRUE(base::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::EqualFold("a", "ab"));
  EXPECT_FALSE(base::EqualFold("\xc3\x84", "\xc3\xa4"));  // only ASCII letters fold
  EXPECT_EQ(base::LowerFirst("No such file"), "no such file");
  EXPECT_EQ(base::LowerFirst("RPC struct is bad"), "RPC struct is bad");
  EXPECT_EQ(base::LowerFirst(""), "");
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
}

TEST(CleanupTest, RunsOnceUnlessCancelled) {
  int runs = 0;
  {
    base::Cleanup c([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    base::Cleanup c([&] { ++runs; });
    c.Cancel();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
