// The Go-compatible JSON writer: members in stored order, HTML-safe escapes,
// ECMAScript number formatting.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/json/json.h"

namespace json {
namespace {

using base::format::DecodeRune;

// Writes exactly four lowercase digits, highest nibble first, so '<' (0x3C) gives "003c". Bits
// above the low sixteen are dropped; the callers here pass nothing larger than 0x2029.
void AppendHex4(std::string& out, uint32_t v) {
  static const char kHex[] = "0123456789abcdef";
  for (int k = 3; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

void WriteString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A plain char may be signed; without this cast a UTF-8 byte such as 0xE2 could turn negative
    // and be taken for ASCII in the test below.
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
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += "\\u";
      AppendHex4(out, static_cast<uint32_t>(r));
    } else {
      // Other valid multi-byte characters keep their UTF-8 bytes; they are not turned into
      // escapes.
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

// The members or elements of an object or array between `open` and `close`,
// comma-separated, each on its own line one level deeper when indenting.
template <class Items, class WriteItem>
void WriteList(const Items& items, char open, char close, int level, bool indent, std::string& out,
               WriteItem write_item) {
  // Both newlines sit inside the non-empty branch, so an empty object or array stays "{}" or "[]"
  // even when indenting.
  out.push_back(open);
  if (!items.empty()) {
    bool first = true;
    for (const auto& item : items) {
      // The comma goes before each item but the first, which leaves none after the last and puts
      // it at the end of the previous line when indenting.
      if (!first) out.push_back(',');
      first = false;
      if (indent) Newline(level + 1, out);
      write_item(item);
    }
    if (indent) Newline(level, out);
  }
  out.push_back(close);
}

// Recurses once per nesting level, so stack use grows with the depth of the value. The template
// serves both value types; object members come out in the order the type's own container iterates
// them.
template <class J>
void WriteValue(const J& v, int level, bool indent, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      WriteList(v.template get_ref<const typename J::object_t&>(), '{', '}', level, indent, out,
                [&](const auto& member) {
                  WriteString(member.first, out);
                  out += indent ? ": " : ":";
                  WriteValue(member.second, level + 1, indent, out);
                });
      return;
    case nlohmann::json::value_t::array:
      WriteList(v.template get_ref<const typename J::array_t&>(), '[', ']', level, indent, out,
                [&](const auto& element) { WriteValue(element, level + 1, indent, out); });
      return;
    case nlohmann::json::value_t::string:
      WriteString(v.template get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers pass through double, as JavaScript numbers do, so beyond 2^53 they are rounded:
      // 9007199254740993 is written as 9007199254740992.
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

// Rebuilds the tree recursively, adding members in the order `v` iterates them. Integers, unsigned
// integers and floats each keep their kind, so nothing is rounded through double at this stage.
OrderedValue Convert(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OrderedValue o = OrderedValue::object();
      auto& members = o.get_ref<OrderedValue::object_t&>();
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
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

}  // namespace

std::string WriteIndented(const Value& v) { return Write(v, true); }
std::string WriteIndented(const OrderedValue& v) { return Write(v, true); }
std::string WriteCompact(const Value& v) { return Write(v, false); }
std::string WriteCompact(const OrderedValue& v) { return Write(v, false); }

std::string FormatNumber(double d) {
  // JSON has no NaN or infinity. This test has to come first, because to_chars writes such values
  // without the 'e' that the code below searches for.
  if (!std::isfinite(d)) return "null";
  // The shortest digits that read back as the same double, then laid out as
  // ECMAScript does: plain decimal from 1e-6 up to 1e21, exponent form
  // outside, with the exponent unpadded ("1e-7", "1e+21").
  char buf[64];
  // The longest shortest-form double takes 24 characters, as in "-1.7976931348623157e+308", so the
  // buffer cannot run out and res.ec need not be examined.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double a = std::fabs(d);
  size_t e = sci.find('e');
  // Zero is below 1e-6 too, but belongs in plain decimal, hence the separate test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string out(sci);
    size_t n = out.size();
    // to_chars pads the exponent to two digits. "1e-07" loses the 0 and becomes "1e-7", while
    // "1e-10" is left alone. Positive exponents are at least 21 here and carry no padding.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return out;
  }
  // The sign is read from the text, not by comparing `d` with zero, so negative zero is written as
  // "-0".
  bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp >= 0) {
    // The integer part has exp + 1 digits. With digits "125", exponent 1 gives "12.5" and exponent
    // 2 gives "125"; "1" with exponent 3 is filled up to "1000".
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
    // The first significant digit stands at decimal place -exp, so -exp - 1 zeros precede it:
    // 1.5e-3 gives "0." + "00" + "15", which is 0.0015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

OrderedValue ToOrdered(const Value& v) { return Convert(v); }

}  // namespace json
