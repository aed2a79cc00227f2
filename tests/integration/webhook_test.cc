// The webhook endpoint of the running vellimar binary, over real TLS with
// curl under HTTP/1.1 and HTTP/2: the plain-text errors, the refusal of
// malformed documents, SubjectAccessReview answers with an empty and with a
// real policy list, and TokenReview answers from the real Keystone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "pkg/base/file.h"
#include "tests/integration/vellimar_process.h"
#include "tests/support/keystone_fixture.h"
#include "tests/support/stub_server.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::VellimarProcess;
using testsupport::WebhookAnswer;

// Curl options, passed as they are to Post. ParallelReviewsOverBothProtocols cuts off the first
// two characters to get the config file keyword ("--http2" gives "http2"), so an entry has to
// begin with two dashes.
const std::vector<std::string> kProtocols = {"--http1.1", "--http2"};

// Served by policy_ to several tests, which count on who is named here: alice may get pods, group
// ops may get /healthz and role admin may list secrets. The second rule has an empty version and
// namespace, and is there for a request whose attributes are empty. Users such as bob appear in no
// rule and are denied.
const char kPolicies[] = R"([
  {"resource": {"verbs": ["get"], "resources": ["pods"], "version": "*", "namespace": "*"},
   "match": [{"type": "user", "values": ["alice"]}]},
  {"resource": {"verbs": ["*"], "resources": ["*"], "version": "", "namespace": ""},
   "match": [{"type": "user", "values": ["nobody-in-particular"]}]},
  {"nonresource": {"verbs": ["get"], "path": "/healthz"}, "match": [{"type": "group", "values": ["ops"]}]},
  {"resource": {"verbs": ["list"], "resources": ["secrets"], "version": "*", "namespace": "*"},
   "match": [{"type": "role", "values": ["admin"]}]}
])";

// A URL ending in the v3 path is not asked for its versions at start-up; on
// a port where nothing listens every validation fails.
std::string UnreachableKeystone() {
  return "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/v3";
}

// The two servers are shared by all tests of the suite, so their logs grow from test to test. Log
// checks therefore look for substrings, and a check that a text is absent covers what earlier
// tests sent as well. A test that needs other policies starts its own server.
class WebhookTest : public testing::Test {
 protected:
  // empty_ has to come first, because the policy file for policy_ is written to its directory.
  // Without a Keystone in the environment empty_ gets an address where nothing listens, which is
  // enough for all but the test with the real Keystone. policy_ gets such an address in either
  // case, and UnreachableKeystoneRefusesTheToken depends on that.
  static void SetUpTestSuite() {
    keystone_ = testsupport::KeystoneFromEnv();
    std::string url = keystone_ ? keystone_->url : UnreachableKeystone();
    // No policy at all: every review is denied without evaluation.
    empty_ = new VellimarProcess({"--keystone-url=" + url, "--v=4"});
    std::string policy = empty_->dir() + "/policies.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server that reads it starts.
    std::ofstream(policy) << kPolicies;
    policy_ = new VellimarProcess(
        {"--keystone-url=" + UnreachableKeystone(), "--keystone-policy-file=" + policy, "--v=4"});
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the policy file of policy_ lies in the directory that empty_
    // owns.
    delete policy_;
    delete empty_;
  }
  // Checked after each test, so that a server that ended is reported, with its log, by the test
  // during which it happened and not only by a later one that can't connect.
  void TearDown() override {
    // No request may take a server down.
    EXPECT_TRUE(empty_->Running()) << empty_->Log();
    EXPECT_TRUE(policy_->Running()) << policy_->Log();
  }

  static std::optional<testsupport::KeystoneEnv> keystone_;
  static VellimarProcess* empty_;
  static VellimarProcess* policy_;
};
std::optional<testsupport::KeystoneEnv> WebhookTest::keystone_;
VellimarProcess* WebhookTest::empty_ = nullptr;
VellimarProcess* WebhookTest::policy_ = nullptr;

// The body is compared whole, so callers pass the final newline as part of it. The exit code comes
// first because after a failed transfer curl's own error text explains the mismatches that follow.
void ExpectPlainText(const WebhookAnswer& a, int status, const std::string& body) {
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
}

// Compares the text and not the parsed value: member order, the two-space indent, the escapes and
// the missing final newline are all part of what is expected.
void ExpectJSON(const WebhookAnswer& a, int status, const std::string& body) {
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
}

