// The Kubernetes client's answer readers: the version, a ConfigMap, the
// ConfigMap list, the RoleBinding list and the Status of a refusal, each
// answered by a peer on 127.0.0.1 with the input's status and body. Every
// answer ends in a value or an error with a text; a refusal carries its status.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_support.h"

namespace {

struct State : fuzz::KubePeer {
  State() : KubePeer("fuzz") {}
};

void CheckError(const base::Error& err, int status) {
  if (!err) return;
  fuzz::Check(!err.message().empty(), "an error without a text");
  if (status < 200 || status > 299) fuzz::Check(err.http_status() == status, "a refusal without its status");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::Initialize<State>(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t which = in.ConsumeIntegral<uint8_t>();
  fuzz::Answer answer = fuzz::AnswerFrom(in);
  const int status = answer.status;
  State& s = fuzz::RunState<State>();
  s.Answer(std::move(answer));
  switch (which % 6) {
    case 0:
      CheckError(s.client->ServerVersion().err, status);
      break;
    case 1:
      CheckError(s.client->GetConfigMap("kube-system", "keystone-policy").err, status);
      break;
    case 2:
      CheckError(s.client->ListConfigMaps("kube-system").err, status);
      break;
    case 3:
      CheckError(s.client->ListRoleBindings("demo").err, status);
      break;
    case 4:
      CheckError(s.client->GetNamespace("demo"), status);
      break;
    default:
      CheckError(s.client->DeleteRoleBinding("demo", "u_member"), status);
      break;
  }
  return 0;
}
