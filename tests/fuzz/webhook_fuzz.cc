// The webhook handler: a TokenReview or SubjectAccessReview body, decided
// with a real policy list, with Keystone played by a peer on 127.0.0.1 that
// answers either a fixed valid token document or the input's own status and
// body. Every request gets one whole answer: a JSON answer reads as JSON, a
// plain-text one ends in a line end, and a review is answered 200 only with
// a review document.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/httpserver/http.h"
#include "pkg/identity/keystone/config.h"
#include "pkg/identity/keystone/keystone.h"
#include "pkg/json/json.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Feeds the handler requests built in memory and checks the recorded response. One State, built
// before the first input, keeps the peer and the handler for the whole process. Each input
// therefore sets the peer's answer before it calls the handler, then uses its leftover bytes as
// the request body.
constexpr char kTokenDocument[] = R"({"token": {"methods": ["password"],
  "user": {"id": "u1", "name": "demo", "domain": {"id": "default", "name": "Default"}},
  "project": {"id": "p1", "name": "demo", "domain": {"id": "default", "name": "Default"}},
  "roles": [{"id": "r1", "name": "member"}, {"id": "r2", "name": "reader"}],
  "expires_at": "2030-01-01T00:00:00.000000Z"}})";

// The first entry names role member and project demo, both carried by the fixed token document;
// the last names its user demo and, as namespace, its project id p1.
constexpr char kPolicies[] = R"([
  {"resource": {"verbs": ["get", "list", "watch"], "resources": ["pods"], "version": "*", "namespace": "*"},
   "match": [{"type": "role", "values": ["member"]}, {"type": "project", "values": ["demo"]}]},
  {"nonresource": {"verbs": ["get"], "path": "/healthz"}, "match": [{"type": "group", "values": ["*"]}]},
  {"resource": {"verbs": ["*"], "resources": ["*"], "version": "", "namespace": "p1"},
   "match": [{"type": "user", "values": ["demo", "u2"]}]}
])";

struct State {
  fuzz::Peer peer;
  std::string dir;
  keystone::Config config;
  std::unique_ptr<keystone::KeystoneAuth> auth;
  State() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char d[] = "/tmp/webhook-fuzz.XXXXXX";
    if (mkdtemp(d) == nullptr) std::abort();
    dir = d;
    // The temporary stream closes at the end of this statement, so the policy is on disk before
    // NewKeystoneAuth runs.
    std::ofstream(dir + "/policy.json") << kPolicies;
    peer.Set(fuzz::JSONAnswer(200, kTokenDocument));
    config.Address = "127.0.0.1:0";
    config.CertFile = dir + "/unused.crt";
    config.KeyFile = dir + "/unused.key";
    config.KeystoneURL = peer.URL() + "/v3/";
    config.PolicyFile = dir + "/policy.json";
    base::Result<std::unique_ptr<keystone::KeystoneAuth>> a = keystone::NewKeystoneAuth(config);
    if (!a.ok()) {
      std::fprintf(stderr, "webhook set-up: %s\n", a.err.message().c_str());
      std::abort();
    }
    auth = std::move(a.value);
    // The policy file goes first because rmdir removes only an empty directory; the two unused
    // paths are never created here.
    std::remove((dir + "/policy.json").c_str());
    rmdir(dir.c_str());
  }
};

State& S() {
  // Built once on first use and never deleted, so no destructor runs at exit.
  static State* s = new State;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  S();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  State& s = S();
  // Integrals come from the end of the input and strings from its front, so mode is the last byte,
  // or 0 for empty input.
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  if ((mode & 1) != 0) {
    fuzz::Answer answer;
    static const int kStatuses[] = {200, 201, 401, 404, 500};
    answer.status = in.PickValueInArray(kStatuses);
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = in.ConsumeRandomLengthString(4096);
    s.peer.Set(std::move(answer));
  } else {
    // Set again for each input, or an answer left by an earlier one would make results depend on
    // input order.
    s.peer.Set(fuzz::JSONAnswer(200, kTokenDocument));
  }
  static const char* const kMethods[] = {"POST", "POST", "POST", "GET", "PUT"};
  httpserver::Request r;
  // The shift keeps the protocol and header bits too, so the choices are linked: mode 16 gives 8 %
  // 5 = 3, a GET over HTTP/2.0.
  r.method = kMethods[(mode >> 1) % 5];
  r.target = "/webhook";
  r.path = "/webhook";
  r.proto = (mode & 16) != 0 ? "HTTP/2.0" : "HTTP/1.1";
  r.host = "127.0.0.1:8443";
  r.remote_addr = "127.0.0.1:40000";
  if ((mode & 32) == 0) r.header.Add("Content-Type", "application/json");
  r.body = in.ConsumeRemainingBytesAsString();
  httpserver::ResponseWriter w;
  s.auth->Handler(w, r);

  const int status = w.status();
  fuzz::Check(status >= 200 && status <= 599, "an answer without a valid status");
  const std::string type = w.sent_header().Get("Content-Type");
  // A prefix test, so a type with parameters after it still counts as JSON.
  if (type.rfind("application/json", 0) == 0) {
    base::Result<json::Value> answer = json::ParseWhole(w.body());
    fuzz::Check(answer.ok(), "a JSON answer that is not JSON", w.body());
    if (status == 200) {
      fuzz::Check(
          answer.value.is_object() && answer.value.contains("kind") && answer.value.contains("status"),
          "a 200 without a review document", w.body());
      // Validation fails closed: no authentication without a named user.
      const json::Value& st = answer.value["status"];
      // An answer without the authenticated field counts as false and skips the user check.
      if (st.is_object() && st.value("authenticated", false)) {
        const json::Value& user = st.value("user", json::Value::object());
        // Absent names default to empty, so a missing username or uid fails just as an empty one
        // does.
        fuzz::Check(user.is_object() && !user.value("username", "").empty() && !user.value("uid", "").empty(),
                    "authenticated without a user name and id", w.body());
      }
    }
  } else if (!w.body().empty()) {
    fuzz::Check(w.body().back() == '\n', "a plain-text answer without its line end", w.body());
  }
  return 0;
}
