// A TokenReview for a real Keystone user, posted to the running vellimar,
// makes the project's namespace and the user's RoleBindings in the real API
// server, and a later one after a role was taken away removes its binding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/integration/vellimar_process.h"
#include "tests/pkg/kube/kube_test_env.h"
#include "tests/support/keystone_fixture.h"
#include "tests/support/stub_server.h"

namespace {

using testing::HasSubstr;
using testing::UnorderedElementsAre;

// The token is pasted between the quotes unescaped, so callers must pass one without quotes or
// backslashes. TokenReview("slow") ends in "spec":{"token":"slow"}}.
std::string TokenReview(const std::string& token) {
  return R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":")" + token +
         R"("}})";
}

// Names come back in the order the API server lists them, so callers compare with
// UnorderedElementsAre. A failed listing is recorded with EXPECT, since gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::vector<std::string> BindingNames(const kube::Client& client, const std::string& ns) {
  std::vector<std::string> names;
  base::Result<std::vector<kube::RoleBinding>> list = client.ListRoleBindings(ns);
  EXPECT_TRUE(list.ok()) << list.err.message();
  for (const kube::RoleBinding& rb : list.value) names.push_back(rb.name);
  return names;
}

TEST(SyncThroughTheWebhook, TokenReviewReconcilesNamespaceAndRoleBindings) {
  // This has to come before the first use of kube_env, which is dereferenced below for the client
  // and the kubeconfig path.
  KUBETEST_REQUIRE_SERVER(kube_env);
  auto ks_env = testsupport::KeystoneFromEnv();
  if (!ks_env) GTEST_SKIP() << testsupport::kNoKeystone;
  testsupport::KeystoneFixture ks(*ks_env);
  auto client = kubetest::AdminClient(*kube_env);

  auto project = ks.CreateProject();
  auto user = ks.CreateUser();
  auto r1 = ks.CreateRole();
  auto r2 = ks.CreateRole();
  // Two roles are granted so that taking one away later can tell the removal of a single binding
  // from the removal of them all.
  ks.Grant(project, user, r1);
  ks.Grant(project, user, r2);

  testsupport::TempDir tmp;
  // With this format the namespace is named by the project's id alone, which is why the checks
  // below look up project.id.
  const std::string sync_file = tmp.Write("sync.yaml", "namespace_format: \"%i\"\n");
  testsupport::VellimarProcess vellimar({"--keystone-url=" + ks_env->url, "--sync-config-file=" + sync_file,
                                         "--kubeconfig=" + kube_env->kubeconfig});

  // This review goes over HTTP/2 and the one after the revocation over HTTP/1.1, so a sync is seen
  // to follow from either.
  auto answer = vellimar.Post("--http2", TokenReview(ks.ProjectToken(user, project)));
  ASSERT_EQ(answer.status, 200) << answer.body << vellimar.Log();
  EXPECT_THAT(answer.body, HasSubstr("\"authenticated\": true"));

  // A false result stands for "no error", so this expects the namespace to exist. Nothing polls
  // here: the namespace and bindings have to be in place by the time the webhook has answered.
  EXPECT_FALSE(client->GetNamespace(project.id)) << vellimar.Log();
  EXPECT_THAT(BindingNames(*client, project.id),
              UnorderedElementsAre(user.id + "_" + r1.name, user.id + "_" + r2.name));
  base::Result<std::vector<kube::RoleBinding>> list = client->ListRoleBindings(project.id);
  ASSERT_TRUE(list.ok());
  for (const kube::RoleBinding& rb : list.value) {
    // An ASSERT, because the next lines index subjects[0].
    ASSERT_EQ(rb.subjects.size(), 1u);
    EXPECT_EQ(rb.subjects[0].kind, "User");
    // The subject carries the user's name while the binding's own name starts with the user's id;
    // swapping the two would fail here.
    EXPECT_EQ(rb.subjects[0].name, user.name);
    EXPECT_EQ(rb.role_ref.kind, "ClusterRole");
    // Ties each binding's name to the role it refers to. The name check above would still pass if
    // the two bindings had each other's role_ref.
    EXPECT_EQ(rb.name, user.id + "_" + rb.role_ref.name);
  }

  // Take r2 away in Keystone: the next authentication removes its binding.
  auto revoked = ks.Admin("DELETE", "/projects/" + project.id + "/users/" + user.id + "/roles/" + r2.id);
  // Without a real revocation the binding check below would fail for a reason that has nothing to
  // do with the sync, so the test stops here.
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  // The token is requested anew after the revocation, so that it is issued against the roles the
  // user has left.
  answer = vellimar.Post("--http1.1", TokenReview(ks.ProjectToken(user, project)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(BindingNames(*client, project.id), UnorderedElementsAre(user.id + "_" + r1.name));

  // A token Keystone refuses syncs nothing and leaves everything as it was.
  answer = vellimar.Post("--http2", TokenReview("not-a-token"));
  EXPECT_EQ(answer.status, 401);
  EXPECT_THAT(BindingNames(*client, project.id), UnorderedElementsAre(user.id + "_" + r1.name));
}

// A Kubernetes API that hangs on one namespace: the first user's run stalls
// there, and a second user's TokenReview is still answered, within the 10 s
// limit of the stalled call (the runs are one at a time).
TEST(SyncThroughTheWebhook, AStalledKubernetesCallHoldsUpOthersOnlyUntilItsLimit) {
  // Each answer starts as 200 with an empty object, and the tests on the target below change only
  // what a path needs. Any other request, such as the one for namespace p-fast, gets the plain
  // answer.
  testsupport::StubServer kube([](const testsupport::StubRequest& r) {
    testsupport::StubResponse a = testsupport::JSONResponse(200, "{}");
    if (r.target == "/version") a.body = R"({"major": "1", "minor": "20", "gitVersion": "v1.20.2"})";
    // rfind with position 0 is a prefix test, so the query string does not matter. The list gets
    // an empty result at once, while the watch is held open, as a watch without events would be.
    if (r.target.rfind("/api/v1/configmaps", 0) == 0) {
      a.body = R"({"metadata": {"resourceVersion": "1"}, "items": []})";
      if (r.target.find("watch=true") != std::string::npos) a.hang = true;
    }
    // An exact match: only the slow project's namespace stalls, and requests below it, such as its
    // rolebindings, do not.
    if (r.target == "/api/v1/namespaces/p-slow") a.hang = true;
    if (r.target.find("/rolebindings") != std::string::npos) {
      a.body = R"({"items": []})";
      if (r.method == "POST") a.status = 201;
    }
    return a;
  });
  // The token itself chooses the identity, so no table of users is needed: "slow" yields user
  // u-slow in project p-slow. As namespaces are named by project id, that leads to the path that
  // hangs above.
  testsupport::StubServer keystone([](const testsupport::StubRequest& r) {
    const std::string who = r.headers.Get("X-Subject-Token");  // "slow" or "fast"
    return testsupport::JSONResponse(200, R"({"token": {"user": {"id": "u-)" + who + R"(", "name": ")" + who +
                                              R"(", "domain": {"id": "default", "name": "Default"}},
        "project": {"id": "p-)" + who + R"(", "name": "demo"}, "roles": [{"name": "member"}]}})");
  });
  testsupport::TempDir tmp;
  const std::string kubeconfig = tmp.Write("kubeconfig",
                                           "apiVersion: v1\nkind: Config\nclusters:\n- name: stub\n"
                                           "  cluster:\n    server: " +
                                               kube.URL() +
                                               "\n"
                                               "contexts:\n- name: stub\n  context:\n    cluster: stub\n"
                                               "    user: stub\ncurrent-context: stub\nusers:\n"
                                               "- name: stub\n  user:\n    token: stub-token\n");
  const std::string sync_file = tmp.Write("sync.yaml", "namespace_format: \"%i\"\n");
  testsupport::VellimarProcess vellimar({"--keystone-url=" + keystone.URL() + "/v3",
                                         "--sync-config-file=" + sync_file, "--kubeconfig=" + kubeconfig});

  // Written by the thread below and read only after join().
  testsupport::WebhookAnswer slow;
  std::thread stalled([&] { slow = vellimar.Post("--http2", TokenReview("slow")); });
  // Tells whether the first run has reached the hanging call. The second review must not be posted
  // earlier, or its run could go first and wait for nothing.
  auto stalled_seen = [&] {
    for (const auto& r : kube.requests()) {
      if (r.target == "/api/v1/namespaces/p-slow") return true;
    }
    return false;
  };
  // Polls for at most 400 × 25 ms = 10 s and leaves as soon as the request shows up.
  for (int i = 0; i < 400 && !stalled_seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(stalled_seen()) << vellimar.Log();

  const auto start = std::chrono::steady_clock::now();
  testsupport::WebhookAnswer fast = vellimar.Post("--http1.1", TokenReview("fast"));
  // Taken before the join, so that time spent waiting for the slow answer is not counted.
  const auto took = std::chrono::steady_clock::now() - start;
  stalled.join();
  EXPECT_EQ(fast.status, 200) << fast.body;
  EXPECT_THAT(fast.body, HasSubstr("\"authenticated\": true"));
  EXPECT_LT(took, std::chrono::seconds(20));  // a generous bound on the 10 s limit, not a timing
  EXPECT_EQ(slow.status, 200) << slow.body;   // the run's failure leaves the answer as it was
  const std::string log = vellimar.Log();
  // The log is compared with the full text, including the URL, which shows that it was the p-slow
  // call that ran into the time limit and no other.
  EXPECT_THAT(
      log, HasSubstr("] Cannot get a response from the server: Get \"" + kube.URL() +
                     "/api/v1/namespaces/p-slow\": context deadline exceeded (Client.Timeout exceeded while "
                     "awaiting headers)\n"));
  EXPECT_THAT(log, HasSubstr("] an error occurred during data synchronization: Internal server error\n"));
  // The second user's run went ahead once the first had given up.
  bool created = false;
  // The POST proves more than the answer does: the 200 alone would also be given if the sync had
  // failed, as the slow user's case shows.
  for (const auto& r : kube.requests()) {
    if (r.method == "POST" &&
        r.target == "/apis/rbac.authorization.k8s.io/v1/namespaces/p-fast/rolebindings") {
      created = true;
    }
  }
  EXPECT_TRUE(created) << log;
}

}  // namespace
