// The JSON reader. It is our own rather than nlohmann's parser because callers
// show Go's exact error texts ("invalid character 'x' looking for beginning of
// value", "unexpected EOF") and bad UTF-8 must read as U+FFFD instead of being
// refused; the tree it builds is nlohmann's.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"

namespace json {
namespace {

// Error texts the callers show; "EOF" and "unexpected EOF" are what a client
// sees for an empty or cut-short body.
constexpr char kEOF[] = "EOF";
constexpr char kUnexpectedEOF[] = "unexpected EOF";
constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

constexpr int kEnd = -1;  // Peek at the end of input
constexpr size_t kChunk = 4096;

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Every bad byte becomes its own U+FFFD, as clients of this format expect.
using base::format::AppendUtf8;
using base::format::DecodeRune;

constexpr uint32_t kReplacement = 0xFFFD;

// Replaces every byte of `s` that is not part of valid UTF-8 with U+FFFD.
void SanitizeUtf8(std::string& s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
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
  explicit Source(std::string_view text) : data_(text) {}
  explicit Source(const ReadFunc& read) : read_(&read), chunk_(kChunk) {}

  int Peek() {
    if (pos_ < data_.size()) return static_cast<unsigned char>(data_[pos_]);
    if (read_ == nullptr || done_) return kEnd;
    auto r = (*read_)(chunk_.data(), chunk_.size());
    if (!r.ok()) {
      read_err_ = r.err;
      done_ = true;
      return kEnd;
    }
    if (r.value == 0) {
      done_ = true;
      return kEnd;
    }
    data_ = std::string_view(chunk_.data(), std::min(r.value, chunk_.size()));
    pos_ = 0;
    return static_cast<unsigned char>(data_[0]);
  }
  void Advance() { ++pos_; }
  // Takes the bytes from here that a string literal holds as they stand (no
  // quote, backslash or control character), up to the end of what is at
  // hand; `high` is set when one of them is 0x80 or above.
  std::string_view TakePlain(bool& high) {
    size_t start = pos_;
    unsigned char seen = 0;
    while (pos_ < data_.size()) {
      auto c = static_cast<unsigned char>(data_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      seen |= c;
      ++pos_;
    }
    if ((seen & 0x80) != 0) high = true;
    return data_.substr(start, pos_ - start);
  }
  const base::Error& read_error() const { return read_err_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  const ReadFunc* read_ = nullptr;
  std::vector<char> chunk_;
  bool done_ = false;
  base::Error read_err_;
};

// A recursive-descent reader whose errors name the offending character and
// what it expected there, in the words API clients are used to.
class Parser {
 public:
  enum class Failure { kNone, kSyntax, kEndInside, kTooDeep };

  explicit Parser(Source& src) : src_(src) {}

  void SkipSpace() {
    while (IsSpace(src_.Peek())) src_.Advance();
  }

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
      default:
        if (c == '-' || IsDigit(c)) return Number(out);
        return Syntax(c, "looking for beginning of value");
    }
  }

  bool Syntax(int c, std::string_view context) {
    if (c == kEnd) return EndInside();
    failure_ = Failure::kSyntax;
    message_ =
        "invalid character " + base::format::QuoteRune(static_cast<char32_t>(c)) + " " + std::string(context);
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
      if (c != '"') return Syntax(c, "looking for beginning of object key string");
      std::string key;
      if (!String(&key)) return false;
      SkipSpace();
      c = src_.Peek();
      if (c != ':') return Syntax(c, "after object key");
      src_.Advance();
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
    message_ = base::format::Sprintf("exceeded max nesting depth of %d", kMaxDepth);
    return false;
  }

  bool Literal(std::string_view word, json::Value* out, json::Value value) {
    src_.Advance();  // first letter, already seen
    for (size_t k = 1; k < word.size(); ++k) {
      int c = src_.Peek();
      if (c != word[k]) {
        return Syntax(c, base::format::Sprintf("in literal %s (expecting %s)", word,
                                               base::format::QuoteRune(static_cast<char32_t>(word[k]))));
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
    auto flush_pending = [&] {
      if (pending_high >= 0) AppendUtf8(*out, kReplacement);
      pending_high = -1;
    };
    for (;;) {
      if (std::string_view plain = src_.TakePlain(raw_high); !plain.empty()) {
        flush_pending();
        out->append(plain);
      }
      int c = src_.Peek();
      if (c == kEnd) return EndInside();
      if (c == '"') {
        src_.Advance();
        break;
      }
      if (c < 0x20) return Syntax(c, "in string literal");
      if (c != '\\') {
        flush_pending();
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
        int v = base::HexDigitValue(static_cast<char>(h));  // kEnd is no digit
        if (v < 0) return Syntax(h, "in \\u hexadecimal character escape");
        r = r * 16 + v;
        src_.Advance();
      }
      if (r >= 0xDC00 && r <= 0xDFFF && pending_high >= 0) {
        AppendUtf8(*out, 0x10000 + ((pending_high - 0xD800) << 10) + (r - 0xDC00));
        pending_high = -1;
        continue;
      }
      flush_pending();
      if (r >= 0xD800 && r <= 0xDBFF) {
        pending_high = r;
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        AppendUtf8(*out, kReplacement);
      } else {
        AppendUtf8(*out, static_cast<uint32_t>(r));
      }
    }
    flush_pending();
    if (raw_high) SanitizeUtf8(*out);
    return true;
  }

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
    if (res.ec == std::errc::result_out_of_range) {
      if (Underflows(text)) {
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
        if (exp < 100000) exp = exp * 10 + (text[i] - '0');
      }
      if (neg) exp = -exp;
    }
    return power + exp < 0;
  }

  Source& src_;
  Failure failure_ = Failure::kNone;
  std::string message_;
  std::string range_error_;
};

enum class Mode { kFirst, kWhole };

base::Result<Value> Parse(Source& src, Mode mode) {
  try {
    Parser p(src);
    p.SkipSpace();
    if (src.Peek() == kEnd) {
      if (src.read_error()) return src.read_error();
      if (mode == Mode::kWhole) return base::Error(kUnexpectedEnd);
      return base::Error(kEOF, base::ErrorKind::kEndOfInput);
    }
    Value v;
    if (p.Value(&v, 0) && mode == Mode::kWhole) {
      p.SkipSpace();
      int c = src.Peek();
      if (c != kEnd) p.Syntax(c, "after top-level value");
    }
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

}  // namespace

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

}  // namespace json