// `spec` is pasted in as raw JSON without any check, which lets tests send specs of the wrong
// type: Sar("[]") ends in "spec":[]}.
std::string Sar(const std::string& spec, const std::string& api = "authorization.k8s.io/v1beta1") {
  return R"({"apiVersion":")" + api + R"(","kind":"SubjectAccessReview","spec":)" + spec + "}";
}

TEST_F(WebhookTest, ErrorsAreAnsweredAsPlainText) {
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  // The first four bodies fail while being decoded and give 500. An empty body is a plain EOF,
  // while one that stops inside a value is an unexpected EOF; "[1, 2]" is valid JSON of the wrong
  // type. A document that decodes but names an unsupported version or kind gives 400. A review
  // with neither kind of attributes is a 500 again, although its other members are in order.
  const std::vector<Case> cases = {
      {"empty body", "", 500, "EOF\n"},
      {"cut short", R"({"apiVersion":)", 500, "unexpected EOF\n"},
      {"syntax", "{]", 500, "invalid character ']' looking for beginning of object key string\n"},
      {"not an object", "[1, 2]", 500,
       "json: cannot unmarshal array into Go value of type map[string]interface {}\n"},
      {"v1 is not accepted",
       R"({"apiVersion":"authentication.k8s.io/v1","kind":"TokenReview","spec":{"token":"t"}})", 400,
       "unknown apiVersion \"authentication.k8s.io/v1\"\n"},
      {"unknown kind", R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenRequest"})", 400,
       "unknown kind/apiVersion \"TokenRequest\" \"authentication.k8s.io/v1beta1\"\n"},
      {"no attributes", Sar(R"({"user":"alice","group":["g"]})"), 500, "unable to find attributes\n"},
  };
  for (const auto& proto : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.name);
      ExpectPlainText(empty_->Post(proto, c.body), c.status, c.text);
    }
  }
}

TEST_F(WebhookTest, MalformedDocumentsAreRefusedByMember) {
  // Left without its closing brace, so that a case can end the document with "}" or add a spec
  // first.
  const std::string tr = R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview")";
  struct Case {
    std::string body, text;
  };
  // The expected text names the path to the offending member, down to the list index: in ["g",1]
  // the second element is wrong, hence spec.group[1]. Where a body has several faults, the text
  // also fixes which one is found first: "{}" lacks the kind as well, but apiVersion is reported.
  const std::vector<Case> cases = {
      {"null", "the request document must be an object, not null"},
      {"{}", "missing apiVersion"},
      {R"({"apiVersion":1,"kind":"TokenReview"})", "apiVersion must be a string, not a number"},
      // The kind is read before the version is compared.
      {R"({"apiVersion":"bogus"})", "missing kind"},
      {R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":null})", "kind must be a string, not null"},
      {tr + "}", "missing spec"},
      {tr + R"(,"spec":"x"})", "spec must be an object, not a string"},
      {tr + R"(,"spec":{}})", "missing spec.token"},
      {tr + R"(,"spec":{"token":5}})", "spec.token must be a string, not a number"},
      {Sar("[]"), "spec must be an object, not a list"},
      {Sar(R"({"group":["g"],"resourceAttributes":{}})"), "missing spec.user"},
      {Sar(R"({"user":null,"group":["g"],"resourceAttributes":{}})"), "spec.user must be a string, not null"},
      {Sar(R"({"user":"a","resourceAttributes":{}})"), "missing spec.group"},
      {Sar(R"({"user":"a","group":"g","resourceAttributes":{}})"),
       "spec.group must be a list of strings, not a string"},
      {Sar(R"({"user":"a","group":["g",1],"resourceAttributes":{}})"),
       "spec.group[1] must be a string, not a number"},
      {Sar(R"({"user":"a","group":[],"extra":{"k":"v"},"resourceAttributes":{}})"),
       "spec.extra[\"k\"] must be a list of strings, not a string"},
      {Sar(R"({"user":"a","group":[],"extra":{"k":[null]},"resourceAttributes":{}})"),
       "spec.extra[\"k\"][0] must be a string, not null"},
      {Sar(R"({"user":"a","group":[],"resourceAttributes":null})"),
       "spec.resourceAttributes must be an object, not null"},
      {Sar(R"({"user":"a","group":[],"resourceAttributes":{"verb":["get"]}})"),
       "spec.resourceAttributes.verb must be a string, not a list"},
      {Sar(R"({"user":"a","group":[],"resourceAttributes":{"name":null}})"),
       "spec.resourceAttributes.name must be a string, not null"},
      {Sar(R"({"user":"a","group":[],"nonResourceAttributes":true})"),
       "spec.nonResourceAttributes must be an object, not a boolean"},
      {Sar(R"({"user":"a","group":[],"nonResourceAttributes":{"path":{}}})"),
       "spec.nonResourceAttributes.path must be a string, not an object"},
  };
  for (const auto& proto : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.body);
      // The texts in the table have no newline; the one that ends the answer is added here. The
      // requests go to policy_ so that the review after the loops can show its rules still at
      // work.
      ExpectPlainText(policy_->Post(proto, c.body), 400, c.text + "\n");
    }
  }
  // The refusals left nothing behind: the policy list still decides.
  auto a = policy_->Post(
      "--http2", Sar(R"({"user":"alice","group":[],"resourceAttributes":{"verb":"get","resource":"pods"}})"));
  // The space after the colon belongs to the indented answer layout; the compact form would not
  // match.
  EXPECT_THAT(a.body, HasSubstr("\"allowed\": true"));
}

