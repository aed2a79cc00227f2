// The corbisk binary end to end: command line, the environment road (stdin
// not a terminal), the console road (a real pseudo-terminal), and what it
// makes of Keystone's answers. A stub Keystone of our own answers here, for
// the statuses and broken answers a real Keystone cannot be made to give;
// corbisk_keystone_test runs the same roads against the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/json/json.h"
#include "tests/integration/corbisk_harness.h"
#include "tests/support/stub_server.h"
#include "tests/support/test_proxy.h"

namespace corbisk_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::StubRequest;
using testsupport::StubResponse;

constexpr char kToken[] = "gAAAAABmXyZ-token_for-tests0123456789";

// Builds the exact bytes expected on standard output, tabs and final line end included. The
// arguments are pasted in unescaped, so a token with quotes in it must be passed in its
// JSON-escaped form.
std::string Document(const std::string& token, const std::string& expiry) {
  return "{\n"
         "\t\"apiVersion\": \"client.authentication.k8s.io/v1beta1\",\n"
         "\t\"kind\": \"ExecCredential\",\n"
         "\t\"status\": {\n"
         "\t\t\"token\": \"" +
         token +
         "\",\n"
         "\t\t\"expirationTimestamp\": \"" +
         expiry +
         "\"\n"
         "\t}\n"
         "}\n";
}

// The same document with an empty status: no token and no expiry. Expected when Keystone refuses
// the credentials with a 401.
const char kRejection[] =
    "{\n"
    "\t\"apiVersion\": \"client.authentication.k8s.io/v1beta1\",\n"
    "\t\"kind\": \"ExecCredential\",\n"
    "\t\"status\": {}\n"
    "}\n";

// A token-creation answer.
StubResponse Created(const std::string& body, int status = 201, bool with_token = true) {
  // Passing with_token as false leaves the header off, both for tests of its absence and for tests
  // that add an X-Subject-Token value of their own, which would otherwise be a second header.
  StubResponse r = testsupport::JSONResponse(status, body);
  if (with_token) r.headers.push_back({"X-Subject-Token", kToken});
  return r;
}

std::string TokenBody(const std::string& expires_at) {
  return R"({"token": {"methods": ["password"], "expires_at": ")" + expires_at +
         R"(", "user": {"id": "u1", "name": "alice"}}})";
}

// Gives each test its own stub Keystone, home directory and request mark. The test swaps answer_
// while the stub calls it, so both sides take mu_. Each Run starts a new process, so what passes
// from one case to the next is the current answer and the stub's request log.
class CorbiskTest : public ::testing::Test {
 protected:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  CorbiskTest()
      : keystone_([this](const StubRequest& r) {
          std::lock_guard<std::mutex> lock(mu_);
          // The handler runs with the lock held: requests are answered one at a time, and a
          // handler that called Answer itself would deadlock.
          return answer_(r);
        }) {}

