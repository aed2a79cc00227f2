// SourceLocation: the file and line of a call, taken where the call is made
// when used as a default argument (`SourceLocation where = SourceLocation::current()`).
//
// std::source_location would do, but clang 14 does not provide it over
// libstdc++ 12; the compiler built-ins below behave the same on g++ and
// clang and give the same texts (the file as the compiler was given it).
// A plain value, safe to copy and share.
#pragma once

namespace base {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

}  // namespace base
