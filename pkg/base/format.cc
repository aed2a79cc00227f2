/*
 * Renders printf-style text: SprintfArgs walks the format and hands each verb with the next
 * argument to Verb, which picks the plain or the quoted form. Quoting takes UTF-8 apart rune by
 * rune with DecodeRune and passes valid runes to AppendEscapedRune, while a byte that does not
 * decode becomes a hex escape. No state is kept between calls.
 */
#include "pkg/base/format.h"

#include <charconv>
#include <cstdio>

namespace base::format {
namespace {

// An approximation of Go's unicode.IsPrint for characters outside ASCII: the
// C1 controls, format characters and separators other than the blank are not
// printable.
bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of every plane, which are noncharacters: 0x1FFFE and 0x1FFFF
  // both give 0xFFFE under the mask.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0xA with 4 digits gives 000a. Bits above the requested
  // digits are dropped.
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// raw holds the bytes of r itself, so a printable character is copied without encoding it again.
void AppendEscapedRune(std::string& out, int32_t r, std::string_view raw, char quote) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the surrounding quote is escaped: a single quote stays bare inside double quotes, and the
  // other way round.
  if (r == quote) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (IsPrintable(r)) {
    out.append(raw);
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
    return;
  }
  out += "\\U";
  AppendHex(out, r, 8);
}

std::string FormatFloat(double f) {
  // Go's %v for a float64 is %g with the shortest representation.
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so buf cannot run out and res.ec
  // needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, res.ptr);
}

std::string DefaultForm(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kText:
      return a.text;
    case Arg::Kind::kSigned:
      return std::to_string(a.i);
    case Arg::Kind::kUnsigned:
      return std::to_string(a.u);
    case Arg::Kind::kFloat:
      return FormatFloat(a.f);
    case Arg::Kind::kBool:
      return a.b ? "true" : "false";
    case Arg::Kind::kRune:
      // Outside %q a rune prints as its number, so 'v' gives 118.
      return std::to_string(static_cast<uint32_t>(a.rune));
    case Arg::Kind::kStrings: {
      std::string out = "[";
      for (size_t k = 0; k < a.strings.size(); ++k) {
        if (k) out.push_back(' ');
        out += a.strings[k];
      }
      out.push_back(']');
      return out;
    }
  }
  return a.text;
}

std::string Verb(char verb, bool sharp, const Arg& a) {
  switch (verb) {
    case 'q':
      if (a.kind == Arg::Kind::kRune) return QuoteRune(a.rune);
      if (a.kind == Arg::Kind::kStrings) {
        std::string out = "[";
        for (size_t k = 0; k < a.strings.size(); ++k) {
          if (k) out.push_back(' ');
          out += Quote(a.strings[k]);
        }
        return out + "]";
      }
      return Quote(DefaultForm(a));
    case 'v':
      // Errors and durations are stored as kText too, so %#v quotes them as well.
      if (sharp && a.kind == Arg::Kind::kText) return Quote(a.text);
      return DefaultForm(a);
    case 'd':
      if (a.kind == Arg::Kind::kSigned || a.kind == Arg::Kind::kUnsigned) return DefaultForm(a);
      if (a.kind == Arg::Kind::kRune) return std::to_string(static_cast<uint32_t>(a.rune));
      // A mismatch stays visible in the output: the text abc under %d gives %!d(abc).
      return "%!d(" + DefaultForm(a) + ")";
    case 's':
    default:
      return DefaultForm(a);
  }
}

}  // namespace

// i must be below s.size(). The lead byte sets the length, its payload bits and the smallest value
// that length may encode; C2 B5 gives 2, then (2 << 6) | 0x35 = 0xB5.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t r = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else
    return {-1, 1};
  // Checked before the loop so that a sequence cut off at the end of s is never read past it.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// The value is not checked here; QuoteRune replaces surrogates and values above 0x10FFFF before it
// calls this.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, s.substr(i, len), '"');
    }
    // len is 1 for an invalid byte, so decoding resumes at the very next byte and the loop always
    // advances.
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string raw;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  AppendUtf8(raw, r);
  std::string out = "'";
  AppendEscapedRune(out, static_cast<int32_t>(r), raw, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // A port of Go's time.Duration.String.
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  char buf[32];
  // The text is built backwards from the end of buf, with w at its first character. The longest
  // result, -2562047h47m16.854775808s, has 25 characters.
  int w = sizeof buf;

  // Writes the lowest prec digits as a fraction without trailing zeros and returns the rest:
  // 1500000000 with prec 9 writes .5 and returns 1. An all-zero fraction writes no point either.
  auto fmt_frac = [&](uint64_t val, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      uint64_t digit = val % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmt_int = [&](uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
      return;
    }
    while (val > 0) {
      buf[--w] = static_cast<char>('0' + val % 10);
      val /= 10;
    }
  };

  if (u < 1000000000ULL) {
    // Below a second Go uses the smaller units with a fraction.
    const char* unit = "ns";
    int prec = 0;
    if (u >= 1000000ULL) {
      unit = "ms";
      prec = 6;
    } else if (u >= 1000ULL) {
      unit = "\xC2\xB5s";
      prec = 3;
    }
    uint64_t rest = fmt_frac(u, prec);
    fmt_int(rest);
    return (neg ? "-" : "") + std::string(buf + w, buf + sizeof buf) + unit;
  }

  buf[--w] = 's';
  // Seconds, minutes and hours are peeled off in that order because the buffer fills from the
  // right. 90 s leaves 30, then 1, giving 1m30s; 3600 s gives 1h0m0s, and hours are not split into
  // days.
  uint64_t rest = fmt_frac(u, 9);
  fmt_int(rest % 60);
  rest /= 60;
  if (rest > 0) {
    buf[--w] = 'm';
    fmt_int(rest % 60);
    rest /= 60;
    if (rest > 0) {
      buf[--w] = 'h';
      fmt_int(rest);
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

std::string SprintfArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  // Moves on only when a verb takes an argument; %% and a verb with none left do not advance it.
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool sharp = false;
    char verb = fmt[++i];
    if (verb == '#' && i + 1 < fmt.size()) {
      sharp = true;
      verb = fmt[++i];
    }
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += Verb(verb, sharp, args[next++]);
  }
  // Leftover arguments are shown rather than lost: format a with 1 and 2 gives a%!(EXTRA 1, 2).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += DefaultForm(args[k]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace base::format
