// URL reading and the two identity bases. An accepted URL writes out as a
// text that reads back and writes the same; the identity bases end in "/".
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/openstack/url.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<openstack::URL> url = openstack::ParseURL(text);
  // A path that starts with "//" under no host is written as it stands, as
  // Go's net/url writes it, and then reads back as a host: that case is left
  // out of the round trip.
  const bool path_reads_as_host =
      url.ok() && url.value.host.empty() && !url.value.has_userinfo && url.value.String().rfind("//", 0) == 0;
  if (url.ok() && !path_reads_as_host) {
    const std::string written = url.value.String();
    base::Result<openstack::URL> again = openstack::ParseURL(written);
    fuzz::Check(again.ok(), "a written URL does not read back", written + "\n" + again.err.String());
    fuzz::Check(again.value.String() == written, "a written URL writes otherwise", written);
  }
  openstack::VersionMatch m = openstack::FindVersionText(text);
  if (m.pos != std::string::npos) {
    fuzz::Check(m.pos + m.len <= text.size() && m.len >= 2 && text[m.pos] == 'v',
                "version text out of place");
  }
  for (const base::Result<std::string>& base :
       {openstack::IdentityBaseRemovingVersion(text), openstack::IdentityBaseCuttingVersion(text)}) {
    if (base.ok())
      fuzz::Check(!base.value.empty() && base.value.back() == '/', "identity base without /", base.value);
  }
  return 0;
}
