// URL reading for the identity client: the parts of a URL, read the way the
// clients of Keystone expect (lenient like a browser's address line: a text
// without scheme is a path), and the two forms of the identity base.
//
// Errors carry the parser's own text: parse "http://[::1": missing ']' in host
// Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace openstack {

struct URL {
  std::string scheme;    // lower case, "" when none
  std::string opaque;    // "mailto:x" keeps "x" here
  std::string userinfo;  // as written, without "@"; has_userinfo tells "" from none
  bool has_userinfo = false;
  std::string host;  // host and port as written ("[::1]:5000")
  std::string path;  // the escaped path as written
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // escaped, as written
  bool has_fragment = false;

  // The URL written out again.
  std::string String() const;
};

base::Result<URL> ParseURL(std::string_view raw);

// The first version text of a path: "v", one or more digits or dots, and an
// optional "/" (the leftmost match); npos when there is none.
struct VersionMatch {
  size_t pos = std::string::npos;
  size_t len = 0;
};
VersionMatch FindVersionText(std::string_view path);

// The identity base of a Keystone URL as start-up discovery uses it: without
// query and fragment, the first version text of the path removed wherever it
// occurs in the whole URL, ending in "/".
base::Result<std::string> IdentityBaseRemovingVersion(std::string_view url);

// The identity base as token creation uses it: without query and fragment,
// the path cut just before its first version text, ending in "/".
base::Result<std::string> IdentityBaseCuttingVersion(std::string_view url);

// The text with "/" appended when it does not end in one.
std::string WithTrailingSlash(std::string s);

}  // namespace openstack