TEST_F(WebhookTest, EmptyPolicyListDeniesWithoutEvaluation) {
  // The client sends a status of its own that says allowed, with a reason, and claims the admin
  // role. None of this may show in the answer: the status is replaced as a whole, so the reason
  // goes too.
  const std::string body =
      R"({"apiVersion":"authorization.k8s.io/v1beta1","kind":"SubjectAccessReview",)"
      R"("metadata":{"creationTimestamp":null},"status":{"allowed":true,"reason":"said the client"},)"
      R"("spec":{"user":"alice","group":["g1","system:authenticated"],"uid":"u-1",)"
      R"("extra":{"alpha.kubernetes.io/identity/roles":["admin"]},)"
      R"("resourceAttributes":{"namespace":"default","verb":"get","resource":"pods"}}})";
  // The spec is gone from the answer, while metadata comes back with its null.
  const std::string want = R"({
  "apiVersion": "authorization.k8s.io/v1beta1",
  "kind": "SubjectAccessReview",
  "metadata": {
    "creationTimestamp": null
  },
  "status": {
    "allowed": false
  }
})";
  for (const auto& proto : kProtocols) {
    SCOPED_TRACE(proto);
    ExpectJSON(empty_->Post(proto, body), 200, want);
  }
  // Taken after both protocols have been through, so the text covers their requests.
  std::string log = empty_->Log();
  EXPECT_THAT(log,
              HasSubstr("] authorizeToken data : {\n  \"apiVersion\": \"authorization.k8s.io/v1beta1\","));
  // This marker starts the line with the outcome of an evaluation, the one
  // PoliciesDecideFromTheAttributes finds in the log of policy_. Its absence shows that no
  // evaluation took place. It has to be missing from the whole life of empty_, so no test may give
  // that server a policy.
  EXPECT_THAT(log, Not(HasSubstr("<<<< authorizeToken")));
}

