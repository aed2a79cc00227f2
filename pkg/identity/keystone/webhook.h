// Webhook: the review logic of "/webhook". A TokenReview or
// SubjectAccessReview document goes in as the request body; the answer comes
// out as {status, content type, body}, ready for any transport.
//
// A TokenReview is answered with the user info Keystone gave for the token
// (200) or as not authenticated (401); after a successful one, with
// synchronisation on, the user's projects and roles are mirrored into the
// cluster before the review returns, so the API server waits for it. A
// SubjectAccessReview is answered 200 with the policy list's decision.
// Documents that break the expected shapes get a plain-text refusal naming
// the offending member, before any shared state is touched.
//
// Ownership: the Webhook refers to the Authenticator, the Authorizer and the
// Syncer of its owner, which outlive it.
//
// Threads: Review runs on many request tasks at once; a request's document,
// attributes and user info belong to that request alone. It blocks for the
// Keystone validation and the synchronisation run, both of which end early
// when `cancel` is requested (the caller went away).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/identity/keystone/authenticator.h"
#include "pkg/identity/keystone/authorizer.h"
#include "pkg/identity/keystone/sync.h"
#include "pkg/identity/keystone/types.h"
#include "pkg/json/json.h"

namespace keystone {

// The content types of the answers.
inline constexpr char kJSONContentType[] = "application/json";
// A refusal: the body is the message alone. Written over HTTP, it takes the
// server's plain-text error form (a line end after the message).
inline constexpr char kPlainTextContentType[] = "text/plain; charset=utf-8";

// QuickReview's bounds: the largest body it reads, and the longest policy
// list it decides on (a decision on it takes well under a millisecond).
inline constexpr size_t kQuickBodyBytes = 64 * 1024;
inline constexpr size_t kQuickPolicies = 1000;

struct WebhookAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

class Webhook {
 public:
  Webhook(const Authenticator& authn, Authorizer& authz, Syncer& syncer);

  // The answer to one request body.
  WebhookAnswer Review(std::string_view body, std::stop_token cancel = {});
  // The same answer, for what needs no peer and little CPU, so that it can
  // be given on a connection's event loop: every refusal, and a
  // SubjectAccessReview while the policy list in force holds at most
  // kQuickPolicies policies. std::nullopt, having changed nothing, for the
  // rest (a TokenReview, a longer list, a body over kQuickBodyBytes, or
  // verbosity 4 and up, which writes each document to the log): Review
  // answers those.
  std::optional<WebhookAnswer> QuickReview(std::string_view body);

 private:
  struct Reading;
  static Reading Read(std::string_view body);
  WebhookAnswer Decide(Reading& r, std::stop_token cancel);

  // Validates the token; the TokenReview answer, with the user info exactly
  // when it is a 200.
  WebhookAnswer authenticateToken(const std::string& token, json::Value& data, std::stop_token cancel,
                                  std::optional<userInfo>* user);
  // Decides the SubjectAccessReview.
  WebhookAnswer authorizeToken(json::Value& data);

  const Authenticator& authn_;
  Authorizer& authz_;  // owns the policy list
  Syncer& syncer_;     // owns the synchronisation settings, which may be none
};

}  // namespace keystone
