/*
 * Pins down the JSON reader and writer to exact bytes and exact error texts. Text goes in through
 * ParseWhole, ParseFirst or ParseFirstFrom, and the resulting tree is mostly checked by writing it
 * out again, so many cases cover both directions. Value sorts its members by name and OrderedValue
 * keeps the order of insertion; the writer takes either. The last group covers the helpers that
 * pick fields out of a parsed tree and copy them into C++ strings and lists.
 */
#include "pkg/json/json.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using json::OrderedValue;
using json::Value;

// For input that is meant to be valid. A parse failure is recorded with the text, but the test
// goes on with whatever value came back.
Value Parsed(std::string_view text) {
  auto r = json::ParseWhole(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.err.message();
  return r.value;
}

TEST(Write, IndentedTreesGiveExactBytes) {
  struct Case {
    const char* name;
    Value tree;
    std::string want;
  } cases[] = {
      {"empty object", Value::object(), "{}"},
      {"empty array", Value::array(), "[]"},
      {"null", Value(nullptr), "null"},
      {"scalar at top", Value("x"), R"("x")"},
      {"members in byte order, nested empties inline",
       Parsed(R"({"b":1,"a":{},"B":[],"c":[true,false,null]})"),
       "{\n  \"B\": [],\n  \"a\": {},\n  \"b\": 1,\n  \"c\": [\n    true,\n    false,\n    null\n  ]\n}"},
      {"deeper nesting", Parsed(R"({"spec":{"user":"u","group":["g1","g2"]}})"),
       "{\n  \"spec\": {\n    \"group\": [\n      \"g1\",\n      \"g2\"\n    ],\n    \"user\": \"u\"\n  "
       "}\n}"},
      {"html and separators escaped", Value("<a href=\"x\">&\xE2\x80\xA8\xE2\x80\xA9</a>"),
       R"("\u003ca href=\"x\"\u003e\u0026\u2028\u2029\u003c/a\u003e")"},
      {"control characters", Value(std::string("\\\n\r\t\b\f\x01\x1f\x7f", 9)),
       "\"\\\\\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {"non-ASCII kept, invalid bytes as escapes", Value("h\xC3\xA9\xF0\x9F\x98\x80 \xff"),
       "\"h\xC3\xA9\xF0\x9F\x98\x80 \\ufffd\""},
      {"escaped keys", Value::object({{"a<b", 1}}), "{\n  \"a\\u003cb\": 1\n}"},
      {"integers written as doubles", Value::array({int64_t{-3}, uint64_t{18446744073709551615u}}),
       "[\n  -3,\n  18446744073709552000\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::WriteIndented(c.tree), c.want);
  }
}

// Sorting would put extra first, so the expected text shows that the order of insertion holds.
// Compact output escapes "<" just as the indented form does.
TEST(Write, OrderedKeepsInsertionOrderAndCompactHasNoSpace) {
  OrderedValue o = OrderedValue::object();
  o["username"] = "u";
  o["uid"] = "";
  o["groups"] = nullptr;
  o["extra"] = OrderedValue::object();
  EXPECT_EQ(json::WriteIndented(o),
            "{\n  \"username\": \"u\",\n  \"uid\": \"\",\n  \"groups\": null,\n  \"extra\": {}\n}");
  EXPECT_EQ(json::WriteCompact(o), R"({"username":"u","uid":"","groups":null,"extra":{}})");
  EXPECT_EQ(json::WriteCompact(Parsed(R"({"z":[1,{"y":"<"}],"a":null})")),
            R"({"a":null,"z":[1,{"y":"\u003c"}]})");
}

// The copy takes over the sorted order of the source, so a comes before b although the text had
// them the other way round. Members added later go to the end.
TEST(Write, ToOrderedCopiesTheWholeTree) {
  Value v = Parsed(R"({"b":[1.5,"s",{"d":null,"c":true}],"a":-0})");
  OrderedValue o = json::ToOrdered(v);
  EXPECT_EQ(json::WriteCompact(o), json::WriteCompact(v));
  o["status"] = OrderedValue::object({{"allowed", false}});
  EXPECT_EQ(json::WriteCompact(o),
            R"({"a":-0,"b":[1.5,"s",{"c":true,"d":null}],"status":{"allowed":false}})");
}

// The digits are the fewest that read back as the same double. Plain notation is used from 1e-6 up
// to just below 1e21, and an exponent outside that range. Negative zero keeps its sign.
// 9007199254740993 is 2^53 + 1, which no double can hold, so it is already 9007199254740992 before
// it is formatted.
TEST(Write, NumbersAsECMAScriptWritesThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::FormatNumber(c.in), c.want);
  }
  // JSON has no way to write NaN, so null takes its place.
  EXPECT_EQ(json::FormatNumber(std::nan("")), "null");
  // A request's 1.0 comes back as 1, whatever its spelling.
  EXPECT_EQ(json::WriteCompact(Parsed("[1.0, 1e0, 10E-1, 100e-2, 2.50]")), "[1,1,1,1,2.5]");
}

