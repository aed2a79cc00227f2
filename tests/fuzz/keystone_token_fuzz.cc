// Keystone's token-validation answer as the webhook reads it. A refused
// document gives no user; an accepted one gives the user info with the project
// as its one group and exactly the five extra keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/identity/keystone/authenticator.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<keystone::keystoneResponse> read =
      keystone::ReadKeystoneResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) {
    fuzz::Check(!read.err.message().empty(), "an error without a text");
    const keystone::KeystoneToken& t = read.value.Token;
    fuzz::Check(t.User.ID.empty() && t.User.Name.empty() && t.Project.ID.empty() && t.Roles.empty(),
                "a refused token document carries values");
    return 0;
  }
  keystone::userInfo user = keystone::UserInfoFromResponse(read.value);
  fuzz::Check(user.Username == read.value.Token.User.Name && user.UID == read.value.Token.User.ID,
              "the user is not the token's");
  fuzz::Check(user.Groups && user.Groups->size() == 1 && user.Groups->front() == read.value.Token.Project.ID,
              "the groups are not the token's project");
  fuzz::Check(user.Extra && user.Extra->size() == 5, "the user info has not the five extra keys");
  fuzz::Check(user.Extra->at(keystone::kExtraRoles).size() == read.value.Token.Roles.size(), "roles lost");
  return 0;
}
