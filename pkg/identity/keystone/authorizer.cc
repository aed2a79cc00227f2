#include "pkg/identity/keystone/authorizer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

bool FindIn(std::string_view text, const TextList& list) { return list && findString(text, *list); }

// "*" as a whole element, or `text` itself.
bool HoldsOrWildcard(std::string_view text, const TextList& list) {
  return list && (findString("*", *list) || findString(text, *list));
}

void SortList(TextList& list) {
  if (list) std::sort(list->begin(), list->end());
}

bool TextMatches(const std::optional<std::string>& want, std::string_view have) {
  return want && (*want == "*" || *want == have);
}

bool KnownType(std::string_view type) {
  return std::binary_search(kKnownMatchTypes.begin(), kKnownMatchTypes.end(), type);
}

// Whether one of the values of `key` in the user's extra is in `values`.
bool ExtraIn(const userInfo& u, const std::string& key, const TextList& values) {
  if (!u.Extra) return false;
  auto it = u.Extra->find(key);
  if (it == u.Extra->end()) return false;
  for (const auto& v : it->second) {
    if (FindIn(v, values)) return true;
  }
  return false;
}

std::string GoStrings(const std::vector<std::string>& l) {
  std::string out = "[]string{";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += base::format::Quote(l[i]);
  }
  return out + "}";
}

}  // namespace

bool findString(std::string_view text, const std::vector<std::string>& list) {
  auto it = std::lower_bound(list.begin(), list.end(), text);
  return it != list.end() && *it == text;
}

void SortPolicyLists(policyList& pl) {
  for (auto& p : pl) {
    if (!p) continue;
    if (p->ResourceSpec) {
      SortList(p->ResourceSpec->Verbs);
      SortList(p->ResourceSpec->Resources);
    }
    if (p->NonResourceSpec) SortList(p->NonResourceSpec->Verbs);
    if (p->Match) {
      for (auto& entry : *p->Match) SortList(entry.Values);
    }
  }
}

bool match(const std::vector<policyMatch>& m, const Attributes& a) {
  const userInfo& u = a.User;
  for (const auto& entry : m) {
    if (!KnownType(entry.Type)) {
      KLOG(WARNING) << base::format::Sprintf("unknown type %s", entry.Type);
      return false;
    }
    if (FindIn("*", entry.Values)) continue;
    bool holds = false;
    if (entry.Type == "group") {
      if (u.Groups) {
        for (const auto& g : *u.Groups) {
          if (FindIn(g, entry.Values)) {
            holds = true;
            break;
          }
        }
      }
    } else if (entry.Type == "user") {
      holds = FindIn(u.Username, entry.Values) || FindIn(u.UID, entry.Values);
    } else if (entry.Type == "project") {
      holds = ExtraIn(u, ProjectIDKey(), entry.Values) || ExtraIn(u, ProjectNameKey(), entry.Values);
    } else {  // "role"
      holds = ExtraIn(u, RolesKey(), entry.Values);
    }
    if (!holds) return false;
  }
  return true;
}

bool resourceMatches(const policy& p, const Attributes& a) {
  const auto& spec = *p.ResourceSpec;
  // Absent texts could never match; say so, as for a non-resource section
  // without a path, so that the operator finds the broken policy.
  if (!spec.APIGroup) {
    KLOG(INFO) << base::format::Sprintf("version should be set. skipping : %s", GoSyntax(p, false));
    return false;
  }
  if (!spec.Namespace) {
    KLOG(INFO) << base::format::Sprintf("namespace should be set. skipping : %s", GoSyntax(p, false));
    return false;
  }
  // Only a resource request has a group, a namespace and a resource to
  // compare; a non-resource request's empty ones must not pass for them.
  if (!a.ResourceRequest) return false;
  if (!TextMatches(spec.APIGroup, a.APIGroup)) return false;
  if (!TextMatches(spec.Namespace, a.Namespace)) return false;
  if (!HoldsOrWildcard(a.Resource, spec.Resources)) return false;
  if (!HoldsOrWildcard(a.Verb, spec.Verbs)) return false;
  if (p.Match && !match(*p.Match, a)) return false;  // no entries: any user
  KLOG_V(6) << base::format::Sprintf("matched rule : %s", WritePolicy(p));
  return true;
}

bool nonResourceMatches(const policy& p, const Attributes& a) {
  const auto& spec = *p.NonResourceSpec;
  if (FindIn("", spec.Verbs)) {
    KLOG(INFO) << base::format::Sprintf("verb is empty. skipping : %s", GoSyntax(p, false));
    return false;
  }
  if (!spec.NonResourcePath) {
    KLOG(INFO) << base::format::Sprintf("path should be set. skipping : %s", GoSyntax(p, false));
    return false;
  }
  // A resource request's empty path must not pass for a path.
  if (a.ResourceRequest) return false;
  if (!HoldsOrWildcard(a.Verb, spec.Verbs)) return false;
  if (!TextMatches(spec.NonResourcePath, a.Path)) return false;
  if (p.Match && !match(*p.Match, a)) return false;  // no entries: any user
  KLOG_V(6) << base::format::Sprintf("matched rule : %s", WritePolicy(p));
  return true;
}

