// Request targets as the server splits them, and paths escaped for a Location
// field: an escaped path reads back as the path it came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/httpserver/target.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<httpserver::Target> target = httpserver::ParseTarget(text);
  if (target.ok()) {
    fuzz::Check(target.value.raw_query.empty() || !target.value.force_query, "a query that is forced empty");
  }
  const std::string escaped = httpserver::EscapePath(text);
  if (!text.empty() && text[0] == '/') {
    base::Result<httpserver::Target> back = httpserver::ParseTarget(escaped);
    fuzz::Check(back.ok(), "an escaped path is no target", escaped + "\n" + back.err.String());
    fuzz::Check(back.value.path == text, "an escaped path reads as another path", escaped);
    fuzz::Check(back.value.raw_query.empty() && !back.value.force_query, "an escaped path has a query",
                escaped);
  }
  return 0;
}
