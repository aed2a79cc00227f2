// The watch-stream decoder: a watch of the ConfigMaps answered by a peer on
// 127.0.0.1 with the input as its stream (in pieces of a size the input
// picks). The watch ends without a hang, each event it hands on has a known
// type, and an ERROR event is the last one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_support.h"

namespace {

using State = fuzz::KubePeer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::Initialize<State>(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool in_pieces = in.ConsumeBool();
  const std::string rv = in.ConsumeRandomLengthString(16);
  fuzz::Answer answer = fuzz::AnswerFrom(in);
  // Lines cut across reads.
  if (in_pieces) answer.piece = 7;
  State& s = fuzz::RunState<State>();
  s.Answer(std::move(answer));
  bool saw_error = false;
  base::Error err = s.client->WatchConfigMaps(
      "kube-system", rv, 0,
      [&](const kube::WatchEvent& e) {
        fuzz::Check(!saw_error, "an event after an ERROR event");
        if (e.type == kube::WatchEventType::kError) saw_error = true;
        return !saw_error;
      },
      [] { return false; });
  if (err) fuzz::Check(!err.message().empty(), "an error without a text");
  return 0;
}
