/*
 * Pins the text made by the quoting, duration and printf-style helpers, then how errors carry a
 * kind and a status. Tables pair an input with its exact output in the style of Go's fmt and
 * strconv, so a change in spelling fails here.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include "pkg/base/error.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Quote, EscapesAsGoDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::format::Quote(c.in), c.want);
  }
  EXPECT_EQ(base::format::QuoteRune('x'), "'x'");
  EXPECT_EQ(base::format::QuoteRune('\''), R"('\'')");
}

// From one second up, smaller units follow the leading one even at zero: 5400 s gives 1h30m0s.
// Below a second a single unit is used, so 300 ms stays 300ms.
TEST(FormatDuration, MatchesGo) {
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {seconds(5), "5s"},
      {seconds(90), "1m30s"},
      {seconds(5400), "1h30m0s"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {seconds(-2), "-2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::format::FormatDuration(c.in), c.want);
  }
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(base::format::Sprintf("failed to get configmap %s: %v", "cm", base::Error("boom")),
            "failed to get configmap cm: boom");
  EXPECT_EQ(base::format::Sprintf("%v", base::Error()), "<nil>");
  EXPECT_EQ(base::format::Sprintf("unknown apiVersion %q", "a\"b"), R"(unknown apiVersion "a\"b")");
  EXPECT_EQ(base::format::Sprintf("%q in -%s", base::format::Rune{'x'}, "xy"), "'x' in -xy");
  EXPECT_EQ(base::format::Sprintf("%d %v %v", 42, true, std::vector<std::string>{"a", "b"}), "42 true [a b]");
  EXPECT_EQ(base::format::Sprintf("100%% %v", seconds(5)), "100% 5s");
  // Each %% pair yields one %, so four give two, and the i after them is plain text, not a verb.
  EXPECT_EQ(base::format::Sprintf("%%%%i"), "%%i");
  // A wrong number of arguments is marked in the text itself, here and in the next check, rather
  // than reported as a failure.
  EXPECT_EQ(base::format::Sprintf("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(base::format::Sprintf("%s", "a", 1), "a%!(EXTRA 1)");
  EXPECT_EQ(base::format::Sprintf("%#v", "x"), R"("x")");
}

TEST(Error, KindsAndWrapping) {
  base::Error none;
  EXPECT_FALSE(none);
  base::Error nf("not here", base::ErrorKind::kNotFound, 404);
  EXPECT_TRUE(nf.IsNotFound());
  EXPECT_EQ(nf.http_status(), 404);
  // The text of nf goes into the new error, but its not-found kind does not.
  base::Error wrapped = base::Errorf("outer: %v", nf);
  EXPECT_EQ(wrapped.message(), "outer: not here");
  EXPECT_FALSE(wrapped.IsNotFound());
}

}  // namespace
