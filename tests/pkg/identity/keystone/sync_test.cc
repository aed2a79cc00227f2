// Data synchronisation against the real API server of scripts/peers.
#include "pkg/identity/keystone/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "tests/pkg/kube/kube_test_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/stub_server.h"

namespace keystone {
namespace {

using Strings = std::vector<std::string>;

// Each extra value is a list, and the arguments for project and domain become lists of one entry.
// An empty project_id therefore gives {""}, a value that is present but empty, and not the missing
// value that syncData reports by key; empty roles give a present key with no entries.
userInfo User(const std::string& uid, const std::string& name, const std::string& project_id, Strings roles,
              const std::string& project_name = "proj", const std::string& domain_id = "default") {
  userInfo u;
  u.Username = name;
  u.UID = uid;
  u.Groups = Strings{project_id};
  u.Extra = ExtraMap{{kExtraRoles, std::move(roles)},
                     {kExtraProjectID, {project_id}},
                     {kExtraProjectName, {project_name}},
                     {kExtraDomainID, {domain_id}},
                     {kExtraDomainName, {"Default"}}};
  return u;
}

// Fills all three settings directly and never calls validate(), so tests can hand the Syncer data
// types and lists that the rules would refuse.
std::shared_ptr<const syncConfig> Settings(Strings types, std::string format = "%i",
                                           Strings black_list = {}) {
  auto c = std::make_shared<syncConfig>();
  c->DataTypesToSync = std::move(types);
  c->NamespaceFormat = std::move(format);
  c->ProjectBlackList = std::move(black_list);
  return c;
}

// A client whose every request would fail on the connection: a run that
// returns no error with it made no Kubernetes call.
std::shared_ptr<const kube::Client> Unreachable() {
  kube::RestConfig config;
  config.host = "http://127.0.0.1:1";
  return kube::Client::New(config).value;
}

kube::RoleBinding Binding(const std::string& name, const std::string& user, const std::string& role) {
  kube::RoleBinding rb;
  rb.name = name;
  rb.subjects = {{"User", "rbac.authorization.k8s.io", user, ""}};
  rb.role_ref = {"rbac.authorization.k8s.io", "ClusterRole", role};
  return rb;
}

// Keyed by name, so the result does not depend on the order in which the server lists the
// bindings. A failed list is recorded as a test failure without ending the test.
std::map<std::string, kube::RoleBinding> Bindings(const kube::Client& client, const std::string& ns) {
  base::Result<std::vector<kube::RoleBinding>> list = client.ListRoleBindings(ns);
  EXPECT_TRUE(list.ok()) << list.err.message();
  std::map<std::string, kube::RoleBinding> out;
  for (auto& rb : list.value) out[rb.name] = rb;
  return out;
}

// Names come out in the map's sort order, so expected lists must be written sorted, "u1" before
// "u1_admin".
Strings Names(const std::map<std::string, kube::RoleBinding>& bindings) {
  Strings names;
  for (const auto& [name, rb] : bindings) names.push_back(name);
  return names;
}

// The black list is consulted before the client is touched: a match succeeds with a client that
// cannot connect and even with none.
TEST(Syncer, BlackListedProjectMakesNoCall) {
  const Strings both = allowedDataTypes();
  testsupport::LogCapture log;
  Syncer unreachable(Unreachable(), Settings(both, "%i", {"other", "p-black"}));
  EXPECT_FALSE(unreachable.syncData(User("u1", "alice", "p-black", {"admin"})));
  EXPECT_EQ(log.messages("I"), Strings{"Project p-black is in black list. Skipping."});
  EXPECT_TRUE(log.messages("W").empty());
  // Even without a client.
  Syncer no_client(nullptr, Settings(both, "%i", {"p-black"}));
  EXPECT_FALSE(no_client.syncData(User("u1", "alice", "p-black", {"admin"})));
  // The black list holds ids: a project's name does not match.
  Syncer by_name(Unreachable(), Settings(both, "%i", {"proj"}));
  // "proj" matches only the project's name, so the run goes on to its first call and fails there.
  // The connection error itself is not passed on; the caller sees the general message.
  EXPECT_EQ(by_name.syncData(User("u1", "alice", "p1", {"admin"}, "proj")).message(),
            "Internal server error");
}

// Data types match exactly, with their case. Unknown ones such as "Projects" are passed over
// without an error, and a Syncer with no settings treats a run as done.
TEST(Syncer, NothingToDoMakesNoCall) {
  Syncer empty_types(Unreachable(), Settings({}, "%i"));
  EXPECT_FALSE(empty_types.syncData(User("u1", "alice", "p1", {"admin"})));
  Syncer unknown_types(Unreachable(), Settings({"bogus", "Projects"}, "%i"));
  EXPECT_FALSE(unknown_types.syncData(User("u1", "alice", "p1", {"admin"})));
  Syncer no_settings(Unreachable(), nullptr);
  EXPECT_FALSE(no_settings.HasSyncConfig());
  EXPECT_FALSE(no_settings.syncData(User("u1", "alice", "p1", {"admin"})));
}

// Errors found before a call keep their own wording, in contrast to the "Internal server error" of
// a failed call.
TEST(Syncer, FailuresBeforeAnyCall) {
  Syncer no_client(nullptr, Settings(allowedDataTypes()));
  EXPECT_EQ(no_client.syncData(User("u1", "alice", "p1", {"admin"})).message(),
            "cannot sync data because k8s client is not initialized");

  Syncer syncer(Unreachable(), Settings(allowedDataTypes()));
  for (const char* key : {kExtraProjectID, kExtraProjectName, kExtraDomainID}) {
    SCOPED_TRACE(key);
    userInfo u = User("u1", "alice", "p1", {"admin"});
    // An empty list and, below, an absent key must give the same error. The user is rebuilt for
    // each key, so only one value is missing at a time.
    u.Extra->at(key).clear();
    EXPECT_EQ(syncer.syncData(u).message(),
              std::string("cannot sync data because the user info has no value for ") + key);
    u.Extra->erase(key);
    EXPECT_EQ(syncer.syncData(u).message(),
              std::string("cannot sync data because the user info has no value for ") + key);
  }
  // With every extra gone the project id is the one named, which fixes it as the first value
  // looked up.
  userInfo no_extra = User("u1", "alice", "p1", {});
  no_extra.Extra.reset();
  EXPECT_EQ(syncer.syncData(no_extra).message(),
            std::string("cannot sync data because the user info has no value for ") + kExtraProjectID);

  // A token without a project: with role assignments alone there is no
  // namespace to work in, and nothing is listed anywhere else.
  Syncer roles_only(Unreachable(), Settings({"role_assignments"}));
  EXPECT_EQ(roles_only.syncData(User("u1", "alice", "", {"admin"}, "")).message(),
            "cannot sync role assignments because the namespace name is empty");
}

TEST(Syncer, SettingsAreReplacedWhole) {
  Syncer syncer(Unreachable(), nullptr);
  EXPECT_FALSE(syncer.HasSyncConfig());
  auto settings = Settings({}, "%i");
  syncer.SetSyncConfig(settings);
  EXPECT_TRUE(syncer.HasSyncConfig());
  // Compares pointers: the very object that was set is handed out, not a copy of it.
  EXPECT_EQ(syncer.SyncConfig(), settings);
  syncer.SetSyncConfig(nullptr);
  EXPECT_FALSE(syncer.HasSyncConfig());
}

// A binding is named by the user id, an underscore and the role, and the wanted names are compared
// with those in the namespace. For "u1" with admin and member: u1_admin exists and stays,
// u1_reader is no longer wanted and is deleted, u1_member is created. "u2_admin" and plain "u1" do
// not count as this user's and stay.
TEST(Syncer, ReconcilesTheUsersRoleBindings) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  ASSERT_FALSE(client->CreateNamespace(ns));
  // u1_admin binds someone else to another role: only its name counts.
  for (const kube::RoleBinding& rb :
       {Binding("u1_admin", "mallory", "view"), Binding("u1_reader", "alice", "view"),
        Binding("u2_admin", "bob", "admin"), Binding("u1", "alice", "edit")}) {
    ASSERT_FALSE(client->CreateRoleBinding(ns, rb));
  }

