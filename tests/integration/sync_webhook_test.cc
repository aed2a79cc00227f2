// A TokenReview for a real Keystone user, posted to the running vellimar,
// makes the project's namespace and the user's RoleBindings in the real API
// server, and a later one after a role was taken away removes its binding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/vellimar_process.h"
#include "tests/pkg/kube/kube_test_env.h"
#include "tests/support/keystone_fixture.h"

namespace {

using testing::HasSubstr;
using testing::UnorderedElementsAre;

std::string TokenReview(const std::string& token) {
  return R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":")" + token +
         R"("}})";
}

std::vector<std::string> BindingNames(const kube::Client& client, const std::string& ns) {
  std::vector<std::string> names;
  base::Result<std::vector<kube::RoleBinding>> list = client.ListRoleBindings(ns);
  EXPECT_TRUE(list.ok()) << list.err.message();
  for (const kube::RoleBinding& rb : list.value) names.push_back(rb.name);
  return names;
}

TEST(SyncThroughTheWebhook, TokenReviewReconcilesNamespaceAndRoleBindings) {
  KUBETEST_REQUIRE_SERVER(kube_env);
  auto ks_env = testsupport::KeystoneFromEnv();
  if (!ks_env) GTEST_SKIP() << testsupport::kNoKeystone;
  testsupport::KeystoneFixture ks(*ks_env);
  auto client = kubetest::AdminClient(*kube_env);

  auto project = ks.CreateProject();
  auto user = ks.CreateUser();
  auto r1 = ks.CreateRole();
  auto r2 = ks.CreateRole();
  ks.Grant(project, user, r1);
  ks.Grant(project, user, r2);

  testsupport::TempDir tmp;
  const std::string sync_file = tmp.Write("sync.yaml", "namespace_format: \"%i\"\n");
  testsupport::VellimarProcess vellimar({"--keystone-url=" + ks_env->url, "--sync-config-file=" + sync_file,
                                         "--kubeconfig=" + kube_env->kubeconfig});

  auto answer = vellimar.Post("--http2", TokenReview(ks.ProjectToken(user, project)));
  ASSERT_EQ(answer.status, 200) << answer.body << vellimar.Log();
  EXPECT_THAT(answer.body, HasSubstr("\"authenticated\": true"));

  EXPECT_FALSE(client->GetNamespace(project.id)) << vellimar.Log();
  EXPECT_THAT(BindingNames(*client, project.id),
              UnorderedElementsAre(user.id + "_" + r1.name, user.id + "_" + r2.name));
  base::Result<std::vector<kube::RoleBinding>> list = client->ListRoleBindings(project.id);
  ASSERT_TRUE(list.ok());
  for (const kube::RoleBinding& rb : list.value) {
    ASSERT_EQ(rb.subjects.size(), 1u);
    EXPECT_EQ(rb.subjects[0].kind, "User");
    EXPECT_EQ(rb.subjects[0].name, user.name);
    EXPECT_EQ(rb.role_ref.kind, "ClusterRole");
    EXPECT_EQ(rb.name, user.id + "_" + rb.role_ref.name);
  }

  // Take r2 away in Keystone: the next authentication removes its binding.
  auto revoked = ks.Admin("DELETE", "/projects/" + project.id + "/users/" + user.id + "/roles/" + r2.id);
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  answer = vellimar.Post("--http1.1", TokenReview(ks.ProjectToken(user, project)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(BindingNames(*client, project.id), UnorderedElementsAre(user.id + "_" + r1.name));

  // A token Keystone refuses syncs nothing and leaves everything as it was.
  answer = vellimar.Post("--http2", TokenReview("not-a-token"));
  EXPECT_EQ(answer.status, 401);
  EXPECT_THAT(BindingNames(*client, project.id), UnorderedElementsAre(user.id + "_" + r1.name));
}

}  // namespace