  // What the stub Keystone answers from now on.
  void Answer(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(h);
  }
  void Answer(StubResponse r) {
    // The response is captured by value, so the same answer serves any number of requests and does
    // not depend on the caller's object.
    Answer([r](const StubRequest&) { return r; });
  }
  // The requests the stub saw since the last Forget.
  std::vector<StubRequest> Requests() const {
    std::vector<StubRequest> all = keystone_.requests();
    // Skips the first seen_ entries of the stub's log: with three requests logged and seen_ at 2,
    // the result holds just the third.
    return std::vector<StubRequest>(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
  }
  // Moves the mark and leaves the log itself alone. Loops that expect exactly one request for each
  // case call this before the run.
  void Forget() { seen_ = keystone_.request_count(); }

  // An environment with nothing of the caller's in it: no proxies, no OS_*.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // RunProcess clears the inherited environment and execve gets the list as it stands, so the
    // child sees these entries and the extras and nothing from the shell that runs the tests.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // The usual password environment against the stub.
  std::vector<std::string> PasswordEnv(std::vector<std::string> extra = {}) const {
    // The domain name is needed here: both the user name and the project name are refused without
    // one, and the run would end before a request is sent.
    std::vector<std::string> env = Env({"OS_AUTH_URL=" + keystone_.URL() + "/v3", "OS_USERNAME=alice",
                                        "OS_PASSWORD=pw", "OS_DOMAIN_NAME=Default", "OS_PROJECT_NAME=demo"});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // stdin_path keeps its default of /dev/null and the child has a session of its own, so it finds
  // no terminal and takes its answers from the environment. The console tests use PtyProcess
  // instead.
  ProcessResult Run(std::vector<std::string> env, std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.argv = {CorbiskPath()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    return RunProcess(o);
  }

  TempDir home_;
  std::mutex mu_;
  Handler answer_ = [](const StubRequest&) {
    return Created(TokenBody("2024-05-06T10:20:30.000000Z"));
  };  // guarded by mu_
  // Declared after mu_ and answer_, so it is built after them and destroyed before them; its
  // handler uses both. Moving it up would let the stub outlive what it calls.
  testsupport::StubServer keystone_;
  size_t seen_ = 0;
};

// ---- command line ---------------------------------------------------------------

TEST_F(CorbiskTest, UsageListsTheFifteenFlagsAndHidesSecretDefaults) {
  // The environment supplies flag defaults, which the usage text prints. Both secrets are set here
  // because a default that leaks could not be seen otherwise.
  ProcessResult r = Run(Env({"OS_AUTH_URL=http://keystone.example:5000/v3", "OS_PASSWORD=hunter2",
                             "OS_APPLICATION_CREDENTIAL_SECRET=sekrit", "OS_USERNAME=alice",
                             "OS_APPLICATION_CREDENTIAL_ID=app-id"}),
                        {"--help"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("Usage of " + CorbiskPath() + ":\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.err, Not(HasSubstr("sekrit")));
  EXPECT_THAT(r.out, Not(HasSubstr("hunter2")));
  // One line per flag, in byte order of the names.
  const char* names[] = {"alsologtostderr",
                         "application-credential-id",
                         "application-credential-name",
                         "application-credential-secret",
                         "domain-name",
                         "keystone-url",
                         "log-backtrace-at",
                         "log-dir",
                         "logtostderr",
                         "password",
                         "project-name",
                         "stderrthreshold",
                         "user-name",
                         "v",
                         "vmodule"};
  size_t pos = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Each search starts at the previous match, so the names must appear in this order. The blank
    // after the name keeps "v" from matching "--vmodule", and the two dashes keep "logtostderr"
    // from matching inside "--alsologtostderr".
    size_t at = r.err.find("--" + std::string(name) + " ", pos);
    ASSERT_NE(at, std::string::npos);
    pos = at;
  }
  // The own flags: kind word, help text, and the environment's value as
  // default, except for the two secrets.
  const char* own_lines[] = {
      "--application-credential-id string       Application Credential ID (default \"app-id\")\n",
      "--application-credential-name string     Application Credential Name\n",
      "--application-credential-secret string   Application Credential Secret\n",
      "--domain-name string                     Keystone domain name\n",
      "--keystone-url string                    URL for the OpenStack Keystone API (default "
      "\"http://keystone.example:5000/v3\")\n",
      "--password string                        Password\n",
      "--project-name string                    Keystone project name\n",
      "--user-name string                       User name (default \"alice\")\n",
  };
  for (const char* line : own_lines) EXPECT_THAT(r.err, HasSubstr(line));
  EXPECT_THAT(r.err, HasSubstr("  -v, --v "));
  // One heading and fifteen flag lines make 16, so a sixteenth flag or a wrapped help text fails
  // here. Standard output gets a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 16) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CorbiskTest, CommandLineFailuresEndBeforeAnythingIsAsked) {
  // The expected line is the start of the message. The "maybe" case stops before the line end
  // because the reason that follows it is not pinned.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--password_file=x"}, "unknown flag: --password_file\n"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x\n"},
      {{"--keystone-url"}, "flag needs an argument: --keystone-url\n"},
      {{"--logtostderr=maybe"}, "invalid argument \"maybe\" for \"--logtostderr\" flag: "},
      {{"---user-name=x"}, "bad flag syntax: ---user-name=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // PasswordEnv would be enough for a successful run, so the exit code 2 and the empty request
    // list come from the bad argument alone.
    ProcessResult r = Run(PasswordEnv(), c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, StartsWith(c.line));
    EXPECT_THAT(r.err, HasSubstr("Usage of "));
    // The message goes to both streams, but the usage text follows it on standard error; standard
    // output holds the one line.
    EXPECT_THAT(r.out, StartsWith(c.line));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  }
  // Nothing was asked of Keystone either.
  EXPECT_TRUE(Requests().empty());

  // Nor of the console.
  PtyProcess pty({CorbiskPath(), "--password_file=x"}, Env());
  // No question has its answer in Env(), so a console run that got past the command line would
  // prompt and wait. Nothing is sent here, and the child must still end by itself with 2.
  EXPECT_EQ(pty.Wait(), 2);
  EXPECT_THAT(pty.output(), Not(HasSubstr("Please enter")));
}

TEST_F(CorbiskTest, FlagDumpAtVerbosityTwoMasksTheSecrets) {
  // Also covers two spellings: "--user_name" with an underscore is taken as user-name, and the
  // value of --password comes as a separate argument. One secret arrives by environment and the
  // other by flag.
  ProcessResult r = Run(PasswordEnv({"OS_APPLICATION_CREDENTIAL_SECRET=sekrit"}),
                        {"--v=2", "--logtostderr", "--user_name=bob", "--password", "hunter2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> dump;
  size_t pos = 0;
  while ((pos = r.err.find("FLAG: --", pos)) != std::string::npos) {
    size_t end = r.err.find('\n', pos);
    // "FLAG: --" is 8 characters long, so the entry starts at pos + 8 and runs to the line end,
    // for example user-name="bob".
    dump.push_back(r.err.substr(pos + 8, end - pos - 8));
    pos = end;
  }
  // The same fifteen flags as in the usage text, in the same order, which is what makes the fixed
  // indexes below valid: 3 is application-credential-secret, 5 keystone-url, 9 password and 12
  // user-name.
  ASSERT_EQ(dump.size(), 15u) << r.err;
  EXPECT_THAT(dump[0], StartsWith("alsologtostderr="));
  EXPECT_THAT(dump[14], StartsWith("vmodule="));
  EXPECT_EQ(dump[12], "user-name=\"bob\"");
  EXPECT_EQ(dump[5], "keystone-url=\"" + keystone_.URL() + "/v3\"");
  EXPECT_THAT(dump[9], StartsWith("password="));
  EXPECT_THAT(dump[3], StartsWith("application-credential-secret="));
  // "password=" has 9 characters and "application-credential-secret=" has 30, so this compares
  // what follows the equals signs. The secrets differ in length, 7 and 6 characters, so equal
  // masks also show that the length does not leak.
  EXPECT_EQ(dump[9].substr(9), dump[3].substr(30));  // the same mask for both
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.err, Not(HasSubstr("sekrit")));
  // The environment road used OS_USERNAME, not the flag.
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_THAT(Requests()[0].body, HasSubstr("\"name\":\"alice\""));

  TempDir logs;
  // Without --logtostderr the dump must not reach standard error, even at the same verbosity. The
  // log directory is a temporary one, so the run leaves nothing behind in a shared place.
  ProcessResult quiet = Run(PasswordEnv(), {"--v=2", "--log_dir=" + logs.path()});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

// ---- environment road ---------------------------------------------------------

TEST_F(CorbiskTest, EnvironmentRoadMessages) {
  // The variables are checked in a fixed order, and each case stops at the first one missing: the
  // URL, then a user, then a password or an application credential with its secret. A user is
  // asked for even where an application credential id is given. Port 1 on the loopback address
  // stands in the URLs because these messages must come before any connection.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"flags are not used off a terminal",
       {},
       {"--keystone-url=http://127.0.0.1:1/v3", "--user-name=alice", "--password=pw"},
       "Failed to read openstack env vars: Missing environment variable [OS_AUTH_URL]"},
      {"an empty OS_AUTH_URL is a missing one",
       {"OS_AUTH_URL=", "OS_USERNAME=alice", "OS_PASSWORD=pw"},
       {},
       "Failed to read openstack env vars: Missing environment variable [OS_AUTH_URL]"},
      {"no user",
       {"OS_AUTH_URL=http://127.0.0.1:1/v3", "OS_PASSWORD=pw"},
       {},
       "Failed to read openstack env vars: Missing one of the following environment variables "
       "[OS_USERNAME, OS_USERID]"},
      {"no user, also with an application credential",
       {"OS_AUTH_URL=http://127.0.0.1:1/v3", "OS_APPLICATION_CREDENTIAL_ID=a",
        "OS_APPLICATION_CREDENTIAL_SECRET=s"},
       {},
       "Failed to read openstack env vars: Missing one of the following environment variables "
       "[OS_USERNAME, OS_USERID]"},
      {"no password and no application credential",
       {"OS_AUTH_URL=http://127.0.0.1:1/v3", "OS_USERNAME=alice"},
       {},
       "Failed to read openstack env vars: Missing environment variable [OS_PASSWORD]"},
      {"an application credential id without its secret",
       {"OS_AUTH_URL=http://127.0.0.1:1/v3", "OS_USERNAME=alice", "OS_APPLICATION_CREDENTIAL_ID=a"},
       {},
       "Failed to read openstack env vars: Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]"},
      {"an application credential name without its secret",
       {"OS_AUTH_URL=http://127.0.0.1:1/v3", "OS_USERID=u1", "OS_APPLICATION_CREDENTIAL_NAME=a"},
       {},
       "Failed to read openstack env vars: Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Env rather than PasswordEnv, so that a case holds exactly the variables it lists and the
    // missing one is really missing.
    ProcessResult r = Run(Env(c.env), c.args);
    // Missing variables end with 1, a bad command line with 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);  // no line end
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CorbiskTest, RuleFailuresSendNothing) {
  // These environments have the variables the previous test asks for, but in combinations the
  // authentication rules forbid. Their messages carry the "An error occurred: " prefix and a line
  // end, unlike those for missing variables.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"a project name without a domain",
       {"OS_AUTH_URL=" + keystone_.URL(), "OS_USERID=u1", "OS_PASSWORD=pw", "OS_PROJECT_NAME=demo"},
       "An error occurred: You must provide exactly one of DomainID or DomainName in a Scope with "
       "ProjectName\n"},
      {"both user name and user id",
       {"OS_AUTH_URL=" + keystone_.URL(), "OS_USERNAME=alice", "OS_USERID=u1", "OS_PASSWORD=pw"},
       "An error occurred: Exactly one of Username and UserID must be provided for password "
       "authentication\n"},
      {"a user name without a domain",
       {"OS_AUTH_URL=" + keystone_.URL(), "OS_USERNAME=alice", "OS_PASSWORD=pw"},
       "An error occurred: You must provide exactly one of DomainID or DomainName to authenticate by "
       "Username\n"},
      {"a user id with a domain",
       {"OS_AUTH_URL=" + keystone_.URL(), "OS_USERID=u1", "OS_PASSWORD=pw", "OS_DOMAIN_ID=default"},
       "An error occurred: DomainID may not be provided when authenticating with a UserID\n"},
      {"an application credential name without a domain",
       {"OS_AUTH_URL=" + keystone_.URL(), "OS_USERNAME=alice", "OS_APPLICATION_CREDENTIAL_NAME=app",
        "OS_APPLICATION_CREDENTIAL_SECRET=s"},
       "An error occurred: You must provide exactly one of DomainID or DomainName to authenticate by "
       "Username\n"},
      {"an endpoint that is no URL",
       {"OS_AUTH_URL=http://127.0.0.1:50x0/v3", "OS_USERNAME=alice", "OS_PASSWORD=pw", "OS_DOMAIN_NAME=d"},
       "An error occurred: failed: Initializing openstack authentication client: parse "
       "\"http://127.0.0.1:50x0/v3\": invalid port \":50x0\" after host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(Env(c.env));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Forget is not called in the loop, so this one check covers all the cases. Apart from the last,
  // they point at the live stub, where a request sent by mistake would be recorded.
  EXPECT_TRUE(Requests().empty());
}

// ---- the request ------------------------------------------------------------------

TEST_F(CorbiskTest, RequestBodiesFollowTheScopeAndMethodRules) {
  std::string url = "OS_AUTH_URL=" + keystone_.URL() + "/v3";
  // The bodies show the choices made. A project id wins over a tenant id and over a project name,
  // a user id goes without a domain, and a password wins over an application credential. An
  // application credential request has no scope, and one given by name carries its user, while one
  // given by id does not.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string body;
  } cases[] = {
      {"password, user and project by name",
       {url, "OS_USERNAME=alice", "OS_PASSWORD=pw", "OS_DOMAIN_NAME=Default", "OS_PROJECT_NAME=demo"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"Default"},"name":"alice","password":"pw"}}},"scope":{"project":{"domain":{"name":"Default"},"name":"demo"}}}})"},
      {"a domain id names the domains by id",
       {url, "OS_USERNAME=alice", "OS_PASSWORD=pw", "OS_DOMAIN_ID=d1", "OS_TENANT_NAME=demo"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"id":"d1"},"name":"alice","password":"pw"}}},"scope":{"project":{"domain":{"id":"d1"},"name":"demo"}}}})"},
      {"user id, project id before tenant id; no project: unscoped",
       {url, "OS_USERID=u1", "OS_PASSWORD=pw", "OS_PROJECT_ID=p1", "OS_TENANT_ID=t1", "OS_PROJECT_NAME=x"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}},"scope":{"project":{"id":"p1"}}}})"},
      {"an empty project id leaves the tenant id",
       {url, "OS_USERID=u1", "OS_PASSWORD=pw", "OS_PROJECT_ID=", "OS_TENANT_ID=t1"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}},"scope":{"project":{"id":"t1"}}}})"},
      {"unscoped",
       {url, "OS_USERID=u1", "OS_PASSWORD=pw"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}}}})"},
      {"an application credential by id",
       {url, "OS_USERNAME=alice", "OS_APPLICATION_CREDENTIAL_ID=ac1", "OS_APPLICATION_CREDENTIAL_SECRET=s3"},
       R"({"auth":{"identity":{"application_credential":{"id":"ac1","secret":"s3"},"methods":["application_credential"]}}})"},
      {"an application credential by name",
       {url, "OS_USERNAME=alice", "OS_DOMAIN_NAME=Default", "OS_APPLICATION_CREDENTIAL_NAME=kube",
        "OS_APPLICATION_CREDENTIAL_SECRET=s3"},
       R"({"auth":{"identity":{"application_credential":{"name":"kube","secret":"s3","user":{"domain":{"name":"Default"},"name":"alice"}},"methods":["application_credential"]}}})"},
      {"a password wins over an application credential",
       {url, "OS_USERID=u1", "OS_PASSWORD=pw", "OS_APPLICATION_CREDENTIAL_ID=ac1",
        "OS_APPLICATION_CREDENTIAL_SECRET=s3"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    ProcessResult r = Run(Env(c.env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A named copy, because req below refers into it; each call of Requests returns a new vector.
    std::vector<StubRequest> reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const StubRequest& req = reqs[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v3/auth/tokens");
    // JSON, with the members in sorted order (white space aside).
    EXPECT_TRUE(json::ParseWhole(req.body).ok()) << req.body;
    // This drops blanks inside strings too, so the values in the cases must contain none.
    // Comparing the text instead of parsed values is what pins the member order.
    std::string squeezed;
    for (char ch : req.body) {
      if (ch != ' ' && ch != '\n' && ch != '\t') squeezed.push_back(ch);
    }
    EXPECT_EQ(squeezed, c.body);
    // This is the request that obtains a token, so it has none to present.
    EXPECT_FALSE(req.headers.Has("X-Auth-Token"));
    EXPECT_THAT(req.headers.Get("Content-Type"), StartsWith("application/json"));
    EXPECT_EQ(req.headers.Get("Accept"), "application/json");
    EXPECT_FALSE(req.headers.Get("User-Agent").empty());
    EXPECT_EQ(req.headers.Get("Connection"), "close");
  }
}

TEST_F(CorbiskTest, TheTokenEndpointComesFromTheIdentityEndpoint) {
  // The path is cut at its version segment and v3 put in its place: "/identity/v2.0" becomes
  // "/identity/v3" and then gets "/auth/tokens". Without a version, v3 is added. What follows the
  // version goes, query and fragment included, as "/keystone/v3/extra?x=1#y" shows.
  struct Case {
    std::string path;
    std::string target;
  } cases[] = {
      {"", "/v3/auth/tokens"},
      {"/", "/v3/auth/tokens"},
      {"/v3/", "/v3/auth/tokens"},
      {"/v2.0", "/v3/auth/tokens"},
      {"/identity/v2.0", "/identity/v3/auth/tokens"},
      {"/identity", "/identity/v3/auth/tokens"},
      {"/keystone/v3/extra?x=1#y", "/keystone/v3/auth/tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Forget();
    // A user id needs no domain and no project, so the path is the one thing that varies between
    // the cases.
    ProcessResult r = Run(Env({"OS_AUTH_URL=" + keystone_.URL() + c.path, "OS_USERID=u1", "OS_PASSWORD=pw"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].target, c.target);
  }
}

// ---- the answer -------------------------------------------------------------------

TEST_F(CorbiskTest, AcceptedAnswersGiveTheDocument) {
  // The expiry is rewritten, not copied. ".000000" disappears together with its point, ".123400"
  // becomes ".1234", and an offset of +00:00 turns into Z, while 11:20:30+01:00 keeps its clock
  // and is not moved to UTC. A missing or null expiry is accepted and becomes the zero instant.
  struct Case {
    const char* name;
    StubResponse answer;
    std::string token;
    std::string expiry;
  } cases[] = {
      {"201", Created(TokenBody("2024-05-06T10:20:30.000000Z")), kToken, "2024-05-06T10:20:30Z"},
      {"202", Created(TokenBody("2024-05-06T10:20:30.000000Z"), 202), kToken, "2024-05-06T10:20:30Z"},
      {"a fraction loses its trailing zeros", Created(TokenBody("2024-05-06T10:20:30.123400Z")), kToken,
       "2024-05-06T10:20:30.1234Z"},
      {"an offset is kept with its clock", Created(TokenBody("2024-05-06T11:20:30+01:00")), kToken,
       "2024-05-06T11:20:30+01:00"},
      {"a zero offset is Z", Created(TokenBody("2024-05-06T10:20:30.5+00:00")), kToken,
       "2024-05-06T10:20:30.5Z"},
      {"no expires_at: the zero instant", Created(R"({"token": {"methods": ["password"]}})"), kToken,
       "0001-01-01T00:00:00Z"},
      {"a null expires_at: the zero instant", Created(R"({"token": {"expires_at": null}})"), kToken,
       "0001-01-01T00:00:00Z"},
      {"no token member: the zero instant", Created(R"({"other": 1})"), kToken, "0001-01-01T00:00:00Z"},
      {"the member is found without regard to case",
       Created(R"({"Token": {"Expires_At": "2030-01-02T03:04:05Z"}})"), kToken, "2030-01-02T03:04:05Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    ProcessResult r = Run(PasswordEnv());
    EXPECT_EQ(r.exit_code, 0);
    // The token comes from the X-Subject-Token header; none of these bodies contains it.
    EXPECT_EQ(r.out, Document(c.token, c.expiry));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CorbiskTest, AHostileTokenCannotBreakTheDocument) {
  // Built without the usual header, so that the one added next is the single X-Subject-Token in
  // the answer.
  StubResponse answer = Created(TokenBody("2024-05-06T10:20:30Z"), 201, false);
  // Pasted into the document unescaped, this value would close the token string and add a second
  // "kind" member with the value "Other".
  answer.headers.push_back({"X-Subject-Token", "x\", \"kind\": \"Other"});
  Answer(answer);
  ProcessResult r = Run(PasswordEnv());
  EXPECT_EQ(r.exit_code, 0);
  // Each quote in the token must come out as a backslash and a quote. The document is then parsed
  // back, to show that "kind" is unchanged and that the token reads as the same characters
  // Keystone sent.
  EXPECT_EQ(r.out, Document("x\\\", \\\"kind\\\": \\\"Other", "2024-05-06T10:20:30Z"));
  base::Result<json::Value> doc = json::ParseWhole(r.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value["kind"], "ExecCredential");
  EXPECT_EQ(doc.value["status"]["token"], "x\", \"kind\": \"Other");
}

TEST_F(CorbiskTest, TokenThatDoesNotReadIsAnError) {
  // Valid JSON of the wrong shape: a date that is none, a time without a zone, a number for the
  // expiry, a string for the token object, and an array at the top. An expiry that is absent or
  // null is accepted, but one that is present must read.
  const char* bodies[] = {
      R"({"token": {"expires_at": "tomorrow"}})",
      R"({"token": {"expires_at": "2024-05-06T10:20:30"}})",
      R"({"token": {"expires_at": 1715000000}})",
      R"({"token": "gAAAA"})",
      R"(["token"])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Created adds a good token header here, so the body alone causes the failure.
    Answer(Created(body));
    ProcessResult r = Run(PasswordEnv());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "An error occurred: failed: Cannot extract the token from the response\n");
    EXPECT_EQ(r.out, "");
  }
  // A body that is no JSON at all fails earlier, with another message. The test pins its prefix
  // and the fact that it differs, not the parser's wording.
  Answer(Created("<html>oops</html>"));
  ProcessResult r = Run(PasswordEnv());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("An error occurred: "));
  EXPECT_NE(r.err, "An error occurred: failed: Cannot extract the token from the response\n");
  EXPECT_EQ(r.out, "");
}

// A Keystone that misbehaves ends the run with its own message, never with a
// credential and never by hanging kubectl: the token request has a total
// limit of 60 s (the real one; the slow cases run side by side).
TEST_F(CorbiskTest, MisbehavingKeystoneEndsTheRunWithItsMessage) {
  // The slow flag marks the cases that have to run into the time limit; the others end as soon as
  // the answer is judged.
  struct Case {
    const char* name;
    StubResponse answer;
    std::string err;  // "$" stands for the token URL
    bool slow;
  };
  // Two kinds of silence, with different messages: this one sends no answer at all, the next one
  // starts a good answer and stops within the body.
  StubResponse never;
  never.hang = true;
  StubResponse stalls = Created(TokenBody("2024-05-06T10:20:30Z"));
  stalls.stall_mid_body = true;
  // In the last case 8 << 20 gives 8388608 letters, which is the limit itself; the JSON around
  // them takes the body over it.
  const std::vector<Case> cases = {
      {"never answers", never,
       "Post \"$\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)", true},
      {"stalls mid-body", stalls,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)", true},
      {"accepted without X-Subject-Token", Created(TokenBody("2024-05-06T10:20:30Z"), 201, false),
       "failed: Cannot extract the token from the response", false},
      {"202 without X-Subject-Token", Created(TokenBody("2024-05-06T10:20:30Z"), 202, false),
       "failed: Cannot extract the token from the response", false},
      {"an empty X-Subject-Token",
       [] {
         // A header that is present but empty must count like a missing one. Created is told to
         // leave its own out, so the empty value is the one the child finds.
         StubResponse r = Created(TokenBody("2024-05-06T10:20:30Z"), 201, false);
         r.headers.push_back({"X-Subject-Token", ""});
         return r;
       }(),
       "failed: Cannot extract the token from the response", false},
      {"an answer over 8 MiB", Created("{\"token\": {}, \"pad\": \"" + std::string(8 << 20, 'x') + "\"}"),
       "http: answer body larger than the limit of 8388608 bytes", false},
  };
  // Held by pointer so that a stub stays in place while the vector grows. The stubs live until the
  // end of the test, which is after all the runs have been joined.
  std::vector<std::unique_ptr<testsupport::StubServer>> stubs;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // no reallocation can move an element under a running thread.
  std::vector<ProcessResult> results(cases.size());
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    // One stub for each case, since the cases run at the same time and the fixture's stub has one
    // current answer for everybody.
    stubs.push_back(std::make_unique<testsupport::StubServer>(
        [answer = cases[i].answer](const StubRequest&) { return answer; }));
    ProcessOptions o;
    o.argv = {CorbiskPath()};
    o.env = Env({"OS_AUTH_URL=" + stubs.back()->URL() + "/v3", "OS_USERID=u1", "OS_PASSWORD=pw"});
    // The default of ProcessOptions is 60 seconds, the same as the limit under test. The harness
    // could then kill the child before it reports its own timeout.
    o.timeout = std::chrono::seconds(120);
    // The options and the index are copied, because both change or end with the loop iteration
    // while the thread is still running.
    runs.emplace_back([o, &results, &took, i] {
      const auto start = std::chrono::steady_clock::now();
      results[i] = RunProcess(o);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  // The results may be read once all the threads have ended. Run in parallel, the two slow cases
  // cost about one minute together instead of two.
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string want = c.err;
    // The port of a stub is known only at run time, so "$" is replaced here by the token URL of
    // the stub that served this case. Messages without "$" stay as they are.
    if (size_t at = want.find('$'); at != std::string::npos)
      want.replace(at, 1, stubs[i]->URL() + "/v3/auth/tokens");
    EXPECT_EQ(results[i].exit_code, 1);
    EXPECT_EQ(results[i].err, "An error occurred: " + want + "\n");
    EXPECT_EQ(results[i].out, "");
    if (c.slow) {
      // The lower bound shows that the run ended through the full limit and did not give up early.
      EXPECT_GE(took[i], std::chrono::seconds(60));
      EXPECT_LT(took[i], std::chrono::seconds(90));  // a generous bound, not a timing
    }
  }
}

// A refusal is not an error of the run: the exit code is 0, the document with the empty status
// goes to standard output, and the explanation goes to standard error. The other statuses outside
// 201 and 202 tested below end with 1 and an empty standard output.
TEST_F(CorbiskTest, RefusedCredentialsGiveTheRejectionDocument) {
  Answer(testsupport::JSONResponse(
      401,
      R"({"error": {"code": 401, "message": "The request you have made requires authentication.", "title": "Unauthorized"}})"));
  ProcessResult r = Run(PasswordEnv());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kRejection);
  EXPECT_EQ(r.err, "Invalid user credentials were provided\n");
}

TEST_F(CorbiskTest, OtherStatusesAreErrors) {
  std::string url = keystone_.URL() + "/v3/auth/tokens";
  // Success means 201 or 202, so even a 200 is reported as unexpected. The body of the answer is
  // quoted for 400 and 403 and, after a line end, for 200 and 418; the other statuses have a fixed
  // text without URL or body.
  struct Case {
    int status;
    std::string err;
  } cases[] = {
      {400, "Bad request with: [POST " + url + "], error message: bad body"},
      {403, "Request forbidden: [POST " + url + "], error message: bad body"},
      {404, "Resource not found"},
      {405, "Method not allowed"},
      {408, "The server timed out waiting for the request"},
      {429,
       "Too many requests have been sent in a given amount of time. Pause requests, wait up to one minute, "
       "and try again."},
      {500, "Internal Server Error"},
      {503,
       "The service is currently unable to handle the request due to a temporary overloading or maintenance. "
       "This is a temporary condition. Try again later."},
      {200, "Expected HTTP response code [201 202] when accessing [POST " + url +
                "], but got 200 instead\nbad body"},
      {418, "Expected HTTP response code [201 202] when accessing [POST " + url +
                "], but got 418 instead\nbad body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    StubResponse bad;
    bad.status = c.status;
    bad.body = "bad body";
    Answer(bad);
    ProcessResult r = Run(PasswordEnv());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "An error occurred: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CorbiskTest, NoKeystoneIsAnError) {
  // The prefix and the token URL are pinned below, not the words for the failed connection.
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  ProcessResult r = Run(Env({"OS_AUTH_URL=" + closed + "/v3", "OS_USERID=u1", "OS_PASSWORD=pw"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("An error occurred: "));
  EXPECT_THAT(r.err, HasSubstr(closed + "/v3/auth/tokens"));
  EXPECT_EQ(r.out, "");
}

TEST_F(CorbiskTest, TheRequestGoesThroughTheProxyOfTheEnvironment) {
  testsupport::TestProxy proxy;
  // Names under .invalid are reserved and do not resolve, so the child cannot reach this host by
  // itself; success means that the proxy was handed the name. The port is the stub's, which is
  // where the answer comes from in the end.
  std::string url = "http://keystone.invalid:" + std::to_string(keystone_.port()) + "/v3";
  ProcessResult r =
      Run(Env({"OS_AUTH_URL=" + url, "OS_USERID=u1", "OS_PASSWORD=pw", "HTTP_PROXY=" + proxy.URL()}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Document(kToken, "2024-05-06T10:20:30Z"));
  ASSERT_EQ(proxy.seen().size(), 1u);
  // The proxy must see the full token URL with the original host name, not just a path. The
  // variable url already ends in "/v3", so "/auth/tokens" completes it.
  EXPECT_THAT(proxy.seen()[0], HasSubstr(url + "/auth/tokens"));
}

// ---- console road -----------------------------------------------------------------

bool EchoOff(const struct termios& t) { return (t.c_lflag & ECHO) == 0; }
bool EchoOn(const struct termios& t) { return (t.c_lflag & ECHO) != 0; }

TEST_F(CorbiskTest, ConsoleAsksFiveQuestionsTheLastHidden) {
  // With no flags and no OS_* variables nothing is known in advance, so all five questions come
  // up.
  PtyProcess pty({CorbiskPath()}, Env());
  ASSERT_TRUE(pty.WaitFor("Please enter Keystone Auth URL: "));
  pty.Send(keystone_.URL() + "/v3\n");
  ASSERT_TRUE(pty.WaitFor("Please enter domain name: "));
  pty.Send("\n   \n");  // blank lines: the question keeps waiting
  pty.Send("Default\n");
  ASSERT_TRUE(pty.WaitFor("Please enter user name: "));
  // The first and the last match are the same, so the question was printed once: blank lines are
  // skipped without a new prompt.
  EXPECT_EQ(pty.output().find("Please enter domain name: "),
            pty.output().rfind("Please enter domain name: "));
  pty.Send("alice\n");
  ASSERT_TRUE(pty.WaitFor("Please enter project name: "));
  pty.Send("demo\n");
  ASSERT_TRUE(pty.WaitFor("Please enter password: "));
  // The prompt can be visible before echo is off. Sending the password at that moment would let
  // the terminal show it and make the test fail now and then.
  ASSERT_TRUE(pty.WaitForTermios(EchoOff));
  struct termios hidden = pty.Termios();
  // Hiding the answer must clear echo and leave the rest alone: line editing, signal keys, and the
  // translation of carriage return to line feed, which the "\r" sent below relies on to end the
  // line.
  EXPECT_NE(hidden.c_lflag & ICANON, 0u);
  EXPECT_NE(hidden.c_lflag & ISIG, 0u);
  EXPECT_NE(hidden.c_iflag & ICRNL, 0u);
  // Earlier answers have already put line ends in the output, so the search for the next one has
  // to start here.
  size_t mark = pty.output().size();
  // The blank belongs to the password: a hidden answer is taken as a whole line, while visible
  // answers are split into words.
  pty.Send("s3 cr3t\r");
  ASSERT_TRUE(pty.WaitFor("\n", mark));
  EXPECT_TRUE(pty.WaitForTermios(EchoOn));
  EXPECT_EQ(pty.Wait(), 0);
  // The answers were echoed, the password was not.
  EXPECT_THAT(pty.output(), HasSubstr("alice"));
  EXPECT_THAT(pty.output(), Not(HasSubstr("s3 cr3t")));
  size_t order = 0;
  for (const char* q : {"Keystone Auth URL", "domain name", "user name", "project name", "password"}) {
    size_t at = pty.output().find(std::string("Please enter ") + q + ": ");
    // Adding 1 turns npos into 0, so a question that is missing fails this check just like one
    // that is out of order.
    EXPECT_GT(at + 1, order) << q;
    order = at + 1;
  }
  // The pipe holds the document and nothing else, since the prompts went to the terminal. A prompt
  // in this stream would spoil what kubectl reads.
  EXPECT_EQ(pty.stdout_text(), Document(kToken, "2024-05-06T10:20:30Z"));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(
      Requests()[0].body,
      R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"Default"},"name":"alice","password":"s3 cr3t"}}},"scope":{"project":{"domain":{"name":"Default"},"name":"demo"}}}})");
}

TEST_F(CorbiskTest, ConsoleTakesFlagsAndAsksOnlyWhatIsMissing) {
  // Here the URL and the application credential come from flags and the domain from the
  // environment. The user name is the one thing asked for; project and password are not needed
  // with an application credential.
  PtyProcess pty({CorbiskPath(), "--keystone-url=" + keystone_.URL(), "--application-credential-id=ac1",
                  "--application-credential-secret=s3"},
                 Env({"OS_DOMAIN_NAME=Default"}));
  ASSERT_TRUE(pty.WaitFor("Please enter user name: "));
  pty.Send("alice\n");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_THAT(pty.output(), Not(HasSubstr("Auth URL")));
  EXPECT_THAT(pty.output(), Not(HasSubstr("domain name")));
  EXPECT_THAT(pty.output(), Not(HasSubstr("project name")));
  EXPECT_THAT(pty.output(), Not(HasSubstr("password")));
  ASSERT_EQ(Requests().size(), 1u);
  // The user name was asked for, yet the body does not contain it: an application credential given
  // by id is sent with its secret alone.
  EXPECT_EQ(
      Requests()[0].body,
      R"({"auth":{"identity":{"application_credential":{"id":"ac1","secret":"s3"},"methods":["application_credential"]}}})");
}

TEST_F(CorbiskTest, ConsoleTwoWordsOnOneLine) {
  // The second word answers the project question at once.
  {
    PtyProcess pty(
        {CorbiskPath(), "--keystone-url=" + keystone_.URL(), "--domain-name=Default", "--password=pw"},
        Env());
    ASSERT_TRUE(pty.WaitFor("Please enter user name: "));
    // The line is read as two words. The first answers the user question and the second is kept
    // for the next one, whose prompt is still printed although nobody has to type anything.
    pty.Send("alice demo\n");
    EXPECT_EQ(pty.Wait(), 0);
    EXPECT_THAT(pty.output(), HasSubstr("Please enter project name: "));
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_THAT(Requests()[0].body,
                HasSubstr(R"("scope":{"project":{"domain":{"name":"Default"},"name":"demo"}})"));
  }
  // With only the password missing, the second word (already echoed) is the password.
  Forget();
  {
    PtyProcess pty(
        {CorbiskPath(), "--keystone-url=" + keystone_.URL(), "--domain-name=Default", "--project-name=demo"},
        Env());
    ASSERT_TRUE(pty.WaitFor("Please enter user name: "));
    pty.Send("alice typed-ahead\n");
    EXPECT_EQ(pty.Wait(), 0);
    // The prompt is followed directly by a line end, because the answer was already there. The
    // terminal shows each line feed as "\r\n", so the expected text has both characters.
    EXPECT_THAT(pty.output(), HasSubstr("Please enter password: \r\n"));
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_THAT(Requests()[0].body, HasSubstr(R"("name":"alice","password":"typed-ahead")"));
  }
}

// Differs from the domain question above, where blank lines keep the question waiting: an empty
// password is taken as the answer and then refused.
TEST_F(CorbiskTest, ConsoleEmptyPasswordIsNotAskedAgain) {
  PtyProcess pty({CorbiskPath(), "--keystone-url=" + keystone_.URL(), "--domain-name=Default",
                  "--user-name=alice", "--project-name=demo"},
                 Env());
  ASSERT_TRUE(pty.WaitFor("Please enter password: "));
  // Waiting for echo to go off makes sure that the empty line reaches the hidden question.
  ASSERT_TRUE(pty.WaitForTermios(EchoOff));
  pty.Send("\n");
  EXPECT_EQ(pty.Wait(), 1);
  // Standard error is the terminal too, so the error message lands in the same output right after
  // the prompt.
  EXPECT_THAT(pty.output(),
              HasSubstr("Please enter password: \r\nAn error occurred: You must provide a password to "
                        "authenticate\r\n"));
  EXPECT_EQ(pty.output().find("Please enter password"), pty.output().rfind("Please enter password"));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CorbiskTest, ConsoleEndOfInputIsAReadFailure) {
  PtyProcess pty({CorbiskPath(), "--keystone-url=" + keystone_.URL()}, Env());
  ASSERT_TRUE(pty.WaitFor("Please enter domain name: "));
  // The terminal's own end-of-file character, read from its settings. Typed on an empty line it
  // makes the child's read return nothing, which is how a user ends the input with the keyboard.
  pty.Send(std::string(1, static_cast<char>(pty.Termios().c_cc[VEOF])));
  EXPECT_EQ(pty.Wait(), 1);
  // The message follows the prompt on the same line and is the last thing printed, without a line
  // end. The next question must not appear after a failed read.
  EXPECT_THAT(pty.output(),
              testing::EndsWith("Please enter domain name: Failed to read data from console: EOF"));
  EXPECT_THAT(pty.output(), Not(HasSubstr("user name")));
  EXPECT_EQ(pty.stdout_text(), "");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CorbiskTest, ConsoleEchoComesBackWhenASignalEndsTheHiddenAnswer) {
  // The two signals take different roads. SIGTERM is sent straight to the child, while SIGINT is
  // produced by the terminal from its interrupt character, which works because signal keys stay
  // enabled during the hidden answer.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    PtyProcess pty({CorbiskPath(), "--keystone-url=" + keystone_.URL(), "--domain-name=Default",
                    "--user-name=alice", "--project-name=demo"},
                   Env());
    ASSERT_TRUE(pty.WaitFor("Please enter password: "));
    // Before echo is off there is nothing to restore, and the check at the end would pass without
    // testing anything.
    ASSERT_TRUE(pty.WaitForTermios(EchoOff));
    if (sig == SIGINT) {
      pty.Send(std::string(1, static_cast<char>(pty.Termios().c_cc[VINTR])));  // the user's interrupt key
    } else {
      pty.Signal(sig);
    }
    // -1 together with the signal number shows that the child died of the signal itself. A child
    // that cleaned up and then called exit would give an ordinary exit code here.
    EXPECT_EQ(pty.Wait(), -1);
    EXPECT_EQ(pty.last_signal(), sig);
    // Checked once, without polling: the child has been reaped, so nobody is left to change the
    // settings. The master side is still open and can read them.
    EXPECT_TRUE(EchoOn(pty.Termios()));
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace corbisk_test
