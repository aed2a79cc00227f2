/*
 * Decides whether a request is allowed by walking the policy list in order and stopping at the
 * first policy that matches. Authorize passes each policy to resourceMatches or
 * nonResourceMatches, which compare the request with that section and then let match test the
 * conditions on the user. List searches sort the policy's own lists in place, so even evaluating a
 * policy writes to it; that is why Authorize holds mu_ throughout. If nothing matches, the answer
 * is a deny with a fixed reason.
 */
#include "pkg/identity/keystone/authorizer.h"

#include <algorithm>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/klog/klog.h"

namespace keystone {
namespace {

constexpr char kNoPolicyMatched[] = "No policy matched.";

// The extra keys as strings made once, so that lookups build no temporaries.
const std::string& ProjectIDKey() {
  static const std::string key = kExtraProjectID;
  return key;
}
const std::string& ProjectNameKey() {
  static const std::string key = kExtraProjectName;
  return key;
}
const std::string& RolesKey() {
  static const std::string key = kExtraRoles;
  return key;
}

// An absent list holds nothing. The list is taken by non-const reference because findString may
// reorder it.
bool findIn(std::string_view text, textList& list) { return list && findString(text, *list); }

// "*" as a whole element, or `text` itself.
bool holdsOrWildcard(std::string_view text, textList& list) {
  if (!list) return false;
  // The first search leaves the list sorted; the second needs no check.
  return findString("*", *list) || std::binary_search(list->begin(), list->end(), text);
}

// The wildcard works only on the policy's side; a "*" in the request is plain text. An empty
// `want` is present and matches only an empty `have`.
bool textMatches(const std::optional<std::string>& want, std::string_view have) {
  return want && (*want == "*" || *want == have);
}

// The binary search relies on kKnownMatchTypes being sorted. A type added to that table also needs
// its own branch in match, where whatever is not group, user or project is treated as a role.
bool knownType(std::string_view type) {
  return std::binary_search(kKnownMatchTypes.begin(), kKnownMatchTypes.end(), type);
}

// Whether one of the values of `key` in the user's extra is in `values`.
bool extraIn(const userInfo& u, const std::string& key, textList& values) {
  if (!u.Extra) return false;
  auto it = u.Extra->find(key);
  if (it == u.Extra->end()) return false;
  for (const auto& v : it->second) {
    if (findIn(v, values)) return true;
  }
  return false;
}

std::string GoStrings(const std::vector<std::string>& l) {
  std::string out = "[]string{";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += format::Quote(l[i]);
  }
  return out + "}";
}

}  // namespace

// Needs exclusive access to `list`, since the first search may sort it; its original order is then
// lost.
bool findString(std::string_view text, std::vector<std::string>& list) {
  // Lists stay sorted once searched, so the check keeps repeated evaluations
  // from paying for a sort each time.
  if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
  // lower_bound gives the first element not less than `text`, which may be a different one: in
  // {"get", "list"} a search for "getx" lands on "list". Hence the test for equality after the one
  // for the end.
  auto it = std::lower_bound(list.begin(), list.end(), text);
  return it != list.end() && *it == text;
}

// Entries are joined by "and", the values within one entry by "or". With the entries group {p1,
// p2} and role {admin}, a user in p2 with the role admin passes, while one in p2 with only the
// role member fails at the second entry. An empty list of entries gives true.
bool match(std::vector<policyMatch>& m, const Attributes& a) {
  const userInfo& u = a.User;
  for (auto& entry : m) {
    // An unknown type fails the whole policy, and as this test comes first, a "*" among its values
    // does not help. It is reached only if the entries before it held.
    if (!knownType(entry.Type)) {
      KLOG(WARNING) << format::Sprintf("unknown type %s", entry.Type);
      return false;
    }
    // Decided before the user is looked at, so "*" also holds for a user without groups or extra
    // values.
    if (findIn("*", entry.Values)) continue;
    bool holds = false;
    if (entry.Type == "group") {
      if (u.Groups) {
        for (const auto& g : *u.Groups) {
          if (findIn(g, entry.Values)) {
            holds = true;
            break;
          }
        }
      }
    } else if (entry.Type == "user") {
      // The name and the UID share one list, so a value may be either; projects below accept id or
      // name in the same way.
      holds = findIn(u.Username, entry.Values) || findIn(u.UID, entry.Values);
    } else if (entry.Type == "project") {
      holds = extraIn(u, ProjectIDKey(), entry.Values) || extraIn(u, ProjectNameKey(), entry.Values);
    } else {  // "role"
      holds = extraIn(u, RolesKey(), entry.Values);
    }
    if (!holds) return false;
  }
  return true;
}

