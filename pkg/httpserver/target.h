// Request targets: splitting one into path and query, and writing a path back
// in its escaped form for a Location field.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace httpserver {

struct Target {
  std::string path;          // percent-decoded
  std::string raw_query;     // after the first "?", undecoded
  bool force_query = false;  // a "?" with nothing after it
};

// Reads an origin-form ("/a/b?q"), absolute-form ("https://host/a?q") or
// asterisk-form ("*") target. A malformed percent escape or any other form is
// an error.
base::Result<Target> ParseTarget(std::string_view target);

// The path with every byte escaped that may not stand in a URL path as it is
// (%XX, upper-case hex); letters, digits and - _ . ~ $ & + , / : ; = @ stay.
std::string EscapePath(std::string_view path);

}  // namespace httpserver
