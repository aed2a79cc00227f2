/*
 * Turns JSON text into a value tree and writes such trees back as text. For reading, Parse joins a
 * Source, which hands out one byte at a time, to a Parser that descends recursively and decides
 * each step from the next unread byte. A parser method that fails records why and returns false up
 * the chain; Parse then turns that record into an error, giving a failed read precedence over a
 * malformed text and that over a number out of range. For writing, one recursive template appends
 * to a single output string for both tree kinds. The record helpers at the end pick members out of
 * a finished tree and report values of the wrong kind.
 */
#include "pkg/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "pkg/base/format.h"

namespace json {
namespace {

// Error texts the callers show; "EOF" and "unexpected EOF" are what a client
// sees for an empty or cut-short body.
constexpr char kEOF[] = "EOF";
constexpr char kUnexpectedEOF[] = "unexpected EOF";
constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

// Negative, so it cannot collide with a byte, which Peek returns as 0 to 255. IsSpace, IsDigit and
// HexValue reject it, so loops built on them stop at the end of input without a check of their
// own.
constexpr int kEnd = -1;  // Peek at the end of input
constexpr size_t kChunk = 4096;

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, kEnd included, so one sign test covers both a
// bad character and a cut-short escape.
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every bad byte becomes its own U+FFFD, as clients of this format expect.
using format::AppendUtf8;
using format::DecodeRune;

constexpr uint32_t kReplacement = 0xFFFD;

// Replaces every byte of `s` that is not part of valid UTF-8 with U+FFFD.
void SanitizeUtf8(std::string& s) {
  // Skips the leading ASCII bytes first, so a string that is ASCII throughout returns without
  // being copied.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    // A negative rune marks bytes that do not decode; a good sequence is copied over unchanged by
    // its length.
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      AppendUtf8(out, kReplacement);
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  s = std::move(out);
}

// Bytes to parse: a whole text, or chunks pulled from a ReadFunc.
class Source {
 public:
  // Keeps a view, not a copy: the text must outlive the Source.
  explicit Source(std::string_view text) : data_(text) {}
  // Keeps the address of the caller's function, which must outlive the Source. data_ starts empty,
  // so the first Peek pulls the first chunk.
  explicit Source(const ReadFunc& read) : read_(&read), chunk_(kChunk) {}

  // Shows the next byte without consuming it, and refills only when the current chunk is used up,
  // so no input is pulled before the parser asks for it. The cast to unsigned matters: byte 0xC3
  // comes back as 195, not as a negative number that the parser could take for the end.
  int Peek() {
    if (pos_ < data_.size()) return static_cast<unsigned char>(data_[pos_]);
    if (read_ == nullptr || done_) return kEnd;
    auto r = (*read_)(chunk_.data(), chunk_.size());
    if (!r.ok()) {
      // A failed read looks like the end of input to the parser. The error is kept aside so that
      // Parse can report it in place of the "unexpected EOF" that would otherwise follow.
      read_err_ = r.err;
      done_ = true;
      return kEnd;
    }
    if (r.value == 0) {
      done_ = true;
      return kEnd;
    }
    // The minimum keeps the view inside the chunk even if the read function claims to have filled
    // more than it was given room for.
    data_ = std::string_view(chunk_.data(), std::min(r.value, chunk_.size()));
    pos_ = 0;
    return static_cast<unsigned char>(data_[0]);
  }
  // Does not check bounds: call it only after Peek has returned a byte. Stepping past the last
  // byte of a chunk is what makes the next Peek refill.
  void Advance() { ++pos_; }
  const base::Error& read_error() const { return read_err_; }

 private:
  // Views either the caller's text or chunk_. A copied Source would still view the chunk of the
  // one it was copied from, so pass it by reference.
  std::string_view data_;
  size_t pos_ = 0;
  const ReadFunc* read_ = nullptr;
  std::vector<char> chunk_;
  // Set at the end of input or on a read error; from then on the read function is not called
  // again.
  bool done_ = false;
  base::Error read_err_;
};

// A recursive-descent reader whose errors name the offending character and
// what it expected there, in the words API clients are used to.
class Parser {
 public:
  // kSyntax and kTooDeep come with a message. kEndInside has none, because its wording depends on
  // the mode, which Parse knows and the parser does not.
  enum class Failure { kNone, kSyntax, kEndInside, kTooDeep };

  explicit Parser(Source& src) : src_(src) {}

  void SkipSpace() {
    while (IsSpace(src_.Peek())) src_.Advance();
  }

