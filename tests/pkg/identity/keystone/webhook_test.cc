// The review logic without a server: request bodies in, {status, content
// type, body} out, and how the HTTP binding writes them. (The same answers
// over HTTPS, against the real Keystone, are in
// tests/integration/webhook_test.cc.)
#include "pkg/identity/keystone/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/identity/keystone/webhook_http.h"
#include "pkg/json/json.h"
#include "tests/support/log_capture.h"

namespace keystone {
namespace {

using ::testing::HasSubstr;

// One policy: alice may get pods in whatever namespace. A different user or verb matches nothing
// and is denied.
constexpr char kPolicies[] = R"([
  {"resource": {"verbs": ["get"], "resources": ["pods"], "version": "*", "namespace": "*"},
   "match": [{"type": "user", "values": ["alice"]}]}])";

// Keystone on a port where nothing listens: every token is refused.
constexpr char kNoKeystone[] = "http://127.0.0.1:1/v3";

// The check is EXPECT_TRUE since gtest's ASSERT macros work only in functions that return void. A
// failure is recorded and the value is returned all the same.
std::shared_ptr<const openstack::ServiceClient> KeystoneClient() {
  auto client = createKeystoneClient(kNoKeystone, "");
  EXPECT_TRUE(client.ok()) << client.err.String();
  return client.value;
}

policyList Policies(const char* text) {
  auto pl = parsePolicies(text);
  EXPECT_TRUE(pl.ok()) << pl.err.String();
  return std::move(pl.value);
}

// Members are built in the order they are declared, so webhook_ has to stay below the three
// objects it is given. Tests replace the policy list through authz_ after construction and expect
// webhook_ to decide by the new one. gtest makes a new fixture for each test, so such a change
// does not reach the next.
class WebhookTest : public ::testing::Test {
 protected:
  Authenticator authn_{kNoKeystone, KeystoneClient()};
  Authorizer authz_{kNoKeystone, nullptr, Policies(kPolicies)};
  Syncer syncer_{nullptr, nullptr};
  Webhook webhook_{authn_, authz_, syncer_};
};

// Wraps a spec in a request document. The spec is pasted in as raw JSON, which lets a test pass
// values of the wrong type, and nothing is escaped. A kind other than TokenReview gets the
// authorization apiVersion.
std::string Review(const std::string& kind, const std::string& spec) {
  const char* api = kind == "TokenReview" ? "authentication.k8s.io/v1beta1" : "authorization.k8s.io/v1beta1";
  return R"({"apiVersion":")" + std::string(api) + R"(","kind":")" + kind + R"(","spec":)" + spec + "}";
}

// The status depends on the kind of fault: 500 for text that does not parse, for a list and for
// missing attributes, 400 for the other rows. A null document is told apart from a list and gets
// 400.
TEST_F(WebhookTest, RefusalsArePlainTextWithTheirStatus) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"no JSON", "{", 500, "unexpected EOF"},
      {"null document", "null", 400, "the request document must be an object, not null"},
      {"a list", "[]", 500, "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"no kind", R"({"apiVersion":"authentication.k8s.io/v1beta1"})", 400, "missing kind"},
      {"unknown apiVersion", R"({"apiVersion":"v1","kind":"TokenReview"})", 400, "unknown apiVersion \"v1\""},
      {"unknown kind", R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"Pod"})", 400,
       "unknown kind/apiVersion \"Pod\" \"authentication.k8s.io/v1beta1\""},
      {"token of the wrong shape", Review("TokenReview", R"({"token":1})"), 400,
       "spec.token must be a string, not a number"},
      {"group of the wrong shape", Review("SubjectAccessReview", R"({"user":"a","group":[true]})"), 400,
       "spec.group[0] must be a string, not a boolean"},
      {"no attributes", Review("SubjectAccessReview", R"({"user":"a","group":[]})"), 500,
       "unable to find attributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebhookAnswer a = webhook_.Review(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, kPlainTextContentType);
    EXPECT_EQ(a.body, c.message);
    // A refusal needs no peer: the quick review gives the same one, but
    // leaves the whole of a well-formed TokenReview to Review.
    std::optional<WebhookAnswer> q = webhook_.QuickReview(c.body);
    // Finds the row by building its body again, so this text must stay equal to the one in the
    // table. The "unknown apiVersion" row names TokenReview too, but it is refused for its
    // apiVersion and therefore does get a quick answer.
    if (c.body == Review("TokenReview", R"({"token":1})")) {
      EXPECT_FALSE(q.has_value());
      continue;
    }
    // Dereferencing an empty optional is undefined, so a missing quick answer has to end the test
    // here.
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->status, a.status);
    EXPECT_EQ(q->content_type, a.content_type);
    EXPECT_EQ(q->body, a.body);
  }
}

