// Authorizer: decides SubjectAccessReviews by the ordered policy list.
//
// Authorize walks the list in order and allows at the first policy that
// matches the request; when none does it denies with "No policy matched.".
// A policy takes part only when it has exactly one of its two sections; a
// policy with both is reported and skipped, one with neither and an empty
// entry (a null in the policy array) are passed over silently. A resource
// section whose "version" or "namespace" is absent can never match: it is
// reported on every evaluation that reaches it ("version should be set.
// skipping : %#v", "namespace should be set. skipping : %#v"), as a
// non-resource section without "path" is, and the walk goes on.
//
// Evaluation sorts the text lists inside the policies in place (findString),
// so once a list has been searched it stays sorted and later evaluations
// only check that it is.
//
// Thread safety: the Authorizer owns its policy list and guards it with mu_.
// Authorize holds mu_ for a whole evaluation, so evaluations run one at a
// time; PolicyListEmpty and SetPolicyList take it briefly. The lock is
// released on every way out, exceptions included.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/policy.h"
#include "pkg/identity/keystone/types.h"

namespace openstack {
class ServiceClient;
}

namespace keystone {

// The match types a policyMatch may name, in ascending order.
inline constexpr std::array<std::string_view, 4> kKnownMatchTypes = {"group", "project", "role", "user"};

struct AuthorizeResult {
  Decision decision = Decision::kDeny;
  std::string reason;
  base::Error err;  // always none: a bad policy never fails a request
};

class Authorizer {
 public:
  Authorizer(std::string authURL, std::shared_ptr<const openstack::ServiceClient> client, policyList pl);

  AuthorizeResult Authorize(const Attributes& a);

  // Whether the list in force is empty (the webhook denies without calling
  // Authorize then).
  bool PolicyListEmpty() const;
  // Installs a new list; the old one is dropped after the lock is released.
  void SetPolicyList(policyList pl);

 private:
  std::string authURL_;  // the configured Keystone URL; not read by evaluation
  std::shared_ptr<const openstack::ServiceClient> client_;  // shared with the Authenticator; not read here
  mutable std::mutex mu_;
  policyList pl_;  // guarded by mu_, with every record and list inside it
};

// The checks of one policy; the caller holds the Authorizer's lock, since the
// lists inside the policy get sorted.
bool resourceMatches(policy& p, const Attributes& a);
bool nonResourceMatches(policy& p, const Attributes& a);
bool match(std::vector<policyMatch>& m, const Attributes& a);

// Whether `list` holds `text`. Sorts `list` in place first, unless it is
// sorted already.
bool findString(std::string_view text, std::vector<std::string>& list);

// Go-like %#v renderings of the user info and the attributes for log lines.
std::string GoSyntax(const userInfo& u);
std::string GoSyntax(const Attributes& a);

}  // namespace keystone