TEST_F(WebhookTest, PoliciesDecideFromTheAttributes) {
  struct Case {
    std::string name, spec;
    bool allowed;
  };
  // Each case turns on one detail. carol in group ops would be let through to /healthz, but once
  // resourceAttributes are present only resource rules count, and none names her. dave has no rule
  // by name, so his result depends on whether the admin role is read from extra. An extra that is
  // a string or null is ignored here, whereas an object with a malformed entry is refused with 400
  // in the test of malformed documents.
  const std::vector<Case> cases = {
      {"matching user",
       R"({"user":"alice","group":[],"resourceAttributes":{"verb":"get","resource":"pods"}})", true},
      {"other user", R"({"user":"bob","group":[],"resourceAttributes":{"verb":"get","resource":"pods"}})",
       false},
      {"subresource is not read",
       R"({"user":"alice","group":[],"resourceAttributes":{"verb":"get","resource":"pods","subresource":"log"}})",
       true},
      {"empty resource attributes are a resource request",
       R"({"user":"nobody-in-particular","group":[],"resourceAttributes":{}})", true},
      {"non-resource path",
       R"({"user":"carol","group":["ops"],"nonResourceAttributes":{"verb":"get","path":"/healthz"}})", true},
      {"resource attributes win over non-resource ones",
       R"({"user":"carol","group":["ops"],"resourceAttributes":{"verb":"get","resource":"pods"},)"
       R"("nonResourceAttributes":{"verb":"get","path":"/healthz"}})",
       false},
      {"role from extra",
       R"({"user":"dave","group":[],"extra":{"alpha.kubernetes.io/identity/roles":["member","admin"]},)"
       R"("resourceAttributes":{"verb":"list","resource":"secrets"}})",
       true},
      {"extra that is not an object is ignored",
       R"({"user":"alice","group":[],"extra":"admin","resourceAttributes":{"verb":"get","resource":"pods"}})",
       true},
      {"extra null is ignored",
       R"({"user":"dave","group":[],"extra":null,"resourceAttributes":{"verb":"list","resource":"secrets"}})",
       false},
      {"an empty extra list gives nothing",
       R"({"user":"dave","group":[],"extra":{"alpha.kubernetes.io/identity/roles":[]},)"
       R"("resourceAttributes":{"verb":"list","resource":"secrets"}})",
       false},
  };
  for (const auto& proto : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.name);
      // The expected answer has no metadata because Sar sends none, and no spec because the answer
      // drops it.
      ExpectJSON(policy_->Post(proto, Sar(c.spec)), 200,
                 std::string("{\n  \"apiVersion\": \"authorization.k8s.io/v1beta1\",\n  \"kind\": "
                             "\"SubjectAccessReview\",\n  \"status\": {\n    \"allowed\": ") +
                     (c.allowed ? "true" : "false") + "\n  }\n}");
    }
  }
  // The outcome is logged as decision, reason and error: 1 with an empty reason when a rule
  // matched, 0 with a reason when none did. The client never sees that reason, since the answers
  // above hold only "allowed".
  std::string log = policy_->Log();
  EXPECT_THAT(log, HasSubstr("] <<<< authorizeToken: 1, , <nil>\n"));
  EXPECT_THAT(log, HasSubstr("] <<<< authorizeToken: 0, No policy matched., <nil>\n"));
}

// Each kind of section against each kind of request, through the binary: a
// section decides only its own kind (resourceAttributes present or not), also
// when its texts are wildcards or empty and would fit the other kind's empty
// fields.
TEST_F(WebhookTest, ASectionDecidesOnlyItsOwnKindOfRequest) {
  // Declared before the server, so it is destroyed after it and the policy file outlasts the
  // process that was given it.
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/kinds.json";
  // Each of the first four rules has a user of its own, so at most one rule can fit a request of
  // the matrix below. The last one names users the matrix never sends; its lists are out of
  // alphabetical order for the check of the dump.
  std::ofstream(path) << R"([
  {"resource": {"verbs": ["*"], "resources": ["*"], "version": "*", "namespace": "*"},
   "match": [{"type": "user", "values": ["resource-wildcards"]}]},
  {"resource": {"verbs": ["get"], "resources": [""], "version": "", "namespace": ""},
   "match": [{"type": "user", "values": ["resource-empty"]}]},
  {"nonresource": {"verbs": ["*"], "path": "*"}, "match": [{"type": "user", "values": ["url-wildcards"]}]},
  {"nonresource": {"verbs": ["get"], "path": ""}, "match": [{"type": "user", "values": ["url-empty"]}]},
  {"nonresource": {"verbs": ["watch", "get"], "path": "/x"}, "match": [{"type": "user", "values": ["z", "a"]}]}
])";
  VellimarProcess v({"--keystone-url=" + UnreachableKeystone(), "--keystone-policy-file=" + path, "--v=4"});
  // The start-up dump shows the file's order; evaluation works on sorted lists.
  EXPECT_THAT(v.Log(), HasSubstr("\"watch\",\n        \"get\""));
  // The same check for the match values, which sit one level deeper in the dump and so have two
  // more spaces of indent.
  EXPECT_THAT(v.Log(), HasSubstr("\"z\",\n          \"a\""));
  // Describes the first four policies above and must be kept in step with them: `resource` tells
  // which section the rule has, `wildcards` whether its texts are "*" or empty.
  struct Rule {
    std::string user;
    bool resource, wildcards;
  } rules[] = {{"resource-wildcards", true, true},
               {"resource-empty", true, false},
               {"url-wildcards", false, true},
               {"url-empty", false, false}};
  // `empty` means that the fields a rule compares, apart from the verb, are absent or empty in the
  // request. The verb is get throughout, which each of the four rules accepts.
  struct Request {
    std::string name, attributes;
    bool resource, empty;
  } requests[] = {
      {"resource", R"("resourceAttributes":{"verb":"get","namespace":"ns","resource":"secrets"})", true,
       false},
      {"resource, empty fields", R"("resourceAttributes":{"verb":"get"})", true, true},
      {"non-resource", R"("nonResourceAttributes":{"verb":"get","path":"/version"})", false, false},
      {"non-resource, empty path", R"("nonResourceAttributes":{"verb":"get","path":""})", false, true},
  };
  for (const auto& rule : rules) {
    for (const auto& req : requests) {
      SCOPED_TRACE(rule.user + " x " + req.name);
      // The kinds must agree, and an empty rule text fits only an empty field. "resource-empty" is
      // thus denied for secrets in ns, allowed when only the verb is sent, and denied for the
      // empty path, where the texts would fit but the kind differs. Of the 16 pairs 6 are allowed.
      const bool allowed = rule.resource == req.resource && (rule.wildcards || req.empty);
      ExpectJSON(
          v.Post("--http2", Sar(R"({"user":")" + rule.user + R"(","group":[],)" + req.attributes + "}")), 200,
          std::string("{\n  \"apiVersion\": \"authorization.k8s.io/v1beta1\",\n  \"kind\": "
                      "\"SubjectAccessReview\",\n  \"status\": {\n    \"allowed\": ") +
              (allowed ? "true" : "false") + "\n  }\n}");
    }
  }
}

