// The ConfigMap reload of a running vellimar against the real Kubernetes API
// server (and, for the synchronisation settings, the real Keystone) that
// scripts/peers starts: the binary runs as a child process on a free port,
// ConfigMaps are changed through the API server's REST API, and the effect is
// read from SubjectAccessReview answers, from the namespaces that a
// TokenReview makes, and from vellimar's log.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/httpclient/httpclient.h"
#include "tests/support/keystone_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The build supplies the directory as a string literal, which the compiler joins to the one after
// it.
const std::string kBinary = VELLIMAR_BUILD_DIR "/cmd/vellimar/vellimar";
const std::string kPeers = VELLIMAR_SOURCE_DIR "/scripts/peers";
// The default time for a ConfigMap change to show in decisions, in the log or in new namespaces.
constexpr auto kReloadLimit = seconds(2);

// An unset variable and an empty one look the same to callers, which test for both with empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// KEY=VALUE lines of a peers env file.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(base::ReadFile(path).value);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Polls cond about every 50 ms. The condition runs before the clock is looked at, so it is tried
// at least once even with a zero limit, and once more after a sleep that crosses the deadline. A
// slow condition can stretch the wait beyond the limit, because it is not interrupted. The steady
// clock keeps changes of the system time from shortening or lengthening the wait.
template <typename F>
bool Eventually(F cond, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testsupport::LoopbackAddress();
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testsupport::LoopbackAddress(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether the process has ended (an unreaped one counts as ended: it was
// started by a script that has exited, so our process is not its parent).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value;
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Unique per call, so tests may share one API server.
std::string UniqueName(const std::string& prefix) {
  // The process id separates test runs that are active at once, and the counter separates names
  // within one run.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The API server as its admin, through its REST API.
class Kube {
 public:
  // Options is static because it runs in the initialiser list, before the object is complete.
  Kube(std::string server, std::string token, const std::string& ca_file)
      : server_(std::move(server)), token_(std::move(token)), http_(Options(ca_file)) {}

  void PutConfigMap(const std::string& ns, const std::string& name,
                    const std::map<std::string, std::string>& data) {
    json doc = {{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"data", data}};
    auto created = Send("POST", "/api/v1/namespaces/" + ns + "/configmaps", doc.dump());
    if (created.status == 409) {
      auto replaced = Send("PUT", "/api/v1/namespaces/" + ns + "/configmaps/" + name, doc.dump());
      ASSERT_EQ(replaced.status, 200) << replaced.body;
    } else {
      ASSERT_EQ(created.status, 201) << created.body;
    }
  }
  void DeleteConfigMap(const std::string& ns, const std::string& name) {
    auto r = Send("DELETE", "/api/v1/namespaces/" + ns + "/configmaps/" + name, "");
    ASSERT_TRUE(r.status == 200 || r.status == 404) << r.body;
  }
  void PutNamespace(const std::string& name) {
    json doc = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    auto r = Send("POST", "/api/v1/namespaces", doc.dump());
    ASSERT_TRUE(r.status == 201 || r.status == 409) << r.body;
  }
  bool NamespaceExists(const std::string& name) {
    return Send("GET", "/api/v1/namespaces/" + name, "").status == 200;
  }
  void DeleteNamespace(const std::string& name) { (void)Send("DELETE", "/api/v1/namespaces/" + name, ""); }
  bool Ready() {
    base::Result<httpclient::Response> r = http_.Do(Request("GET", "/readyz", ""));
    return r.ok() && r.value.status == 200;
  }

 private:
  static httpclient::TransportOptions Options(const std::string& ca_file) {
    httpclient::TransportOptions o;
    o.ca_pem = base::ReadFile(ca_file).value;
    o.proxy_from_environment = false;
    return o;
  }
  httpclient::Request Request(const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request req;
    req.method = method;
    req.url = server_ + path;
    req.headers.Set("Authorization", "Bearer " + token_);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    return req;
  }
  httpclient::Response Send(const std::string& method, const std::string& path, const std::string& body) {
    base::Result<httpclient::Response> r = http_.Do(Request(method, path, body));
    EXPECT_TRUE(r.ok()) << r.err.String();
    return r.value;
  }

  std::string server_, token_;
  httpclient::Client http_;
};

// One vellimar process on a free port.
class Vellimar {
 public:
  Vellimar(const std::vector<std::string>& flags, const std::string& webhook_ca) : port_(FreePort()) {
    httpclient::TransportOptions o;
    o.ca_pem = base::ReadFile(webhook_ca).value;
    o.proxy_from_environment = false;
    http_ = std::make_unique<httpclient::Client>(o);
    std::vector<std::string> argv{kBinary, "--listen", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<testsupport::Subprocess>(argv);
  }
  ~Vellimar() {
    if (proc_->Running()) proc_->Signal(SIGTERM);
    proc_->Wait(seconds(10));
  }

  // Waits until the webhook is served (only after the first listing).
  ::testing::AssertionResult Ready() {
    // The wait also ends when the process dies, so a bad flag fails at once and not after 30
    // seconds. The second Running check tells the two outcomes apart.
    if (Eventually([&] { return !proc_->Running() || Listening(port_); }, seconds(30)) && proc_->Running()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "vellimar is not serving; its log:\n" << proc_->err();
  }

  // The decision of a SubjectAccessReview of `user` for `verb` on pods in
  // namespace "default".
  bool Allowed(const std::string& user, const std::string& verb) {
    json sar = {{"apiVersion", "authorization.k8s.io/v1beta1"},
                {"kind", "SubjectAccessReview"},
                {"spec",
                 {{"resourceAttributes",
                   {{"namespace", "default"},
                    {"verb", verb},
                    {"group", ""},
                    {"version", "v1"},
                    {"resource", "pods"}}},
                  {"user", user},
                  {"group", json::array({"system:authenticated"})}}}};
    httpclient::Response r = Post(sar.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions turned off, unreadable JSON gives a value that is no object, and the answer
    // counts as denied.
    json doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc["status"].value("allowed", false);
  }

  // Sends a TokenReview; the HTTP status of the answer.
  int TokenReview(const std::string& token) {
    json tr = {{"apiVersion", "authentication.k8s.io/v1beta1"},
               {"kind", "TokenReview"},
               {"spec", {{"token", token}}}};
    // Only the HTTP status is returned, so 200 shows that the webhook answered, not that the token
    // was accepted.
    return Post(tr.dump()).status;
  }

  // The log so far, and how often a message stands in it.
  std::string Log() const { return proc_->err(); }
  int Count(const std::string& message) const {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    return n;
  }
  bool Running() { return proc_->Running(); }
  pid_t pid() const { return proc_->pid(); }

 private:
  httpclient::Response Post(const std::string& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "https://127.0.0.1:" + std::to_string(port_) + "/webhook";
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    base::Result<httpclient::Response> r = http_->Do(req);
    // A failed connection is recorded here, which is why callers poll only once the webhook is
    // listening.
    EXPECT_TRUE(r.ok()) << r.err.String();
    return r.value;
  }

  int port_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<testsupport::Subprocess> proc_;
};

// A policy list that lets `user` do `verbs` on pods in every namespace.
std::string PolicyText(const std::string& user, const std::vector<std::string>& verbs) {
  // json::array is spelled out where a list must stay a list: bare braces around pairs that start
  // with a string would become an object. A single string in braces, as in {"pods"}, becomes an
  // array without help.
  json policies = json::array(
      {{{"resource", {{"verbs", verbs}, {"resources", {"pods"}}, {"version", "*"}, {"namespace", "*"}}},
        {"match", json::array({{{"type", "user"}, {"values", {user}}}})}}});
  return policies.dump();
}

class ConfigMapReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VELLIMAR_TEST_KUBECONFIG", "VELLIMAR_TEST_KUBE_SERVER",
                          "VELLIMAR_TEST_KEYSTONE_URL", "VELLIMAR_TEST_WEBHOOK_CERT"}) {
      // The skip returns from SetUp with kube_ still null. TearDown runs all the same, but its
      // sets are empty then, so kube_ is not used.
      if (Env(v).empty())
        GTEST_SKIP() << v << " is not set; start the peers with scripts/peers and load DIR/env";
    }
    kube_ = std::make_unique<Kube>(Env("VELLIMAR_TEST_KUBE_SERVER"), Env("VELLIMAR_TEST_KUBE_TOKEN"),
                                   Env("VELLIMAR_TEST_KUBE_CA"));
    std::string tmpl = "/tmp/vellimar-reload.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer
    // and not a constant.
    dir_ = ::mkdtemp(tmpl.data());
    user_ = UniqueName("alice");
  }
  void TearDown() override {
    for (const auto& [ns, name] : configmaps_) kube_->DeleteConfigMap(ns, name);
    for (const auto& ns : namespaces_) kube_->DeleteNamespace(ns);
    // dir_ is empty when SetUp skipped before making the directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Flags for a vellimar that uses the shared API server and Keystone.
  std::vector<std::string> Flags(const std::string& kubeconfig = Env("VELLIMAR_TEST_KUBECONFIG")) {
    return {"--tls-cert-file",
            Env("VELLIMAR_TEST_WEBHOOK_CERT"),
            "--tls-private-key-file",
            Env("VELLIMAR_TEST_WEBHOOK_KEY"),
            "--keystone-url",
            Env("VELLIMAR_TEST_KEYSTONE_URL"),
            "--kubeconfig",
            kubeconfig,
            "--v",
            "4"};
  }
  std::unique_ptr<Vellimar> Start(std::vector<std::string> extra,
                                  const std::string& kubeconfig = Env("VELLIMAR_TEST_KUBECONFIG")) {
    std::vector<std::string> flags = Flags(kubeconfig);
    flags.insert(flags.end(), extra.begin(), extra.end());
    return std::make_unique<Vellimar>(flags, Env("VELLIMAR_TEST_WEBHOOK_CA"));
  }
  // vellimar reading its policy from the ConfigMap `name`, made first with a
  // policy that grants user_ the verb get.
  std::unique_ptr<Vellimar> StartOnPolicy(const std::string& name) {
    Put("kube-system", name, {{"policies", PolicyText(user_, {"get"})}});
    return Start({"--policy-configmap-name", name});
  }
  // A ConfigMap that TearDown deletes.
  void Put(const std::string& ns, const std::string& name, const std::map<std::string, std::string>& data) {
    configmaps_.insert({ns, name});
    kube_->PutConfigMap(ns, name, data);
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  // Waits until `user_` gets exactly these answers for get and list.
  ::testing::AssertionResult Decides(Vellimar& v, bool get, bool list, milliseconds limit = kReloadLimit) {
    bool got_get = false, got_list = false;
    if (Eventually(
            [&] {
              got_get = v.Allowed(user_, "get");
              got_list = v.Allowed(user_, "list");
              return got_get == get && got_list == list;
            },
            limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "get allowed: " << got_get << ", list allowed: " << got_list << "; vellimar's log:\n"
           << v.Log();
  }

  std::unique_ptr<Kube> kube_;
  fs::path dir_;
  std::string user_;
  std::set<std::pair<std::string, std::string>> configmaps_;
  // Filled by SyncMakes with the names it expects vellimar to create.
  std::set<std::string> namespaces_;
};

TEST_F(ConfigMapReloadTest, FirstListingReplacesThePolicyFileList) {
  const std::string name = UniqueName("policy");
  Put("kube-system", name, {{"policies", PolicyText(user_, {"list"})}});
  // The file allows only get and the ConfigMap only list. Seeing get denied and list allowed
  // therefore proves replacement; a merge of the two would allow both.
  std::string file = WriteFile("policy.json", PolicyText(user_, {"get"}));
  auto v = Start({"--policy-configmap-name", name, "--keystone-policy-file", file});
  ASSERT_TRUE(v->Ready());
  EXPECT_TRUE(Decides(*v, /*get=*/false, /*list=*/true));
  EXPECT_THAT(v->Log(), HasSubstr("ConfigMaps synced and ready"));
  // The count shows that the first listing was handled as one update and not repeated.
  EXPECT_EQ(v->Count("ConfigMap created or updated, will update the authorization policy."), 1);
}

TEST_F(ConfigMapReloadTest, PolicyConfigMapChangesFlipDecisions) {
  const std::string name = UniqueName("policy");
  auto v = StartOnPolicy(name);
  ASSERT_TRUE(v->Ready());
  ASSERT_TRUE(Decides(*v, true, false));

  // Changed: the new list replaces the old one.
  kube_->PutConfigMap("kube-system", name, {{"policies", PolicyText(user_, {"list"})}});
  EXPECT_TRUE(Decides(*v, false, true));

  // Deleted: an empty list, every request denied.
  kube_->DeleteConfigMap("kube-system", name);
  EXPECT_TRUE(Decides(*v, false, false));
  EXPECT_TRUE(Eventually([&] { return v->Count("PolicyConfigmap " + name + " has been deleted.") == 1; },
                         kReloadLimit));

  // Created again: its list is installed.
  kube_->PutConfigMap("kube-system", name, {{"policies", PolicyText(user_, {"get", "list"})}});
  EXPECT_TRUE(Decides(*v, true, true));
  EXPECT_EQ(v->Count("Authorization policy updated."), 3);
}

TEST_F(ConfigMapReloadTest, UnreadablePolicyTextsLeaveAnEmptyList) {
  const std::string name = UniqueName("policy");
  // Kept in a variable because it is both the valid policy put back after each case and the start
  // of the first broken text.
  const std::string good = PolicyText(user_, {"get"});
  Put("kube-system", name, {{"policies", good}});
  auto v = Start({"--policy-configmap-name", name});
  ASSERT_TRUE(v->Ready());
  ASSERT_TRUE(Decides(*v, true, false));

  // Ends at the colon, so each parse failure is counted whatever reason follows it.
  const std::string report = "failed to parse policies defined in the configmap kube-system/" + name + ": ";
  // Each entry breaks the policies in another way: a valid array with more text behind it, a
  // missing key, and an object where "match" needs an array.
  struct Case {
    const char* what;
    std::map<std::string, std::string> data;
  } cases[] = {
      {"text after the array", {{"policies", good + " []"}}},
      {"no policies key", {{"other", good}}},
      {"match is an object", {{"policies", R"([{"resource": {"verbs": ["get"], "resources": ["pods"],
         "version": "*", "namespace": "*"}, "match": {"type": "user", "values": ["x"]}}])"}}},
  };
  // The log only grows, so the expected count rises by one per case: 1, 2, then 3.
  int reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kube_->PutConfigMap("kube-system", name, c.data);
    EXPECT_TRUE(Decides(*v, false, false));
    ++reports;
    EXPECT_TRUE(Eventually([&] { return v->Count(report) == reports; }, kReloadLimit)) << v->Log();
    // A readable text brings the list back.
    kube_->PutConfigMap("kube-system", name, {{"policies", good}});
    // Restoring access matters for the next case, whose denial could otherwise be left over from
    // this one.
    EXPECT_TRUE(Decides(*v, true, false));
  }
}

TEST_F(ConfigMapReloadTest, SameNameInAnotherNamespaceChangesNothing) {
  const std::string name = UniqueName("policy");
  auto v = StartOnPolicy(name);
  ASSERT_TRUE(v->Ready());
  ASSERT_TRUE(Decides(*v, true, false));
  ASSERT_TRUE(Eventually([&] { return v->Count("Authorization policy updated.") == 1; }, kReloadLimit));

  Put("default", name, {{"policies", PolicyText(user_, {"list"})}});
  kube_->PutConfigMap("default", name, {{"policies", "not json"}});
  kube_->DeleteConfigMap("default", name);
  std::this_thread::sleep_for(seconds(1));
  EXPECT_TRUE(Decides(*v, true, false));
  EXPECT_EQ(v->Count("Authorization policy updated."), 1) << v->Log();
  EXPECT_EQ(v->Count("has been deleted."), 0);
}

// Synchronisation needs an authenticated user, so these tests also use the
// real Keystone: each TokenReview of the user makes its project's namespace
// by the settings in force.
class SyncReloadTest : public ConfigMapReloadTest {
 protected:
  void SetUp() override {
    ConfigMapReloadTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before Keystone is contacted.
    if (IsSkipped()) return;
    auto env = testsupport::KeystoneFromEnv();
    if (!env) GTEST_SKIP() << testsupport::kNoKeystone;
    ks_ = std::make_unique<testsupport::KeystoneFixture>(*env);
    user_ks_ = ks_->CreateUser();
  }
  // A new project of the user (with one role) and a token scoped to it.
  std::pair<std::string, std::string> NewProject() {
    testsupport::KsProject project = ks_->CreateProject();
    ks_->Grant(project, user_ks_, ks_->CreateRole());
    // The first element is the project id, which the default format uses as the namespace name;
    // the second is the token.
    return {project.id, ks_->ProjectToken(user_ks_, project)};
  }
  // Authenticates until the namespace appears (the reload may not be in yet).
  ::testing::AssertionResult SyncMakes(Vellimar& v, const std::string& token, const std::string& ns) {
    // Registered before the wait, so that a namespace which turns up after the time limit is still
    // deleted.
    namespaces_.insert(ns);
    if (Eventually(
            [&] {
              // The review is sent again in every round because it is what triggers the
              // synchronisation. One sent before the reload would use the old format and never
              // make this namespace.
              EXPECT_EQ(v.TokenReview(token), 200);
              return kube_->NamespaceExists(ns);
            },
            kReloadLimit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no namespace " << ns << "; vellimar's log:\n" << v.Log();
  }

  std::unique_ptr<testsupport::KeystoneFixture> ks_;
  testsupport::KsUser user_ks_;
};

TEST_F(SyncReloadTest, SyncConfigMapChangesTheSettings) {
  const std::string name = UniqueName("sync");
  // "%i" stands for the project id, so this format gives "a-" followed by p1.
  Put("kube-system", name, {{"syncConfig", "namespace_format: \"a-%i\""}});
  auto v = Start({"--sync-configmap-name", name});
  ASSERT_TRUE(v->Ready());
  auto [p1, t1] = NewProject();
  EXPECT_TRUE(SyncMakes(*v, t1, "a-" + p1));

  // A changed namespace format.
  kube_->PutConfigMap("kube-system", name, {{"syncConfig", "namespace_format: \"b-%i\""}});
  // The same token serves again: the new prefix gives a name that does not exist yet, so its
  // appearance proves the change.
  EXPECT_TRUE(SyncMakes(*v, t1, "b-" + p1));

  // An unreadable text: the settings are removed, nothing is synchronised.
  kube_->PutConfigMap("kube-system", name, {{"syncConfig", "data_types_to_sync: projects"}});
  // The failure must be logged first. Otherwise the review below could still run with the old
  // settings and make a namespace.
  ASSERT_TRUE(Eventually(
      [&] {
        return v->Count("failed to parse sync config defined in the configmap kube-system/" + name) == 1;
      },
      kReloadLimit))
      << v->Log();
  // A fresh project has no namespace from the earlier steps, so finding one would mean that
  // synchronisation still ran.
  auto [p2, t2] = NewProject();
  EXPECT_EQ(v->TokenReview(t2), 200);
  EXPECT_FALSE(kube_->NamespaceExists("b-" + p2));
  // Both names are checked: "b-" would show the old settings still in force, the bare id a fall
  // back to the defaults.
  EXPECT_FALSE(kube_->NamespaceExists(p2));

  // A readable text switches synchronisation on again.
  kube_->PutConfigMap("kube-system", name, {{"syncConfig", "namespace_format: \"c-%i\""}});
  EXPECT_TRUE(SyncMakes(*v, t2, "c-" + p2));

  // Deleted: the default settings, format "%i".
  kube_->DeleteConfigMap("kube-system", name);
  EXPECT_TRUE(SyncMakes(*v, t2, p2));
  EXPECT_EQ(v->Count("SyncConfigmap " + name + " has been deleted."), 1);
}

TEST_F(SyncReloadTest, OneConfigMapServesBothSettings) {
  const std::string name = UniqueName("both");
  Put("kube-system", name,
      {{"policies", PolicyText(user_, {"get"})}, {"syncConfig", "namespace_format: \"a-%i\""}});
  // Both flags name one ConfigMap, so each change has to reach two separate settings.
  auto v = Start({"--policy-configmap-name", name, "--sync-configmap-name", name});
  ASSERT_TRUE(v->Ready());
  ASSERT_TRUE(Decides(*v, true, false));

  kube_->PutConfigMap(
      "kube-system", name,
      {{"policies", PolicyText(user_, {"list"})}, {"syncConfig", "namespace_format: \"b-%i\""}});
  EXPECT_TRUE(Decides(*v, false, true));
  auto [p, t] = NewProject();
  EXPECT_TRUE(SyncMakes(*v, t, "b-" + p));
  // Each reload reads the policies first.
  std::string log = v->Log();
  // The log holds entries from the first load as well, so the search runs from the end to compare
  // the latest reload.
  size_t policy_at = log.rfind("will update the authorization policy.");
  size_t sync_at = log.rfind("will update the sync configuration.");
  ASSERT_NE(policy_at, std::string::npos);
  ASSERT_NE(sync_at, std::string::npos);
  EXPECT_LT(policy_at, sync_at);

  kube_->DeleteConfigMap("kube-system", name);
  EXPECT_TRUE(Decides(*v, false, false));
  EXPECT_TRUE(SyncMakes(*v, t, p));
  log = v->Log();
  // The deletion happens once, so a forward search is enough to compare the order of the two
  // messages.
  size_t policy_gone = log.find("PolicyConfigmap " + name + " has been deleted.");
  size_t sync_gone = log.find("SyncConfigmap " + name + " has been deleted.");
  ASSERT_NE(policy_gone, std::string::npos) << log;
  ASSERT_NE(sync_gone, std::string::npos) << log;
  EXPECT_LT(policy_gone, sync_gone);
}

// An API server of one test alone (with its own etcd), so that stopping it
// disturbs no other test. Restart stops it (etcd keeps the data) and starts it
// again with the same command line plus `extra` flags; with an audit log, the
// ConfigMap requests it served can be counted.
class OwnApiServer {
 public:
  explicit OwnApiServer(const fs::path& dir) : dir_(dir / "peers") {
    fs::create_directories(dir_);
    testsupport::Subprocess start({"bash", VELLIMAR_SOURCE_DIR "/scripts/peer-kube", "start", dir_.string()});
    started_ = start.Wait(seconds(180));
    env_ = ReadEnvFile((dir_ / "env").string());
  }
  ~OwnApiServer() {
    if (restarted_) {
      restarted_->Signal(SIGTERM);
      restarted_->Wait(seconds(30));
    }
    testsupport::Subprocess stop({"bash", VELLIMAR_SOURCE_DIR "/scripts/peer-kube", "stop", dir_.string()});
    stop.Wait(seconds(60));
  }
  ::testing::AssertionResult Started() const {
    if (started_.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << started_.err;
  }
  std::map<std::string, std::string>& env() { return env_; }
  Kube Admin() {
    return Kube(env_["VELLIMAR_TEST_KUBE_SERVER"], env_["VELLIMAR_TEST_KUBE_TOKEN"],
                env_["VELLIMAR_TEST_KUBE_CA"]);
  }

  // Stops the API server; Start brings it back.
  ::testing::AssertionResult Stop() {
    const fs::path pid_file = dir_ / "kube" / "kube-apiserver.pid";
    pid_t pid = std::stoi(base::ReadFile(pid_file.string()).value);
    if (argv_.empty()) {
      std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value;
      for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        argv_.push_back(cmdline.substr(at, end - at));
        at = end + 1;
      }
    }
    if (::kill(pid, SIGTERM) != 0) return ::testing::AssertionFailure() << "cannot stop the API server";
    if (!Eventually([&] { return Gone(pid); }, seconds(15))) ::kill(pid, SIGKILL);
    if (!Eventually([&] { return Gone(pid); }, seconds(15))) {
      return ::testing::AssertionFailure() << "the API server does not end";
    }
    if (restarted_) restarted_->Wait(seconds(5));
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = argv_;
    argv.insert(argv.end(), extra.begin(), extra.end());
    restarted_ = std::make_unique<testsupport::Subprocess>(argv);
    // peer-kube stops the API server by the pid in its file.
    std::ofstream(dir_ / "kube" / "kube-apiserver.pid") << restarted_->pid() << "\n";
    Kube admin = Admin();
    if (Eventually([&] { return admin.Ready(); }, seconds(60))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << restarted_->err();
  }
  // Restarted with an audit log of every ConfigMap request.
  ::testing::AssertionResult StartAudited() {
    audit_log_ = (dir_ / "audit.log").string();
    const std::string policy = (dir_ / "audit-policy.yaml").string();
    std::ofstream(policy)
        << "apiVersion: audit.k8s.io/v1\nkind: Policy\nomitStages: [RequestReceived]\n"
           "rules:\n- level: Metadata\n  resources: [{group: \"\", resources: [configmaps]}]\n"
           "- level: None\n";
    return Start({"--audit-policy-file=" + policy, "--audit-log-path=" + audit_log_});
  }

  // vellimar's list and watch requests for ConfigMaps served so far, by
  // their URI (a watch counts once, when its answer started).
  std::vector<std::string> ConfigMapReads(const std::string& verb) const {
    std::vector<std::string> out;
    std::istringstream in(base::ReadFile(audit_log_).value);
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("verb", "") != verb) continue;
      // The API server's own controllers read ConfigMaps of kube-system too.
      if (e.value("userAgent", "").rfind("vellimar", 0) != 0) continue;
      const std::string stage = e.value("stage", "");
      if (stage != (verb == "watch" ? "ResponseStarted" : "ResponseComplete")) continue;
      out.push_back(e.value("requestURI", ""));
    }
    return out;
  }

 private:
  fs::path dir_;
  testsupport::ProcessResult started_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> argv_;
  std::unique_ptr<testsupport::Subprocess> restarted_;
  std::string audit_log_;
};

// Resident memory of a process, in KiB.
long RssKiB(pid_t pid) {
  std::istringstream in(base::ReadFile("/proc/" + std::to_string(pid) + "/status").value);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ConfigMapReloadTest, ChangesTakeEffectAfterTheApiServerRestarts) {
  OwnApiServer server(dir_);
  ASSERT_TRUE(server.Started());
  Kube own = server.Admin();

  const std::string name = UniqueName("policy");
  own.PutConfigMap("kube-system", name, {{"policies", PolicyText(user_, {"get"})}});
  auto v = Start({"--policy-configmap-name", name}, server.env()["VELLIMAR_TEST_KUBECONFIG"]);
  ASSERT_TRUE(v->Ready());
  ASSERT_TRUE(Decides(*v, true, false));

  ASSERT_TRUE(server.Stop());
  // While it is gone the watch cache says so once, with the cause, and keeps
  // trying without a line per retry.
  EXPECT_TRUE(
      Eventually([&] { return v->Count("ConfigMap cache is out of date, retrying: ") == 1; }, seconds(10)))
      << v->Log();
  std::this_thread::sleep_for(seconds(3));  // a few retries
  EXPECT_EQ(v->Count("ConfigMap cache is out of date"), 1) << v->Log();
  EXPECT_THAT(v->Log(), HasSubstr("ConfigMap cache is out of date, retrying: failed to "));  // with the cause
  EXPECT_TRUE(v->Running());
  EXPECT_TRUE(Decides(*v, true, false)) << "the list in force stays while the API server is away";

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([&] { return v->Count("ConfigMap cache is current again") == 1; }, seconds(15)))
      << v->Log();
  own.PutConfigMap("kube-system", name, {{"policies", PolicyText(user_, {"list"})}});
  EXPECT_TRUE(Decides(*v, false, true, seconds(10)));
  EXPECT_EQ(v->Count("ConfigMap cache is out of date"), 1) << v->Log();
  EXPECT_EQ(v->Count("ConfigMap cache is current again"), 1) << v->Log();
}

// What the reload cache costs does not grow with the cluster: it lists and
// watches kube-system alone, renews an ended watch without a listing, and
// ConfigMaps elsewhere change neither its requests nor its memory. The watch
// timeout is made short with VELLIMAR_TEST_WATCH_TIMEOUT_SECONDS (a setting
// for tests only).
TEST_F(ConfigMapReloadTest, ReloadCacheCostDoesNotGrowWithTheCluster) {
  OwnApiServer server(dir_);
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.StartAudited());
  Kube own = server.Admin();

  const std::string name = UniqueName("policy");
  own.PutConfigMap("kube-system", name, {{"policies", PolicyText(user_, {"get"})}});
  std::vector<std::string> flags = Flags(server.env()["VELLIMAR_TEST_KUBECONFIG"]);
  flags.insert(flags.end(), {"--policy-configmap-name", name});
  ::setenv("VELLIMAR_TEST_WATCH_TIMEOUT_SECONDS", "2", 1);
  auto v = std::make_unique<Vellimar>(flags, Env("VELLIMAR_TEST_WEBHOOK_CA"));
  ::unsetenv("VELLIMAR_TEST_WATCH_TIMEOUT_SECONDS");
  ASSERT_TRUE(v->Ready());
  ASSERT_TRUE(Decides(*v, true, false));

  // Watches end every 2 s and are renewed without a listing.
  ASSERT_TRUE(Eventually([&] { return server.ConfigMapReads("watch").size() >= 3; }, seconds(20)));
  const std::string kOwn = "/api/v1/namespaces/kube-system/configmaps";
  for (const std::string& verb : {"list", "watch"}) {
    for (const std::string& uri : server.ConfigMapReads(verb)) {
      EXPECT_EQ(uri.rfind(kOwn, 0), 0u) << verb << " outside kube-system: " << uri;
    }
  }
  EXPECT_EQ(server.ConfigMapReads("list").size(), 1u) << "a normal end of a watch needs no listing";
  // A change made between two watches still arrives.
  own.PutConfigMap("kube-system", name, {{"policies", PolicyText(user_, {"get", "list"})}});
  ASSERT_TRUE(Decides(*v, true, true, seconds(10)));

  const long rss_before = RssKiB(v->pid());
  const size_t watches_before = server.ConfigMapReads("watch").size();
  // 2,000 ConfigMaps of 10 KiB each in 20 other namespaces.
  const std::string big(10 * 1024, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Kube admin = server.Admin();
      for (int n = t; n < 20; n += 4) {
        const std::string ns = "bulk-" + std::to_string(n);
        admin.PutNamespace(ns);
        for (int i = 0; i < 100; ++i) admin.PutConfigMap(ns, "cm-" + std::to_string(i), {{"blob", big}});
      }
    });
  }
  for (auto& w : writers) w.join();
  std::this_thread::sleep_for(seconds(5));  // two more watch renewals
  const long rss_after = RssKiB(v->pid());
  EXPECT_EQ(server.ConfigMapReads("list").size(), 1u);
  EXPECT_GE(server.ConfigMapReads("watch").size(), watches_before + 1) << "the watches went on";
  // 20 MiB of ConfigMaps would show; allocator noise stays far below. Under
  // AddressSanitizer freed memory stays resident for a while (its
  // quarantine), so each watch renewal adds to the figure: there the request
  // counts above are the proof.
#if defined(__SANITIZE_ADDRESS__)
  std::cout << "RSS before " << rss_before << " KiB, after " << rss_after
            << " KiB (not checked under ASan)\n";
#else
  EXPECT_LT(rss_after - rss_before, 4 * 1024)
      << "RSS before " << rss_before << " KiB, after " << rss_after << " KiB";
#endif
  EXPECT_TRUE(Decides(*v, true, true));
  EXPECT_EQ(v->Count("ConfigMap cache is out of date"), 0) << v->Log();
}

}  // namespace
