// Keystone's token creation answer (what corbisk reads): a POST of
// auth/tokens against a peer on 127.0.0.1 that answers with the input's
// status, body and, when the input says so, the X-Subject-Token header. An
// accepted answer gives the token and its expiry or an error; a 401 is the
// refused-credentials kind; an expiry that reads writes back as the same
// instant.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/identity/keystone/token_getter.h"
#include "pkg/openstack/client.h"
#include "pkg/openstack/tokens.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct State {
  fuzz::Peer peer;
  openstack::ServiceClient client =
      fuzz::Must(openstack::NewIdentityV3(fuzz::ProviderOf(peer, "/v3"), {}), "the identity client");
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::Initialize<State>(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  openstack::AuthOptions options;
  State& s = fuzz::RunState<State>();
  options.IdentityEndpoint = s.peer.URL() + "/v3";
  if (in.ConsumeBool()) {
    options.ApplicationCredentialID = "app";
    options.ApplicationCredentialSecret = "secret";
  } else {
    options.Username = "demo";
    options.Password = "secret";
    options.DomainName = "Default";
    options.TenantName = "demo";
  }
  fuzz::Answer answer = fuzz::AnswerFrom(in, "X-Subject-Token", "gAAAAA-token");
  const int status = answer.status;
  s.peer.Set(std::move(answer));
  base::Result<openstack::CreatedToken> created = openstack::CreateToken(s.client, options);
  if (!created.ok()) {
    fuzz::Check(!created.err.message().empty(), "an error without a text");
    if (status == 401) fuzz::Check(created.err.IsUnauthorized(), "a 401 that is not a refusal");
    return 0;
  }
  fuzz::Check(status == 201 || status == 202, "a token from an answer that is not 201 or 202");
  (void)created.value.Token();
  base::Result<std::optional<std::string>> expires = created.value.ExpiresAt();
  if (!expires.ok() || !expires.value) return 0;
  // The expiry as corbisk reads and writes it: what it writes reads back as
  // the same instant.
  base::Result<keystone::ExpiryTime> t = keystone::ParseRFC3339(*expires.value);
  if (t.ok()) {
    const std::string written = keystone::FormatRFC3339Nano(t.value);
    base::Result<keystone::ExpiryTime> again = keystone::ParseRFC3339(written);
    fuzz::Check(again.ok() && again.value == t.value, "an expiry does not write back",
                *expires.value + " -> " + written);
  }
  return 0;
}