  // Reads one value of any kind. `depth` counts the containers around it: in [[1]] the outer array
  // runs at depth 1, the inner at 2, and the number is read with depth 2. On false the reason is
  // recorded and *out may hold a half-built value, which must not be used.
  bool Value(json::Value* out, int depth) {
    SkipSpace();
    int c = src_.Peek();
    switch (c) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(&s)) return false;
        *out = std::move(s);
        return true;
      }
      case 't':
        return Literal("true", out, json::Value(true));
      case 'f':
        return Literal("false", out, json::Value(false));
      case 'n':
        return Literal("null", out, json::Value(nullptr));
      // The end of input lands here too, and Syntax turns it into a cut-short failure.
      default:
        if (c == '-' || IsDigit(c)) return Number(out);
        return Syntax(c, "looking for beginning of value");
    }
  }

  // Records a bad character, or a cut-short input when `c` is the end marker. Callers can
  // therefore pass on whatever Peek gave them. Returning false lets them write "return
  // Syntax(...)". The character is quoted from a single byte, so a multi-byte character is named
  // by its first byte.
  bool Syntax(int c, std::string_view context) {
    if (c == kEnd) return EndInside();
    failure_ = Failure::kSyntax;
    message_ =
        "invalid character " + format::QuoteRune(static_cast<char32_t>(c)) + " " + std::string(context);
    return false;
  }

  Failure failure() const { return failure_; }
  const std::string& message() const { return message_; }
  // A number too large for a double. Reported only when the text has no
  // syntax error, which takes precedence wherever it stands.
  const std::string& range_error() const { return range_error_; }

 private:
  bool EndInside() {
    failure_ = Failure::kEndInside;
    return false;
  }

  bool Object(json::Value* out, int depth) {
    // Checked before anything is consumed or recursed into, which is what bounds the stack. The
    // outermost container has depth 1, so 512 levels pass and the 513th fails.
    if (depth > kMaxDepth) return TooDeep();
    src_.Advance();  // '{'
    *out = json::Value::object();
    auto& members = out->get_ref<json::Value::object_t&>();
    SkipSpace();
    int c = src_.Peek();
    if (c == '}') {
      src_.Advance();
      return true;
    }
    for (;;) {
      // Reached for the first name and again after each comma, which is why {"a":1,} is refused:
      // the character after the comma is '}' and not a quote.
      if (c != '"') return Syntax(c, "looking for beginning of object key string");
      std::string key;
      if (!String(&key)) return false;
      SkipSpace();
      c = src_.Peek();
      if (c != ':') return Syntax(c, "after object key");
      src_.Advance();
      // Parsed into a local first, so a value that fails is not stored under its name.
      json::Value member;
      if (!Value(&member, depth)) return false;
      // A repeated name keeps its later value.
      members[std::move(key)] = std::move(member);
      SkipSpace();
      c = src_.Peek();
      if (c == '}') {
        src_.Advance();
        return true;
      }
      if (c != ',') return Syntax(c, "after object key:value pair");
      src_.Advance();
      SkipSpace();
      c = src_.Peek();
    }
  }

  bool Array(json::Value* out, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    src_.Advance();  // '['
    *out = json::Value::array();
    auto& elements = out->get_ref<json::Value::array_t&>();
    SkipSpace();
    // An empty array is recognised here, before the loop. After a comma the loop goes straight to
    // Value, so [1,] fails there on ']' with "looking for beginning of value".
    if (src_.Peek() == ']') {
      src_.Advance();
      return true;
    }
    for (;;) {
      json::Value element;
      if (!Value(&element, depth)) return false;
      elements.push_back(std::move(element));
      SkipSpace();
      int c = src_.Peek();
      if (c == ']') {
        src_.Advance();
        return true;
      }
      if (c != ',') return Syntax(c, "after array element");
      src_.Advance();
    }
  }

  bool TooDeep() {
    failure_ = Failure::kTooDeep;
    message_ = format::Sprintf("exceeded max nesting depth of %d", kMaxDepth);
    return false;
  }

  // Value has already matched the first letter, so comparison starts at the second: "trux" fails
  // with "invalid character 'x' in literal true (expecting 'e')". What follows the word is left to
  // the caller, so in [truex] it is Array that refuses the 'x'.
  bool Literal(std::string_view word, json::Value* out, json::Value value) {
    src_.Advance();  // first letter, already seen
    for (size_t k = 1; k < word.size(); ++k) {
      int c = src_.Peek();
      if (c != word[k]) {
        return Syntax(c, format::Sprintf("in literal %s (expecting %s)", word,
                                         format::QuoteRune(static_cast<char32_t>(word[k]))));
      }
      src_.Advance();
    }
    *out = std::move(value);
    return true;
  }

  // Reads a string literal; the opening quote is under the cursor. Escapes
  // are decoded, unpaired surrogate escapes and bytes that are not UTF-8
  // become U+FFFD.
  bool String(std::string* out) {
    src_.Advance();             // '"'
    bool raw_high = false;      // a byte >= 0x80 was copied as it stood
    int32_t pending_high = -1;  // a high surrogate escape waiting for its pair
    // Runs before anything else is appended, so that the U+FFFD for an unpaired high surrogate
    // lands where the escape stood.
    auto flush_pending = [&] {
      if (pending_high >= 0) AppendUtf8(*out, kReplacement);
      pending_high = -1;
    };
    for (;;) {
      int c = src_.Peek();
      if (c == kEnd) return EndInside();
      if (c == '"') {
        src_.Advance();
        break;
      }
      // Control characters must be written as escapes; a raw line break inside a string is an
      // error.
      if (c < 0x20) return Syntax(c, "in string literal");
      if (c != '\\') {
        flush_pending();
        // Bytes are not checked one by one here, since a multi-byte character may be split between
        // two chunks. The finished string is checked once at the end.
        if (c >= 0x80) raw_high = true;
        out->push_back(static_cast<char>(c));
        src_.Advance();
        continue;
      }
      src_.Advance();
      int e = src_.Peek();
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return Syntax(e, "in string escape code");
      }
      src_.Advance();
      if (simple != 0) {
        flush_pending();
        out->push_back(simple);
        continue;
      }
      int32_t r = 0;
      for (int k = 0; k < 4; ++k) {
        int h = src_.Peek();
        int v = HexValue(h);
        if (v < 0) return Syntax(h, "in \\u hexadecimal character escape");
        r = r * 16 + v;
        src_.Advance();
      }
      if (r >= 0xDC00 && r <= 0xDFFF && pending_high >= 0) {
        AppendUtf8(*out, 0x10000 + ((pending_high - 0xD800) << 10) + (r - 0xDC00));
        pending_high = -1;
        continue;
      }
      // Two high surrogates in a row come through here: the first becomes U+FFFD and the second
      // starts waiting for its own pair.
      flush_pending();
      if (r >= 0xD800 && r <= 0xDBFF) {
        pending_high = r;
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        AppendUtf8(*out, kReplacement);
      } else {
        AppendUtf8(*out, static_cast<uint32_t>(r));
      }
    }
    // The string may close while a high surrogate is still waiting.
    flush_pending();
    // Escapes produce valid UTF-8 by themselves, so the pass is needed only when raw bytes of 0x80
    // or more were copied.
    if (raw_high) SanitizeUtf8(*out);
    return true;
  }

  // Checks the JSON grammar by hand while collecting the text, so the conversion below sees only
  // well-formed numbers. A number has no closing mark: it ends at the first byte that cannot
  // continue it, which is peeked at but left for the caller.
  bool Number(json::Value* out) {
    std::string text;
    auto take = [&](int c) {
      text.push_back(static_cast<char>(c));
      src_.Advance();
    };
    int c = src_.Peek();
    if (c == '-') {
      take(c);
      c = src_.Peek();
      if (!IsDigit(c)) return Syntax(c, "in numeric literal");
    }
    // A leading zero stands alone. In [01] the number ends after the 0, and Array then refuses the
    // '1' as a character after an array element.
    if (c == '0') {
      take(c);
    } else {
      while (IsDigit(c = src_.Peek())) take(c);
    }
    c = src_.Peek();
    if (c == '.') {
      take(c);
      c = src_.Peek();
      if (!IsDigit(c)) return Syntax(c, "after decimal point in numeric literal");
      while (IsDigit(c = src_.Peek())) take(c);
    }
    c = src_.Peek();
    if (c == 'e' || c == 'E') {
      take(c);
      c = src_.Peek();
      if (c == '+' || c == '-') {
        take(c);
        c = src_.Peek();
      }
      if (!IsDigit(c)) return Syntax(c, "in exponent of numeric literal");
      while (IsDigit(c = src_.Peek())) take(c);
    }
    double d = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars gives this one code for both too large and too small, and leaves d at 0.
    // Underflows tells the two apart.
    if (res.ec == std::errc::result_out_of_range) {
      if (Underflows(text)) {
        // Keeps the sign: -1e-400 reads as -0.0.
        d = text[0] == '-' ? -0.0 : 0.0;
      } else if (range_error_.empty()) {
        range_error_ = "json: cannot unmarshal number " + text + " into value of type float64";
      }
    }
    *out = d;
    return true;
  }

  // Whether a well-formed number that a double cannot hold is too small (it
  // then reads as zero) rather than too large.
  static bool Underflows(std::string_view text) {
    size_t i = text[0] == '-' ? 1 : 0;
    long power = -1;  // decimal exponent of the first non-zero digit
    long int_digits = 0;
    bool found = false;
    long frac_pos = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (!found && text[i] != '0') found = true;
      if (found) ++int_digits;
    }
    if (found) power = int_digits - 1;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && IsDigit(text[i]); ++i) {
        ++frac_pos;
        if (!found && text[i] != '0') {
          found = true;
          power = -frac_pos;
        }
      }
    }
    long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool neg = false;
      if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
      for (; i < text.size(); ++i) {
        // Stops growing once it reaches 100000, so a very long exponent cannot overflow; that is
        // already far beyond the range of a double.
        if (exp < 100000) exp = exp * 10 + (text[i] - '0');
      }
      if (neg) exp = -exp;
    }
    // The sign is enough, as the caller asks only about numbers outside a double's range.
    // "0.001e-400" gives -3 - 400 = -403, too small; "123e400" gives 2 + 400 = 402, too large.
    return power + exp < 0;
  }

  // Shared with Parse, which looks at the same Source before and after the parser runs.
  Source& src_;
  Failure failure_ = Failure::kNone;
  std::string message_;
  std::string range_error_;
};

