// corbisk's flag set: the eight credential flags (two of them secret) and the
// logger's, as its main registers them.
#include "pkg/identity/keystone/credential_collector.h"
#include "pkg/klog/klog.h"
#include "tests/fuzz/flags_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Settings and flag set are built anew for each input, so no password or flag value carries over
  // to the next one.
  keystone::CredentialSettings s;
  flags::FlagSet fs("corbisk");
  fs.StringVar(&s.KeystoneURL, "keystone-url", "URL for the OpenStack Keystone API");
  fs.StringVar(&s.DomainName, "domain-name", "Keystone domain name");
  fs.StringVar(&s.UserName, "user-name", "User name");
  fs.StringVar(&s.ProjectName, "project-name", "Keystone project name");
  fs.StringVar(&s.Password, "password", "Password");
  fs.MarkSecret("password");
  fs.StringVar(&s.ApplicationCredentialID, "application-credential-id", "Application Credential ID");
  fs.StringVar(&s.ApplicationCredentialName, "application-credential-name", "Application Credential Name");
  fs.StringVar(&s.ApplicationCredentialSecret, "application-credential-secret",
               "Application Credential Secret");
  fs.MarkSecret("application-credential-secret");
  klog::AddFlags(fs);
  fuzz::CheckParse(fs, fuzz::SplitArgs(data, size));
  // Runs after a refused command line as well, since CheckParse accepts an error that has a
  // message.
  for (const std::string& line : fs.DumpLines()) {
    // An empty password would be found in every line, and a short one such as "a" already occurs
    // in the masked line's own text, so neither counts as shown. Any other password must be
    // missing from the line that holds its flag.
    fuzz::Check(s.Password.empty() || line.find("--password=") == std::string::npos ||
                    line.find(s.Password) == std::string::npos || s.Password == "<masked>" ||
                    std::string("FLAG: --password=\"<masked>\"").find(s.Password) != std::string::npos,
                "the flag dump shows the password", line);
  }
  fuzz::ResetLogFlags("corbisk");
  return 0;
}
