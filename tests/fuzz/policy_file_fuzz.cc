// The policy file: the first JSON value of a file read through a small
// buffer. Whatever the file holds, the reading ends with a list or an error,
// and a text that reads whole as a ConfigMap text reads as the same list
// from a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/identity/keystone/policy.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  path = fuzz::RunDir("policy-file-fuzz") + "/policy.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  base::Result<keystone::policyList> from_file = keystone::newFromFile(path);
  if (!from_file.ok()) {
    fuzz::Check(from_file.value.empty(), "a refused policy file yields a list");
  }
  base::Result<keystone::policyList> whole =
      keystone::parsePolicies(std::string_view(reinterpret_cast<const char*>(data), size));
  if (whole.ok()) {
    fuzz::Check(from_file.ok(), "a whole policy text is refused as a file", from_file.err.String());
    fuzz::Check(keystone::WritePolicyList(from_file.value) == keystone::WritePolicyList(whole.value),
                "file and ConfigMap readings give different lists");
  }
  return 0;
}