// The two readings differ in two ways. When input runs out, ParseFirst says "EOF" if it saw only
// blanks and "unexpected EOF" inside a value, while ParseWhole has one text for both. After a
// complete value ParseFirst stops: in "01" it returns 0 and leaves the 1, which ParseWhole reports
// as trailing. A byte of 0x80 or above is shown as the character with that number, so the first
// byte of a byte order mark, 0xEF, appears as U+00EF.
TEST(Parse, ErrorsNameTheCharacterAndWhatWasExpected) {
  struct Case {
    std::string text;
    std::string first;  // ParseFirst; "" means success
    std::string whole;  // ParseWhole; "" means success
  } cases[] = {
      {"", "EOF", "unexpected end of JSON input"},
      {" \t\r\n", "EOF", "unexpected end of JSON input"},
      {"{", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"a":[1,2)", "unexpected EOF", "unexpected end of JSON input"},
      {R"("abc)", "unexpected EOF", "unexpected end of JSON input"},
      {"tr", "unexpected EOF", "unexpected end of JSON input"},
      {"-", "unexpected EOF", "unexpected end of JSON input"},
      {"1.", "unexpected EOF", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value",
       "invalid character ']' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string",
       "invalid character 'x' looking for beginning of object key string"},
      {R"({"a",)", "invalid character ',' after object key", "invalid character ',' after object key"},
      {R"({"a":1 "b")", "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element", "invalid character '1' after array element"},
      {"-x", "invalid character 'x' in numeric literal", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal",
       "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal",
       "invalid character 'x' in exponent of numeric literal"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')",
       "invalid character '!' in literal null (expecting 'l')"},
      {"[trUe]", "invalid character 'U' in literal true (expecting 'u')",
       "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code",
       "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {std::string("\0", 1), "invalid character '\\x00' looking for beginning of value",
       "invalid character '\\x00' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value",
       "invalid character '\\'' looking for beginning of value"},
      // Trailing text: ignored by the first-value reading, refused by the whole-text one.
      {"{} x", "", "invalid character 'x' after top-level value"},
      {"[1] [2]", "", "invalid character '[' after top-level value"},
      {"01", "", "invalid character '1' after top-level value"},
      {"123abc", "", "invalid character 'a' after top-level value"},
      {"null\xff\xfe", "", "invalid character '\xC3\xBF' after top-level value"},
      {" {\"a\": 1} \n", "", ""},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64",
       "json: cannot unmarshal number 1e400 into value of type float64"},
      // A syntax error anywhere outranks a number out of range.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto first = json::ParseFirst(c.text);
    // An absent error is turned into "", which is how the table marks success.
    EXPECT_EQ(first.err.ok() ? "" : first.err.message(), c.first);
    auto whole = json::ParseWhole(c.text);
    EXPECT_EQ(whole.err.ok() ? "" : whole.err.message(), c.whole);
  }
  // The kind lets a caller tell input that held no value at all from input that broke off within
  // one.
  EXPECT_EQ(json::ParseFirst("  ").err.kind(), base::ErrorKind::kEndOfInput);
  EXPECT_NE(json::ParseFirst("[").err.kind(), base::ErrorKind::kEndOfInput);
}

// The second "a" replaces the first, giving 3. The object after it, with its own "a", belongs to a
// later value and is not looked at.
TEST(Parse, FirstValueOnlyAndLaterDuplicateWins) {
  auto r = json::ParseFirst(R"({"a":1,"b":{"c":2},"a":3} {"a":4} garbage)");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(json::WriteCompact(r.value), R"({"a":3,"b":{"c":2}})");
  // A number has no closing mark, so it ends at the first character that cannot continue it. The
  // bracket stays unread and is no error here.
  auto n = json::ParseFirst("12]");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, Value(12.0));
}

// Integers are held as doubles too, so large ones lose digits: 12345678901234567890 is written
// back as 12345678901234567000. A number too small for a double becomes zero and keeps its sign,
// whereas one too large, such as 1e400, is an error.
TEST(Parse, NumbersAreDoubles) {
  Value v = Parsed("[1, -0, 12345678901234567890, 1e-400, -1e-400, 0.5]");
  for (const auto& e : v) EXPECT_TRUE(e.is_number_float()) << e;
  // Since -0.0 == 0.0 holds, only signbit can show that the sign survived.
  EXPECT_TRUE(std::signbit(v[1].get<double>()));
  EXPECT_EQ(v[3].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(v[4].get<double>()));
  EXPECT_EQ(json::WriteCompact(v), "[1,-0,12345678901234567000,0,-0,0.5]");
}

