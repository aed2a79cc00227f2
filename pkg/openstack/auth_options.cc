/*
 * Turns the process environment into one AuthOptions value: every variable is read into a string
 * first, the checks then run in a fixed order, and the fields are filled last. A caller therefore
 * gets either a filled value or the error of the first check that failed, never a partly filled
 * value.
 */
#include "pkg/openstack/auth_options.h"

#include <cstdlib>

namespace openstack {
namespace {

// Maps an unset variable to "", because building a std::string from a null pointer is undefined
// behaviour.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

base::Error Missing(const char* name) { return base::Errorf("Missing environment variable [%s]", name); }

}  // namespace

base::Result<AuthOptions> AuthOptionsFromEnv() {
  const std::string auth_url = Getenv("OS_AUTH_URL");
  const std::string username = Getenv("OS_USERNAME");
  const std::string user_id = Getenv("OS_USERID");
  const std::string password = Getenv("OS_PASSWORD");
  const std::string tenant_id = Getenv("OS_TENANT_ID");
  const std::string tenant_name = Getenv("OS_TENANT_NAME");
  const std::string domain_id = Getenv("OS_DOMAIN_ID");
  const std::string domain_name = Getenv("OS_DOMAIN_NAME");
  const std::string app_cred_id = Getenv("OS_APPLICATION_CREDENTIAL_ID");
  const std::string app_cred_name = Getenv("OS_APPLICATION_CREDENTIAL_NAME");
  const std::string app_cred_secret = Getenv("OS_APPLICATION_CREDENTIAL_SECRET");
  const std::string project_id = Getenv("OS_PROJECT_ID");
  const std::string project_name = Getenv("OS_PROJECT_NAME");

  if (auth_url.empty()) return Missing("OS_AUTH_URL");
  if (username.empty() && user_id.empty()) {
    return base::Errorf("Missing one of the following environment variables [%s]", "OS_USERNAME, OS_USERID");
  }
  if (password.empty() && app_cred_id.empty() && app_cred_name.empty()) return Missing("OS_PASSWORD");
  // Applies even when a password is set: OS_PASSWORD together with OS_APPLICATION_CREDENTIAL_ID
  // but no secret fails here.
  if ((!app_cred_id.empty() || !app_cred_name.empty()) && app_cred_secret.empty()) {
    return Missing("OS_APPLICATION_CREDENTIAL_SECRET");
  }

  AuthOptions o;
  o.IdentityEndpoint = auth_url;
  o.Username = username;
  o.UserID = user_id;
  o.Password = password;
  o.DomainID = domain_id;
  o.DomainName = domain_name;
  // Id and name are chosen independently, so OS_PROJECT_ID and OS_TENANT_NAME can both end up in
  // the result.
  o.TenantID = !project_id.empty() ? project_id : tenant_id;
  o.TenantName = !project_name.empty() ? project_name : tenant_name;
  o.ApplicationCredentialID = app_cred_id;
  o.ApplicationCredentialName = app_cred_name;
  o.ApplicationCredentialSecret = app_cred_secret;
  return o;
}

}  // namespace openstack
