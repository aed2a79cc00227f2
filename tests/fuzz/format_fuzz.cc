// Go-style formatting: any format text with arguments of every kind, the
// UTF-8 decoder, quoting and durations. Nothing may fail; quoted texts are
// framed by their quotes and hold valid UTF-8 only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Steps through s by the length DecodeRune reports. A negative rune means the bytes at i did not
// decode; a zero length is refused too, since the walk would otherwise stand still. An empty text
// passes.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::format::DecodeRune(s, i);
    if (r < 0 || n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString(64);
  const int64_t i = in.ConsumeIntegral<int64_t>();
  const uint64_t u = in.ConsumeIntegral<uint64_t>();
  const double f = in.ConsumeFloatingPoint<double>();
  const char32_t r = in.ConsumeIntegral<char32_t>();
  const bool b = in.ConsumeBool();
  // Takes everything that is left, so the typed values have to be drawn before it.
  const std::string fmt = in.ConsumeRemainingBytesAsString();

  (void)base::format::Sprintf(fmt);
  (void)base::format::Sprintf(fmt, text, i, u, f, b, base::format::Rune{r},
                              std::vector<std::string>{text, ""}, std::chrono::nanoseconds(i),
                              base::Error(text), base::Error());

  // The first check also keeps this loop sound: n of at least 1 makes it end, and k + n within the
  // text keeps k in range. A two-byte rune at k = 3 needs a text of at least 5 bytes.
  for (size_t k = 0; k < fmt.size();) {
    auto [rune, n] = base::format::DecodeRune(fmt, k);
    fuzz::Check(n >= 1 && k + n <= fmt.size(), "rune length out of range");
    // Bytes that did not decode have no rune to encode again, so they are only stepped over.
    if (rune >= 0) {
      std::string again;
      base::format::AppendUtf8(again, static_cast<char32_t>(rune));
      fuzz::Check(again == fmt.substr(k, n), "a decoded rune encodes otherwise");
    }
    k += n;
  }
  const std::string quoted = base::format::Quote(fmt);
  // Two bytes at least, because a lone quote would pass as both front and back.
  fuzz::Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quote not framed",
              quoted);
  fuzz::Check(ValidUtf8(quoted), "quoted text is not UTF-8", quoted);
  const std::string rune_quoted = base::format::QuoteRune(r);
  // Both quotes and at least one byte between them, whatever 32-bit value r holds.
  fuzz::Check(rune_quoted.size() >= 3 && rune_quoted.front() == '\'' && rune_quoted.back() == '\'',
              "quoted rune not framed", rune_quoted);
  const std::string duration = base::format::FormatDuration(std::chrono::nanoseconds(i));
  fuzz::Check(!duration.empty(), "an empty duration");
  return 0;
}
