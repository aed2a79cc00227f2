// The path router of the webhook server.
//
// Before matching, the request path is cleaned: a missing leading "/" is
// added, "." and ".." segments are resolved, runs of "/" become one, and a
// trailing "/" stays. A request whose path differs from its cleaned form is
// answered 301 with Location holding the cleaned path (escaped) and the
// request's query, and no body; its handler is not called. Routes match the
// cleaned path exactly (case counts, a trailing "/" is a different path), for
// every method and query. Anything else gets the plain-text 404 "404 page not
// found".
//
// Routes are added before serving starts; ServeHTTP is then safe from many
// tasks at once (it only reads the table). A handler runs on the task of the
// request that reached it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/httpserver/http.h"

namespace httpserver {

// The cleaned form of a request path (see above).
std::string CleanPath(std::string_view p);

class Router {
 public:
  void Handle(std::string path, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // A Handler that calls ServeHTTP; the router must outlive it.
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace httpserver