namespace {

std::shared_ptr<const policyList> Install(policyList pl) {
  SortPolicyLists(pl);
  return std::make_shared<const policyList>(std::move(pl));
}

// Every installed list, of every Authorizer, gets a version of its own, so
// that a thread's cached snapshot can never be taken for another list.
std::atomic<uint64_t> next_version{1};

// The snapshot this thread evaluated last. While its version is the one in
// force, evaluations use it without touching the mutex or the reference
// count, which many threads evaluating at once would otherwise fight over.
struct CachedSnapshot {
  uint64_t version = 0;
  std::shared_ptr<const policyList> list;
};
thread_local CachedSnapshot cached_snapshot;

}  // namespace

Authorizer::Authorizer(std::string authURL, std::shared_ptr<const openstack::ServiceClient> client,
                       policyList pl)
    : authURL_(std::move(authURL)),
      client_(std::move(client)),
      pl_(Install(std::move(pl))),
      version_(next_version.fetch_add(1)) {}

std::shared_ptr<const policyList> Authorizer::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pl_;
}

const policyList& Authorizer::Current() const {
  CachedSnapshot& c = cached_snapshot;
  if (c.version != version_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    c.list = pl_;
    c.version = version_.load(std::memory_order_relaxed);
  }
  return *c.list;
}

AuthorizeResult Authorizer::Authorize(const Attributes& a) {
  // The walk runs on the snapshot alone; a reload meanwhile installs a new
  // list for the evaluations after this one.
  for (const auto& entry : Current()) {
    if (!entry) continue;  // a null in the policy array: never matches
    const policy& p = *entry;
    if (p.ResourceSpec && p.NonResourceSpec) {
      KLOG(INFO) << base::format::Sprintf("Policy has both resource and nonresource sections. skipping : %s",
                                          GoSyntax(p, true));
      continue;
    }
    if (p.ResourceSpec && resourceMatches(p, a)) return {Decision::kAllow, "", {}};
    if (p.NonResourceSpec && nonResourceMatches(p, a)) return {Decision::kAllow, "", {}};
  }
  KLOG_V(4) << base::format::Sprintf("Authorization failed, user: %s, attributes: %s\n", GoSyntax(a.User),
                                     GoSyntax(a));
  return {Decision::kDeny, kNoPolicyMatched, {}};
}

bool Authorizer::PolicyListEmpty() const { return Current().empty(); }

size_t Authorizer::PolicyCount() const { return Current().size(); }

void Authorizer::SetPolicyList(policyList pl) {
  std::shared_ptr<const policyList> installed = Install(std::move(pl));
  {
    std::lock_guard<std::mutex> lock(mu_);
    pl_.swap(installed);
    version_.store(next_version.fetch_add(1), std::memory_order_release);
  }
  // `installed` now holds the old list, dropped here outside the lock (or by
  // the last evaluation still walking it).
}

std::string GoSyntax(const userInfo& u) {
  std::string out = "&keystone.userInfo{Username:" + base::format::Quote(u.Username) +
                    ", UID:" + base::format::Quote(u.UID) +
                    ", Groups:" + (u.Groups ? GoStrings(*u.Groups) : "[]string(nil)") + ", Extra:";
  if (!u.Extra) {
    out += "map[string][]string(nil)";
  } else {
    out += "map[string][]string{";
    bool first = true;
    for (const auto& [k, v] : *u.Extra) {
      if (!first) out += ", ";
      first = false;
      out += base::format::Quote(k) + ":" + GoStrings(v);
    }
    out += "}";
  }
  return out + "}";
}

std::string GoSyntax(const Attributes& a) {
  return "keystone.Attributes{User:" + GoSyntax(a.User) + ", Verb:" + base::format::Quote(a.Verb) +
         ", Namespace:" + base::format::Quote(a.Namespace) + ", APIGroup:" + base::format::Quote(a.APIGroup) +
         ", APIVersion:" + base::format::Quote(a.APIVersion) +
         ", Resource:" + base::format::Quote(a.Resource) +
         ", Subresource:" + base::format::Quote(a.Subresource) + ", Name:" + base::format::Quote(a.Name) +
         ", ResourceRequest:" + (a.ResourceRequest ? "true" : "false") +
         ", Path:" + base::format::Quote(a.Path) + "}";
}

}  // namespace keystone
