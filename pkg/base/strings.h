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

}  // namespace base
