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
// A section decides only its own kind of request: a resource section matches
// only resource requests (the review carried resourceAttributes), a
// non-resource section only non-resource requests. The reports of broken
// sections above come first, so they are written on every evaluation that
// reaches the policy, whatever kind the request is.
//
// The list in force is an immutable snapshot. The text lists searched by
// evaluation (verbs, resources, match values) are sorted once when a list is
// installed, at construction and by SetPolicyList, and evaluation only
// searches them; so log lines show them sorted.
//
// Thread safety: Authorize, PolicyListEmpty and SetPolicyList may be called
// from any number of tasks at once. mu_ guards only the reference to the
// snapshot: a reader copies it under mu_ and evaluates without any lock, a
// reload swaps it under mu_. Each thread keeps the snapshot it used last and
// takes mu_ again only after a reload, so evaluations on many threads do not
// contend. A list that was replaced is freed when its last reader lets go of
// it (a thread's cached copy: at that thread's next evaluation or its end),
// outside mu_.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
  // Always none: a bad policy never fails a request. Kept because the
  // decision's debug line prints it ("<<<< authorizeToken: 1, , <nil>").
  base::Error err;
};

class Authorizer {
 public:
  // Sorts the lists inside `pl` and installs it.
  Authorizer(std::string authURL, std::shared_ptr<const openstack::ServiceClient> client, policyList pl);

  AuthorizeResult Authorize(const Attributes& a);

  // Whether the list in force is empty (the webhook denies without calling
  // Authorize then).
  bool PolicyListEmpty() const;
  // The policies in the list in force: what one decision may have to walk.
  size_t PolicyCount() const;
  // Sorts the lists inside `pl` (outside the lock) and installs it; the old
  // list is dropped after the lock is released.
  void SetPolicyList(policyList pl);

  // The list in force, for a reader that walks it without the lock.
  std::shared_ptr<const policyList> Snapshot() const;

 private:
  // Kept because the data model lists them, though evaluation reads neither.
  std::string authURL_;  // the configured Keystone URL; not read by evaluation
  std::shared_ptr<const openstack::ServiceClient> client_;  // shared with the Authenticator; not read here
  // The list in force for this thread's evaluation: its cached snapshot
  // while that is current, else a copy of the reference taken under mu_.
  // Valid until this thread's next call.
  const policyList& Current() const;

  mutable std::mutex mu_;
  std::shared_ptr<const policyList> pl_;  // guarded by mu_ (the reference only; the list never changes)
  std::atomic<uint64_t> version_;         // written under mu_ with pl_; read without it
};

// Sorts every list that evaluation searches, in every policy of `pl`.
void SortPolicyLists(policyList& pl);

// The checks of one policy, on a list sorted by SortPolicyLists. They change
// nothing, so any number of them may run at once on one list.
bool resourceMatches(const policy& p, const Attributes& a);
bool nonResourceMatches(const policy& p, const Attributes& a);
bool match(const std::vector<policyMatch>& m, const Attributes& a);

// Whether the sorted `list` holds `text`.
bool findString(std::string_view text, const std::vector<std::string>& list);

// Go-like %#v renderings of the user info and the attributes for log lines.
std::string GoSyntax(const userInfo& u);
std::string GoSyntax(const Attributes& a);

}  // namespace keystone
