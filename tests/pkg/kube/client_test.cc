// The Kubernetes client against the real API server of scripts/peers.
#include "pkg/kube/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/pkg/kube/kube_test_env.h"

namespace kube {
namespace {

// Name and value are pasted in without JSON escaping, so callers must pass text free of quotes and
// backslashes. The body names no namespace; that comes from the URL it is sent to. The single key
// "k" is the one the watch test reads back.
std::string ConfigMapJSON(const std::string& name, const std::string& value) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name + R"("},"data":{"k":")" +
         value + R"("}})";
}

TEST(Client, RefusesNamesThatAreNoPathSegmentBeforeSending) {
  // Nothing listens here: a request that went out would fail with a
  // connection error instead of the refusal.
  RestConfig config;
  config.host = "http://127.0.0.1:1";
  base::Result<std::shared_ptr<Client>> client = Client::New(config);
  ASSERT_TRUE(client.ok());
  // "a%2Fb" is on the list because a server that decodes the path would see "a/b" again, and a
  // bare "%" because it starts such an escape.
  for (const std::string bad : {"", ".", "..", "a/b", "/", "a%2Fb", "%"}) {
    SCOPED_TRACE(bad);
    base::Error ns = client.value->GetNamespace(bad);
    // An Error is true when something failed, so ASSERT_TRUE here demands a failure and
    // ASSERT_FALSE elsewhere demands success.
    ASSERT_TRUE(ns);
    // rfind with position 0 can match only at index 0, which makes it a test for a prefix.
    EXPECT_EQ(ns.message().rfind("invalid namespace", 0), 0u) << ns.message();
    EXPECT_FALSE(ns.IsNotFound());
    EXPECT_TRUE(client.value->CreateNamespace(bad).message().rfind("invalid namespace", 0) == 0);
    EXPECT_TRUE(client.value->ListRoleBindings(bad).err.message().rfind("invalid namespace", 0) == 0);
    EXPECT_TRUE(client.value->DeleteRoleBinding("ns", bad).message().rfind("invalid name", 0) == 0);
    // Here the name is valid and the namespace is not, the reverse of the call above, so the
    // prefix shows which argument was refused.
    EXPECT_TRUE(client.value->DeleteRoleBinding(bad, "n").message().rfind("invalid namespace", 0) == 0);
    RoleBinding rb;
    // For a create, the name is taken from the object and not from a parameter, so it needs the
    // same check by another route.
    rb.name = bad;
    EXPECT_TRUE(client.value->CreateRoleBinding("ns", rb).message().rfind("invalid name", 0) == 0);
    EXPECT_TRUE(client.value->GetConfigMap("kube-system", bad).err.message().rfind("invalid name", 0) == 0);
  }
  EXPECT_EQ(client.value->GetNamespace("a/b").message(),
            "invalid namespace \"a/b\": it may not be \".\" or \"..\" and may not contain \"/\" or \"%\"");
  // The empty name has its own wording, without a quoted name.
  EXPECT_EQ(client.value->GetNamespace("").message(),
            "invalid namespace: an empty namespace cannot be used in a request");
  // A name that may stand in a path is sent (and fails on the connection).
  EXPECT_NE(client.value->GetNamespace("ok").message().find("127.0.0.1:1"), std::string::npos);
}

TEST(Client, RefusesAConfigurationWithoutAUsableServer) {
  RestConfig config;
  // The scheme is refused when the client is built, so no request is needed to find the mistake.
  config.host = "ftp://x";
  EXPECT_FALSE(Client::New(config).ok());
}

TEST(Client, ServerVersion) {
  // The macro also declares env, which the rest of the test dereferences for the server's address
  // and credentials.
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  base::Result<ServerVersionInfo> version = client->ServerVersion();
  ASSERT_TRUE(version.ok()) << version.err.message();
  // These values pin the exact release of the test server and have to change together with it.
  EXPECT_EQ(version.value.major, "1");
  EXPECT_EQ(version.value.minor, "20");
  EXPECT_EQ(version.value.git_version, "v1.20.2");
}

TEST(Client, WrongTokenIsUnauthorized) {
  KUBETEST_REQUIRE_SERVER(env);
  RestConfig config;
  config.host = env->server;
  // The right CA lets the TLS handshake succeed, so the token is the only thing left to be refused
  // and the answer is a real HTTP 401.
  config.ca_pem = base::ReadFile(env->ca_file).value;
  config.bearer_token = "not-a-token";
  auto client = Client::New(config).value;
  base::Error err = client->GetNamespace("default");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.http_status(), 401);
  EXPECT_EQ(err.message(), "Unauthorized");
  EXPECT_FALSE(err.IsNotFound());
}