// The second row differs from the first only in the verb and the third only in the user, so each
// denial has one cause. A denial is still a 200; the decision is in status.allowed.
TEST_F(WebhookTest, SubjectAccessReviewIsDecidedByThePolicyList) {
  struct Case {
    const char* user;
    const char* verb;
    bool allowed;
  } cases[] = {{"alice", "get", true}, {"alice", "delete", false}, {"bob", "get", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.verb);
    WebhookAnswer a = webhook_.Review(
        Review("SubjectAccessReview", std::string(R"({"user":")") + c.user +
                                          R"(","group":[],"resourceAttributes":{"verb":")" + c.verb +
                                          R"(","resource":"pods","namespace":"p1"}})"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, kJSONContentType);
    auto doc = json::ParseWhole(a.body);
    ASSERT_TRUE(doc.ok()) << a.body;
    // The request's spec is left out of this answer, whereas a TokenReview answer carries it back.
    EXPECT_FALSE(doc.value.contains("spec")) << a.body;
    EXPECT_EQ(doc.value["status"]["allowed"], c.allowed) << a.body;
    std::optional<WebhookAnswer> q = webhook_.QuickReview(
        Review("SubjectAccessReview", std::string(R"({"user":")") + c.user +
                                          R"(","group":[],"resourceAttributes":{"verb":")" + c.verb +
                                          R"(","resource":"pods","namespace":"p1"}})"));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->status, 200);
    // Both paths must give the same bytes, so a client cannot tell which of them answered.
    EXPECT_EQ(q->body, a.body);
  }
}

TEST_F(WebhookTest, QuickReviewLeavesPeersAndLongWorkToReview) {
  // The request has no resource and is denied by the lists below, but only the presence of an
  // answer counts here. Adding kQuickBodyBytes blanks puts the body over the bound by its own
  // length and leaves it valid JSON, so nothing but the length can turn it away.
  const std::string sar =
      Review("SubjectAccessReview", R"({"user":"alice","group":[],"resourceAttributes":{"verb":"get"}})");
  // A TokenReview waits on Keystone.
  EXPECT_FALSE(webhook_.QuickReview(Review("TokenReview", R"({"token":"t"})")).has_value());
  // A body over the bound is not read on the loop, whatever it holds.
  EXPECT_FALSE(webhook_.QuickReview(sar + std::string(kQuickBodyBytes, ' ')).has_value());
  // A decision on a list over the bound may walk all of it.
  auto list_of = [](size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) text += ",";
      // These policies name bob and the verb list, so none matches alice's get and a decision
      // cannot stop early.
      text += R"({"resource":{"verbs":["list"],"resources":["p)" + std::to_string(i) +
              R"("],"version":"*","namespace":"*"},"match":[{"type":"user","values":["bob"]}]})";
    }
    return text + "]";
  };
  // The bound is inclusive: kQuickPolicies entries are still decided at once, one more is not.
  // Review itself has no such bound and answers 200 for the longer list.
  authz_.SetPolicyList(Policies(list_of(kQuickPolicies).c_str()));
  EXPECT_TRUE(webhook_.QuickReview(sar).has_value());
  authz_.SetPolicyList(Policies(list_of(kQuickPolicies + 1).c_str()));
  EXPECT_FALSE(webhook_.QuickReview(sar).has_value());
  EXPECT_EQ(webhook_.Review(sar).status, 200);
}

// With no policy to match, the answer is an ordinary denial with status 200 and not an error.
TEST_F(WebhookTest, EmptyPolicyListDeniesEverything) {
  authz_.SetPolicyList(policyList());
  WebhookAnswer a = webhook_.Review(
      Review("SubjectAccessReview", R"({"user":"alice","group":[],"resourceAttributes":{"verb":"get"}})"));
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("\"allowed\": false"));
}

// A Keystone that cannot be reached counts as a refused token: the answer is the review document
// with authenticated set to false and status 401, not a plain-text refusal.
TEST_F(WebhookTest, RefusedTokenIsAnsweredUnauthenticated) {
  // Has to exist before Review is called, or the warning would be logged before the capture
  // starts.
  testsupport::LogCapture log;  // the Keystone failure is logged as a warning
  WebhookAnswer a = webhook_.Review(Review("TokenReview", R"({"token":"t"})"));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.content_type, kJSONContentType);
  auto doc = json::ParseWhole(a.body);
  ASSERT_TRUE(doc.ok()) << a.body;
  EXPECT_EQ(doc.value["status"]["authenticated"], false) << a.body;
  EXPECT_EQ(doc.value["spec"]["token"], "t") << "the request document comes back as it came";
}

// The content type decides the form. Plain text gets a line end, a charset and the nosniff header,
// while a JSON body goes out byte for byte. The status plays no part in it: the 401 below is
// written as JSON.
TEST(WriteWebhookAnswerTest, RefusalTakesThePlainTextErrorForm) {
  httpserver::ResponseWriter w;
  WriteWebhookAnswer(w, {400, kPlainTextContentType, "missing spec"});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "missing spec\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");

  httpserver::ResponseWriter j;
  WriteWebhookAnswer(j, {401, kJSONContentType, "{}"});
  EXPECT_EQ(j.status(), 401);
  EXPECT_EQ(j.body(), "{}");
  EXPECT_EQ(j.sent_header().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace keystone
