// vellimar: the Keystone authentication and authorisation webhook server.
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "pkg/base/cleanup.h"
#include "pkg/flags/flags.h"
#include "pkg/identity/keystone/config.h"
#include "pkg/identity/keystone/keystone.h"
#include "pkg/klog/klog.h"

namespace {

// glibc gives every thread a cache of free blocks of each size up to about
// 1 KiB, seven a size by default. Under a steady load each of the server's
// threads (event loops, quick pool, workers) fills its cache slowly with the
// rarer sizes, and those blocks, and the arena pages they keep in use, never go
// back: the RSS crept up by one and a half megabytes over the first minutes of
// a long run before it levelled off. Two blocks a size are enough for the
// sizes that every request uses. glibc takes the setting only from the
// environment when a process starts, so the server puts it there and starts
// its own binary again, once. A setting of the operator's is left as it is,
// and when the binary cannot be started again it goes on with glibc's default.
constexpr char kTunablesVariable[] = "GLIBC_TUNABLES";
constexpr char kThreadCacheTunable[] = "glibc.malloc.tcache_count";
constexpr int kThreadCacheBlocks = 2;

void StartWithSmallThreadCaches(char** argv) {
  // A set-user-ID start ignores such settings (and may drop them, which would
  // start the binary again and again).
  if (getauxval(AT_SECURE) != 0) return;
  const char* set = std::getenv(kTunablesVariable);
  const std::string before = set != nullptr ? set : "";
  if (before.find(kThreadCacheTunable) != std::string::npos) return;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::string value = before.empty() ? "" : before + ":";
  value += std::string(kThreadCacheTunable) + "=" + std::to_string(kThreadCacheBlocks);
  if (setenv(kTunablesVariable, value.c_str(), 1) != 0) return;
  // The real path, not /proc/self/exe, so that the process keeps its name.
  execv(self, argv);
  if (set != nullptr) {
    setenv(kTunablesVariable, before.c_str(), 1);
  } else {
    unsetenv(kTunablesVariable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartWithSmallThreadCaches(argv);
  // The HTTPS server trims the allocator's free pages now and then, but a
  // trim does not reach the free space at the top of a thread's arena; that
  // goes back only when a free leaves more than the trim threshold there. A
  // small fixed threshold keeps those tops small (fixed thresholds also stop
  // glibc from raising them after a large block is freed), and blocks of
  // 128 KiB and more get mappings of their own. Set before any thread starts.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024);
  mallopt(M_TOP_PAD, 0);
  // Logging first. Components that have a general-purpose log of their own
  // (the HTTPS server's error lines) write it through klog::StdLogWrite, so
  // it lands here as info lines.
  klog::Init(argv[0]);
  flags::FlagSet fs(argv[0]);
  klog::AddFlushFrequencyFlag(fs);
  // The period is the flag's value before the command line is read.
  klog::StartFlushDaemon(klog::FlushFrequency());
  // The last lines reach the log files when main returns.
  base::Cleanup final_flush([] { klog::Flush(); });

  keystone::Config config = keystone::NewConfig();
  config.AddFlags(fs);

  // The server logs to standard error unless told otherwise, and the usage
  // shows that default.
  klog::SetLogToStderr(true);
  klog::AddFlags(fs);
  fs.ParseOrExit(argc, argv);
  klog::ApplyFlags();
  klog::LogFlags(fs);

  if (base::Error err = config.ValidateFlags()) {
    KLOG(ERROR) << base::format::Sprintf("%v", err);
    klog::Flush();
    std::exit(1);
  }

  auto service = keystone::NewKeystoneAuth(config);
  if (!service.ok()) {
    KLOG(ERROR) << base::format::Sprintf("%v", service.err);
    klog::Flush();
    std::exit(1);
  }
  // Serves until the process ends; returns only if the service stops.
  service.value->Run();
  return 0;
}
