/*
 * Splits a URL into its parts, writes it out again and derives the two identity bases from it.
 * ParseURL cuts off the fragment and ParseInto takes the rest apart: scheme, query, authority,
 * then path. Parts are stored as written, still escaped; while parsing, Unescape serves only as a
 * check and its text is dropped. String() decides through Written whether a part needs escaping
 * anew. Both identity functions parse, clear query and fragment, and let FindVersionText locate
 * the version in the path.
 */
#include "pkg/openstack/url.h"

#include <cctype>
#include <utility>

#include "pkg/base/strings.h"

namespace openstack {
namespace {

// The part a text belongs to, which decides the characters it may hold unescaped; userinfo has no
// mode and has its escapes checked as kPath.
enum class Mode { kPath, kHost, kFragment };

bool IsHex(char c) { return base::HexDigitValue(c) >= 0; }
int Unhex(char c) { return base::HexDigitValue(c); }

// RFC 3986's sub-delims, and the ":" "[" "]" that a host or an escaped text
// may also hold as they stand.
bool IsSubDelimOrHostPunct(unsigned char c) {
  return c != '\0' && std::string_view("!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  // isalnum depends on the locale above ASCII; the second test keeps those bytes escaped in every
  // locale.
  if (std::isalnum(c) && c < 0x80) return false;
  if (mode == Mode::kHost && (IsSubDelimOrHostPunct(c) || c == '<' || c == '>' || c == '"')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path may hold all of these but "?", which would start the query;
      // a fragment may hold all of them.
      return mode == Mode::kPath ? c == '?' : false;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

// Checks the escapes of `s` and returns it unescaped, or the parser's error.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow within the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the
      // size 3, so it is refused, quoting "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string bad(s.substr(i, 3));
        return base::Errorf("invalid URL escape %q", bad);
      }
      // In a host only bytes from 0x80 up, and "%" itself, may be escaped: "%C3" passes, "%41" has
      // a first digit below 8 and is refused.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        std::string bad(s.substr(i, 3));
        return base::Errorf("invalid URL escape %q", bad);
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return base::Errorf("invalid character %q in host name", std::string(1, c));
    }
    out += c;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  return base::PercentEscape(s, [mode](unsigned char c) { return !ShouldEscape(c, mode); });
}

// Whether an escaped text may be written out as it stands.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsSubDelimOrHostPunct(c) || c == '@' || c == '%') continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// The escaped form to write: the text as written when that is valid, else
// the text unescaped and escaped again.
std::string Written(const std::string& raw, Mode mode) {
  // Unescaping first keeps existing escapes from being escaped twice. A text that fails the check
  // is rewritten as a whole: "/a(b" stays as it is, but "/a(b c" becomes "/a%28b%20c", since
  // ShouldEscape is stricter about "(" in a path than ValidEncoded.
  if (ValidEncoded(raw, mode)) return raw;
  auto plain = Unescape(raw, mode);
  return Escape(plain.ok() ? plain.value : raw, mode);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Error CheckHost(std::string_view host) {
  // A bracketed address has colons of its own, so its port is looked for only after the last "]":
  // "[::1]:5000" leaves ":5000". Other hosts are split at the last colon.
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error("missing ']' in host");
    std::string port(host.substr(i + 1));
    if (!ValidOptionalPort(port)) return base::Errorf("invalid port %q after host", port);
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string port(host.substr(i));
    if (!ValidOptionalPort(port)) return base::Errorf("invalid port %q after host", port);
  }
  auto plain = Unescape(host, Mode::kHost);
  return plain.err;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) continue;
    if (c == '\0' || std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Expects a default-constructed URL and may leave it partly filled on an error; ParseURL then
// returns the error without it.
base::Error ParseInto(std::string_view raw, URL* u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u->path = "*";
    return base::Error();
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      u->scheme = std::string(raw.substr(0, i));
      for (char& s : u->scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u->force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return base::Error();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" divides, so the host cannot hold one: "a@b@h" has userinfo "a@b" and host "h".
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (base::Error err = CheckHost(host)) return err;
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return base::Error("net/url: invalid userinfo");
      if (auto plain = Unescape(info, Mode::kPath); !plain.ok()) return plain.err;
      u->userinfo = std::string(info);
      u->has_userinfo = true;
    }
    u->host = std::string(host);
  }
  if (auto plain = Unescape(rest, Mode::kPath); !plain.ok()) return plain.err;
  u->path = std::string(rest);
  return base::Error();
}

base::Error WrapParse(std::string_view url, const base::Error& err) {
  return base::Errorf("parse %q: %v", std::string(url), err);
}

}  // namespace

base::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view before = raw;
  std::string_view frag;
  bool has_frag = false;
  // The fragment goes first, so that a "?" inside it is not taken for the start of a query.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    before = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  if (base::Error err = ParseInto(before, &u)) return WrapParse(before, err);
  if (has_frag && !frag.empty()) {
    if (auto plain = Unescape(frag, Mode::kFragment); !plain.ok()) return WrapParse(raw, plain.err);
    u.fragment = std::string(frag);
    u.has_fragment = true;
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += host;
    }
    std::string p = path == "*" ? path : Written(path, Mode::kPath);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // Without "./" the text before the colon could read back as a scheme. Escaping anew can bring
    // this about: "a%3Ab c" becomes "a:b%20c" and is written "./a:b%20c".
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + Written(fragment, Mode::kFragment);
  return out;
}

VersionMatch FindVersionText(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != 'v') continue;
    size_t j = i + 1;
    while (j < path.size() && (std::isdigit(static_cast<unsigned char>(path[j])) || path[j] == '.')) ++j;
    // A "v" with no digit or dot after it is passed over: "/dev/v2.0/x" matches at 5 with length
    // 5, the slash included.
    if (j == i + 1) continue;
    if (j < path.size() && path[j] == '/') ++j;
    return {i, j - i};
  }
  return {};
}

std::string WithTrailingSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

namespace {

// The URL without its query and fragment, which no identity base keeps.
base::Result<URL> ParseWithoutQuery(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.err;
  URL u = std::move(parsed.value);
  u.raw_query.clear();
  // String() writes "?" and "#" by these flags too, so emptying the texts alone would not be
  // enough.
  u.force_query = false;
  u.fragment.clear();
  u.has_fragment = false;
  return u;
}

}  // namespace

base::Result<std::string> IdentityBaseRemovingVersion(std::string_view url) {
  auto parsed = ParseWithoutQuery(url);
  if (!parsed.ok()) return parsed.err;
  const URL& u = parsed.value;
  std::string whole = u.String();
  VersionMatch m = FindVersionText(u.path);
  if (m.pos != std::string::npos) {
    const std::string version = u.path.substr(m.pos, m.len);
    std::string removed;
    // Ends because a version text has at least two characters, so each match moves the search
    // forward.
    for (size_t at = 0;;) {
      size_t next = whole.find(version, at);
      if (next == std::string::npos) {
        removed += whole.substr(at);
        break;
      }
      removed += whole.substr(at, next - at);
      at = next + version.size();
    }
    whole = removed;
  }
  return WithTrailingSlash(whole);
}

base::Result<std::string> IdentityBaseCuttingVersion(std::string_view url) {
  auto parsed = ParseWithoutQuery(url);
  if (!parsed.ok()) return parsed.err;
  URL& u = parsed.value;
  VersionMatch m = FindVersionText(u.path);
  if (m.pos != std::string::npos) u.path = u.path.substr(0, m.pos);
  return WithTrailingSlash(u.String());
}

}  // namespace openstack
