// The policy list text of the policy ConfigMap, and the decisions made with a
// list that was read: a refused text yields no list, an accepted one writes
// out, evaluates for any attributes, and reads back from its written form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/identity/keystone/authorizer.h"
#include "pkg/identity/keystone/policy.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

keystone::Attributes AttributesFrom(FuzzedDataProvider& in) {
  keystone::Attributes a;
  a.User.Username = in.ConsumeRandomLengthString(16);
  a.User.UID = in.ConsumeRandomLengthString(16);
  a.User.Groups = std::vector<std::string>{in.ConsumeRandomLengthString(16)};
  keystone::ExtraMap extra;
  extra[keystone::kExtraRoles] = {in.ConsumeRandomLengthString(16), "member"};
  extra[keystone::kExtraProjectName] = {in.ConsumeRandomLengthString(16)};
  extra[keystone::kExtraProjectID] = {in.ConsumeRandomLengthString(16)};
  if (in.ConsumeBool()) a.User.Extra = std::move(extra);
  a.Verb = in.ConsumeRandomLengthString(8);
  a.Namespace = in.ConsumeRandomLengthString(8);
  a.APIGroup = in.ConsumeRandomLengthString(8);
  a.Resource = in.ConsumeRandomLengthString(8);
  a.Path = in.ConsumeRandomLengthString(8);
  a.ResourceRequest = in.ConsumeBool();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  keystone::Attributes attributes = AttributesFrom(in);
  const std::string text = in.ConsumeRemainingBytesAsString();

  base::Result<keystone::policyList> read = keystone::parsePolicies(text);
  if (!read.ok()) {
    fuzz::Check(read.value.empty(), "a refused policy text yields a list");
    return 0;
  }
  const std::string written = keystone::WritePolicyList(read.value);
  for (const auto& p : read.value) {
    if (p) (void)keystone::GoSyntax(*p, true);
  }
  // The written form is itself a policy text that reads as the same list.
  base::Result<keystone::policyList> again = keystone::parsePolicies(written);
  fuzz::Check(again.ok(), "the written policy list does not read back", written + "\n" + again.err.String());
  fuzz::Check(keystone::WritePolicyList(again.value) == written, "the written policy list reads otherwise",
              written);

  keystone::Authorizer authz("", nullptr, std::move(read.value));
  (void)authz.Authorize(attributes);
  return 0;
}
