// The command-line check shared by the two flag-set targets: the input is a
// list of arguments separated by NUL bytes, read by a fresh flag set of the
// program; parsing ends in success, help or one error line, the usage and the
// flag dump are written, and every duration the flags accept writes back as
// the same duration. The logger's flags are set back afterwards so that no
// input leaves the logger writing files somewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/flags/flags.h"
#include "pkg/klog/klog.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

inline std::vector<std::string> SplitArgs(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));
  return args;
}

inline void CheckParse(flags::FlagSet& fs, const std::vector<std::string>& args) {
  base::Error err = fs.Parse(args);
  if (err) {
    fuzz::Check(!err.message().empty(), "a refused command line without a message");
  }
  (void)fs.Usage();
  (void)fs.DumpLines();
  for (const std::string& a : args) {
    base::Result<std::chrono::nanoseconds> d = flags::ParseDuration(a);
    if (!d.ok()) continue;
    const std::string written = base::format::FormatDuration(d.value);
    base::Result<std::chrono::nanoseconds> again = flags::ParseDuration(written);
    fuzz::Check(again.ok() && again.value == d.value, "a duration does not write back", a + " -> " + written);
  }
}

// Sets the logger's flags back to what the targets run with, through a fresh
// flag set of the program with only the logger's flags.
inline void ResetLogFlags(const char* program) {
  flags::FlagSet fs(program);
  klog::AddFlags(fs);
  base::Error err = fs.Parse({"--logtostderr=true", "--alsologtostderr=false", "--v=0",
                              "--log_dir=", "--stderrthreshold=2", "--vmodule="});
  fuzz::Check(!err, "the logger's flags cannot be set back", err.String());
}

}  // namespace fuzz
