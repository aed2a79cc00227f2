// vellimar's flag set: the server's ten flags and the logger's.
#include "pkg/identity/keystone/config.h"
#include "pkg/klog/klog.h"
#include "tests/fuzz/flags_common.h"

// Turns each input into an argument list, parses it against a freshly built flag set and config,
// and validates that config unless help was requested. Log flags are reset after each input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keystone::Config config;
  flags::FlagSet fs("vellimar");
  config.AddFlags(fs);
  klog::AddFlags(fs);
  klog::AddFlushFrequencyFlag(fs);
  fuzz::CheckParse(fs, fuzz::SplitArgs(data, size));
  if (!fs.help_requested()) (void)config.ValidateFlags();
  fuzz::ResetLogFlags("vellimar");
  return 0;
}