TEST(Client, UntrustedServerCertificateFails) {
  KUBETEST_REQUIRE_SERVER(env);
  RestConfig config;
  config.host = env->server;
  config.bearer_token = env->token;  // system authorities: the test CA is not among them
  base::Error err = Client::New(config).value->GetNamespace("default");
  ASSERT_TRUE(err);
  // Status 0 means that no HTTP answer was received: the handshake failed before a request could
  // be answered. Compare the 401 of the wrong token.
  EXPECT_EQ(err.http_status(), 0);
}

TEST(Client, Namespaces) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  // The namespace is not deleted at the end, so with a fixed name a second run against the same
  // server would find it already there.
  const std::string name = kubetest::UniqueName("ns");
  base::Error missing = client->GetNamespace(name);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(missing.http_status(), 404);
  EXPECT_EQ(missing.message(), "namespaces \"" + name + "\" not found");

  ASSERT_FALSE(client->CreateNamespace(name)) << client->CreateNamespace(name).message();
  EXPECT_FALSE(client->GetNamespace(name));
  // Creating twice is a conflict, not a silent success. Callers that want "create if absent" must
  // tell this 409 from the 404 above.
  base::Error again = client->CreateNamespace(name);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.IsNotFound());
  EXPECT_EQ(again.http_status(), 409);
  EXPECT_EQ(again.message(), "namespaces \"" + name + "\" already exists");

  // Other characters are escaped, so they name an object and nothing else.
  base::Error odd = client->GetNamespace("a?b#c d");
  // Unescaped, "?" would start the query and "#" a fragment, and the request would ask for the
  // namespace "a". The server's message repeats the whole name, which shows that it arrived
  // intact.
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd.IsNotFound()) << odd.message();
  EXPECT_EQ(odd.message(), "namespaces \"a?b#c d\" not found");
}

TEST(Client, RoleBindings) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("rb");
  ASSERT_FALSE(client->CreateNamespace(ns));

  // No bindings is a successful listing with an empty vector, not a "not found" error.
  base::Result<std::vector<RoleBinding>> empty = client->ListRoleBindings(ns);
  ASSERT_TRUE(empty.ok()) << empty.err.message();
  EXPECT_TRUE(empty.value.empty());

  RoleBinding rb;
  rb.name = "u1_admin";
  // The fields are kind, API group, name and namespace, in that order. A User belongs to no
  // namespace, so the last stays empty and must come back empty below.
  rb.subjects = {{"User", "rbac.authorization.k8s.io", "alice", ""}};
  rb.role_ref = {"rbac.authorization.k8s.io", "ClusterRole", "admin"};
  ASSERT_FALSE(client->CreateRoleBinding(ns, rb));
  base::Error dup = client->CreateRoleBinding(ns, rb);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.http_status(), 409);

  base::Result<std::vector<RoleBinding>> list = client->ListRoleBindings(ns);
  ASSERT_TRUE(list.ok()) << list.err.message();
  // This has to be an ASSERT: with an empty list, the index on the next line would be out of
  // range.
  ASSERT_EQ(list.value.size(), 1u);
  const RoleBinding& got = list.value[0];
  EXPECT_EQ(got.name, "u1_admin");
  // rb never had a namespace set. The value comes from the ns argument by way of the server.
  EXPECT_EQ(got.namespace_name, ns);
  ASSERT_EQ(got.subjects.size(), 1u);
  EXPECT_EQ(got.subjects[0].kind, "User");
  EXPECT_EQ(got.subjects[0].api_group, "rbac.authorization.k8s.io");
  EXPECT_EQ(got.subjects[0].name, "alice");
  EXPECT_EQ(got.subjects[0].namespace_name, "");
  EXPECT_EQ(got.role_ref.api_group, "rbac.authorization.k8s.io");
  EXPECT_EQ(got.role_ref.kind, "ClusterRole");
  EXPECT_EQ(got.role_ref.name, "admin");

  ASSERT_FALSE(client->DeleteRoleBinding(ns, "u1_admin"));
  // A second delete reports "not found", so a caller that only wants the binding gone has to
  // accept that error.
  base::Error gone = client->DeleteRoleBinding(ns, "u1_admin");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone.IsNotFound());
  EXPECT_TRUE(client->ListRoleBindings(ns).value.empty());

  // A RoleBinding in a namespace that does not exist is refused by the server.
  base::Error no_ns = client->CreateRoleBinding(kubetest::UniqueName("absent"), rb);
  ASSERT_TRUE(no_ns);
  EXPECT_TRUE(no_ns.IsNotFound()) << no_ns.message();
}

