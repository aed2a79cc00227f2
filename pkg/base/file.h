// Reading files and describing system errors, in the texts that the rest of
// our messages use (Go's): "open /etc/x: no such file or directory",
// "read /etc: is a directory". Pure functions, safe from any thread.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace base {

// The system's text for an errno value with its first letter lower-cased
// unless it starts an acronym ("no such file or directory", "RPC struct is
// bad").
std::string ErrnoText(int err);

// The whole content of a file. Errors: "open PATH: REASON" when it cannot be
// opened, "read PATH: REASON" when it cannot be read (a directory reads as
// "read PATH: is a directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
