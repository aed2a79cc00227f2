/*
 * Reduces a request path to one canonical form, then redirects or dispatches on it. CleanPath
 * roots the path, lets CleanRooted rebuild it from a stack of segments, and puts back the trailing
 * slash that the rebuild loses. ServeHTTP looks up routes only when cleaning changed nothing, so a
 * route key must itself be in cleaned form to be reached.
 */
#include "pkg/httpserver/router.h"

#include <vector>

#include "pkg/httpserver/target.h"

namespace httpserver {

namespace {

// Lexical clean-up of a rooted path: one "/" between segments, "." dropped,
// ".." takes the segment before it away (and stops at the root).
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::string rooted;
  if (p.empty() || p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string cleaned = CleanRooted(rooted);
  // For "/a/b/../c//" the rebuild gives "/a/c" and this makes it "/a/c/". Only a literal final
  // slash counts: "/a/." becomes "/a".
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

// A second call with the same path replaces the earlier handler.
void Router::Handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string cleaned = CleanPath(r.path);
  if (cleaned != r.path) {
    std::string location = EscapePath(cleaned);
    if (!r.raw_query.empty() || r.force_query) {
      location.push_back('?');
      location.append(r.raw_query);
    }
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  auto it = routes_.find(cleaned);
  if (it == routes_.end()) {
    Error(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

}  // namespace httpserver