TEST(Parse, StringsDecodeEscapesAndReplaceBadBytes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20ac\uD83D\uDE00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      // Unpaired surrogate escapes.
      {R"("\uD800")", "\xEF\xBF\xBD"},
      {R"("\uDC00x")", "\xEF\xBF\xBDx"},
      {R"("\uD800\uD800\uDC00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\uD800\n")", "\xEF\xBF\xBD\n"},
      // Every byte that is not part of valid UTF-8 is its own U+FFFD.
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\u00e9\xA9\"", "\xC3\xA9\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\x80\xC3\xA9\"", "\xF0\x9F\x98\x80\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::ParseWhole(c.text);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.get<std::string>(), c.want);
    // The same from a reader that hands over one byte at a time, so that
    // every escape and every UTF-8 sequence straddles two reads.
    size_t pos = 0;
    // The reader returns how many bytes it stored, and 0 means the end of the input. It keeps its
    // place in pos, which it holds by reference, so pos must be reset for each case.
    json::ReadFunc bytewise = [&](char* buf, size_t) -> base::Result<size_t> {
      if (pos == c.text.size()) return size_t{0};
      buf[0] = c.text[pos++];
      return size_t{1};
    };
    auto b = json::ParseFirstFrom(bytewise);
    ASSERT_TRUE(b.ok()) << b.err.message();
    EXPECT_EQ(b.value.get<std::string>(), c.want);
  }
  // Keys are strings too.
  auto k = json::ParseWhole("{\"k\xff\": 1}");
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k.value.contains("k\xEF\xBF\xBD"));
}

// Arrays and objects count towards the same limit, and a scalar inside them adds nothing. So
// kMaxDepth objects around a 1 are accepted, while one object around kMaxDepth arrays is one level
// too many.
TEST(Parse, NestingDepthIsLimited) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(json::ParseWhole(nested(json::kMaxDepth, '[', ']')).ok());
  std::string objects;
  // Each piece opens one object and leaves its member waiting for a value, which is the next piece
  // or, at the end, the 1.
  for (int i = 0; i < json::kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(json::kMaxDepth, '}');
  EXPECT_TRUE(json::ParseWhole(objects).ok());

  const std::string want = "exceeded max nesting depth of 512";
  EXPECT_EQ(json::ParseWhole(nested(json::kMaxDepth + 1, '[', ']')).err.message(), want);
  EXPECT_EQ(json::ParseFirst(R"({"a":)" + nested(json::kMaxDepth, '[', ']') + "}").err.message(), want);
  // Far deeper input, even cut short, fails the same way instead of
  // exhausting the stack.
  EXPECT_EQ(json::ParseFirst(std::string(1000000, '[')).err.message(), want);
}

// Blanks and value end at byte 10008 of 10012, and "tail" is the rest.
TEST(Parse, FromReaderStopsAfterTheFirstValue) {
  std::string text = std::string(5000, ' ') + R"({"k":")" + std::string(5000, 'v') + R"("})" + "tail";
  size_t pos = 0;
  int calls = 0;
  // Hands out at most size bytes per call and returns 0 once the text is used up. The count of
  // calls shows how far the parser reads.
  json::ReadFunc read = [&](char* buf, size_t size) -> base::Result<size_t> {
    ++calls;
    size_t n = std::min<size_t>(size, text.size() - pos);
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  };
  auto r = json::ParseFirstFrom(read);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value["k"].get<std::string>().size(), 5000u);
  // Three calls fit, for instance, a buffer of 4096 bytes: 4096, 4096 and the last 1820. A fourth
  // would mean that the parser went on reading behind a finished value. Another buffer size can
  // change this number.
  EXPECT_EQ(calls, 3);

  // An endless source behind a complete value is never drained.
  json::ReadFunc endless = [](char* buf, size_t size) -> base::Result<size_t> {
    // Each call fills the buffer with "[]" and then x characters and never reports the end, so a
    // parser that wanted to see all of the input would not return.
    std::memset(buf, 'x', size);
    buf[0] = '[';
    buf[1] = ']';
    return size;
  };
  EXPECT_TRUE(json::ParseFirstFrom(endless).ok());

  // An error from the reader must come out with its own text, not reworded as a syntax error.
  json::ReadFunc failing = [](char*, size_t) -> base::Result<size_t> {
    return base::Error("read /p: is a directory");
  };
  EXPECT_EQ(json::ParseFirstFrom(failing).err.message(), "read /p: is a directory");
  // Zero bytes on the very first read is the same as empty text.
  json::ReadFunc empty = [](char*, size_t) -> base::Result<size_t> { return size_t{0}; };
  EXPECT_EQ(json::ParseFirstFrom(empty).err.message(), "EOF");
}

