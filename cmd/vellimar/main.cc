// vellimar: the Keystone authentication and authorisation webhook server.
#include <malloc.h>

#include <cstdlib>

#include "pkg/base/cleanup.h"
#include "pkg/flags/flags.h"
#include "pkg/identity/keystone/config.h"
#include "pkg/identity/keystone/keystone.h"
#include "pkg/klog/klog.h"

int main(int argc, char** argv) {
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
