// Keystone authentication options: what token creation needs to know, and
// the reader that fills them from the usual OpenStack environment variables.
// Plain values; AuthOptionsFromEnv reads the process environment and is safe
// to call from any thread that does not change the environment meanwhile.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace openstack {

struct AuthOptions {
  std::string IdentityEndpoint;
  std::string Username;
  std::string UserID;
  std::string Password;
  std::string DomainID;
  std::string DomainName;
  std::string TenantID;    // the project id
  std::string TenantName;  // the project name
  std::string ApplicationCredentialID;
  std::string ApplicationCredentialName;
  std::string ApplicationCredentialSecret;
  bool AllowReauth = false;
};

// Reads OS_AUTH_URL, OS_USERNAME, OS_USERID, OS_PASSWORD, OS_TENANT_ID,
// OS_TENANT_NAME, OS_DOMAIN_ID, OS_DOMAIN_NAME, OS_APPLICATION_CREDENTIAL_ID,
// OS_APPLICATION_CREDENTIAL_NAME, OS_APPLICATION_CREDENTIAL_SECRET,
// OS_PROJECT_ID and OS_PROJECT_NAME (an empty variable counts as unset); the
// project id and name prefer OS_PROJECT_* over OS_TENANT_*. Fails, the first
// failing check deciding, with:
//   Missing environment variable [OS_AUTH_URL]
//   Missing one of the following environment variables [OS_USERNAME, OS_USERID]
//   Missing environment variable [OS_PASSWORD]   (nor an application credential)
//   Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]
base::Result<AuthOptions> AuthOptionsFromEnv();

}  // namespace openstack
