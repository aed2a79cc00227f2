// FlagSet: the command line of both programs.
//
// Every flag is long (--name=value or --name value); a flag may also have a
// one-letter form (only `-v` has one: -v=4, -v 4, -v4). A boolean flag alone
// means true; false must be written --name=false. Every underscore in a flag
// name reads as a hyphen, at registration and at lookup, so --log_dir and
// --log-dir are one flag and names are always shown with hyphens. A flag given
// twice keeps the last value; arguments that are not flags are ignored
// wherever they stand; `--` ends the flags.
//
// Registration binds a flag to a variable that the caller owns and that must
// outlive the FlagSet; the flag's default is the variable's value at that
// moment. Parse writes the variables as it reads the arguments.
//
//   flags::FlagSet fs(argv[0]);
//   fs.StringVar(&cfg.Address, "listen", "<address>:<port> to listen on");
//   fs.ParseOrExit(argc, argv);
//
// A FlagSet is meant to be built and parsed by one thread at start-up; it is
// not safe for concurrent use. Registering a name twice is a programming error
// and aborts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace flags {

// The value behind one flag. Set parses a text and either stores it or
// returns the reason it was refused ("parse error", "time: invalid duration
// \"x\""), which the parser wraps into its "invalid argument" line.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  // The current value as text: the flag dump shows it, and the text at
  // registration is the default that the usage shows.
  virtual std::string String() const = 0;
  // The kind word of the usage line. "string" also makes the usage quote the
  // default; "bool" shows no word.
  virtual std::string Type() const = 0;
  // A flag that stands alone, without a value, and then means true.
  virtual bool IsBool() const { return false; }
};

// What the stdout line says after -h or --help.
inline constexpr std::string_view kHelpRequested = "flag: help requested";
// What the flag dump shows instead of a secret flag's value.
inline constexpr std::string_view kMask = "<masked>";

// Go's time.ParseDuration: "300ms", "-1.5h", "1m30s"; units ns, us, µs, ms, s,
// m, h. Errors read as Go's ("time: invalid duration \"abc\"").
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

class FlagSet {
 public:
  // `program` is the program path as invoked; the usage text names it.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void StringVar(std::string* target, std::string_view name, std::string_view usage);
  void BoolVar(bool* target, std::string_view name, std::string_view usage);
  // `shorthand` is the one-letter form ('\0' for none).
  void IntVar(int* target, std::string_view name, std::string_view usage, char shorthand = '\0');
  void DurationVar(std::chrono::nanoseconds* target, std::string_view name, std::string_view usage);
  // A flag of the caller's own kind; the FlagSet keeps the value object.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage,
           char shorthand = '\0');

  // A secret flag never shows a default in the usage, and the flag dump shows
  // kMask in place of its value. The flag must be registered.
  void MarkSecret(std::string_view name);

  // Reads the arguments after the program name. On success returns no error;
  // for -h/--help returns kHelpRequested and help_requested() turns true; on a
  // refused argument returns the error line ("unknown flag: --x").
  base::Error Parse(const std::vector<std::string>& args);
  bool help_requested() const { return help_requested_; }

  // Parse with the standard handling: on an error the error line and the
  // usage go to stderr and the same line to stdout; for help the usage goes to
  // stderr and kHelpRequested to stdout; both end the process with code 2.
  void ParseOrExit(int argc, char** argv);
  void ParseOrExit(const std::vector<std::string>& args);

  // The arguments that were not flags, in order (those after `--` included).
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:\n" and one line per flag, in name order.
  std::string Usage() const;
  // One "FLAG: --%s=%q" line per flag, in name order, secret values masked.
  std::vector<std::string> DumpLines() const;

  // True when a flag of that (normalised) name is registered.
  bool Has(std::string_view name) const;

 private:
  struct Flag {
    std::string name;  // normalised
    std::string usage;
    char shorthand = '\0';
    std::string default_text;  // String() at registration
    bool secret = false;
    std::unique_ptr<Value> value;
  };

  void Add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage, char shorthand);
  base::Error SetFlag(Flag& flag, std::string_view text);
  base::Error ParseLong(std::string_view arg, const std::vector<std::string>& args, size_t& next);
  base::Error ParseShort(std::string_view arg, const std::vector<std::string>& args, size_t& next);

  std::string program_;
  std::map<std::string, Flag> flags_;  // by normalised name; byte order is the shown order
  std::map<char, std::string> shorthands_;
  std::vector<std::string> args_;
  bool help_requested_ = false;
};

// Word-separator normalisation: every underscore reads as a hyphen.
std::string NormalizeName(std::string_view name);

}  // namespace flags
