// corbisk: the kubectl exec credential plugin. Collects Keystone credentials
// (from the console when standard input is a terminal, else from the
// OpenStack environment variables alone), gets one token and prints the
// ExecCredential document for kubectl.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/base/format.h"
#include "pkg/flags/flags.h"
#include "pkg/identity/keystone/credential_collector.h"
#include "pkg/identity/keystone/exec_credential.h"
#include "pkg/identity/keystone/token_getter.h"
#include "pkg/klog/klog.h"
#include "pkg/openstack/auth_options.h"

namespace {

// Writes a message that ends the run; these carry no line end.
void Fail(const std::string& text) {
  // write may accept only part of the text, so the loop drops what went out and tries the rest. A
  // result of zero or less ends it, since there is nowhere left to report to.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Getenv(const char* name) {
  // A std::string must not be built from a null pointer, so an unset variable becomes an empty
  // text, the same as one set to nothing.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  keystone::CredentialSettings s;
  struct Own {
    std::string* value;
    const char* name;
    const char* env;
    const char* help;
    bool secret;
  };
  // Each row ties a field of s to its flag and its variable. The flag set is handed pointers into
  // s, so s must stay in place until parsing is done.
  const Own own[] = {
      {&s.KeystoneURL, "keystone-url", "OS_AUTH_URL", "URL for the OpenStack Keystone API", false},
      {&s.DomainName, "domain-name", "OS_DOMAIN_NAME", "Keystone domain name", false},
      {&s.UserName, "user-name", "OS_USERNAME", "User name", false},
      {&s.ProjectName, "project-name", "OS_PROJECT_NAME", "Keystone project name", false},
      {&s.Password, "password", "OS_PASSWORD", "Password", true},
      {&s.ApplicationCredentialID, "application-credential-id", "OS_APPLICATION_CREDENTIAL_ID",
       "Application Credential ID", false},
      {&s.ApplicationCredentialName, "application-credential-name", "OS_APPLICATION_CREDENTIAL_NAME",
       "Application Credential Name", false},
      {&s.ApplicationCredentialSecret, "application-credential-secret", "OS_APPLICATION_CREDENTIAL_SECRET",
       "Application Credential Secret", true},
  };
  flags::FlagSet fs(argv[0]);
  // The environment value is stored before the command line is parsed, so a flag given there
  // replaces it. Secrets are marked here because LogFlags runs later on the same set.
  for (const Own& f : own) {
    *f.value = Getenv(f.env);
    fs.StringVar(f.value, f.name, f.help);
    if (f.secret) fs.MarkSecret(f.name);
  }
  klog::AddFlags(fs);
  fs.ParseOrExit(argc, argv);
  klog::ApplyFlags();
  klog::LogFlags(fs);

  openstack::AuthOptions options;
  if (keystone::IsTerminal(0)) {
    // The console gets descriptors 0 and 2, which leaves standard output to the document that
    // kubectl reads.
    keystone::Console console(0, 2);
    base::Result<openstack::AuthOptions> asked = keystone::prompt(console, std::move(s));
    if (!asked.ok()) {
      Fail(base::format::Sprintf("Failed to read data from console: %s", asked.err));
      return 1;
    }
    options = std::move(asked.value);
  } else {
    base::Result<openstack::AuthOptions> env = openstack::AuthOptionsFromEnv();
    if (!env.ok()) {
      Fail(base::format::Sprintf("Failed to read openstack env vars: %s", env.err));
      return 1;
    }
    options = std::move(env.value);
  }

  // The result of GetToken is handed on whole, a failure included, and what WriteCredential
  // returns becomes the exit code.
  return keystone::WriteCredential(keystone::GetToken(std::move(options)));
}
