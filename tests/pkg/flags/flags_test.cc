/*
 * Exercises command line parsing, usage text, dump lines and the exit path of flags::FlagSet, and
 * flags::ParseDuration by itself. A parse case binds fresh variables to a fresh set, registers
 * them, parses an argument vector, and then reads the outcome from the variables, the returned
 * base::Error and the leftover arguments. Flags are registered before they are marked secret or
 * parsed. Parse errors are compared as whole strings, so any change of wording in the parser shows
 * up here.
 */
#include "pkg/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The bound variables of a small command line, reset for every case.
struct Bound {
  // Not empty, so that "--listen=" setting it to "" can be told apart from the flag never being
  // applied.
  std::string listen = "0.0.0.0:8443";
  std::string url;
  bool verbose_b = false;
  int v = 0;
  nanoseconds dur = 5s;

  // The values the members hold at this moment become the defaults in the usage text, so a test
  // that wants another default assigns it before calling this. Parsing later writes through the
  // pointers, so the Bound must outlive the parse. The names mix dashes and underscores on
  // purpose: also_to_stderr is listed as --also-to-stderr, and keystone-url also answers to
  // --keystone_url.
  void Register(flags::FlagSet& fs) {
    fs.StringVar(&listen, "listen", "<address>:<port> to listen on");
    fs.StringVar(&url, "keystone-url", "URL for the OpenStack Keystone API");
    fs.BoolVar(&verbose_b, "also_to_stderr", "log to standard error as well as files");
    // The only flag here with a one-letter form, which is why its errors name it "-v, --v" and why
    // -x is an unknown shorthand.
    fs.IntVar(&v, "v", "log level for V logs", 'v');
    fs.DurationVar(&dur, "log-flush-frequency", "Maximum number of seconds between log flushes");
  }
};

TEST(FlagSetParse, ArgumentVectors) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;  // empty: success
    // These defaults repeat those of Bound, so a row that stops early asserts that the remaining
    // variables were left alone. A default changed in one place must be changed in the other too.
    std::string listen = "0.0.0.0:8443";
    std::string url;
    bool b = false;
    int v = 0;
    nanoseconds dur = 5s;
    // Arguments that belong to no flag, in their given order, including everything after "--".
    std::vector<std::string> rest;
  } cases[] = {
      {{}, ""},
      {{"--listen=a:1"}, "", "a:1"},
      {{"--listen", "a:1"}, "", "a:1"},
      {{"--listen="}, "", ""},
      // A value-taking flag takes the next argument even when it looks like a flag.
      {{"--listen", "--keystone-url=x"}, "", "--keystone-url=x"},
      {{"--listen", "-v"}, "", "-v"},
      {{"--keystone_url=u"}, "", "0.0.0.0:8443", "u"},
      {{"--listen=a=b"}, "", "a=b"},
      {{"--also-to-stderr"}, "", "0.0.0.0:8443", "", true},
      {{"--also_to_stderr=false"}, "", "0.0.0.0:8443", "", false},
      {{"--also-to-stderr=T"}, "", "0.0.0.0:8443", "", true},
      // "false" after a boolean flag is a stray argument; the flag is true.
      {{"--also-to-stderr", "false"}, "", "0.0.0.0:8443", "", true, 0, 5s, {"false"}},
      {{"-v=4"}, "", "0.0.0.0:8443", "", false, 4},
      {{"-v", "4"}, "", "0.0.0.0:8443", "", false, 4},
      {{"-v4"}, "", "0.0.0.0:8443", "", false, 4},
      {{"--v=-3"}, "", "0.0.0.0:8443", "", false, -3},
      {{"-v="},
       "invalid argument \"=\" for \"-v, --v\" flag: strconv.ParseInt: parsing \"=\": invalid syntax"},
      {{"-v=1", "--v", "7", "-v2"}, "", "0.0.0.0:8443", "", false, 2},
      {{"--listen=a", "--listen=b"}, "", "b"},
      {{"x", "--listen=a", "y", "-", ""}, "", "a", "", false, 0, 5s, {"x", "y", "-", ""}},
      {{"--", "--listen=a", "--nope"}, "", "0.0.0.0:8443", "", false, 0, 5s, {"--listen=a", "--nope"}},
      {{"--log_flush_frequency=1m30s"}, "", "0.0.0.0:8443", "", false, 0, 90s},
      {{"--log-flush-frequency", "300ms"}, "", "0.0.0.0:8443", "", false, 0, 300ms},
      // Errors, with the exact line.
      {{"--nope"}, "unknown flag: --nope"},
      {{"--password_file=x"}, "unknown flag: --password_file"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"-vx"},
       "invalid argument \"x\" for \"-v, --v\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"--v=99999999999"},
       "invalid argument \"99999999999\" for \"-v, --v\" flag: strconv.ParseInt: parsing \"99999999999\": "
       "value out of range"},
      {{"--listen"}, "flag needs an argument: --listen"},
      {{"--keystone_url"}, "flag needs an argument: --keystone_url"},
      {{"-v"}, "flag needs an argument: 'v' in -v"},
      {{"--v"}, "flag needs an argument: --v"},
      {{"--log-flush-frequency=abc"},
       "invalid argument \"abc\" for \"--log-flush-frequency\" flag: time: invalid duration \"abc\""},
      {{"--also-to-stderr=maybe"},
       "invalid argument \"maybe\" for \"--also-to-stderr\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid "
       "syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--listen=a", "--nope", "--listen=b"}, "unknown flag: --nope", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Built anew per row, since a value left over from an earlier row would pass for a parsed one.
    Bound b;
    flags::FlagSet fs("prog");
    b.Register(fs);
    base::Error err = fs.Parse(c.args);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want_error);
    EXPECT_FALSE(fs.help_requested());
    // The variables are checked after errors too, because flags are applied one at a time as they
    // are read. With --listen=a --nope --listen=b the first is stored, the second fails and the
    // third is not reached, leaving "a".
    EXPECT_EQ(b.listen, c.listen);
    EXPECT_EQ(b.url, c.url);
    EXPECT_EQ(b.verbose_b, c.b);
    EXPECT_EQ(b.v, c.v);
    EXPECT_EQ(b.dur, c.dur);
    // What Args() holds after a failed parse is left open.
    if (c.want_error.empty()) {
      EXPECT_EQ(fs.Args(), c.rest);
    }
  }
}