// The exact name wins even where a variant sorts first: "VERBS" comes before "verbs" in byte
// order, yet "verbs" yields 1. Without an exact match the first variant in byte order is taken. A
// name that only begins alike, such as "verb", and a value that is not an object both give a null
// pointer.
TEST(Records, FieldPrefersTheExactNameThenTheFirstCaseVariant) {
  Value v = Parsed(R"({"verbs":1,"Verbs":2,"VERBS":3,"Name":4,"nAME":5,"other":6})");
  EXPECT_EQ(*json::Field(v, "verbs"), 1);
  EXPECT_EQ(*json::Field(v, "name"), 4);  // "Name" < "nAME" in byte order
  EXPECT_EQ(json::Field(v, "missing"), nullptr);
  EXPECT_EQ(json::Field(v, "verb"), nullptr);
  EXPECT_EQ(json::Field(Value::array(), "verbs"), nullptr);
  // Only ASCII letters fold.
  EXPECT_EQ(json::Field(Parsed("{\"\xC3\x89t\xC3\xA9\":1}"), "\xC3\xA9t\xC3\xA9"), nullptr);
}

// Integers and doubles share the name "number". TypeError says "into field" with a path and "into
// value" when the path is empty.
TEST(Records, KindNamesAndTypeErrors) {
  EXPECT_EQ(json::KindName(Value("s")), "string");
  EXPECT_EQ(json::KindName(Value(1.5)), "number");
  EXPECT_EQ(json::KindName(Value(1)), "number");
  EXPECT_EQ(json::KindName(Value::object()), "object");
  EXPECT_EQ(json::KindName(Value::array()), "array");
  EXPECT_EQ(json::KindName(Value(true)), "bool");
  EXPECT_EQ(json::KindName(Value()), "null");
  EXPECT_EQ(json::TypeError(Value(1), "token.user.name", "string").message(),
            "json: cannot unmarshal number into field token.user.name of type string");
  EXPECT_EQ(json::TypeError(Value::object(), "", "policyList").message(),
            "json: cannot unmarshal object into value of type policyList");
}

// The readers take the pointer that Field returns, so a null pointer means that the field is
// absent. Absent and null both succeed and leave the target alone, which lets a caller set a
// default beforehand.
TEST(Records, TextReaders) {
  Value v = Parsed(R"({"s":"x","n":null,"num":1,"l":["a",null,"b"],"e":[],"bad":["a",2],"obj":{}})");
  std::string s = "keep";
  EXPECT_TRUE(json::ReadString(json::Field(v, "s"), "s", &s).ok());
  EXPECT_EQ(s, "x");
  // Set back to a known text, or the "x" read above would hide whether null touches the target.
  s = "keep";
  EXPECT_TRUE(json::ReadString(json::Field(v, "n"), "n", &s).ok());
  EXPECT_TRUE(json::ReadString(nullptr, "absent", &s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(json::ReadString(json::Field(v, "num"), "a.num", &s).message(),
            "json: cannot unmarshal number into field a.num of type string");

  std::optional<std::string> o;
  EXPECT_TRUE(json::ReadOptionalString(json::Field(v, "n"), "n", &o).ok());
  // An optional stays empty on null, so a caller can tell null from a given string.
  EXPECT_FALSE(o.has_value());
  EXPECT_TRUE(json::ReadOptionalString(json::Field(v, "s"), "s", &o).ok());
  EXPECT_EQ(o, "x");
  EXPECT_EQ(json::ReadOptionalString(json::Field(v, "obj"), "obj", &o).message(),
            "json: cannot unmarshal object into field obj of type string");

  std::optional<std::vector<std::string>> l;
  EXPECT_TRUE(json::ReadStringList(json::Field(v, "n"), "n", &l).ok());
  EXPECT_FALSE(l.has_value());
  EXPECT_TRUE(json::ReadStringList(json::Field(v, "e"), "e", &l).ok());
  // An empty list sets the optional to a list without elements, which is different from null,
  // where it stays unset.
  EXPECT_EQ(l, std::vector<std::string>{});
  EXPECT_TRUE(json::ReadStringList(json::Field(v, "l"), "l", &l).ok());
  // A null element becomes an empty string and keeps its place, so the positions of the others do
  // not move.
  EXPECT_EQ(l, (std::vector<std::string>{"a", "", "b"}));
  // The index in the path counts from zero: [1] is the 2 in ["a",2].
  EXPECT_EQ(json::ReadStringList(json::Field(v, "bad"), "x.bad", &l).message(),
            "json: cannot unmarshal number into field x.bad[1] of type string");
  EXPECT_EQ(json::ReadStringList(json::Field(v, "s"), "s", &l).message(),
            "json: cannot unmarshal string into field s of type []string");
}

}  // namespace
