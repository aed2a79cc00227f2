/*
 * Checks how an authorizer built from a JSON policy list decides requests, and what it logs while
 * doing so. A test parses policy text, builds an authorizer from it, passes in request attributes,
 * and compares the decision and sometimes the captured log lines. Log lines matter because a
 * decision alone does not tell which rule matched or why one was skipped. The logger's verbosity
 * is shared by the whole process, so a test sets the level it needs before it evaluates anything.
 * The later tests cover replacing the list, evaluating it from several threads during replacement,
 * and the string search that sorts the list it is given.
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
  // Built on the first call and kept for the life of the process, so the logger's flags are
  // registered on this set once; later calls only parse a new value into it.
  static flags::FlagSet* fs = [] {
    auto* set = new flags::FlagSet("authorizer_test");
    klog::AddFlags(*set);
    return set;
  }();
  klog::SetLogToStderr(true);
  // A failed ASSERT returns from this helper only, not from the test that called it, and it
  // compiles here because the function returns void.
  ASSERT_TRUE(fs->Parse({"--v=" + std::to_string(v)}).ok());
}

// The logger's lines written while it lives, each as its severity letter, a
// blank and the message ("I matched rule : ..."), with verbosity 6 on.
class Capture {
 public:
  // The member log_ is constructed before this body runs, so capturing has already begun when the
  // verbosity is raised.
  Capture() { SetVerbosity(6); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) out.push_back(l.severity + " " + l.message);
    return out;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one, and a message with line
  // breaks in it is still one line. Since the severity letter is part of the searched text, a
  // needle such as "W unknown type" also pins the severity.
  int Count(std::string_view needle) const {
    auto l = lines();
    return static_cast<int>(
        std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(needle) != s.npos; }));
  }

 private:
  testsupport::LogCapture log_;
};

// Parses policy text for a test. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value; on a parse error the test is marked failed, with the text and the
// error message, and execution goes on with whatever value the result holds.
keystone::policyList Policies(std::string_view text) {
  auto r = keystone::parsePolicies(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.err.message();
  return std::move(r.value);
}

// A request by alice, a member of group "g1" in project p1 (named "demo")
// with the role "member".
struct Req {
  Attributes a;
  Req() {
    // The UID is left empty on purpose for the table below: a user condition with the value ""
    // matches through that empty UID even when the name is "mallory".
    a.User.Username = "alice";
    a.User.Groups = std::vector<std::string>{"g1"};
    // Each key maps to a list of strings. The project id and name are separate keys, so a project
    // condition can hold by either one: "p1" matches the first and "demo" the second.
    a.User.Extra = keystone::ExtraMap{{keystone::kExtraProjectID, {"p1"}},
                                      {keystone::kExtraProjectName, {"demo"}},
                                      {keystone::kExtraRoles, {"member"}}};
  }
  // Builds a request for a resource and sets ResourceRequest. An empty group means the core group,
  // which a policy selects with an empty version.
  static Req Resource(std::string verb, std::string ns, std::string group, std::string resource) {
    Req r;
    r.a.Verb = std::move(verb);
    r.a.Namespace = std::move(ns);
    r.a.APIGroup = std::move(group);
    r.a.Resource = std::move(resource);
    r.a.ResourceRequest = true;
    return r;
  }
  // Leaves the namespace, group and resource empty and ResourceRequest unset. That is why a
  // resource section with resources [""], version "*" and namespace "" is expected to match a
  // "get" of "/healthz": the empty fields are compared like any other value.
  static Req NonResource(std::string verb, std::string path) {
    Req r;
    r.a.Verb = std::move(verb);
    r.a.Path = std::move(path);
    return r;
  }
  // This and the two modifiers after it work on temporaries only, so the shared kGetPods cannot be
  // altered by accident; a case copies it first, as in Req(kGetPods).User("mallory").
  Req User(std::string name) && {
    a.User.Username = std::move(name);
    return std::move(*this);
  }
  // Makes the group list absent, which differs from present but empty. A group condition with "*"
  // still holds then, while one with "g1" does not.
  Req NoGroups() && {
    a.User.Groups.reset();
    return std::move(*this);
  }
  // Replaces the whole map instead of merging into it, so a key that is not passed is gone.
  // Passing only the project name therefore tests a request without a project id or roles.
  Req Extra(keystone::ExtraMap e) && {
    a.User.Extra = std::move(e);
    return std::move(*this);
  }
};

// A resource policy for "get pods in ns" by a user condition.
std::string PodsBy(std::string_view match) {
  // The match text is pasted in unquoted, so it may be an array, "[]" or "null". The result is a
  // single policy object; callers add the surrounding brackets that make it a list.
  return std::string(
             R"({"resource":{"verbs":["get"],"resources":["pods"],"version":"","namespace":"ns"},"match":)") +
         std::string(match) + "}";
}

// The request most cases start from: alice doing "get" on "pods" in namespace "ns" of the core
// group, which is what PodsBy's resource section covers, leaving the match part to decide.
const Req kGetPods = Req::Resource("get", "ns", "", "pods");

TEST(Authorize, DecidesByThePolicyList) {
  struct Case {
    const char* name;
    std::string policies;
    Attributes attrs;
    Decision want;
    // Each text must be found in exactly one line, so a message logged twice fails the case too.
    // Long lines are given as separate pieces, which leaves out the part between them.
    std::vector<std::string> expect = {};  // lines holding these texts appear
    // Needed where the decision cannot show the difference. With user ["bob"] ahead of an unknown
    // type the answer is a denial either way; only the absence of "unknown type" proves that
    // evaluation stopped at the first failing entry.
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
      {"resource section matches a non-resource request",
       R"([{"resource":{"verbs":["get"],"resources":[""],"version":"*","namespace":""}}])",
       Req::NonResource("get", "/healthz").a, Decision::kAllow},
      {"non-resource section matches a resource request",
       R"([{"nonresource":{"verbs":["get"],"path":""}}, {"nonresource":{"verbs":["list"],"path":"*"}}])",
       Req::Resource("list", "ns", "apps", "deployments").a, Decision::kAllow},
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
    // A new capture for each case, created before the evaluation, so that the counts below cover
    // this case alone.
    Capture logs;
    // Each case gets its own authorizer and freshly parsed list, so neither policies nor the
    // sorting done during evaluation carry over from one case to the next.
    keystone::Authorizer authz("https://keystone.example/v3", nullptr, Policies(c.policies));
    auto got = authz.Authorize(c.attrs);
    EXPECT_EQ(got.decision, c.want);
    // A denial is an ordinary result with a fixed reason, not an error; an allowed request carries
    // no reason.
    EXPECT_EQ(got.reason, c.want == Decision::kAllow ? "" : "No policy matched.");
    EXPECT_TRUE(got.err.ok());
    // The two summary lines exclude each other: a denial logs one failure line and no match line,
    // an allowed request the reverse. This holds for skipped policies as well, which log their own
    // line and let the walk continue.
    EXPECT_EQ(logs.Count("Authorization failed"), c.want == Decision::kDeny ? 1 : 0);
    EXPECT_EQ(logs.Count("matched rule"), c.want == Decision::kAllow ? 1 : 0);
    for (const auto& e : c.expect) EXPECT_EQ(logs.Count(e), 1) << "missing line with: " << e;
    for (const auto& f : c.forbid) EXPECT_EQ(logs.Count(f), 0) << "unexpected line with: " << f;
  }
}

// Both policies cover the request, so the decision would be the same whichever one matched; the
// logged rule is what shows that the first was used. Its lists were written out of order, and
// "watch", "list", "get" must come out as "get", "list", "watch".
TEST(Authorize, FirstMatchDecidesAndItsLineShowsSortedLists) {
  Capture logs;
  keystone::Authorizer authz("", nullptr, Policies(R"([
    {"resource":{"verbs":["watch","list","get"],"resources":["services","pods"],"version":"","namespace":"*"},
     "match":[{"type":"user","values":["zed","alice"]}]},
    {"resource":{"verbs":["*"],"resources":["*"],"version":"*","namespace":"*"}}])"));
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kAllow);
  auto lines = logs.lines();
  // Stops the test if no match line was logged, because calling back() on an empty vector is
  // undefined.
  ASSERT_EQ(logs.Count("matched rule"), 1);
  // The rule is logged as one message of indented JSON, so the line breaks and blanks inside this
  // raw string are part of the comparison. It must also be the last thing logged.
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

TEST(Authorize, SwapsAndEmptinessUnderTheLock) {
  keystone::Authorizer authz("", nullptr, {});
  EXPECT_TRUE(authz.PolicyListEmpty());
  // A null entry still counts as an entry: the list is no longer empty, yet it matches nothing and
  // the request is denied.
  authz.SetPolicyList(Policies("[null]"));
  EXPECT_FALSE(authz.PolicyListEmpty());
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kDeny);
  // Replaces the list on the same authorizer, and the next evaluation must already use the new
  // one.
  authz.SetPolicyList(Policies("[" + PodsBy("[]") + "]"));
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kAllow);
}

// Four threads evaluate while a fifth keeps replacing the list, to exercise the locking between
// readers and a writer.
TEST(Authorize, ConcurrentEvaluationsAndReloads) {
  // The verbs, resources and values are all out of order, so evaluating a freshly set list has
  // sorting to do while other threads are reading; already sorted lists would leave that untested.
  const std::string allow = R"([{"resource":{"verbs":["list","get"],"resources":["pods","a"],"version":"",)"
                            R"("namespace":"*"},"match":[{"type":"role","values":["x","member"]}]}])";
  // Sets a known level whatever an earlier test left behind, and does so before any thread starts,
  // since the setting is shared.
  SetVerbosity(0);
  keystone::Authorizer authz("", nullptr, Policies(allow));
  std::vector<std::thread> threads;
  // Atomic because four threads increment it. At most 4 * 200 = 800 evaluations can be allowed; no
  // lower bound is checked, as an evaluation may meet the empty list at any time.
  std::atomic<int> allowed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (authz.Authorize(kGetPods.a).decision == Decision::kAllow) ++allowed;
        (void)authz.PolicyListEmpty();
      }
    });
  }
  // Even rounds set the empty list and odd rounds the allowing one. The last round is i = 49,
  // which is odd, so the allowing list stays in force.
  threads.emplace_back([&] {
    // Ends on the allowing list, whatever the interleaving was.
    for (int i = 0; i < 50; ++i) authz.SetPolicyList(Policies(i % 2 ? allow : "[]"));
  });
  // All threads must be joined before the checks and before the locals they hold by reference go
  // away; destroying a std::thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  // Each evaluation saw one whole list or the other; the one in force at the
  // end decides.
  EXPECT_LE(allowed.load(), 800);
  EXPECT_EQ(authz.Authorize(kGetPods.a).decision, Decision::kAllow);
}

// The search reorders the vector passed to it, so a caller must own the list and must not rely on
// its original order afterwards.
TEST(FindString, SortsTheCallersListOnce) {
  std::vector<std::string> l = {"watch", "get", "list"};
  EXPECT_TRUE(keystone::findString("list", l));
  EXPECT_EQ(l, (std::vector<std::string>{"get", "list", "watch"}));
  // Two misses at opposite ends of the sorted list: "delete" would come before "get", and "zzz"
  // would come after "watch", where a sorted search runs off the end.
  EXPECT_FALSE(keystone::findString("delete", l));
  EXPECT_FALSE(keystone::findString("zzz", l));
  // An empty list holds nothing, not even the empty string, whereas a list with one empty string
  // does hold it. Policies depend on this difference: a resource section without verbs matches no
  // request, but one with the verb "" matches a request whose verb is empty.
  std::vector<std::string> empty;
  EXPECT_FALSE(keystone::findString("", empty));
  std::vector<std::string> one_empty = {""};
  EXPECT_TRUE(keystone::findString("", one_empty));
}

}  // namespace