  Syncer syncer(client, Settings(allowedDataTypes()));
  ASSERT_FALSE(syncer.syncData(User("u1", "alice", ns, {"admin", "member"})));

  auto after = Bindings(*client, ns);
  EXPECT_EQ(Names(after), (Strings{"u1", "u1_admin", "u1_member", "u2_admin"}));
  // Still mallory with "view": an existing name is taken as it stands, and its content is not
  // rewritten to fit the user or role.
  EXPECT_EQ(after["u1_admin"].subjects[0].name, "mallory");
  EXPECT_EQ(after["u1_admin"].role_ref.name, "view");
  const kube::RoleBinding& member = after["u1_member"];
  ASSERT_EQ(member.subjects.size(), 1u);
  EXPECT_EQ(member.subjects[0].kind, "User");
  EXPECT_EQ(member.subjects[0].api_group, "rbac.authorization.k8s.io");
  EXPECT_EQ(member.subjects[0].name, "alice");
  EXPECT_EQ(member.subjects[0].namespace_name, "");
  EXPECT_EQ(member.role_ref.api_group, "rbac.authorization.k8s.io");
  EXPECT_EQ(member.role_ref.kind, "ClusterRole");
  EXPECT_EQ(member.role_ref.name, "member");

  // A second run finds everything in place.
  ASSERT_FALSE(syncer.syncData(User("u1", "alice", ns, {"admin", "member"})));
  EXPECT_EQ(Names(Bindings(*client, ns)), (Strings{"u1", "u1_admin", "u1_member", "u2_admin"}));