// Help wins over whatever follows it: in the last vector --nope comes after -h and is not reported
// as unknown. A value, as in --help=no, does not switch it off.
TEST(FlagSetParse, HelpStopsParsing) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--help=no"}, {"--listen=a", "-h", "--nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Bound b;
    flags::FlagSet fs("prog");
    b.Register(fs);
    base::Error err = fs.Parse(args);
    EXPECT_TRUE(fs.help_requested());
    // Help comes back as an error with a fixed message, so a caller that looks only at ok() takes
    // it for a failure; help_requested() tells the two apart.
    EXPECT_EQ(err.message(), flags::kHelpRequested);
  }
}

// A duration is an optional sign and a run of number and unit pairs that are added up: "1m30s" is
// 60s + 30s = 90s. Only zero may go without a unit, so "0" passes and "5" does not. The result
// must fit in 64-bit nanoseconds: the smallest and largest values are accepted, one more than the
// largest is refused, and so is 3000000h, which would be 1.08e19 ns against a limit of about
// 9.22e18.
TEST(ParseDuration, GoSyntax) {
  struct Case {
    std::string in;
    nanoseconds want;
    // Empty means the text must parse; otherwise want is not looked at.
    std::string error;
  } cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"5s", 5s, ""},
      {"300ms", 300ms, ""},
      {"1.5h", 90min, ""},
      {"1m30s", 90s, ""},
      {"-1s", -1s, ""},
      {"+2m", 2min, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"1ns", 1ns, ""},
      {"7us", 7us, ""},
      {"7\xC2\xB5s", 7us, ""},
      {"2h45m0.5s", 2h + 45min + 500ms, ""},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN), ""},
      {"9223372036854775807ns", nanoseconds(INT64_MAX), ""},
      {"", 0ns, "time: invalid duration \"\""},
      {"abc", 0ns, "time: invalid duration \"abc\""},
      {"-", 0ns, "time: invalid duration \"-\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {"5", 0ns, "time: missing unit in duration \"5\""},
      {"1.5", 0ns, "time: missing unit in duration \"1.5\""},
      {"1x", 0ns, "time: unknown unit \"x\" in duration \"1x\""},
      {"1s ", 0ns, "time: unknown unit \"s \" in duration \"1s \""},
      {"1\xC3\xA9", 0ns, "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"9223372036854775808ns", 0ns, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0ns, "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = flags::ParseDuration(c.in);
    if (c.error.empty()) {
      // Fatal, because the value means nothing once parsing has failed.
      ASSERT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(got.value, c.want);
    } else {
      EXPECT_EQ(got.err.message(), c.error);
    }
  }
}

// A flag of its own kind, as the logger registers its level flags.
class LevelValue : public flags::Value {
 public:
  // A refused text leaves level_ as it was, since the check comes before the assignment.
  base::Error Set(std::string_view text) override {
    if (text != "1" && text != "2") return base::Error("parse error");
    level_ = std::string(text);
    return {};
  }
  // Supplies the text shown as the default, here "(default 2)".
  std::string String() const override { return level_; }
  // The word printed after the flag's name in the usage text, as in "--stderrthreshold severity".
  std::string Type() const override { return "severity"; }

