// Records shared by the webhook endpoint, token validation, policy evaluation
// and data synchronisation. Plain values: each request builds its own and owns
// it alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keystone {

// User-extra keys that token validation fills and the policy matcher and the
// synchronisation read.
inline constexpr char kExtraRoles[] = "alpha.kubernetes.io/identity/roles";
inline constexpr char kExtraProjectID[] = "alpha.kubernetes.io/identity/project/id";
inline constexpr char kExtraProjectName[] = "alpha.kubernetes.io/identity/project/name";
inline constexpr char kExtraDomainID[] = "alpha.kubernetes.io/identity/user/domain/id";
inline constexpr char kExtraDomainName[] = "alpha.kubernetes.io/identity/user/domain/name";

using ExtraMap = std::map<std::string, std::vector<std::string>>;

// The user info: what token validation yields and what a SubjectAccessReview
// carries back. An absent list or map (std::nullopt) is told apart from an
// empty one: the TokenReview answer writes the first as null and the second
// as [] or {}.
struct userInfo {
  std::string Username;
  std::string UID;
  std::optional<std::vector<std::string>> Groups;
  std::optional<ExtraMap> Extra;
};

// The authorisation attributes of one SubjectAccessReview.
struct Attributes {
  userInfo User;
  std::string Verb;
  std::string Namespace;
  std::string APIGroup;
  std::string APIVersion;
  std::string Resource;
  std::string Subresource;
  std::string Name;
  bool ResourceRequest = false;
  std::string Path;
};

// The decision of a policy evaluation; its number is what the log shows.
enum class Decision { kDeny = 0, kAllow = 1 };

}  // namespace keystone