  // Without roles the user loses every binding of theirs, and only theirs.
  ASSERT_FALSE(syncer.syncData(User("u1", "alice", ns, {})));
  EXPECT_EQ(Names(Bindings(*client, ns)), (Strings{"u1", "u2_admin"}));
}

// With "u_1" nothing is deleted: u_1_old stays although "old" is not among the roles, where
// u1_reader was removed for "u1". Creation still goes by the full name, so u_1_admin is found in
// place and only u_1_edit is added.
TEST(Syncer, UserIdWithAnUnderscoreOwnsNoBinding) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  ASSERT_FALSE(client->CreateNamespace(ns));
  ASSERT_FALSE(client->CreateRoleBinding(ns, Binding("u_1_old", "alice", "view")));
  ASSERT_FALSE(client->CreateRoleBinding(ns, Binding("u_1_admin", "alice", "admin")));
  Syncer syncer(client, Settings({"role_assignments"}));
  ASSERT_FALSE(syncer.syncData(User("u_1", "alice", ns, {"admin", "edit"})));
  EXPECT_EQ(Names(Bindings(*client, ns)), (Strings{"u_1_admin", "u_1_edit", "u_1_old"}));
}

TEST(Syncer, CreatesAMissingNamespaceAndLeavesAnExistingOneAlone) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string project = kubetest::UniqueName("p");
  Syncer syncer(client, Settings(allowedDataTypes(), "%n-%i"));

  const std::string ns = "dev-" + project;
  ASSERT_TRUE(client->GetNamespace(ns).IsNotFound());
  ASSERT_FALSE(syncer.syncData(User("u1", "alice", project, {"admin"}, "dev")));
  EXPECT_FALSE(client->GetNamespace(ns));
  EXPECT_EQ(Names(Bindings(*client, ns)), Strings{"u1_admin"});

  // An existing namespace keeps its labels and its resource version.
  const std::string existing = "dev-" + kubetest::UniqueName("q");
  ASSERT_EQ(kubetest::Raw(*env, "POST", "/api/v1/namespaces",
                          R"({"metadata":{"name":")" + existing + R"(","labels":{"keep":"me"}}})"),
            201);
  std::string before, after;
  ASSERT_EQ(kubetest::Raw(*env, "GET", "/api/v1/namespaces/" + existing, "", &before), 200);
  // substr(4) cuts off "dev-", which the format "%n-%i" puts back from the project name, so the
  // run lands on the existing namespace.
  ASSERT_FALSE(syncer.syncData(User("u1", "alice", existing.substr(4), {"admin"}, "dev")));
  ASSERT_EQ(kubetest::Raw(*env, "GET", "/api/v1/namespaces/" + existing, "", &after), 200);
  // The raw bodies are compared as text, so a write that changed the namespace would show, if only
  // through a new resource version.
  EXPECT_EQ(before, after);
}

// The settings name role_assignments first. Creating a binding in a missing namespace fails, as
// the next test shows, so success here means the namespace was made first regardless of the list
// order.
TEST(Syncer, NamespaceBeforeRoleBindingsWhateverTheOrder) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  Syncer syncer(client, Settings({"role_assignments", "projects"}));
  ASSERT_FALSE(syncer.syncData(User("u1", "alice", ns, {"admin"})));
  EXPECT_FALSE(client->GetNamespace(ns));
  EXPECT_EQ(Names(Bindings(*client, ns)), Strings{"u1_admin"});
}

