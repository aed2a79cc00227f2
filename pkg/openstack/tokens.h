// Token creation: one POST of the identity v3 client's endpoint followed by
// "auth/tokens", with a password or an application credential, scoped to a
// project or unscoped.
//
// The options are checked before anything is sent; a rule they break is an
// error with its own text. Keystone's 201 or 202 answer gives the token id (the
// X-Subject-Token header) and the "token" member as it came. A 401 is
// base::ErrorKind::kUnauthorized (rejected credentials); other statuses give
// the status texts of StatusError, with the detailed 400 text. Blocks the
// calling thread for the one request; safe to call from several threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/json/json.h"
#include "pkg/openstack/auth_options.h"
#include "pkg/openstack/client.h"

namespace openstack {

struct CreatedToken {
  // The X-Subject-Token header; "" when Keystone sent none.
  std::string id;
  // The whole answer body as Keystone sent it.
  json::Value answer;

  // The "token" member of the answer; nullptr when there is none (or null).
  const json::Value* Token() const;
  // token.expires_at as it came: absent when the answer has no token or the
  // token no expires_at (or either is null); an error when the answer or its
  // token is no object or expires_at is no text.
  base::Result<std::optional<std::string>> ExpiresAt() const;
};

// The JSON body of the token request for these options (members in sorted
// order), or the message of the first rule they break: the scope rules first,
// then the method rules.
base::Result<std::string> TokenRequestBody(const AuthOptions& options);

// Sends the token request through the identity v3 client; `timeout` limits
// the whole exchange (zero: none).
base::Result<CreatedToken> CreateToken(const ServiceClient& client, const AuthOptions& options,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace openstack
