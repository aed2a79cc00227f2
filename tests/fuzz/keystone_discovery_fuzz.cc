// Keystone's version discovery answer: the identity version choice against a
// peer on 127.0.0.1 that answers with the input's status and body. It ends in
// the choice or an error with a text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/openstack/client.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct State {
  fuzz::Peer peer;
  std::shared_ptr<openstack::ProviderClient> provider = fuzz::ProviderOf(peer, "/identity");
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::Initialize<State>(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  State& s = fuzz::RunState<State>();
  s.peer.Set(fuzz::AnswerFrom(in));
  base::Error err = openstack::ChooseIdentityVersion(*s.provider);
  if (err) fuzz::Check(!err.message().empty(), "an error without a text");
  return 0;
}
