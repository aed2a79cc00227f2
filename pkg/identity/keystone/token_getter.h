// GetToken: one Keystone token for the credential plugin.
//
// GetToken turns a filled set of authentication options into a token with a
// single token-creation request to the Identity v3 endpoint derived from the
// options' identity endpoint; it keeps nothing between calls and never
// retries. The options are taken by value; the caller's copy is untouched.
// The request blocks the calling thread: at most kTokenRequestTimeout for the
// whole exchange, within which the HTTP client's connect (30 s) and TLS
// handshake (10 s) limits still hold. An answer body over
// openstack::kMaxAnswerBytes fails the request.
//
// The expiry is kept as Keystone wrote it: the clock fields and the zone
// offset of its RFC 3339 text, not converted to UTC, so that the credential
// document shows the same instant in the same zone.
//
// Everything here is thread-compatible: no shared state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/openstack/auth_options.h"

namespace keystone {

// Limit of the token request, from the connect to the last byte of the answer.
inline constexpr std::chrono::seconds kTokenRequestTimeout{60};

// An instant with the zone offset it was written in. The default value is
// the zero instant, 0001-01-01T00:00:00Z.
struct ExpiryTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31, valid for the month
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;      // 0..999999999
  int offset_seconds = 0;  // east of UTC

  bool operator==(const ExpiryTime&) const = default;
};

// Reads an RFC 3339 text: YYYY-MM-DDTHH:MM:SS, an optional fraction of up to
// nine significant digits (more are cut off), then Z or +HH:MM / -HH:MM.
// Field ranges are checked (the day against the month, leap years included).
base::Result<ExpiryTime> ParseRFC3339(std::string_view text);

// Writes the instant as RFC 3339 with its own offset: the fraction without
// trailing zeros (no point when it is zero), Z for a zero offset.
std::string FormatRFC3339Nano(const ExpiryTime& t);

// A Keystone token: its id as the X-Subject-Token header carried it, and its
// expiry.
struct Token {
  std::string ID;
  ExpiryTime ExpiresAt;
};

// One token-creation request for the options. Errors:
//   "failed: Initializing openstack authentication client: %v"  the endpoint does not read as a URL
//   the token-creation error unchanged  (rule failures, transport, statuses; a 401 keeps
//                                        base::ErrorKind::kUnauthorized)
//   "failed: Cannot extract the token from the response"  the answer's token member does not read,
//                                                          or it came without an X-Subject-Token
base::Result<Token> GetToken(openstack::AuthOptions options);

}  // namespace keystone
