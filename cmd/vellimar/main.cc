// vellimar: the Keystone authentication and authorisation webhook server.
#include <cstdlib>

#include "pkg/base/cleanup.h"
#include "pkg/flags/flags.h"
#include "pkg/identity/keystone/config.h"
#include "pkg/identity/keystone/keystone.h"
#include "pkg/klog/klog.h"

int main(int argc, char** argv) {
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