// p.ResourceSpec must be set, which Authorize checks before the call. The user conditions come
// last, after group, namespace, resource and verb have all agreed.
bool resourceMatches(policy& p, const Attributes& a) {
  auto& spec = *p.ResourceSpec;
  // Absent texts could never match; say so, as for a non-resource section
  // without a path, so that the operator finds the broken policy.
  if (!spec.APIGroup) {
    KLOG(INFO) << format::Sprintf("version should be set. skipping : %s", GoSyntax(p, false));
    return false;
  }
  if (!spec.Namespace) {
    KLOG(INFO) << format::Sprintf("namespace should be set. skipping : %s", GoSyntax(p, false));
    return false;
  }
  if (!textMatches(spec.APIGroup, a.APIGroup)) return false;
  if (!textMatches(spec.Namespace, a.Namespace)) return false;
  if (!holdsOrWildcard(a.Resource, spec.Resources)) return false;
  if (!holdsOrWildcard(a.Verb, spec.Verbs)) return false;
  if (p.Match && !match(*p.Match, a)) return false;  // no entries: any user
  KLOG_V(6) << format::Sprintf("matched rule : %s", WritePolicy(p));
  return true;
}

bool nonResourceMatches(policy& p, const Attributes& a) {
  auto& spec = *p.NonResourceSpec;
  // A single empty verb rules out the policy, even in {"get", ""}. An absent verb list passes this
  // test but fails at holdsOrWildcard below, without a log line.
  if (findIn("", spec.Verbs)) {
    KLOG(INFO) << format::Sprintf("verb is empty. skipping : %s", GoSyntax(p, false));
    return false;
  }
  if (!spec.NonResourcePath) {
    KLOG(INFO) << format::Sprintf("path should be set. skipping : %s", GoSyntax(p, false));
    return false;
  }
  if (!holdsOrWildcard(a.Verb, spec.Verbs)) return false;
  // The path is compared as a whole, not by prefix: "/healthz" does not cover "/healthz/etcd", and
  // "*" is a wildcard only when it is the entire text.
  if (!textMatches(spec.NonResourcePath, a.Path)) return false;
  if (p.Match && !match(*p.Match, a)) return false;  // no entries: any user
  KLOG_V(6) << format::Sprintf("matched rule : %s", WritePolicy(p));
  return true;
}

Authorizer::Authorizer(std::string authURL, std::shared_ptr<const openstack::ServiceClient> client,
                       policyList pl)
    : authURL_(std::move(authURL)), client_(std::move(client)), pl_(std::move(pl)) {}

AuthorizeResult Authorizer::Authorize(const Attributes& a) {
  // Held for the whole walk, so calls run one at a time and SetPolicyList cannot replace the list
  // under the loop.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& entry : pl_) {
    if (!entry) continue;  // a null in the policy array: never matches
    policy& p = *entry;
    // Such a policy is skipped rather than treated as a deny, so a later one can still allow the
    // request. A policy with neither section falls through both tests below.
    if (p.ResourceSpec && p.NonResourceSpec) {
      KLOG(INFO) << format::Sprintf("Policy has both resource and nonresource sections. skipping : %s",
                                    GoSyntax(p, true));
      continue;
    }
    if (p.ResourceSpec && resourceMatches(p, a)) return {Decision::kAllow, "", {}};
    if (p.NonResourceSpec && nonResourceMatches(p, a)) return {Decision::kAllow, "", {}};
  }
  KLOG_V(4) << format::Sprintf("Authorization failed, user: %s, attributes: %s\n", GoSyntax(a.User),
                               GoSyntax(a));
  return {Decision::kDeny, kNoPolicyMatched, {}};
}

bool Authorizer::PolicyListEmpty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pl_.empty();
}

void Authorizer::SetPolicyList(policyList pl) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A walk already under way finishes on the old list; calls that take the lock after this see
    // the new one.
    pl_.swap(pl);
  }
  // `pl` now holds the old list, dropped here outside the lock.
}

// Absent and empty are kept apart for the log: absent groups print as []string(nil), an empty list
// as []string{}.
std::string GoSyntax(const userInfo& u) {
  std::string out = "&keystone.userInfo{Username:" + format::Quote(u.Username) +
                    ", UID:" + format::Quote(u.UID) +
                    ", Groups:" + (u.Groups ? GoStrings(*u.Groups) : "[]string(nil)") + ", Extra:";
  if (!u.Extra) {
    out += "map[string][]string(nil)";
  } else {
    out += "map[string][]string{";
    bool first = true;
    for (const auto& [k, v] : *u.Extra) {
      if (!first) out += ", ";
      first = false;
      out += format::Quote(k) + ":" + GoStrings(v);
    }
    out += "}";
  }
  return out + "}";
}

std::string GoSyntax(const Attributes& a) {
  return "keystone.Attributes{User:" + GoSyntax(a.User) + ", Verb:" + format::Quote(a.Verb) +
         ", Namespace:" + format::Quote(a.Namespace) + ", APIGroup:" + format::Quote(a.APIGroup) +
         ", APIVersion:" + format::Quote(a.APIVersion) + ", Resource:" + format::Quote(a.Resource) +
         ", Subresource:" + format::Quote(a.Subresource) + ", Name:" + format::Quote(a.Name) +
         ", ResourceRequest:" + (a.ResourceRequest ? "true" : "false") + ", Path:" + format::Quote(a.Path) +
         "}";
}

}  // namespace keystone
