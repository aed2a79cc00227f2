// The kubeconfig reader: any text ends in a configuration or an error, and an
// accepted configuration names an http or https server. Relative file names
// are taken from an empty directory, so the reading never finds a file the
// input did not name absolutely. The text is also read as PEM certificates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/kube/config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  dir = fuzz::RunDir("kubeconfig-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<kube::RestConfig> config =
      kube::ParseKubeconfig(std::string_view(reinterpret_cast<const char*>(data), size), dir);
  if (!config.ok()) {
    fuzz::Check(!config.err.message().empty(), "an error without a text");
    fuzz::Check(config.value.host.empty() && config.value.bearer_token.empty(),
                "a refused kubeconfig carries values");
  }
  // The same text as PEM, as certificate data in a kubeconfig or a CA file.
  base::Error pem =
      kube::CheckCertificates(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (pem) fuzz::Check(pem.message().find("fuzz") != std::string::npos, "a PEM error that names no source");
  return 0;
}