TEST(Client, ConfigMapGetListAndWatch) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("cm");
  ASSERT_FALSE(client->CreateNamespace(ns));
  const std::string base = "/api/v1/namespaces/" + ns + "/configmaps";
  ASSERT_EQ(kubetest::Raw(*env, "POST", base, ConfigMapJSON("first", "one")), 201);

  base::Result<ConfigMap> cm = client->GetConfigMap(ns, "first");
  ASSERT_TRUE(cm.ok()) << cm.err.message();
  EXPECT_EQ(cm.value.name, "first");
  EXPECT_EQ(cm.value.namespace_name, ns);
  EXPECT_EQ(cm.value.data, (std::map<std::string, std::string>{{"k", "one"}}));
  EXPECT_FALSE(cm.value.resource_version.empty());
  base::Result<ConfigMap> missing = client->GetConfigMap(ns, "second");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err.IsNotFound());
  EXPECT_EQ(missing.err.message(), "configmaps \"second\" not found");

  base::Result<ConfigMapList> list = client->ListConfigMaps(ns);
  ASSERT_TRUE(list.ok()) << list.err.message();
  // This version is where the watch below starts, so it must not be empty.
  EXPECT_FALSE(list.value.resource_version.empty());
  // The count of one holds only while nothing else writes to the new namespace. A cluster whose
  // controller manager publishes kube-root-ca.crt there would list two.
  ASSERT_EQ(list.value.items.size(), 1u) << "only the namespace asked for";
  EXPECT_EQ(list.value.items[0].name, "first");
  EXPECT_EQ(list.value.items[0].namespace_name, ns);

  // Changes after the listing arrive as events, in order.
  std::thread writer([&] {
    // WatchConfigMaps blocks its caller, so the writes need a thread of their own. The pause makes
    // it likely that the watch is open first, but the result does not hang on it: the watch starts
    // at the listed version, so earlier writes are replayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(kubetest::Raw(*env, "POST", base, ConfigMapJSON("second", "two")), 201);
    // The body carries no resourceVersion, so the update is unconditional and cannot fail with a
    // conflict.
    EXPECT_EQ(kubetest::Raw(*env, "PUT", base + "/second", ConfigMapJSON("second", "three")), 200);
    EXPECT_EQ(kubetest::Raw(*env, "DELETE", base + "/second"), 200);
  });
  std::vector<std::pair<WatchEventType, std::string>> seen;
  base::Error err = client->WatchConfigMaps(
      ns, list.value.resource_version, 60,
      [&](const WatchEvent& e) {
        // Bookmarks carry a version and no ConfigMap data, and the server may send them at any
        // time. Counting one would upset the three expected events.
        if (e.type == WatchEventType::kBookmark) return true;
        EXPECT_EQ(e.object.namespace_name, ns);
        // at() throws on a missing key, hence the count() before it.
        seen.emplace_back(e.type, e.object.data.count("k") ? e.object.data.at("k") : "");
        // Returning false ends the watch. After the first and second event the size is 1 and 2 and
        // the watch goes on; at 3 it stops, long before the timeout of 60.
        return seen.size() < 3;
      },
      nullptr);
  // Join before any ASSERT can return from the test: destroying a thread that is still joinable
  // terminates the process.
  writer.join();
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(WatchEventType::kAdded, std::string("two")));
  EXPECT_EQ(seen[1], std::make_pair(WatchEventType::kModified, std::string("three")));
  // A delete event carries the last state of the object, so the value is still "three".
  EXPECT_EQ(seen[2], std::make_pair(WatchEventType::kDeleted, std::string("three")));
}

TEST(Client, WatchEndsWhenAskedToStop) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  base::Result<ConfigMapList> list = client->ListConfigMaps("default");
  ASSERT_TRUE(list.ok());
  // One thread writes the flag while the watch reads it, so it has to be atomic.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  // The event callback always returns true, so the stop function is what has to end this watch. It
  // must be consulted on a quiet stream too, as this test writes no ConfigMap that would wake it.
  base::Error err = client->WatchConfigMaps(
      "default", list.value.resource_version, 0, [](const WatchEvent&) { return true; },
      [&] { return stop.load(); });
  stopper.join();
  EXPECT_FALSE(err) << err.message();
}