// Sends a review with foreign members and compares the complete answer, so both what is kept and
// what is rewritten are fixed.
TEST_F(WebhookTest, AnswerIsTheRequestDocumentChangedInPlace) {
  // Members the endpoint does not know come back unchanged, sorted, in the
  // answer layout; the other API version names a SubjectAccessReview too;
  // only the first JSON value of the body is read; the method is not looked at.
  const std::string body =
      R"({"kind":"SubjectAccessReview","apiVersion":"authentication.k8s.io/v1beta1",)"
      R"("zeta":[1.0,2.5,1e21,0.0000001,"<a&b>","\u2028",true,null,{},[]],"alpha":{"b":1,"a":{"y":"x"}},)"
      R"("spec":{"user":"alice","group":["ops"],"resourceAttributes":{"verb":"get","resource":"pods"}}})"
      R"( {"kind":"ignored"} trailing text)";
  const std::string want = R"({
  "alpha": {
    "a": {
      "y": "x"
    },
    "b": 1
  },
  "apiVersion": "authentication.k8s.io/v1beta1",
  "kind": "SubjectAccessReview",
  "status": {
    "allowed": true
  },
  "zeta": [
    1,
    2.5,
    1e+21,
    1e-7,
    "\u003ca\u0026b\u003e",
    "\u2028",
    true,
    null,
    {},
    []
  ]
})";
  for (const auto& proto : kProtocols) {
    // -X changes only the method name; curl still sends the body, so a GET here carries the full
    // document.
    for (const std::string method : {"POST", "GET", "PUT"}) {
      SCOPED_TRACE(proto + " " + method);
      ExpectJSON(policy_->Post(proto, body, {"-X", method}), 200, want);
    }
    // The trace inside the loop ended with its scope, so the two requests below need their own.
    SCOPED_TRACE(proto);
    // Any query reaches the endpoint; other paths do not.
    ExpectJSON(policy_->Post(proto, body, {}, "/webhook?x=1"), 200, want);
    // The trailing slash makes it a different path, and the body is not looked at.
    ExpectPlainText(policy_->Post(proto, body, {}, "/webhook/"), 404, "404 page not found\n");
  }
}

// --- TokenReview ------------------------------------------------------------

std::string TokenReview(const std::string& token, const std::string& api = "authentication.k8s.io/v1beta1") {
  // The document claims to be authenticated already, so a refused answer shows that the client's
  // status was not taken over. The token is pasted in without escaping and must not contain quotes
  // or backslashes.
  return R"({"apiVersion":")" + api +
         R"(","kind":"TokenReview","metadata":{"creationTimestamp":null},)"
         R"("spec":{"token":")" +
         token + R"(","audiences":["api"]},"status":{"authenticated":true}})";
}

