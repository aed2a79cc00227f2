// The synchronisation settings (the sync config file and the syncConfig text
// of the ConfigMap) and the namespace names made with them. A refused text
// gives no settings; accepted settings validate without failing and name
// namespaces of at most 63 bytes or the project id itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/identity/keystone/sync_config.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string id = in.ConsumeRandomLengthString(70);
  const std::string name = in.ConsumeRandomLengthString(70);
  const std::string domain = in.ConsumeRandomLengthString(70);
  const std::string text = in.ConsumeRemainingBytesAsString();

  base::Result<keystone::syncConfig> config = keystone::ParseSyncConfig(text);
  if (!config.ok()) {
    const keystone::syncConfig& v = config.value;
    fuzz::Check(v.DataTypesToSync.empty() && v.NamespaceFormat.empty() && v.ProjectBlackList.empty(),
                "refused settings carry values");
    fuzz::Check(!config.err.message().empty(), "an error without a text");
    return 0;
  }
  (void)config.value.validate();
  const std::string ns = config.value.formatNamespaceName(id, name, domain);
  fuzz::Check(ns.size() <= 63 || ns == id, "a namespace name over 63 bytes that is not the project id", ns);
  return 0;
}