TEST(Syncer, RoleAssignmentsAloneDoNotMakeTheNamespace) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  Syncer syncer(client, Settings({"role_assignments"}));
  testsupport::LogCapture log;
  EXPECT_EQ(syncer.syncData(User("u1", "alice", ns, {"admin"})).message(), "Internal server error");
  EXPECT_EQ(log.messages("W"),
            Strings{"Cannot create a role binding for the user: namespaces \"" + ns + "\" not found"});
  EXPECT_TRUE(client->GetNamespace(ns).IsNotFound());
}

// In a fresh namespace neither "admin" is among the bindings found at the start, so a create is
// tried for both and the second meets the first.
TEST(Syncer, RepeatedRoleEndsTheRunWithTheError) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  Syncer syncer(client, Settings(allowedDataTypes()));
  testsupport::LogCapture log;
  EXPECT_EQ(syncer.syncData(User("u1", "alice", ns, {"admin", "admin", "edit"})).message(),
            "Internal server error");
  EXPECT_EQ(
      log.messages("W"),
      Strings{
          "Cannot create a role binding for the user: rolebindings.rbac.authorization.k8s.io \"u1_admin\" "
          "already exists"});
  // The first create stays done; the run stopped before "edit".
  EXPECT_EQ(Names(Bindings(*client, ns)), Strings{"u1_admin"});
}

TEST(Syncer, NamesThatCannotBePathSegmentsAreRefused) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  ASSERT_FALSE(client->CreateNamespace(ns));
  // A project id that would reach another URL: "<ns>/rolebindings/..." must
  // not turn into a request on that namespace's bindings.
  ASSERT_FALSE(client->CreateRoleBinding(ns, Binding("u1_x", "alice", "view")));
  Syncer syncer(client, Settings(allowedDataTypes()));
  // No roles are passed, so a request that did reach the bindings of ns would have cause to delete
  // u1_x. That it is still there afterwards shows none got through.
  EXPECT_EQ(syncer.syncData(User("u1", "alice", ns + "/rolebindings/u1_x", {})).message(),
            "Internal server error");
  // With role assignments alone the namespace step is left out, so the name has to be refused by
  // the bindings step itself.
  Syncer roles_only(client, Settings({"role_assignments"}));
  EXPECT_EQ(roles_only.syncData(User("u1", "alice", ns + "/..", {})).message(), "Internal server error");
  EXPECT_EQ(Names(Bindings(*client, ns)), Strings{"u1_x"});
  // A role name with a slash does not reach the path either.
  Syncer in_ns(client, Settings({"role_assignments"}));
  EXPECT_EQ(in_ns.syncData(User("u1", "alice", ns, {"x/../../y"})).message(), "Internal server error");
  // The create failed, yet u1_x is gone: bindings no longer wanted are deleted before new ones are
  // created, and a failure afterwards does not bring them back.
  EXPECT_EQ(Names(Bindings(*client, ns)), Strings{});
}

// With "%i" the empty project id gives an empty namespace name. The projects step meets it first
// and fails with the general message, whereas role assignments alone end in the specific error
// checked above.
TEST(Syncer, EmptyProjectWithDefaultsFailsOnTheNamespace) {
  KUBETEST_REQUIRE_SERVER(env);
  Syncer syncer(kubetest::AdminClient(*env), Settings(allowedDataTypes()));
  EXPECT_EQ(syncer.syncData(User("u1", "alice", "", {"admin"}, "")).message(), "Internal server error");
}

// The threads share one Syncer and the same user, so they want the same two bindings. Taking
// turns, the first run creates them and the others find them in place.
TEST(Syncer, ConcurrentRunsAreSerialised) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("p");
  Syncer syncer(client, Settings(allowedDataTypes()));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Runs that overlapped would race for the same creates and fail.
      if (syncer.syncData(User("u1", "alice", ns, {"admin", "edit"}))) failures++;
      if (t == 0) syncer.SetSyncConfig(Settings(allowedDataTypes()));
      (void)syncer.HasSyncConfig();
    });
  }
  // The joins come before the counter is read and before the locals that the threads hold by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Names(Bindings(*client, ns)), (Strings{"u1_admin", "u1_edit"}));
}

