// Token validation with Keystone: the Keystone identity client that the
// webhook builds once at start-up, and the Authenticator that validates each
// bearer token with one request to Keystone and turns the answer into the
// user info.
//
// The identity client holds no token of its own: each token is sent to
// Keystone as the caller's token and as the token to validate. Nothing is
// cached; every AuthenticateToken is one round trip on a new connection.
//
// Thread safety: the client and the Authenticator are immutable once built;
// AuthenticateToken runs in many request threads at once without a lock and
// blocks its caller for the round trip, at most kKeystoneRequestTimeout, less
// when the caller's stop token is stopped. Failure causes are logged at
// warning level; no log line carries a token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/types.h"
#include "pkg/openstack/client.h"

namespace keystone {

// Limit of one token validation request to Keystone, connect to last byte.
inline constexpr std::chrono::seconds kKeystoneRequestTimeout{30};
// The largest token document read; one with a large service catalogue fits.
inline constexpr size_t kMaxTokenDocumentBytes = openstack::kMaxAnswerBytes;

// The identity client for the configured Keystone URL, which must itself be
// the Identity v3 endpoint. With a CA file, only the certificates read from it
// are trusted (and HTTP/1.1 is spoken). Fails with "auth URL is empty", the
// file system's error for an unreadable CA file, "error reading %s: %s" for
// a CA file without a usable certificate, the URL parser's error, "Unable to
// find identity API v3 version : %v", or "failed to authenticate".
base::Result<std::shared_ptr<const openstack::ServiceClient>> createKeystoneClient(
    const std::string& url, const std::string& ca_file);

// The trusted certificates of a CA file as PEM text: every "CERTIFICATE"
// block without headers, in file order, each parsed as X.509. Errors as for
// createKeystoneClient.
base::Result<std::string> ReadCAFile(const std::string& path);

// Keystone's token-validation answer, read by field names (exact first, else
// without regard to case); absent and null members leave fields empty. The
// JSON reader's type errors name Go's types ("keystoneUser").
struct KeystoneDomain {
  std::string ID;
  std::string Name;
};
struct KeystoneUser {
  std::string ID;
  std::string Name;
  KeystoneDomain Domain;
};
struct KeystoneProject {
  std::string ID;
  std::string Name;
};
struct KeystoneRole {
  std::string Name;
};
struct KeystoneToken {
  KeystoneUser User;
  KeystoneProject Project;
  std::vector<KeystoneRole> Roles;
};
struct keystoneResponse {
  KeystoneToken Token;
};

// The whole body as one JSON value; text after it, or a member of the wrong
// JSON type, is an error with the JSON reader's text.
base::Result<keystoneResponse> ReadKeystoneResponse(std::string_view body);

// The user info of an accepted token: name, uid, the project id as the one
// group, and exactly the five extra keys (roles in the answer's order, an
// empty list when there are none).
userInfo UserInfoFromResponse(const keystoneResponse& response);

class Authenticator {
 public:
  Authenticator(std::string authURL, std::shared_ptr<const openstack::ServiceClient> client)
      : authURL_(std::move(authURL)), client_(std::move(client)) {}

  // Validates `token` (passed on exactly as received, even when empty). An
  // accepted token gives the user info; any failure gives the error "Failed
  // to authenticate", its cause logged. A 200
  // whose token document does not name the user (both id and name) is such
  // a failure, and so is a request that `cancel` abandons or that runs over
  // kKeystoneRequestTimeout.
  base::Result<userInfo> AuthenticateToken(const std::string& token, std::stop_token cancel = {}) const;

 private:
  // The record's two fields; the URL is kept as the data model lists it,
  // though validation reads only the client.
  std::string authURL_;                                     // the configured Keystone URL as given
  std::shared_ptr<const openstack::ServiceClient> client_;  // shared with the Authorizer
};

}  // namespace keystone