// The start of a TokenReview answer as the server writes it: the request's
// spec, and the status opened.
std::string AnswerHead(const std::string& api, const std::string& token) {
  // Ends inside the open status object; callers go on with members indented by four spaces and
  // close both objects. Unlike a SubjectAccessReview answer this one keeps the spec, with
  // audiences sorted before token.
  return R"({
  "apiVersion": ")" +
         api + R"(",
  "kind": "TokenReview",
  "metadata": {
    "creationTimestamp": null
  },
  "spec": {
    "audiences": [
      "api"
    ],
    "token": ")" +
         token + R"("
  },
  "status": {
)";
}

// `roles` is a finished piece of JSON and not a name, because the layout differs: an empty list is
// "[]" on one line, a filled one takes several. The project id appears twice, as the only group
// and under extra. For a token without a project it is empty, and the lists then hold one empty
// string instead of being empty.
std::string AcceptedAnswer(const std::string& api, const std::string& token, const testsupport::KsUser& user,
                           const std::string& project_id, const std::string& project_name,
                           const std::string& roles) {
  return AnswerHead(api, token) + R"(    "authenticated": true,
    "user": {
      "username": ")" +
         user.name + R"(",
      "uid": ")" +
         user.id + R"(",
      "groups": [
        ")" +
         project_id + R"("
      ],
      "extra": {
        "alpha.kubernetes.io/identity/project/id": [
          ")" +
         project_id + R"("
        ],
        "alpha.kubernetes.io/identity/project/name": [
          ")" +
         project_name + R"("
        ],
        "alpha.kubernetes.io/identity/roles": )" +
         roles + R"(,
        "alpha.kubernetes.io/identity/user/domain/id": [
          ")" +
         user.domain_id + R"("
        ],
        "alpha.kubernetes.io/identity/user/domain/name": [
          ")" +
         user.domain_name + R"("
        ]
      }
    }
  }
})";
}

// A refusal still carries a user object, with empty strings and with null, not [] or {}, for
// groups and extra.
std::string RefusedAnswer(const std::string& token) {
  return AnswerHead("authentication.k8s.io/v1beta1", token) + R"(    "authenticated": false,
    "user": {
      "username": "",
      "uid": "",
      "groups": null,
      "extra": null
    }
  }
})";
}

TEST_F(WebhookTest, TokenReviewWithTheRealKeystone) {
  // Without a Keystone empty_ was started with an address that nobody answers, so no token could
  // be accepted.
  if (!keystone_) GTEST_SKIP() << testsupport::kNoKeystone;
  testsupport::KeystoneFixture ks(*keystone_);
  auto project = ks.CreateProject();
  auto user = ks.CreateUser();
  auto role = ks.CreateRole();
  // Keystone scopes a token to a project only for a user with a role there, so the grant must come
  // before ProjectToken.
  ks.Grant(project, user, role);
  std::string token = ks.ProjectToken(user, project);
  std::string unscoped = ks.UnscopedToken(user);

  for (const auto& proto : kProtocols) {
    SCOPED_TRACE(proto);
    // The spaces match the depth at which AcceptedAnswer inserts this: ten before the name, eight
    // before the bracket.
    const std::string roles = "[\n          \"" + role.name + "\"\n        ]";
    // Both API groups are accepted for a TokenReview, and the answer repeats the one that was
    // sent.
    for (const std::string api : {"authentication.k8s.io/v1beta1", "authorization.k8s.io/v1beta1"}) {
      ExpectJSON(empty_->Post(proto, TokenReview(token, api)), 200,
                 AcceptedAnswer(api, token, user, project.id, project.name, roles));
    }
    // A token without a project carries no roles: an empty list, not null.
    ExpectJSON(empty_->Post(proto, TokenReview(unscoped)), 200,
               AcceptedAnswer("authentication.k8s.io/v1beta1", unscoped, user, "", "", "[]"));
    // The refusal is in the status code as well as in the body, which is still a complete
    // TokenReview.
    ExpectJSON(empty_->Post(proto, TokenReview("not-a-token")), 401, RefusedAnswer("not-a-token"));
  }
  // The same token was accepted in the loop above, so a 401 now shows that an earlier validation
  // is not reused once Keystone has revoked it.
  ks.RevokeToken(token);
  ExpectJSON(empty_->Post("--http2", TokenReview(token)), 401, RefusedAnswer(token));

  std::string log = empty_->Log();
  EXPECT_THAT(
      log, HasSubstr("] authenticateToken : &{" + user.name + " " + user.id + " [" + project.id + "] map["));
  EXPECT_THAT(log, HasSubstr("] authenticateToken : <nil>, Failed to authenticate\n"));
  // Neither token may reach the log, even at the verbosity of --v=4 that writes the user's
  // details.
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr(unscoped)));
}

