#include "pkg/flags/flags.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pkg/base/format.h"

namespace flags {
namespace {

using std::chrono::nanoseconds;

// Go's strconv.ParseBool.
bool ParseBoolText(std::string_view s, bool& out) {
  // Only these spellings count, so "tRUE" or "yes" is refused. On refusal the output is left
  // untouched.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64), narrowed to int; the reason on failure.
base::Error ParseIntText(std::string_view s, int& out) {
  // Keeps the sign and the base prefix for the error texts, since s is cut down as parsing goes
  // on.
  std::string_view orig = s;
  auto syntax = [&] { return base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", orig); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix picks the base: "0x1F" is 31, while "0o17" and "017" are both 15. A lone "0" is too
  // short for a prefix and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds capital letters to small ones, so "0X" works like "0x"; digits
    // already have that bit.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches an empty text as well as a bare sign or a bare prefix such as "0x".
  if (s.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return syntax();
    // Letters count from 10 to 35 whatever the base, and this test sorts out those too large for
    // it. It also refuses "09", where the leading zero chose base 8.
    if (d >= base) return syntax();
    // The test is made before multiplying, so v cannot wrap. After an overflow the loop still
    // reads on, so that a bad character later in the text is reported as a syntax error and not as
    // a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base)
      overflow = true;
    else
      v = v * base + d;
  }
  constexpr uint64_t kMaxPos = std::numeric_limits<int>::max();
  // The negative side reaches one further: with a 32-bit int, -2147483648 is accepted and
  // 2147483648 is not.
  if (overflow || v > kMaxPos + (neg ? 1 : 0)) {
    return base::Errorf("strconv.ParseInt: parsing %q: value out of range", orig);
  }
  // The sign is changed in 64 bits, because the magnitude of the smallest int does not fit in an
  // int.
  out = neg ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
  return {};
}

class StringValue : public Value {
 public:
  // The pointer is borrowed, here and in the other Value classes below; the variable has to live
  // as long as the flag set.
  explicit StringValue(std::string* target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    *target_ = std::string(text);
    // Any text is accepted, the empty one included, so setting a string flag cannot fail.
    return {};
  }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* target_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    bool v;
    // The text is parsed into a local first, so a refused text leaves the target with its earlier
    // value.
    if (!ParseBoolText(text, v)) return base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", text);
    *target_ = v;
    return {};
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  // Lets the flag stand without a value, meaning true. The parser then never takes the next
  // argument for it, so in "--x false" the word false becomes a positional argument.
  bool IsBool() const override { return true; }

 private:
  bool* target_;
};

// A flag value of type T bound to *target: `parse` reads the text of the
// command line (the target changes only when it succeeds), `show` writes the
// value as the usage shows it, `type` names the type there.
template <class T>
class BoundValue : public Value {
 public:
  using Parse = base::Error (*)(std::string_view text, T& out);
  using Show = std::string (*)(const T& value);
  BoundValue(T* target, const char* type, Parse parse, Show show)
      : target_(target), type_(type), parse_(parse), show_(show) {}
  base::Error Set(std::string_view text) override {
    T v{};
    if (base::Error err = parse_(text, v)) return err;
    *target_ = v;
    return {};
  }
  std::string String() const override { return show_(*target_); }
  std::string Type() const override { return type_; }

 private:
  T* const target_;
  const char* const type_;
  const Parse parse_;
  const Show show_;
};

// Go's time package quotes the input of its errors byte by byte: bytes
// outside printable ASCII as \xNN, and backslash and quote escaped.
std::string TimeQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Works on bytes and not on characters, so a two-byte micro sign comes out as \xc2\xb5.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Whether a default text counts as "no default" for the usage line.
bool IsZeroDefault(const Value& value, const std::string& def) {
  // The type decides what counts as empty: a string flag whose default is the text "false" or "0"
  // still has its default shown.
  std::string type = value.Type();
  if (type == "string") return def.empty();
  if (type == "bool") return def == "false";
  if (type == "duration") return def == "0" || def == "0s";
  if (type == "int") return def == "0";
  return def.empty() || def == "0" || def == "false" || def == "<nil>";
}

std::string KindWord(const Value& value) {
  std::string kind = value.Type();
  // A bool flag gets no word, as it needs no value on the command line.
  if (kind == "bool")
    kind.clear();
  else if (kind == "float64")
    kind = "float";
  else if (kind == "int64")
    kind = "int";
  else if (kind == "uint64")
    kind = "uint";
  return kind;
}

[[noreturn]] void ExitWith(int code) {
  // _Exit does not flush the stdio buffers, so this has to happen first or pending output would be
  // lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: the logger's flush task may still be running.
  std::_Exit(code);
}

void WriteAll(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The largest magnitude a duration's text may reach (that of -2^63 ns).
constexpr uint64_t kLimit = uint64_t{1} << 63;

// The digits at the front of *s, taken off it, as the fraction *f / *scale;
// digits beyond what 63 bits hold only stop adding precision. Whether there
// was a digit.
bool LeadingFraction(std::string_view* s, uint64_t* f, double* scale) {
  size_t j = 0;
  bool overflow = false;
  for (; j < s->size() && (*s)[j] >= '0' && (*s)[j] <= '9'; ++j) {
    if (overflow) continue;
    if (*f > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *f * 10 + static_cast<uint64_t>((*s)[j] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *f = y;
    *scale *= 10;
  }
  s->remove_prefix(j);
  return j > 0;
}

// The nanoseconds of a duration unit, 0 for an unknown one.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60ULL * 1000000000;
  if (unit == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

// Registration and lookup both go through here, so "log_dir" and "log-dir" name the same flag.
std::string NormalizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

base::Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return base::Error("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold only stop adding precision.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = LeadingFraction(&s, &f, &scale);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return base::Error("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return base::Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
                  char shorthand) {
  std::string normal = NormalizeName(name);
  // The check uses the normalised name, so registering "a_b" after "a-b" also counts as a
  // duplicate. It ends the program at once, before either map is changed.
  if (flags_.count(normal) != 0 || (shorthand != '\0' && shorthands_.count(shorthand) != 0)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", program_.c_str(), normal.c_str());
    std::abort();
  }
  Flag flag;
  flag.name = normal;
  flag.usage = std::string(usage);
  flag.shorthand = shorthand;
  // The default is whatever the target holds now, so the caller must set it before registering. It
  // has to be read before value is moved into the flag.
  flag.default_text = value->String();
  flag.value = std::move(value);
  // The letter maps to the flag's name, and both entries are made together; ParseShort relies on
  // that when it looks the name up.
  if (shorthand != '\0') shorthands_[shorthand] = normal;
  flags_.emplace(normal, std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view usage) {
  Add(std::make_unique<StringValue>(target), name, usage, '\0');
}

void FlagSet::BoolVar(bool* target, std::string_view name, std::string_view usage) {
  Add(std::make_unique<BoolValue>(target), name, usage, '\0');
}

void FlagSet::IntVar(int* target, std::string_view name, std::string_view usage, char shorthand) {
  Add(std::make_unique<BoundValue<int>>(target, "int", ParseIntText,
                                        [](const int& v) { return std::to_string(v); }),
      name, usage, shorthand);
}

void FlagSet::DurationVar(nanoseconds* target, std::string_view name, std::string_view usage) {
  Add(std::make_unique<BoundValue<nanoseconds>>(
          target, "duration",
          [](std::string_view text, nanoseconds& out) -> base::Error {
            base::Result<nanoseconds> parsed = ParseDuration(text);
            if (parsed.ok()) out = parsed.value;
            return parsed.err;
          },
          [](const nanoseconds& v) { return base::format::FormatDuration(v); }),
      name, usage, '\0');
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
                  char shorthand) {
  Add(std::move(value), name, usage, shorthand);
}

// The flag must be registered already, otherwise the program aborts. The mark hides the default in
// Usage and the value in DumpLines; it does not touch error messages.
void FlagSet::MarkSecret(std::string_view name) {
  auto it = flags_.find(NormalizeName(name));
  if (it == flags_.end()) {
    std::fprintf(stderr, "%s: no flag %s to mark secret\n", program_.c_str(), std::string(name).c_str());
    std::abort();
  }
  it->second.secret = true;
}

bool FlagSet::Has(std::string_view name) const { return flags_.count(NormalizeName(name)) != 0; }

base::Error FlagSet::SetFlag(Flag& flag, std::string_view text) {
  base::Error err = flag.value->Set(text);
  if (!err) return {};
  std::string shown = flag.shorthand != '\0'
                          ? base::format::Sprintf("-%s, --%s", std::string(1, flag.shorthand), flag.name)
                          : "--" + flag.name;
  return base::Errorf("invalid argument %q for %q flag: %v", text, shown, err);
}

base::Error FlagSet::ParseLong(std::string_view arg, const std::vector<std::string>& args, size_t& next) {
  std::string_view name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: %s", arg);
  std::string_view value;
  bool has_value = false;
  // Only the first equals sign splits, so "--a=b=c" gives a the value "b=c". The separate
  // has_value mark tells "--a=", an explicit empty value, from "--a".
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(NormalizeName(name));
  if (it == flags_.end()) {
    // Help is built in only as long as no flag was registered under that name. It travels as an
    // error so that parsing stops, and help_requested_ lets ParseOrExit tell it from a real
    // failure.
    if (name == "help") {
      help_requested_ = true;
      return base::Error(std::string(kHelpRequested));
    }
    return base::Errorf("unknown flag: --%s", name);
  }
  Flag& flag = it->second;
  if (has_value) return SetFlag(flag, value);
  if (flag.value->IsBool()) return SetFlag(flag, "true");
  // A value-taking flag takes the next argument, whatever it looks like.
  if (next < args.size()) return SetFlag(flag, args[next++]);
  return base::Errorf("flag needs an argument: %s", arg);
}

base::Error FlagSet::ParseShort(std::string_view arg, const std::vector<std::string>& args, size_t& next) {
  std::string_view letters = arg.substr(1);
  while (!letters.empty()) {
    char c = letters[0];
    auto it = shorthands_.find(c);
    if (it == shorthands_.end()) {
      if (c == 'h') {
        help_requested_ = true;
        return base::Error(std::string(kHelpRequested));
      }
      return base::Errorf("unknown shorthand flag: %q in -%s",
                          base::format::Rune{static_cast<unsigned char>(c)}, letters);
    }
    Flag& flag = flags_.at(it->second);
    base::Error err;
    if (letters.size() > 2 && letters[1] == '=') {
      err = SetFlag(flag, letters.substr(2));
      letters = {};
    } else if (flag.value->IsBool()) {
      err = SetFlag(flag, "true");
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {
      err = SetFlag(flag, letters.substr(1));
      letters = {};
    } else if (next < args.size()) {
      err = SetFlag(flag, args[next++]);
      letters = {};
    } else {
      return base::Errorf("flag needs an argument: %q in -%s",
                          base::format::Rune{static_cast<unsigned char>(c)}, letters);
    }
    if (err) return err;
  }
  return {};
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // A lone "-" counts as positional. Flags are still recognised after positional arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    base::Error err;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        // A bare "--" ends flag parsing; next is already past it, so everything behind it is kept
        // as it stands, dashes included.
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
        return {};
      }
      err = ParseLong(arg, args, next);
    } else {
      err = ParseShort(arg, args, next);
    }
    // The first failure stops the parse, but flags set before it keep their new values.
    if (err) return err;
  }
  return {};
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOrExit(args);
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  base::Error err = Parse(args);
  if (!err) return;
  if (help_requested_) {
    WriteAll(stderr, Usage());
  } else {
    WriteAll(stderr, err.message() + "\n" + Usage());
  }
  // The message goes to standard output as well as standard error, and a request for help also
  // ends with exit code 2.
  WriteAll(stdout, err.message() + "\n");
  ExitWith(2);
}

std::string FlagSet::Usage() const {
  struct Line {
    std::string head;
    std::string tail;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const auto& [name, flag] : flags_) {
    Line line;
    line.head =
        flag.shorthand != '\0' ? std::string("  -") + flag.shorthand + ", --" + name : "      --" + name;
    std::string kind = KindWord(*flag.value);
    if (!kind.empty()) line.head += " " + kind;
    width = std::max(width, line.head.size());
    line.tail = flag.usage;
    if (!flag.secret && !IsZeroDefault(*flag.value, flag.default_text)) {
      line.tail += flag.value->Type() == "string" ? base::format::Sprintf(" (default %q)", flag.default_text)
                                                  : base::format::Sprintf(" (default %s)", flag.default_text);
    }
    lines.push_back(std::move(line));
  }
  std::string out = base::format::Sprintf("Usage of %s:\n", program_);
  // Help texts start three blanks behind the longest flag column; a help text
  // of several lines keeps its later lines in that column too.
  const std::string indent(width + 3, ' ');
  for (const Line& line : lines) {
    out += line.head;
    out.append(width + 3 - line.head.size(), ' ');
    for (char c : line.tail) {
      out.push_back(c);
      if (c == '\n') out += indent;
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<std::string> FlagSet::DumpLines() const {
  std::vector<std::string> out;
  out.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) {
    out.push_back(base::format::Sprintf("FLAG: --%s=%q", name,
                                        flag.secret ? std::string(kMask) : flag.value->String()));
  }
  return out;
}

}  // namespace flags
