// The JSON reader and writer: the whole-text and first-value readings agree,
// the streaming reading agrees with the first-value one whatever the chunk
// size, and what is written reads back as the same tree and writes the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/json/json.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void CheckRoundTrip(const json::Value& v) {
  for (const std::string& text : {json::WriteCompact(v), json::WriteIndented(v)}) {
    base::Result<json::Value> again = json::ParseWhole(text);
    fuzz::Check(again.ok(), "written JSON does not read back", text + "\n" + again.err.String());
    fuzz::Check(again.value == v, "written JSON reads back as another tree", text);
    fuzz::Check(json::WriteCompact(again.value) == json::WriteCompact(v), "second writing differs", text);
  }
  fuzz::Check(json::WriteCompact(json::ToOrdered(v)) == json::WriteCompact(v),
              "ordered copy writes otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<json::Value> first = json::ParseFirst(text);
  base::Result<json::Value> whole = json::ParseWhole(text);
  if (whole.ok()) {
    fuzz::Check(first.ok(), "a whole value is no first value", first.err.String());
    fuzz::Check(first.value == whole.value, "the two readings give different trees");
  }
  if (first.ok()) CheckRoundTrip(first.value);

  // The streaming reader, fed in pieces of a size taken from the input.
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 7;
  size_t pos = 0;
  base::Result<json::Value> streamed =
      json::ParseFirstFrom([&](char* buf, size_t cap) -> base::Result<size_t> {
        size_t n = std::min({chunk, cap, size - pos});
        std::copy(data + pos, data + pos + n, buf);
        pos += n;
        return n;
      });
  fuzz::Check(streamed.ok() == first.ok(), "streamed and whole-buffer first value disagree",
              streamed.err.String() + " / " + first.err.String());
  if (first.ok()) {
    fuzz::Check(streamed.value == first.value, "streamed reading gives another tree");
  } else {
    fuzz::Check(streamed.err.message() == first.err.message(), "streamed reading gives another error",
                streamed.err.message() + " / " + first.err.message());
  }
  return 0;
}