enum class Mode { kFirst, kWhole };

base::Result<Value> Parse(Source& src, Mode mode) {
  // The JSON library and memory allocation may throw. Catching here keeps the promise that no
  // exception leaves this component.
  try {
    Parser p(src);
    p.SkipSpace();
    if (src.Peek() == kEnd) {
      if (src.read_error()) return src.read_error();
      if (mode == Mode::kWhole) return base::Error(kUnexpectedEnd);
      return base::Error(kEOF, base::ErrorKind::kEndOfInput);
    }
    Value v;
    // Trailing input is examined only if the value itself parsed; otherwise a second failure would
    // overwrite the first.
    if (p.Value(&v, 0) && mode == Mode::kWhole) {
      p.SkipSpace();
      int c = src.Peek();
      // The return value is not needed: the failure recorded in the parser is picked up by the
      // switch below.
      if (c != kEnd) p.Syntax(c, "after top-level value");
    }
    // Comes before the parser's own verdict, because a failed read also shows up there as a
    // cut-short value.
    if (src.read_error()) return src.read_error();
    switch (p.failure()) {
      case Parser::Failure::kNone:
        break;
      case Parser::Failure::kEndInside:
        return base::Error(mode == Mode::kWhole ? kUnexpectedEnd : kUnexpectedEOF);
      case Parser::Failure::kSyntax:
      case Parser::Failure::kTooDeep:
        return base::Error(p.message());
    }
    if (!p.range_error().empty()) return base::Error(p.range_error());
    return v;
  } catch (const std::exception& e) {
    return base::Errorf("json: %s", e.what());
  }
}

