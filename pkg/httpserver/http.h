// The request and answer records that the HTTPS server hands to handlers.
//
// A Request is complete when a handler sees it: the whole body has been read
// (within the server's limits). A ResponseWriter buffers the answer; the
// server sends it, status, header fields and body at once, after the handler
// has returned. Both belong to the one request that is being served and are
// used by one task at a time; nothing here is shared between requests.
//
// Error writes the plain-text error answer: the given status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// message followed by one line end.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/header.h"

namespace httpserver {

struct Request {
  std::string method;
  std::string target;        // the request target as received ("/a/b?x=1"; HTTP/2: the :path)
  std::string path;          // its path, percent-decoded
  std::string raw_query;     // what follows the first "?", as received; "" when none
  bool force_query = false;  // the target had a "?" with nothing after it
  std::string proto;         // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  std::string host;          // the Host field, or the :authority under HTTP/2
  base::Header header;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:51234", "[::1]:51234"
  // Stop is requested when the client is gone: its connection closed or, under
  // HTTP/2, its stream reset. Handlers hand it to their outbound requests so
  // that work nobody waits for ends early.
  std::stop_token cancel;
};

class ResponseWriter {
 public:
  // The fields to send. Changes after WriteHeader (or the first Write) are
  // not sent, as the status line and its fields are fixed by then.
  base::Header& header() { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; sets status 200 first when none was set.
  void Write(std::string_view data);

  // What the server sends.
  int status() const { return status_ == 0 ? 200 : status_; }
  const base::Header& sent_header() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  base::Header header_;
  base::Header sent_header_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A handler that the server may call on the event loop of the request's
// connection, before the request goes to a worker: it answers a request that
// takes only a little CPU (no peer, no lock held for long, microseconds) and
// returns true, or it writes nothing and returns false, and the request then
// goes to the ordinary Handler on a worker. Whatever it does holds up every
// other connection of that loop, so it must decide cheaply.
using QuickHandler = std::function<bool(ResponseWriter&, const Request&)>;

// The plain-text error answer (see the top of this file).
void Error(ResponseWriter& w, std::string_view message, int status);

// The reason phrase of a status ("Not Found"); "" for one without a name.
std::string_view StatusText(int status);

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowed(int status);

}  // namespace httpserver
