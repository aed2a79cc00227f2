// Go-style text formatting for the system's messages.
//
// The system's message texts are written with Go's printf verbs, and they are
// kept in the code exactly as they are meant to read. Sprintf understands:
//   %v  a value in its default form (an Error prints its message or "<nil>",
//       a bool true/false, a list of texts [a b], a Duration as Go shows it)
//   %s  a text (or the default form of any other value)
//   %d  an integer
//   %q  a text in double quotes with Go's escapes; a Rune in single quotes
//   %#v a text as a Go literal (quoted); other values as %v
//   %%  a percent sign
// A verb without an argument prints "%!v(MISSING)"; extra arguments are
// appended as "%!(EXTRA ...)", as Go does. Everything here is pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::format {

// Decodes the UTF-8 sequence that starts at s[i]: its code point and length,
// or -1 with length 1 for a byte that does not start a valid sequence
// (overlong forms and surrogates included).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of code point r.
void AppendUtf8(std::string& out, char32_t r);

// Go's strconv.Quote: double quotes, \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for control bytes and invalid UTF-8, \uNNNN for other non-printable
// characters; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Go's strconv.QuoteRune for one character: 'v'.
std::string QuoteRune(char32_t r);

// Go's time.Duration.String: "5s", "1m30s", "1.5h" is "1h30m0s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A single character for %q (printed as 'x').
struct Rune {
  char32_t value;
};

// One formatted argument. Built implicitly from the supported types.
struct Arg {
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kRune, kStrings };
  Kind kind = Kind::kText;
  std::string text{};  // kText; also the %v form of Error and Duration
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  char32_t rune = 0;
  std::vector<std::string> strings{};
};

namespace internal {
template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
}  // namespace internal

inline Arg MakeArg(std::string_view s) { return Arg{.text = std::string(s)}; }
inline Arg MakeArg(const std::string& s) { return Arg{.text = s}; }
inline Arg MakeArg(const char* s) { return Arg{.text = s ? s : ""}; }
inline Arg MakeArg(bool v) { return Arg{.kind = Arg::Kind::kBool, .b = v}; }
inline Arg MakeArg(Rune r) { return Arg{.kind = Arg::Kind::kRune, .rune = r.value}; }
inline Arg MakeArg(double v) { return Arg{.kind = Arg::Kind::kFloat, .f = v}; }
inline Arg MakeArg(float v) { return MakeArg(static_cast<double>(v)); }
inline Arg MakeArg(const std::vector<std::string>& v) {
  return Arg{.kind = Arg::Kind::kStrings, .strings = v};
}
template <typename Rep, typename Period>
Arg MakeArg(std::chrono::duration<Rep, Period> d) {
  return MakeArg(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg MakeArg(T v) {
  if constexpr (std::is_signed_v<T>) {
    return Arg{.kind = Arg::Kind::kSigned, .i = v};
  } else {
    return Arg{.kind = Arg::Kind::kUnsigned, .u = v};
  }
}
template <typename T>
requires internal::HasString<T> Arg MakeArg(const T& v) { return MakeArg(std::string(v.String())); }

// Formats with pre-built arguments; Sprintf is the usual entry point.
std::string SprintfArgs(std::string_view fmt, const std::vector<Arg>& args);

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return SprintfArgs(fmt, std::vector<Arg>{MakeArg(args)...});
}

}  // namespace base::format
