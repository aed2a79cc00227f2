/*
 * Buffers a handler's answer in memory and supplies the status rules that Http1::Send needs to
 * write it out. WriteHeader fixes the status and fields, Write gathers the body after that, and
 * Error drives both to build a whole plain-text answer.
 */
#include "pkg/httpserver/http.h"

#include <algorithm>

namespace httpserver {

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  // A copy, since header() keeps handing out header_: later edits land there and stay out of
  // sent_header().
  sent_header_ = header_;
}

// Even empty data fixes the status: after Write(""), WriteHeader(404) has no effect.
void ResponseWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // Fields must be set before WriteHeader, which takes the snapshot. On an answer already begun
  // only the message gets through: after Write("abc"), Error(w, "x", 500) leaves status 200 and
  // body "abcx\n".
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string text(message);
  text.push_back('\n');
  w.Write(text);
}

// Write does not ask this; Send does, and for a 204 drops the buffered body and Content-Length.
bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // Send still writes the number and the blank, as in "HTTP/1.1 299 ".
    default:
      return "";
  }
}

}  // namespace httpserver