 private:
  std::string level_ = "2";
};

// Flags are listed by name, and an empty string, false or 0 gets no default note. String defaults
// are quoted, while the duration and the severity are not.
TEST(FlagSetUsage, ExactLayout) {
  Bound b;
  // Has to precede Register, which is when the default is taken.
  b.url = "http://k:5000/v3";
  // Not empty on purpose: an ordinary string flag would print this as its default, so its absence
  // below shows that MarkSecret hides it.
  std::string password = "hunter2";
  std::string empty_secret;
  flags::FlagSet fs("/usr/bin/prog");
  b.Register(fs);
  fs.StringVar(&password, "password", "Password");
  fs.StringVar(&empty_secret, "application_credential_secret", "Application Credential Secret");
  fs.MarkSecret("password");
  // Registered with underscores and marked with dashes; both spellings name the same flag.
  fs.MarkSecret("application-credential-secret");
  // The set takes ownership of the value object, so the test keeps no pointer to it.
  fs.Var(std::make_unique<LevelValue>(), "stderrthreshold", "logs at or above this threshold go to stderr");
  ASSERT_TRUE(fs.Parse({"--listen=changed", "--password=other"}).ok());

  // Defaults are the values at registration, not after parsing.
  EXPECT_EQ(fs.Usage(),
            "Usage of /usr/bin/prog:\n"
            "      --also-to-stderr                         log to standard error as well as files\n"
            "      --application-credential-secret string   Application Credential Secret\n"
            "      --keystone-url string                    URL for the OpenStack Keystone API (default "
            "\"http://k:5000/v3\")\n"
            "      --listen string                          <address>:<port> to listen on (default "
            "\"0.0.0.0:8443\")\n"
            "      --log-flush-frequency duration           Maximum number of seconds between log flushes "
            "(default 5s)\n"
            "      --password string                        Password\n"
            "      --stderrthreshold severity               logs at or above this threshold go to stderr "
            "(default 2)\n"
            "  -v, --v int                                  log level for V logs\n");
}

// The longest entry, "      --logtostderr", is 19 characters wide, so every description starts
// after 22. "      --x string" is 16 wide and is filled up with six blanks.
TEST(FlagSetUsage, ColumnIsThreeBlanksBehindLongest) {
  bool b = true;
  std::string s;
  flags::FlagSet fs("p");
  fs.BoolVar(&b, "logtostderr", "log to standard error instead of files");
  // The second line of a description is indented to the same column as the first.
  fs.StringVar(&s, "x", "line one\nline two");
  EXPECT_EQ(fs.Usage(),
            "Usage of p:\n"
            "      --logtostderr   log to standard error instead of files (default true)\n"
            "      --x string      line one\n"
            "                      line two\n");
}

// Unlike the usage text, the dump shows the values after parsing. Every value is quoted whatever
// its type, and a quote inside one is escaped, so a"b appears as a\"b.
TEST(FlagSetDump, NameOrderAndMask) {
  Bound b;
  std::string password = "s3cret";
  flags::FlagSet fs("p");
  b.Register(fs);
  fs.StringVar(&password, "password", "Password");
  fs.MarkSecret("password");
  // The secret is replaced by a typed value, so the mask has to cover parsed values and not just
  // the registered one.
  ASSERT_TRUE(fs.Parse({"--listen=a\"b", "--v=2", "--password", "typed"}).ok());
  EXPECT_THAT(fs.DumpLines(), testing::ElementsAre("FLAG: --also-to-stderr=\"false\"",  //
                                                   "FLAG: --keystone-url=\"\"",         //
                                                   "FLAG: --listen=\"a\\\"b\"",         //
                                                   "FLAG: --log-flush-frequency=\"5s\"",
                                                   "FLAG: --password=\"<masked>\"",  //
                                                   "FLAG: --v=\"2\""));
}

TEST(FlagSetParseOrExit, ErrorAndHelpExitWithTwo) {
  // EXPECT_EXIT runs this in a child process, so the exit does not end the test program. If
  // ParseOrExit returned instead, the expectation would fail.
  auto run = [](std::vector<std::string> args) {
    Bound b;
    flags::FlagSet fs("prog");
    b.Register(fs);
    fs.ParseOrExit(args);
  };
  // The pattern is matched against standard error. An error prints its own line before the usage,
  // while help starts with the usage directly, which the leading ^ pins down.
  EXPECT_EXIT(run({"--nope"}), testing::ExitedWithCode(2), "^unknown flag: --nope\nUsage of prog:\n");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(2), "^Usage of prog:\n");
}

}  // namespace
