/*
 * Checks the authorizer by what a caller can observe: the decision, the reason text and the log
 * lines. Policy lists are written as JSON, parsed by Policies and handed to an Authorizer, while
 * requests are built as Req values that start from one fixed user and are varied from there. Tests
 * that look at log lines create a Capture before they evaluate, because it records only during its
 * own lifetime. The logger's verbosity is shared state that outlives a Capture, so the concurrent
 * test sets its own level first. The last two tests call the sorting and search helpers directly,
 * without an Authorizer.
 */
#include "pkg/identity/keystone/authorizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/flags/flags.h"
#include "pkg/klog/klog.h"
#include "tests/support/log_capture.h"

namespace {

using keystone::Attributes;
using keystone::Decision;

// Sets the logger's verbosity, with every line going to standard error.
void SetVerbosity(int v) {
  // Built on the first call and reused afterwards, so the logger's flags are registered on one set
  // only. The set is never deleted, so it stays usable for as long as the test program runs.
  static flags::FlagSet* fs = [] {
    auto* set = new flags::FlagSet("authorizer_test");
    klog::AddFlags(*set);
    return set;
  }();
  klog::SetLogToStderr(true);
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but keeps
  // running.
  ASSERT_TRUE(fs->Parse({"--v=" + std::to_string(v)}).ok());
}

// The logger's lines written while it lives, each as its severity letter, a
// blank and the message ("I matched rule : ..."), with verbosity 6 on.
class Capture {
 public:
  // The member log_ is constructed before this body runs, so capturing is already active when the
  // verbosity changes.
  Capture() { SetVerbosity(6); }
  // Builds a new list on each call, so a result held by a test does not grow when more lines are
  // logged.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) out.push_back(l.severity + " " + l.message);
    return out;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one. The search is for a
  // plain substring, so a needle may be just the start or the middle of a message.
  int Count(std::string_view needle) const {
    auto l = lines();
    return static_cast<int>(
        std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(needle) != s.npos; }));
  }

 private:
  testsupport::LogCapture log_;
};

