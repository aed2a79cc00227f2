// Shared pieces of the fuzz targets: a quiet logger, a peer on 127.0.0.1 that
// answers what the current input says, and the checks that end a run with a
// report when an invariant breaks.
//
// Each target is its own process; libFuzzer calls a target's entry point from
// one thread. The peer serves one connection at a time on a thread of its
// own; its answer is set between requests and read under its lock.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// An answer read from the input: one byte picks the status among those the
// clients tell apart, the rest is the body. When `header_name` is given, the
// next byte says whether that header is sent (X-Subject-Token for token
// creation).
Answer AnswerFrom(FuzzedDataProvider& in, const char* header_name = nullptr,
                  const char* header_value = nullptr);

}  // namespace fuzz