// A Kubernetes API that accepts every call and never answers.
struct HangingKube {
  // The request is accepted and counted, but the reply is held back, so a caller waits until its
  // own limit or a cancellation ends the call.
  testsupport::StubServer stub{[](const testsupport::StubRequest&) {
    testsupport::StubResponse r;
    r.hang = true;
    return r;
  }};
  // The client talks to this object's stub, so the object has to outlive every Syncer that uses
  // the client.
  std::shared_ptr<const kube::Client> Client() const {
    kube::RestConfig config;
    config.host = stub.URL();
    return kube::Client::New(config).value;
  }
  // Polls with no deadline, so n must be a count that the runs already started are sure to reach.
  void WaitForCalls(size_t n) const {
    while (stub.request_count() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// CONCURRENCY: a run stalled on a Kubernetes call holds up neither the test
// for settings nor a reload; it ends at the call's 10 s limit, and the next
// run, which waited for it, goes ahead then.
TEST(Syncer, AStalledCallHoldsUpNeitherTheSettingsNorLongerThanItsLimit) {
  HangingKube kube;
  Syncer syncer(kube.Client(), Settings(allowedDataTypes()));
  testsupport::LogCapture log;
  base::Error first, second;
  std::chrono::steady_clock::duration first_took{}, second_took{};
  const auto start = std::chrono::steady_clock::now();
  std::thread stalled([&] {
    first = syncer.syncData(User("u1", "alice", "p-1", {"admin"}));
    first_took = std::chrono::steady_clock::now() - start;
  });
  // Once the call has arrived the first run holds the turn, which fixes the order of the two runs
  // before the second starts.
  kube.WaitForCalls(1);
  std::thread next([&] {
    second = syncer.syncData(User("u2", "bob", "p-2", {"admin"}));
    second_took = std::chrono::steady_clock::now() - start;
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(syncer.HasSyncConfig());
  syncer.SetSyncConfig(Settings({kDataTypeProjects}));
  EXPECT_EQ(syncer.SyncConfig()->DataTypesToSync, Strings{kDataTypeProjects});
  // A second is far below the 10 s stall, so settings that had to wait for the running call would
  // be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(kube.stub.request_count(), 1u);  // the second run waits for its turn
  stalled.join();
  next.join();
  EXPECT_EQ(first.message(), "Internal server error");
  EXPECT_EQ(second.message(), "Internal server error");
  EXPECT_GE(first_took, std::chrono::seconds(10));
  EXPECT_LT(first_took, std::chrono::seconds(15));  // generous bounds, not timings
  // Both times count from the same start: the second run waits about 10 s for the first and then
  // uses up its own 10 s, which makes 20.
  EXPECT_GE(second_took, std::chrono::seconds(20));
  EXPECT_LT(second_took, std::chrono::seconds(30));
  const Strings warnings = log.messages("W");
  ASSERT_EQ(warnings.size(), 2u);
  // Runs take turns, so the first warning belongs to the first run and names p-1.
  EXPECT_EQ(warnings[0],
            "Cannot get a response from the server: Get \"" + kube.stub.URL() +
                "/api/v1/namespaces/p-1\": context deadline exceeded (Client.Timeout exceeded while "
                "awaiting headers)");
  EXPECT_TRUE(kube.stub.WaitClosedByClient(2, std::chrono::seconds(1)));
}

// CONCURRENCY: the caller going away ends its run at once, whether the run is
// under way (its call is abandoned and its connection closed) or waits for
// its turn.
TEST(Syncer, ACancelledRunEndsAtOnce) {
  HangingKube kube;
  Syncer syncer(kube.Client(), Settings(allowedDataTypes()));
  std::stop_source first_gone, second_gone;
  base::Error first, second;
  std::thread running(
      [&] { first = syncer.syncData(User("u1", "alice", "p-1", {}), first_gone.get_token()); });
  kube.WaitForCalls(1);
  std::thread waiting(
      [&] { second = syncer.syncData(User("u2", "bob", "p-2", {}), second_gone.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopped_at = std::chrono::steady_clock::now();
  // The waiting run is cancelled first, while the other still holds the turn, so it can only end
  // by giving up its wait.
  second_gone.request_stop();
  waiting.join();
  EXPECT_EQ(second.message(), "data synchronization canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
  stopped_at = std::chrono::steady_clock::now();
  first_gone.request_stop();
  running.join();
  // Cancelled during a call, the run reports a failed call and not the cancellation message of the
  // one that was waiting.
  EXPECT_EQ(first.message(), "Internal server error");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
  EXPECT_TRUE(kube.stub.WaitClosedByClient(1, std::chrono::seconds(1)));
  // Still the first run's call alone: the cancelled one left its wait without sending anything.
  EXPECT_EQ(kube.stub.request_count(), 1u);
}

}  // namespace
}  // namespace keystone
