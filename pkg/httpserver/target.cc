/*
 * Splits a request target into path and query, and escapes a path for output. ParseTarget strips
 * any scheme and authority, cuts at the first "?" and passes only the part before it through
 * Unescape; the query stays as received. EscapePath goes the other way, with KeepInPath deciding
 * byte by byte what stays.
 */
#include "pkg/httpserver/target.h"

#include "pkg/base/strings.h"

namespace httpserver {

namespace {

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A digit past the end of the input counts as -1, so a cut-off escape such as "a%2" fails here
    // instead of reading out of bounds. "%41" gives 4 * 16 + 1 = 65, "A".
    int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = s.substr(i, 3);
      return base::Errorf("invalid URL escape %q", bad);
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Letters, digits and "-_.~$&+,/:;=@" stand in a path as they are.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

base::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    // Absolute form: a scheme, "://", the authority, then the path.
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return base::Error("invalid URI for request");
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return base::Error("invalid URI for request");
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    t.raw_query = std::string(rest.substr(q + 1));
    t.force_query = t.raw_query.empty();
  }
  // Decoding comes after the split, so an escaped "%3F" becomes a "?" within the path and does not
  // start a query.
  auto path = Unescape(raw_path);
  if (!path.ok()) return path.err;
  t.path = std::move(path.value);
  return t;
}

std::string EscapePath(std::string_view path) { return base::PercentEscape(path, KeepInPath); }

}  // namespace httpserver