// Takes the text of a whole JSON array. A parse error fails the test but does not stop it, since
// ASSERT cannot be used in a function that returns a value; the caller then goes on with whatever
// value the result holds.
keystone::policyList Policies(std::string_view text) {
  auto r = keystone::parsePolicies(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.err.message();
  return std::move(r.value);
}

// A request by alice, a member of group "g1" in project p1 (named "demo")
// with the role "member".
struct Req {
  Attributes a;
  // UID stays at its default, the empty string, which the cases on an empty user value and on the
  // failure line depend on.
  Req() {
    a.User.Username = "alice";
    a.User.Groups = std::vector<std::string>{"g1"};
    a.User.Extra = keystone::ExtraMap{{keystone::kExtraProjectID, {"p1"}},
                                      {keystone::kExtraProjectName, {"demo"}},
                                      {keystone::kExtraRoles, {"member"}}};
  }
  // Sets ResourceRequest, the field that separates the two kinds of request. NonResource leaves it
  // false, so a resource request whose texts are all empty still differs from a non-resource one.
  static Req Resource(std::string verb, std::string ns, std::string group, std::string resource) {
    Req r;
    r.a.Verb = std::move(verb);
    r.a.Namespace = std::move(ns);
    r.a.APIGroup = std::move(group);
    r.a.Resource = std::move(resource);
    r.a.ResourceRequest = true;
    return r;
  }
  static Req NonResource(std::string verb, std::string path) {
    Req r;
    r.a.Verb = std::move(verb);
    r.a.Path = std::move(path);
    return r;
  }
  // This and the next two modifiers work on temporaries only. Writing
  // Req(kGetPods).User("mallory") therefore changes a copy, and the shared constant stays as it is
  // for the other cases.
  Req User(std::string name) && {
    a.User.Username = std::move(name);
    return std::move(*this);
  }
  Req NoGroups() && {
    // Leaves the group list unset, which is a different state from a list with no entries.
    a.User.Groups.reset();
    return std::move(*this);
  }
  Req Extra(keystone::ExtraMap e) && {
    // Replaces the whole map and merges nothing: Extra({}) drops the project id, the project name
    // and the roles together.
    a.User.Extra = std::move(e);
    return std::move(*this);
  }
};

// A resource policy for "get pods in ns" by a user condition.
std::string PodsBy(std::string_view match) {
  // The condition is spliced in as raw JSON, so "null", "[]" and a full array all work. The result
  // is a single policy object, and callers add the square brackets that make it a list.
  return std::string(
             R"({"resource":{"verbs":["get"],"resources":["pods"],"version":"","namespace":"ns"},"match":)") +
         std::string(match) + "}";
}

// Fits the policy of PodsBy exactly (get, pods, core group, namespace ns), so in those cases the
// match part alone settles the outcome.
const Req kGetPods = Req::Resource("get", "ns", "", "pods");

// Each row is one policy list, one request and the expected outcome. Some rows turn on a detail:
// user value "" admits mallory because her UID is empty, not because of her name, and project
// value "demo" is compared with the name although the id p1 is present and differs. The row with
// verbs ["get",""] expects them logged as "", "get", since the lists are in sorted order by the
// time the line is written.
TEST(Authorize, DecidesByThePolicyList) {
  struct Case {
    const char* name;
    std::string policies;
    Attributes attrs;
    Decision want;
    // Stricter than mere presence: the loop below wants each of these texts on exactly one line,
    // so a message written twice fails the case.
    std::vector<std::string> expect = {};  // lines holding these texts appear
    std::vector<std::string> forbid = {};  // no line holds these texts
  } cases[] = {
      {"empty list",
       "[]",
       kGetPods.a,
       Decision::kDeny,
       {"I Authorization failed, user: &keystone.userInfo{"}},
      {"match missing",
       R"([{"resource":{"verbs":["get"],"resources":["pods"],"version":"","namespace":"ns"}}])",
       kGetPods.a,
       Decision::kAllow,
       {"I matched rule : "},
       {"Authorization failed"}},
      {"match null", "[" + PodsBy("null") + "]", kGetPods.a, Decision::kAllow},
      {"match empty", "[" + PodsBy("[]") + "]", kGetPods.a, Decision::kAllow},
      {"all entries required",
       "[" + PodsBy(R"([{"type":"user","values":["alice"]},{"type":"group","values":["g2"]}])") + "]",
       kGetPods.a, Decision::kDeny},
      {"values are alternatives",
       "[" + PodsBy(R"([{"type":"user","values":["bob","alice"]},{"type":"group","values":["g2","g1"]}])") +
           "]",
       kGetPods.a, Decision::kAllow},
      {"unknown type after a failing entry is never looked at",
       "[" + PodsBy(R"([{"type":"user","values":["bob"]},{"type":"Group","values":["*"]}])") + "]",
       kGetPods.a,
       Decision::kDeny,
       {},
       {"unknown type"}},
      {"Group is an unknown type even with *",
       "[" + PodsBy(R"([{"type":"Group","values":["*"]}])") + "]",
       kGetPods.a,
       Decision::kDeny,
       {"W unknown type Group"}},
      {"empty type is unknown",
       "[" + PodsBy(R"([null])") + "]",
       kGetPods.a,
       Decision::kDeny,
       {"W unknown type "}},
      {"group * without groups", "[" + PodsBy(R"([{"type":"group","values":["*"]}])") + "]",
       Req(kGetPods).NoGroups().a, Decision::kAllow},
      {"group without groups", "[" + PodsBy(R"([{"type":"group","values":["g1"]}])") + "]",
       Req(kGetPods).NoGroups().a, Decision::kDeny},
      {"empty user value holds by the empty uid", "[" + PodsBy(R"([{"type":"user","values":[""]}])") + "]",
       Req(kGetPods).User("mallory").a, Decision::kAllow},
      {"project by id", "[" + PodsBy(R"([{"type":"project","values":["p1"]}])") + "]", kGetPods.a,
       Decision::kAllow},
      {"project by name when the id does not match",
       "[" + PodsBy(R"([{"type":"project","values":["demo"]}])") + "]", kGetPods.a, Decision::kAllow},
      {"project by name when the id is missing",
       "[" + PodsBy(R"([{"type":"project","values":["demo"]}])") + "]",
       Req(kGetPods).Extra({{keystone::kExtraProjectName, {"demo"}}}).a, Decision::kAllow},
      {"project without either key", "[" + PodsBy(R"([{"type":"project","values":["demo","p1"]}])") + "]",
       Req(kGetPods).Extra({}).a, Decision::kDeny},
      {"project * without either key", "[" + PodsBy(R"([{"type":"project","values":["*"]}])") + "]",
       Req(kGetPods).Extra({}).a, Decision::kAllow},
      {"role", "[" + PodsBy(R"([{"type":"role","values":["admin","member"]}])") + "]", kGetPods.a,
       Decision::kAllow},
      {"role without a roles key", "[" + PodsBy(R"([{"type":"role","values":["member"]}])") + "]",
       Req(kGetPods).Extra({{keystone::kExtraProjectID, {"p1"}}}).a, Decision::kDeny},
      {"role with no roles", "[" + PodsBy(R"([{"type":"role","values":["member"]}])") + "]",
       Req(kGetPods).Extra({{keystone::kExtraRoles, {}}}).a, Decision::kDeny},
      {"role * with no roles", "[" + PodsBy(R"([{"type":"role","values":["*"]}])") + "]",
       Req(kGetPods).Extra({{keystone::kExtraRoles, {}}}).a, Decision::kAllow},
      {"empty version is the core group only",
       R"([{"resource":{"verbs":["*"],"resources":["*"],"version":"","namespace":"*"}}])",
       Req::Resource("get", "ns", "apps", "deployments").a, Decision::kDeny},
      {"* in a version", R"([{"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"}}])",
       Req::Resource("get", "ns", "apps", "deployments").a, Decision::kAllow},
      {"* only as a whole verb",
       R"([{"resource":{"verbs":["g*"],"resources":["*"],"version":"*","namespace":"*"}}])", kGetPods.a,
       Decision::kDeny},
      {"a verb with * matches itself",
       R"([{"resource":{"verbs":["g*"],"resources":["*"],"version":"*","namespace":"*"}}])",
       Req::Resource("g*", "ns", "", "pods").a, Decision::kAllow},
      {"* only as a whole path", R"([{"nonresource":{"verbs":["get"],"path":"/api/*"}}])",
       Req::NonResource("get", "/api/v1").a, Decision::kDeny},
      {"paths compare whole", R"([{"nonresource":{"verbs":["get"],"path":"/api"}}])",
       Req::NonResource("get", "/api/v1").a, Decision::kDeny},
      {"namespace * inside a text",
       R"([{"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"n*"}}])", kGetPods.a,
       Decision::kDeny},
      {"case-sensitive verbs",
       R"([{"resource":{"verbs":["GET"],"resources":["*"],"version":"*","namespace":"*"}}])", kGetPods.a,
       Decision::kDeny},
      {"case-sensitive user", "[" + PodsBy(R"([{"type":"user","values":["Alice"]}])") + "]", kGetPods.a,
       Decision::kDeny},
      {"non-resource empty verb never matches",
       R"([{"nonresource":{"verbs":["get",""],"path":"*"}}])",
       Req::NonResource("get", "/healthz").a,
       Decision::kDeny,
       {R"(I verb is empty. skipping : keystone.policy{ResourceSpec:(*keystone.resourcePolicySpec)(nil), )"
        R"(NonResourceSpec:&keystone.nonResourcePolicySpec{Verbs:[]string{"", "get"}, NonResourcePath:&"*"}, )"
        R"(Match:[]keystone.policyMatch(nil)})"}},
      {"resource empty verb matches the empty verb",
       R"([{"resource":{"verbs":[""],"resources":["*"],"version":"*","namespace":"*"}}])",
       Req::Resource("", "ns", "", "pods").a,
       Decision::kAllow,
       {},
       {"verb is empty"}},
      {"no verbs",
       R"([{"resource":{"resources":["*"],"version":"*","namespace":"*"}}, {"nonresource":{"path":"*"}}])",
       kGetPods.a, Decision::kDeny},
      {"no resources", R"([{"resource":{"verbs":["*"],"resources":[],"version":"*","namespace":"*"}}])",
       kGetPods.a, Decision::kDeny},
      {"path absent",
       R"([{"nonresource":{"verbs":["get"]}}])",
       Req::NonResource("get", "/healthz").a,
       Decision::kDeny,
       {"I path should be set. skipping : keystone.policy{"}},
      {"both sections",
       R"([{"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"},)"
       R"("nonresource":{"verbs":["*"],"path":"*"}}])",
       kGetPods.a,
       Decision::kDeny,
       {"I Policy has both resource and nonresource sections. skipping : &keystone.policy{ResourceSpec:&"},
       {"matched rule"}},
      {"neither section and null entries are passed over",
       R"([{"match":[]}, null, {"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"}}])",
       kGetPods.a,
       Decision::kAllow,
       {"I matched rule"},
       {"skipping"}},
      {"version absent never matches, the walk goes on",
       R"([{"resource":{"verbs":["*"],"resources":["*"],"namespace":"*"}},)"
       R"( {"resource":{"verbs":["*"],"resources":["*"],"version":"*"}},)"
       R"( {"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"}}])",
       kGetPods.a,
       Decision::kAllow,
       {"I version should be set. skipping : keystone.policy{ResourceSpec:&keystone.resourcePolicySpec{",
        "I namespace should be set. skipping : keystone.policy{"}},
      {"attributes in the failure line",
       R"([{"nonresource":{"verbs":["get"],"path":"/x"}}])",
       Req::NonResource("get", "/healthz").a,
       Decision::kDeny,
       {R"(I Authorization failed, user: &keystone.userInfo{Username:"alice", UID:"", Groups:[]string{"g1"}, )"
        R"(Extra:map[string][]string{"alpha.kubernetes.io/identity/project/id":[]string{"p1"}, )"
        R"("alpha.kubernetes.io/identity/project/name":[]string{"demo"}, )"
        R"("alpha.kubernetes.io/identity/roles":[]string{"member"}}}, attributes: keystone.Attributes{User:&)"
        R"(keystone.userInfo{Username:"alice", )",
        R"(}, Verb:"get", Namespace:"", APIGroup:"", APIVersion:"", Resource:"", Subresource:"", Name:"", )"
        R"(ResourceRequest:false, Path:"/healthz"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Capture for each case keeps the lines of earlier cases out of the counts below.
    Capture logs;
    keystone::Authorizer authz("https://keystone.example/v3", nullptr, Policies(c.policies));
    auto got = authz.Authorize(c.attrs);
    EXPECT_EQ(got.decision, c.want);
    // The reason is filled in for a denial only. A denial is a normal result and not an error, so
    // err stays ok in both outcomes.
    EXPECT_EQ(got.reason, c.want == Decision::kAllow ? "" : "No policy matched.");
    EXPECT_TRUE(got.err.ok());
    // Each evaluation ends in exactly one summary line, a failure line for a denial or a matched
    // rule for an allowance, and never both.
    EXPECT_EQ(logs.Count("Authorization failed"), c.want == Decision::kDeny ? 1 : 0);
    EXPECT_EQ(logs.Count("matched rule"), c.want == Decision::kAllow ? 1 : 0);
    for (const auto& e : c.expect) EXPECT_EQ(logs.Count(e), 1) << "missing line with: " << e;
    for (const auto& f : c.forbid) EXPECT_EQ(logs.Count(f), 0) << "unexpected line with: " << f;
  }
}

// The second policy would allow this request as well, so the single matched line, showing the
// first policy, proves that the walk stops at the first match.
TEST(Authorize, FirstMatchDecidesAndItsLineShowsSortedLists) {
  Capture logs;
  keystone::Authorizer authz("", nullptr, Policies(R"([
    {"resource":{"verbs":["watch","list","get"],"resources":["services","pods"],"version":"","namespace":"*"},
     "match":[{"type":"user","values":["zed","alice"]}]},
    {"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"}}])"));
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kAllow);
  auto lines = logs.lines();
  // Has to be an ASSERT: it guarantees at least one line, and calling back() on an empty vector
  // would be undefined behaviour.
  ASSERT_EQ(logs.Count("matched rule"), 1);
  // Compares the complete text, so key order and indentation count too. The values zed, alice come
  // out as alice, zed, and the verbs watch, list, get as get, list, watch.
  EXPECT_EQ(lines.back(), R"(I matched rule : {
  "resource": {
    "verbs": [
      "get",
      "list",
      "watch"
    ],
    "resources": [
      "pods",
      "services"
    ],
    "version": "",
    "namespace": "*"
  },
  "match": [
    {
      "type": "user",
      "values": [
        "alice",
        "zed"
      ]
    }
  ]
})");
}

// Each kind of section against each kind of request: a section decides only
// requests of its own kind, also when its texts are wildcards or empty, which
// would otherwise pass for the other kind's empty fields.
TEST(Authorize, ASectionDecidesOnlyItsOwnKindOfRequest) {
  const Req resource = Req::Resource("get", "ns", "", "secrets");
  const Req core_empty = Req::Resource("get", "", "", "");  // a resource request with empty fields
  const Req nonresource = Req::NonResource("get", "/version");
  const Req nonresource_empty = Req::NonResource("get", "");
  // The policy is one JSON object without brackets, and is_resource tells which section it holds.
  struct Rule {
    const char* name;
    const char* policy;
    bool is_resource;
  } rules[] = {
      {"resource, all wildcards",
       R"({"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"}})", true},
      {"resource, empty texts",
       R"({"resource":{"verbs":["get"],"resources":[""],"version":"","namespace":""}})", true},
      {"nonresource, path *", R"({"nonresource":{"verbs":["*"],"path":"*"}})", false},
      {"nonresource, empty path", R"({"nonresource":{"verbs":["get"],"path":""}})", false},
  };
  struct Request {
    const char* name;
    // A reference, so the four Req objects above must stay named locals that outlive this array.
    const Req& req;
    bool is_resource;
    // Whether the texts of the rules above (wildcards or empty) fit it.
    bool fits_empty_rules;
  } requests[] = {
      {"resource request", resource, true, false},
      {"resource request with empty fields", core_empty, true, true},
      {"non-resource request", nonresource, false, false},
      {"non-resource request with an empty path", nonresource_empty, false, true},
  };
  for (const auto& rule : rules) {
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(rule.name) + " x " + request.name);
      // The rule's name is part of the logic: a rule counts as a wildcard rule unless its name
      // contains "empty". Renaming a rule can therefore change what the test expects.
      bool wildcard_rule = std::string_view(rule.name).find("empty") == std::string_view::npos;
      // The kinds must agree first; after that a wildcard rule fits both requests of its kind, and
      // an empty-text rule only the request with empty fields. Of the 16 pairs this allows 6: two
      // for each wildcard rule and one for each empty-text rule.
      Decision want = rule.is_resource == request.is_resource && (wildcard_rule || request.fits_empty_rules)
                          ? Decision::kAllow
                          : Decision::kDeny;
      keystone::Authorizer authz("", nullptr, Policies(std::string("[") + rule.policy + "]"));
      EXPECT_EQ(authz.Authorize(request.req.a).decision, want);
    }
  }
}

// The policy of the report: demo may read pods and every non-resource URL.
// Before, the non-resource rule's "path":"*" matched the empty path of every
// resource request and granted get on secrets.
TEST(Authorize, NonResourceWildcardGrantsNoResources) {
  keystone::Authorizer authz("", nullptr, Policies(R"([
    {"resource": {"verbs": ["get","list"], "resources": ["pods"], "version": "*", "namespace": "*"},
     "match": [{"type": "project", "values": ["demo"]}]},
    {"nonresource": {"verbs": ["get"], "path": "*"},
     "match": [{"type": "project", "values": ["demo"]}]}])"));
  // Allowed by the first policy. Its project condition holds through the project name, because the
  // id of the request is p1.
  EXPECT_EQ(authz.Authorize(Req::Resource("get", "ns", "", "pods").a).decision, Decision::kAllow);
  // Secrets is missing from the first policy's resources, and the second policy has no say over
  // resource requests. The next check repeats this with an empty namespace.
  EXPECT_EQ(authz.Authorize(Req::Resource("get", "ns", "", "secrets").a).decision, Decision::kDeny);
  EXPECT_EQ(authz.Authorize(Req::Resource("get", "", "", "secrets").a).decision, Decision::kDeny);
  EXPECT_EQ(authz.Authorize(Req::NonResource("get", "/version").a).decision, Decision::kAllow);
  EXPECT_EQ(authz.Authorize(Req::NonResource("get", "/healthz").a).decision, Decision::kAllow);
  // The path wildcard does not widen the verbs: post is not listed, so the same path that get may
  // read is denied here.
  EXPECT_EQ(authz.Authorize(Req::NonResource("post", "/healthz").a).decision, Decision::kDeny);
}

// Broken sections are reported on every evaluation that reaches them, as
// before, whatever kind of request reached them.
TEST(Authorize, BrokenSectionsAreReportedForEitherKindOfRequest) {
  // Each of the three policies lacks one thing: a non-empty verb, a path and a version. None of
  // them can match, so both kinds of request reach the end of the list.
  keystone::Authorizer authz("", nullptr, Policies(R"([
    {"nonresource":{"verbs":["get",""],"path":"*"}},
    {"nonresource":{"verbs":["get"]}},
    {"resource":{"verbs":["*"],"resources":["*"],"namespace":"*"}}])"));
  for (const Req& r : {kGetPods, Req::NonResource("get", "/healthz")}) {
    // The authorizer is shared by both rounds but the Capture is not, so a count of 1 in the
    // second round shows that the messages are repeated for each evaluation.
    Capture logs;
    EXPECT_EQ(authz.Authorize(r.a).decision, Decision::kDeny);
    EXPECT_EQ(logs.Count("I verb is empty. skipping : "), 1);
    EXPECT_EQ(logs.Count("I path should be set. skipping : "), 1);
    EXPECT_EQ(logs.Count("I version should be set. skipping : "), 1);
  }
}

TEST(Authorize, SwapsAndEmptinessUnderTheLock) {
  keystone::Authorizer authz("", nullptr, {});
  EXPECT_TRUE(authz.PolicyListEmpty());
  // A list holding one null entry is not empty, although that entry can never match, so the
  // emptiness check and the denial below do not contradict each other.
  authz.SetPolicyList(Policies("[null]"));
  EXPECT_FALSE(authz.PolicyListEmpty());
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kDeny);
  authz.SetPolicyList(Policies("[" + PodsBy("[]") + "]"));
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kAllow);
}

// Readers walk a snapshot without the lock while the list is replaced again
// and again; every evaluation sees one whole list. Run under TSan.
TEST(Authorize, ThirtyTwoEvaluatorsAndAReloader) {
  // Both lists decide kGetPods, in opposite ways, only at their last policy,
  // so an evaluation that mixed them would show as a wrong count.
  auto make = [](bool allow) {
    // The 50 filler policies all cover get on pods, so each is examined down to its match part and
    // fails there: alice has the role member, not viewer or r0 to r49. Every filler ends in a
    // comma, which is valid only because a last policy always follows.
    std::string text = "[";
    for (int i = 0; i < 50; ++i) {
      text += R"({"resource":{"verbs":["watch","list","get"],"resources":["services","pods"],"version":"",)"
              R"("namespace":"*"},"match":[{"type":"role","values":["r)" +
              std::to_string(i) + R"(","viewer"]}]},)";
    }
    // The two lists differ in this one role, member against nobody. The values are written out of
    // order, so sorting has real work to do on every new list.
    text += allow ? PodsBy(R"([{"type":"role","values":["x","member"]}])")
                  : PodsBy(R"([{"type":"role","values":["x","nobody"]}])");
    return text + "]";
  };
  const std::string allow = make(true), deny = make(false);
  // Must come before any thread starts. It also keeps the detailed messages of level 6 out of the
  // many evaluations that follow.
  SetVerbosity(0);
  keystone::Authorizer authz("", nullptr, Policies(allow));
  constexpr int kThreads = 32, kRounds = 300;
  // Tells the reloader that evaluators are still at work, so swaps continue for as long as there
  // are readers.
  std::atomic<bool> reloading{true};
  std::atomic<int> allowed{0}, denied{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures locals by reference, which is sound because all threads are joined before this test
    // returns.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = authz.Authorize(kGetPods.a);
        (got.decision == Decision::kAllow ? allowed : denied)++;
        // Decision and reason must belong together even when the list is swapped during the call.
        EXPECT_EQ(got.reason, got.decision == Decision::kAllow ? "" : "No policy matched.");
        // Both lists have 51 entries, so an empty list seen at any moment would mean a swap had
        // exposed an intermediate state.
        EXPECT_FALSE(authz.PolicyListEmpty());
      }
    });
  }
  std::thread reloader([&] {
    // Ends on the allowing list, whatever the interleaving was.
    for (int i = 0; i < 200 || reloading.load(); ++i) {
      // Even rounds install the allowing list and odd ones the denying list. The text is parsed
      // anew each time, so every swap hands over a freshly built list.
      authz.SetPolicyList(Policies(i % 2 ? deny : allow));
      // An upper bound, so the loop ends even if the flag is not cleared. At the other end, at
      // least 200 swaps take place even when the evaluators finish early.
      if (i > 100000) break;
    }
    // Needed because the loop may stop after either list: if it ends after round 199, the denying
    // list is in place.
    authz.SetPolicyList(Policies(allow));
  });
  // The order matters: evaluators are joined first, then the flag is cleared, then the reloader is
  // joined. Joining the reloader before clearing the flag would keep it swapping until its upper
  // bound.
  for (auto& t : threads) t.join();
  reloading = false;
  reloader.join();
  // Every evaluation falls into exactly one of the counters, so they add up to 32 * 300 = 9600.
  // How they split depends on timing and is not checked.
  EXPECT_EQ(allowed.load() + denied.load(), kThreads * kRounds);
  // The reloader has finished by now, so its final allowing list is the one in force.
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kAllow);
}

TEST(SortPolicyLists, SortsWhatEvaluationSearches) {
  auto pl = Policies(R"([{"resource":{"verbs":["watch","get"],"resources":["services","pods"],
    "version":"","namespace":"*"},"match":[{"type":"user","values":["zed","alice"]}]},
    null, {"nonresource":{"verbs":["put","get"],"path":"/b"}}])");
  // Sorts in place and leaves the order of the policies alone. The null entry must be stepped over
  // and keep its position, which is why the non-resource policy is still found at index 2.
  keystone::SortPolicyLists(pl);
  EXPECT_EQ(*pl[0]->ResourceSpec->Verbs, (std::vector<std::string>{"get", "watch"}));
  EXPECT_EQ(*pl[0]->ResourceSpec->Resources, (std::vector<std::string>{"pods", "services"}));
  // Match values are sorted along with verbs and resources, since conditions on users, groups,
  // projects and roles are looked up in them.
  EXPECT_EQ(*(*pl[0]->Match)[0].Values, (std::vector<std::string>{"alice", "zed"}));
  EXPECT_EQ(*pl[2]->NonResourceSpec->Verbs, (std::vector<std::string>{"get", "put"}));
}

// The list must already be sorted. The two misses lie beyond its ends: "delete" sorts before "get"
// and "zzz" after "watch", so the search must cope with a position past the last entry.
TEST(FindString, SearchesASortedList) {
  const std::vector<std::string> l = {"get", "list", "watch"};
  EXPECT_TRUE(keystone::findString("list", l));
  EXPECT_FALSE(keystone::findString("delete", l));
  EXPECT_FALSE(keystone::findString("zzz", l));
  // An empty list holds nothing, not even the empty string, while the next check shows that "" is
  // an ordinary value that is found when it is listed.
  EXPECT_FALSE(keystone::findString("", std::vector<std::string>{}));
  EXPECT_TRUE(keystone::findString("", std::vector<std::string>{""}));
}

}  // namespace