TEST(Client, ConfigMapSourceForTheWatchCache) {
  KUBETEST_REQUIRE_SERVER(env);
  const std::string ns = kubetest::UniqueName("src");
  const std::string other = kubetest::UniqueName("other");
  auto client = kubetest::AdminClient(*env);
  ASSERT_FALSE(client->CreateNamespace(ns));
  ASSERT_FALSE(client->CreateNamespace(other));
  // The source is bound to one namespace here; its List and Watch take none.
  std::unique_ptr<ConfigMapSource> source = NewConfigMapSource(client, ns);
  base::Result<ConfigMapList> list = source->List();
  ASSERT_TRUE(list.ok()) << list.err.message();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The other namespace is written first on purpose. If its event leaked through, it would
    // arrive before "x" sets seen and ends the watch, and the namespace check would catch it.
    EXPECT_EQ(
        kubetest::Raw(*env, "POST", "/api/v1/namespaces/" + other + "/configmaps", ConfigMapJSON("y", "1")),
        201);
    EXPECT_EQ(
        kubetest::Raw(*env, "POST", "/api/v1/namespaces/" + ns + "/configmaps", ConfigMapJSON("x", "1")),
        201);
  });
  bool seen = false;
  base::Error err = source->Watch(
      list.value.resource_version,
      [&](const WatchEvent& e) {
        if (e.type == WatchEventType::kBookmark) return true;
        EXPECT_EQ(e.object.namespace_name, ns) << "an event of another namespace";
        // With |= a later event cannot reset the flag before the stop function has looked at it.
        seen |= e.type == WatchEventType::kAdded && e.object.name == "x";
        return true;
      },
      [&] { return seen; });
  writer.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(seen);
}

// A watch that the server ends at its timeout ends without an error, and one
// started again from the last version seen picks up what changed meanwhile.
TEST(Client, WatchResumesFromTheLastVersionSeen) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  const std::string ns = kubetest::UniqueName("resume");
  ASSERT_FALSE(client->CreateNamespace(ns));
  // The short limits are what end both watches below, since their callbacks always return true and
  // they have no stop function.
  std::unique_ptr<ConfigMapSource> source = NewConfigMapSource(client, ns, {1, 1});
  base::Result<ConfigMapList> list = source->List();
  ASSERT_TRUE(list.ok()) << list.err.message();
  std::string rv = list.value.resource_version;
  auto remember = [&](const WatchEvent& e) {
    // An event without a version must not wipe the last known one. If no event arrives at all, rv
    // keeps the version of the listing.
    if (!e.object.resource_version.empty()) rv = e.object.resource_version;
    return true;
  };
  EXPECT_FALSE(source->Watch(rv, remember, nullptr));  // ended by the server after 1 s
  const std::string base = "/api/v1/namespaces/" + ns + "/configmaps";
  // No watch is open at this moment, so "later" can only be seen if the next watch replays from
  // rv.
  ASSERT_EQ(kubetest::Raw(*env, "POST", base, ConfigMapJSON("later", "1")), 201);
  std::vector<std::string> added;
  EXPECT_FALSE(source->Watch(
      rv,
      [&](const WatchEvent& e) {
        if (e.type == WatchEventType::kAdded) added.push_back(e.object.name);
        return true;
      },
      nullptr));
  // Comparing the whole vector also rules out a second delivery of the same object.
  EXPECT_EQ(added, std::vector<std::string>{"later"});
}

TEST(Client, RefusedWatchIsAnErrorWithTheServersMessage) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  bool called = false;
  base::Error err = client->WatchConfigMaps(
      "default", "not-a-version", 5,
      [&](const WatchEvent&) {
        called = true;
        return true;
      },
      nullptr);
  ASSERT_TRUE(err);
  // The refusal must come back as the returned error and not reach the callback as an event.
  EXPECT_FALSE(called);
  EXPECT_EQ(err.http_status(), 500);
  // Only part of the text is matched, because the wording around it belongs to the server.
  EXPECT_NE(err.message().find("resourceVersion: Invalid value: \"not-a-version\""), std::string::npos)
      << err.message();
}

TEST(Client, WatchWithTimeoutEndsCleanly) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  base::Result<ConfigMapList> list = client->ListConfigMaps("default");
  ASSERT_TRUE(list.ok());
  // With a callback that always returns true and no stop function, the timeout of 1 has to end the
  // watch, and that counts as success.
  base::Error err = client->WatchConfigMaps(
      "default", list.value.resource_version, 1, [](const WatchEvent&) { return true; }, nullptr);
  EXPECT_FALSE(err) << err.message();
}

TEST(Client, ConcurrentUse) {
  KUBETEST_REQUIRE_SERVER(env);
  auto client = kubetest::AdminClient(*env);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // All threads share one client: 4 threads, 3 rounds and 2 calls make 24 requests. Failures are
    // added up in an atomic and judged once, after the joins.
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        // The two results read in opposite ways: an Error is true on failure, while ok() is true
        // on success.
        if (client->GetNamespace("default")) failures++;
        if (!client->ListRoleBindings("default").ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kube