// A Keystone that can't be reached gives the client the same answer as a token it rejects: 401 and
// an unauthenticated status, not a server error.
TEST_F(WebhookTest, UnreachableKeystoneRefusesTheToken) {
  for (const auto& proto : kProtocols) {
    SCOPED_TRACE(proto);
    ExpectJSON(policy_->Post(proto, TokenReview("some-token")), 401, RefusedAnswer("some-token"));
  }
  EXPECT_THAT(policy_->Log(), Not(HasSubstr("some-token")));
}

// Keystone answers that authenticate nobody, against the running binary with
// a stub Keystone: each is a 401 with its warning, and the server goes on
// answering others, also while one validation waits out the 30 s limit.
TEST(WebhookKeystoneFaultsTest, EveryFaultyAnswerIsRefused) {
  // A complete answer that would be accepted; the stub below spoils it in one way per token.
  const std::string full =
      R"({"token": {"user": {"id": "u-1", "name": "alice", "domain": {"id": "d", "name": "D"}},
                               "project": {"id": "p-1", "name": "demo"}, "roles": [{"name": "member"}]}})";
  // The token under validation arrives in X-Subject-Token and serves as the switch for the fault.
  // One that matches no line, such as "good", gets the full answer with status 200.
  testsupport::StubServer keystone([&](const testsupport::StubRequest& r) {
    const std::string token = r.headers.Get("X-Subject-Token");
    testsupport::StubResponse a = testsupport::JSONResponse(200, full);
    if (token == "empty-object") a.body = "{}";
    if (token == "null-token") a.body = R"({"token": null})";
    if (token == "empty-token") a.body = R"({"token": {}})";
    if (token == "no-user-id") a.body = R"({"token": {"user": {"name": "alice"}, "project": {"id": "p-1"}}})";
    if (token == "no-user-name") a.body = R"({"token": {"user": {"id": "u-1"}, "project": {"id": "p-1"}}})";
    // Promises 500 bytes and delivers far fewer, so the reader meets the end of the data too
    // early.
    if (token == "truncated") a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"token\": {\"user\":";
    // The body stays valid, so the status alone has to cause the refusal.
    if (token == "status-500") a.status = 500;
    // 8 << 20 is 8388608, the limit named in the warning, and the document itself comes on top.
    // Trailing spaces are valid JSON, so only the size is wrong.
    if (token == "oversized") a.body = full + std::string(8 << 20, ' ');
    if (token == "no-answer") a.hang = true;
    return a;
  });
  const std::string url = keystone.URL() + "/v3";
  // No --v option: the warnings have to appear at the default verbosity.
  VellimarProcess v({"--keystone-url=" + url});
  const std::string no_user =
      "Failed: bad response from API call: the token document does not name the user's id and name";
  struct Case {
    std::string token, warning;
  };
  // The client gets the same 401 for every row; only the warning in the log tells the faults
  // apart.
  const std::vector<Case> cases = {
      {"empty-object", no_user},
      {"null-token", no_user},
      {"empty-token", no_user},
      {"no-user-id", no_user},
      {"no-user-name", no_user},
      {"truncated", "Cannot get HTTP response body from keystone token validate: unexpected EOF"},
      {"status-500", "Failed: bad response from API call: Internal Server Error"},
      {"oversized",
       "Cannot get HTTP response body from keystone token validate: http: answer body larger than the limit "
       "of "
       "8388608 bytes"},
  };

  // The one that never answers is given up after 30 s; the rest are asked meanwhile.
  WebhookAnswer hung;
  std::chrono::steady_clock::duration hung_took{};
  // The thread writes `hung` and `hung_took` by reference, so neither may be read before the join.
  std::thread waiting([&] {
    const auto start = std::chrono::steady_clock::now();
    hung = v.Post("--http2", TokenReview("no-answer"));
    hung_took = std::chrono::steady_clock::now() - start;
  });
  for (const auto& proto : kProtocols) {
    for (const Case& c : cases) {
      SCOPED_TRACE(proto + " " + c.token);
      ExpectJSON(v.Post(proto, TokenReview(c.token)), 401, RefusedAnswer(c.token));
      EXPECT_THAT(v.Log(), HasSubstr("] " + c.warning + "\n"));
    }
    // A valid token must still be accepted after a full round of faults.
    WebhookAnswer good = v.Post(proto, TokenReview("good"));
    EXPECT_EQ(good.status, 200);
    EXPECT_THAT(good.body, HasSubstr("\"authenticated\": true"));
  }
  waiting.join();
  ExpectJSON(hung, 401, RefusedAnswer("no-answer"));
  // An earlier end would mean that the request failed for another reason than the time limit.
  EXPECT_GE(hung_took, std::chrono::seconds(30));
  EXPECT_LT(hung_took, std::chrono::seconds(45));  // a generous bound, not a timing
  EXPECT_THAT(v.Log(),
              HasSubstr("] Failed: bad response from API call: Get \"" + url +
                        "/auth/tokens\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                        "headers)\n"));
  // Its Keystone connection was closed, not left behind.
  EXPECT_TRUE(keystone.WaitClosedByClient(1, std::chrono::seconds(1)));
  EXPECT_TRUE(v.Running()) << v.Log();
}

