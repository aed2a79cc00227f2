// The real Keystone for tests: where scripts/peer-keystone put it, and a
// small admin client that makes unique projects, users, roles, role
// assignments and application credentials through Keystone's REST API, and
// gets, checks and revokes tokens.
//
//   auto env = testsupport::KeystoneFromEnv();
//   if (!env) GTEST_SKIP() << testsupport::kNoKeystone;
//   testsupport::KeystoneFixture ks(*env);
//   auto project = ks.CreateProject();
//   auto user = ks.CreateUser();
//   ks.Grant(project, user, ks.CreateRole());
//   std::string token = ks.ProjectToken(user, project);
//
// Every name made here is unique per call (process id, a counter and random
// text), so tests may run side by side against one Keystone. A 5xx answer is
// retried a few times (sqlite under load). Failures throw std::runtime_error
// with the request and Keystone's answer, which gtest reports as the test's
// failure. One fixture may be used from several threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/httpclient/httpclient.h"

namespace testsupport {

inline constexpr char kNoKeystone[] =
    "VELLIMAR_TEST_KEYSTONE_URL is not set; run `scripts/peers start DIR` and load DIR/env "
    "(set -a; . DIR/env) to test against the real Keystone";

struct KeystoneEnv {
  std::string url;   // the v3 endpoint, http://127.0.0.1:PORT/v3 (no trailing slash)
  std::string root;  // the unversioned root, http://127.0.0.1:PORT/
  std::string admin_user = "admin";
  std::string admin_password;
  std::string admin_project = "admin";
  std::string domain = "Default";  // name of the domain of the admin and of what is made here
};

// The Keystone of VELLIMAR_TEST_KEYSTONE_*; nullopt when it is not set.
std::optional<KeystoneEnv> KeystoneFromEnv();

struct KsProject {
  std::string id, name, domain_id;
};
struct KsUser {
  std::string id, name, password, domain_id, domain_name;
};
struct KsRole {
  std::string id, name;
};
struct KsAppCredential {
  std::string id, name, secret;
};

class KeystoneFixture {
 public:
  explicit KeystoneFixture(KeystoneEnv env);

  const KeystoneEnv& env() const { return env_; }
  // The id of the domain named env().domain ("default" for "Default").
  std::string DomainID();

  KsProject CreateProject(const std::string& prefix = "project");
  KsUser CreateUser(const std::string& prefix = "user");
  KsRole CreateRole(const std::string& prefix = "role");
  void Grant(const KsProject& project, const KsUser& user, const KsRole& role);
  // An application credential of the user, made with a token scoped to the
  // project (so it carries the user's roles there).
  KsAppCredential CreateAppCredential(const KsUser& user, const KsProject& project,
                                      const std::string& prefix = "appcred");
  void DisableUser(const KsUser& user);

  std::string ProjectToken(const KsUser& user, const KsProject& project);
  std::string UnscopedToken(const KsUser& user);
  void RevokeToken(const std::string& token);

  // A request with the admin token; 5xx answers are retried. `path` is under
  // the v3 endpoint ("/projects").
  httpclient::Response Admin(const std::string& method, const std::string& path,
                             const std::string& body = "");
  // A token request (POST /auth/tokens) with this JSON body; the answer as it came.
  httpclient::Response RequestToken(const std::string& body);

 private:
  httpclient::Response Send(httpclient::Request req);
  std::string AdminToken();
  std::string Unique(const std::string& prefix);

  KeystoneEnv env_;
  httpclient::Client client_;
  std::mutex mu_;
  std::string admin_token_;  // guarded by mu_
  std::string domain_id_;    // guarded by mu_
};

}  // namespace testsupport
