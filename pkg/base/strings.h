// Small text helpers that several components need, each with one behaviour.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Whether a and b are equal without regard to ASCII letter case (bytes
// outside A-Z and a-z must match exactly).
bool EqualFold(std::string_view a, std::string_view b);

// s with its first letter lower-cased when it is an ASCII capital that does
// not start an acronym, the way Go spells system error texts ("No such file"
// becomes "no such file", "RPC struct is bad" stays).
std::string LowerFirst(std::string s);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int HexDigitValue(char c);

// Appends "%" and the two capital hex digits of byte `c` to `out`.
void AppendPercentEscaped(std::string& out, unsigned char c);

// `s` with every byte for which keep(byte) is false written as "%XX".
template <class Keep>
std::string PercentEscape(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      AppendPercentEscaped(out, c);
    }
  }
  return out;
}

}  // namespace base