// CONCURRENCY: many reviews at once over both protocols, answered right; the
// thread-sanitizer build runs the instrumented binary through this.
TEST_F(WebhookTest, ParallelReviewsOverBothProtocols) {
  // Four threads per protocol share these, 25 requests each; with two protocols that makes 8 curl
  // processes and 200 reviews.
  constexpr int kPerProtocol = 100;
  std::vector<std::thread> clients;
  std::vector<std::string> failures;
  std::mutex mu;
  for (const auto& proto : kProtocols) {
    for (int t = 0; t < 4; ++t) {
      // `proto` and `t` are copied because the loops move on while the thread runs. The rest is
      // captured by reference and outlives the threads, which are joined below.
      clients.emplace_back([&, proto, t] {
        // One curl per client thread with many requests on its connection(s);
        // after "next" a request takes only the options of its own segment.
        std::string config;
        // Steps of 4 from t split the numbers without overlap: thread 1 takes 1, 5, 9 up to 97.
        for (int i = t; i < kPerProtocol; i += 4) {
          // Even numbers ask as alice, who is allowed, odd ones as a bob who is in no policy. The
          // check at the end derives the expected answer from the number by the same rule, so the
          // two must change together.
          bool allowed = i % 2 == 0;
          std::string user = allowed ? "alice" : "bob-" + std::to_string(i);
          std::string body = Sar(R"({"user":")" + user +
                                 R"(","group":[],"resourceAttributes":{"verb":"get","resource":"pods"}})");
          // Protocol and number make the name unique, for example req-http2-17, so no two threads
          // write the same file and each answer can be traced back to its request.
          std::string file = policy_->dir() + "/req-" + proto.substr(2) + "-" + std::to_string(i);
          std::ofstream(file) << body;
          // Goes between segments only, which is why the first one is not preceded by it.
          if (!config.empty()) config += "next\n";
          config += proto.substr(2) + "\ncacert = \"" + policy_->ca_file() + "\"\nnoproxy = \"*\"\n";
          config += "data-binary = \"@" + file + "\"\nurl = \"" + policy_->URL() + "\"\n";
          config += "output = \"" + file + ".out\"\n";
        }
        std::string cfg = policy_->dir() + "/cfg-" + proto.substr(2) + "-" + std::to_string(t);
        std::ofstream(cfg) << config;
        // 25 is also the number of requests in one config file, so curl may have all of them in
        // flight together.
        auto r = testsupport::Run({"curl", "-sS", "--parallel", "--parallel-max", "25", "-K", cfg});
        // Guards `failures` alone. It is taken after curl has ended; held earlier, it would make
        // the clients run one after another.
        std::lock_guard lock(mu);
        if (r.exit_code != 0)
          failures.push_back(proto + ": curl " + std::to_string(r.exit_code) + " " + r.err);
      });
    }
  }
  for (auto& c : clients) c.join();
  // A zero exit code says only that the transfers worked; whether the decisions were right is read
  // from the saved answers below.
  EXPECT_THAT(failures, testing::IsEmpty());
  for (const auto& proto : kProtocols) {
    for (int i = 0; i < kPerProtocol; ++i) {
      std::string out =
          base::ReadFile(policy_->dir() + "/req-" + proto.substr(2) + "-" + std::to_string(i) + ".out").value;
      EXPECT_THAT(out, HasSubstr(i % 2 == 0 ? "\"allowed\": true" : "\"allowed\": false"))
          << proto << " " << i;
    }
  }
}

}  // namespace