// --- writing -------------------------------------------------------------

void AppendHex4(std::string& out, uint32_t v) {
  // Writes exactly four digits, highest first, so `v` must fit in 16 bits: '<' is 0x3c and gives
  // 003c.
  static const char kHex[] = "0123456789abcdef";
  for (int k = 3; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

void WriteString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u";
          AppendHex4(out, b);
          break;
        default:
          if (b < 0x20) {
            out += "\\u";
            AppendHex4(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (r < 0) {
      // Written as the six-character ASCII escape, whereas valid non-ASCII text is copied as raw
      // UTF-8.
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += "\\u";
      AppendHex4(out, static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void Newline(int level, std::string& out) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

template <class J>
void WriteValue(const J& v, int level, bool indent, std::string& out) {
  // Both tree types share one value_t, so these case labels serve either of them.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      const auto& members = v.template get_ref<const typename J::object_t&>();
      // An empty container stays on one line in the indented form too.
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(level + 1, out);
        WriteString(key, out);
        out += indent ? ": " : ":";
        WriteValue(member, level + 1, indent, out);
      }
      // The closing bracket goes back to the level of the line that opened it.
      if (indent) Newline(level, out);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      const auto& elements = v.template get_ref<const typename J::array_t&>();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(level + 1, out);
        WriteValue(element, level + 1, indent, out);
      }
      if (indent) Newline(level, out);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      WriteString(v.template get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers pass through a double, so they come out as a parsed number would:
      // 9007199254740993 is written as 9007199254740992. The parser itself stores only doubles;
      // integer kinds come from trees built in code.
      out += FormatNumber(static_cast<double>(v.template get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += FormatNumber(static_cast<double>(v.template get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      return;
    default:  // null, and kinds this system never builds
      out += "null";
      return;
  }
}

template <class J>
std::string Write(const J& v, bool indent) {
  std::string out;
  WriteValue(v, 0, indent, out);
  return out;
}

OrderedValue Convert(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OrderedValue o = OrderedValue::object();
      auto& members = o.get_ref<OrderedValue::object_t&>();
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
        // The ordered map's emplace skips a name it already has. Names in the source map are
        // unique, so no member is lost, and the copies start out in byte order.
        members.emplace(key, Convert(member));
      }
      return o;
    }
    case nlohmann::json::value_t::array: {
      OrderedValue a = OrderedValue::array();
      auto& elements = a.get_ref<OrderedValue::array_t&>();
      for (const auto& element : v.get_ref<const Value::array_t&>()) elements.push_back(Convert(element));
      return a;
    }
    case nlohmann::json::value_t::string:
      return OrderedValue(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return OrderedValue(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return OrderedValue(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return OrderedValue(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return OrderedValue(v.get<double>());
    default:
      return OrderedValue(nullptr);
  }
}

// Folds A to Z only and compares other bytes exactly, so the result does not depend on the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The tree owns its strings, so `text` may go away once this returns.
base::Result<Value> ParseFirst(std::string_view text) {
  Source src(text);
  return Parse(src, Mode::kFirst);
}

base::Result<Value> ParseFirstFrom(const ReadFunc& read) {
  Source src(read);
  return Parse(src, Mode::kFirst);
}

base::Result<Value> ParseWhole(std::string_view text) {
  Source src(text);
  return Parse(src, Mode::kWhole);
}

std::string WriteIndented(const Value& v) { return Write(v, true); }
std::string WriteIndented(const OrderedValue& v) { return Write(v, true); }
std::string WriteCompact(const Value& v) { return Write(v, false); }
std::string WriteCompact(const OrderedValue& v) { return Write(v, false); }

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  // The shortest digits that read back as the same double, then laid out as
  // ECMAScript does: plain decimal from 1e-6 up to 1e21, exponent form
  // outside, with the exponent unpadded ("1e-7", "1e+21").
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back the same. It
  // writes no terminating zero, so the length comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double a = std::fabs(d);
  size_t e = sci.find('e');
  // Zero is smaller than 1e-6 but belongs in the plain form, hence the extra test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string out(sci);
    size_t n = out.size();
    // to_chars pads the exponent to two digits, so "1e-07" becomes "1e-7" here. Positive exponents
    // in this branch are 21 or more and carry no padding.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return out;
  }
  bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp >= 0) {
    // The exponent tells how many digits stand before the point. 1500 is "1.5e+03": digits 15,
    // length 4, so two zeros are added. 12.5 is "1.25e+01": digits 125, length 2, so the point
    // falls after 12.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out.push_back('.');
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // 0.00125 is "1.25e-03": two zeros follow the point, then 125.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

OrderedValue ToOrdered(const Value& v) { return Convert(v); }

std::string KindName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// The result points into `object` and is valid only while that tree lives unchanged. The exact
// name is a map lookup; only a miss costs a walk over the members.
const Value* Field(const Value& object, std::string_view json_name) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Value::object_t&>();
  auto it = members.find(std::string(json_name));
  if (it != members.end()) return &it->second;
  for (const auto& [key, member] : members) {
    if (EqualFoldASCII(key, json_name)) return &member;
  }
  return nullptr;
}

base::Error TypeError(const Value& found, std::string_view where, std::string_view want) {
  if (where.empty()) {
    return base::Errorf("json: cannot unmarshal %s into value of type %s", KindName(found), want);
  }
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(found), where, want);
}

base::Error ReadString(const Value* member, std::string_view where, std::string* out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return TypeError(*member, where, "string");
  *out = member->get_ref<const std::string&>();
  return {};
}

base::Error ReadOptionalString(const Value* member, std::string_view where, std::optional<std::string>* out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return TypeError(*member, where, "string");
  *out = member->get_ref<const std::string&>();
  return {};
}

base::Error ReadStringList(const Value* member, std::string_view where,
                           std::optional<std::vector<std::string>>* out) {
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_array()) return TypeError(*member, where, "[]string");
  // Collected aside and moved to *out at the end, so a bad element leaves *out as it was.
  std::vector<std::string> list;
  const auto& elements = member->get_ref<const Value::array_t&>();
  list.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value& e = elements[i];
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      // Names the element by its index: with `where` "verbs", a number in second place is reported
      // as field verbs[1].
      return TypeError(e, format::Sprintf("%s[%d]", where, i), "string");
    }
  }
  *out = std::move(list);
  return {};
}

}  // namespace json
