// Shared pieces of the fuzz targets: a quiet logger, the state a target keeps
// for its run, a directory of its own, a peer on 127.0.0.1 that answers what
// the current input says with the Keystone and Kubernetes clients of it, and
// the checks that end a run with a report when an invariant breaks.
//
// Each target is its own process; libFuzzer calls a target's entry point from
// one thread. The peer serves one connection at a time on a thread of its
// own; its answer is set between requests and read under its lock.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/kube/client.h"
#include "pkg/kube/clock.h"
#include "pkg/openstack/client.h"

namespace fuzz {

// Sends the logger's lines to standard error (which the fuzz runs close)
// instead of files in the temporary directory. Call once before the first input.
void QuietLogs();

// An invariant that does not hold: prints what and aborts, so that libFuzzer
// saves the input as a crash.
[[noreturn]] void Broken(std::string_view what, std::string_view detail = "");
inline void Check(bool ok, std::string_view what, std::string_view detail = "") {
  if (!ok) Broken(what, detail);
}

// The state a target keeps for its whole run: made on first use and never
// destroyed (a peer's thread serves until the process ends).
template <typename T>
T& RunState() {
  static T* state = new T;
  return *state;
}

// What a target with state does once before the first input: quiet logs and
// its state made (so that a first input is not slower than the rest).
template <typename T>
int Initialize() {
  QuietLogs();
  RunState<T>();
  return 0;
}

// A set-up step that must succeed for the run to mean anything: its value,
// or its error printed and the process aborted.
[[noreturn]] void SetupFailed(std::string_view what, const base::Error& err);
template <typename T>
T Must(base::Result<T> result, std::string_view what) {
  if (!result.ok()) SetupFailed(what, result.err);
  return std::move(result.value);
}

// A fresh directory /tmp/PREFIX.XXXXXX for the run, removed with what it
// holds when the process ends.
std::string RunDir(const char* prefix);

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are added
  std::string body;
  size_t piece = 0;  // when set, the body is sent in writes of this size
};

// A JSON answer with the given status.
Answer JSONAnswer(int status, std::string body);

// An HTTP/1.1 peer on 127.0.0.1 that answers every request with the answer
// set last and closes the connection. Made once per run and never destroyed
// (its thread serves until the process ends).
class Peer {
 public:
  Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Set(Answer answer);
  // "http://127.0.0.1:PORT", no trailing slash.
  std::string URL() const;

 private:
  void Serve();
  void ServeOne(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  Answer answer_;  // guarded by mu_
  std::thread thread_;
};

// A peer and a Kubernetes client of it on a fake clock.
struct KubePeer {
  explicit KubePeer(std::string bearer_token = "");
  // Sets the answer to the next request and lets a second pass, so that the
  // client's rate limiter never paces the run.
  void Answer(fuzz::Answer answer);

  Peer peer;
  std::shared_ptr<kube::FakeClock> clock = std::make_shared<kube::FakeClock>();
  std::shared_ptr<kube::Client> client;
};

// The OpenStack provider client of a peer's URL followed by `path`.
std::shared_ptr<openstack::ProviderClient> ProviderOf(const Peer& peer, const std::string& path);

// An answer read from the input: one byte picks the status among those the
// clients tell apart, the rest is the body. When `header_name` is given, the
// next byte says whether that header is sent (X-Subject-Token for token
// creation).
Answer AnswerFrom(FuzzedDataProvider& in, const char* header_name = nullptr,
                  const char* header_value = nullptr);

}  // namespace fuzz
