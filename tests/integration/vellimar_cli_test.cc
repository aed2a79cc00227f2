// The vellimar binary from its command line up to validation, run as a child
// process with an environment of the test's choosing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "pkg/base/file.h"
#include "tests/integration/vellimar_process.h"
#include "tests/support/lines.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

// The usage text names the program by the path it was started with, so expected output is built
// from this value.
const std::string kBinary = testsupport::VellimarBinary();

// The exit codes met in these tests are 1 when validation or the policy file fails, 2 for help and
// command line errors, and 255 when the server dies on the missing certificate.
struct Outcome {
  int code = -1;
  std::string out, err;
};

using testsupport::Lines;

// The message of a log line: what follows "file:line] ".
std::string Message(const std::string& line) {
  // Cuts at the first "] ", so a later one inside the message is kept: "main.cc:7] a] b" gives "a]
  // b". A line without the mark comes back whole, which makes a failed comparison show it in full.
  size_t at = line.find("] ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

class VellimarCli : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable string and not a
    // literal. Each test gets a directory of its own.
    std::string tmpl = "/tmp/vellimar_cli.XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the binary with exactly these environment variables (and TMPDIR,
  // so that stray log files stay in the test's directory). A start-up that
  // gets past validation goes on to serve; it listens on a free loopback
  // port, and ends there since the certificate files do not exist.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    // emplace does not overwrite, so a TMPDIR given by the test would win over this one.
    env.emplace("TMPDIR", dir_.string());
    testsupport::ProcessResult r = testsupport::RunVellimar(args, env);
    return {r.exit_code, r.out, r.err};
  }

  // The least that passes validation. The two certificate paths must not exist on the machine:
  // tests that expect exit code 255 rely on start-up ending when the first of them is opened.
  static std::map<std::string, std::string> ValidEnv() {
    return {{"OS_AUTH_URL", "http://127.0.0.1:5000/v3"},
            {"TLS_CERT_FILE", "/etc/cert.pem"},
            {"TLS_PRIVATE_KEY_FILE", "/etc/key.pem"}};
  }

  fs::path dir_;
};

// Logged as a warning when no policy source is named; validation still passes. The tests compare
// it as a whole message, so a change of wording in the program has to be made here too.
const char kPolicyWarning[] =
    "Argument --keystone-policy-file or --policy-configmap-name missing. Only keystone authentication will "
    "work. Use RBAC for authorization.";
const char kSyncWarning[] =
    "Argument --sync-config-file or --sync-configmap-name missing. Data synchronization between Keystone and "
    "Kubernetes is disabled.";

TEST_F(VellimarCli, NothingGivenFailsValidation) {
  Outcome o = Run({});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  std::vector<std::string> lines = Lines(o.err);
  ASSERT_EQ(lines.size(), 5u) << o.err;
  // Every line has the logger's format: level, date, time, pid, file:line.
  const std::regex format(R"(^[IWEF]\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} [a-z_]+\.cc:\d+\] .*$)");
  // regex_match has to cover the whole line. The pid field is seven characters wide and padded
  // with blanks, so pid 1234 is preceded by three of them.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
  std::string levels;
  for (const auto& line : lines) levels += line[0];
  // One letter per line, in order: both missing inputs are reported as errors, then the two
  // warnings, then the closing error. Validation therefore does not stop at the first problem.
  EXPECT_EQ(levels, "EEWWE");
  EXPECT_EQ(Message(lines[0]), "please specify --keystone-url or set the OS_AUTH_URL environment variable.");
  EXPECT_EQ(Message(lines[1]), "Please specify --tls-cert-file and --tls-private-key-file arguments.");
  EXPECT_EQ(Message(lines[2]), kPolicyWarning);
  EXPECT_EQ(Message(lines[3]), kSyncWarning);
  EXPECT_EQ(Message(lines[4]), "failed to validate the input parameters");
}

// The path is the TLS_CERT_FILE of ValidEnv, and the two have to change together.
const char kNoCertificate[] = "open /etc/cert.pem: no such file or directory";

TEST_F(VellimarCli, EnvironmentAloneIsEnough) {
  Outcome o = Run({}, ValidEnv());
  // Start-up goes on to serving, which fails on the missing certificate.
  EXPECT_EQ(o.code, 255) << o.err;
  std::vector<std::string> lines = Lines(o.err);
  // A lower bound, since only the first four lines are indexed and whatever follows the fatal line
  // is left open.
  ASSERT_GE(lines.size(), 4u) << o.err;
  EXPECT_EQ(Message(lines[0]), kPolicyWarning);
  EXPECT_EQ(Message(lines[1]), kSyncWarning);
  EXPECT_EQ(lines[2][0], 'I');
  EXPECT_EQ(Message(lines[2]), "Starting webhook server...");
  EXPECT_EQ(lines[3][0], 'F');
  EXPECT_EQ(Message(lines[3]), kNoCertificate);
}

TEST_F(VellimarCli, EmptyFlagOverridesEnvironment) {
  // A flag that is given counts even when its value is empty, so OS_AUTH_URL is not used as a
  // fallback.
  Outcome o = Run({"--keystone-url="}, ValidEnv());
  EXPECT_EQ(o.code, 1);
  std::vector<std::string> lines = Lines(o.err);
  // One line fewer than with nothing given: the certificate files still come from the environment,
  // so that error is absent.
  ASSERT_EQ(lines.size(), 4u) << o.err;
  EXPECT_EQ(Message(lines[0]), "please specify --keystone-url or set the OS_AUTH_URL environment variable.");
  EXPECT_EQ(Message(lines[3]), "failed to validate the input parameters");
}

TEST_F(VellimarCli, DumpOfAllEighteenFlags) {
  auto env = ValidEnv();
  env["KEYSTONE_SYNC_CONFIG_FILE"] = "/etc/sync.yaml";
  // The arguments mix spellings and kinds on purpose. "stray" is no flag and does not end parsing:
  // the threshold after it still takes effect, and the dump shows "1" for warning instead of the
  // default 2.
  Outcome o = Run({"--v=2", "--sync-configmap-name=x", "--log_dir=" + dir_.string(),
                   "--log-flush-frequency=1s", "stray", "--stderrthreshold=warning"},
                  env);
  EXPECT_EQ(o.code, 1) << o.err;  // the sync config file needs a Kubernetes client
  std::vector<std::string> dump;
  for (const auto& line : Lines(o.err)) {
    // The dump shares stderr with the warnings and errors, so its lines are picked out by their
    // prefix.
    if (Message(line).rfind("FLAG: ", 0) == 0) {
      EXPECT_EQ(line[0], 'I');
      dump.push_back(Message(line));
    }
  }
  // ElementsAre checks order and completeness at once: the flags come sorted by name, and a new
  // flag has to be added here. Values taken from the environment, such as the Keystone URL, appear
  // as if they had been given as flags.
  EXPECT_THAT(dump, ElementsAre("FLAG: --alsologtostderr=\"false\"",                  //
                                "FLAG: --keystone-ca-file=\"\"",                      //
                                "FLAG: --keystone-policy-file=\"\"",                  //
                                "FLAG: --keystone-url=\"http://127.0.0.1:5000/v3\"",  //
                                "FLAG: --kubeconfig=\"\"",                            //
                                "FLAG: --listen=\"127.0.0.1:0\"",                     //
                                "FLAG: --log-backtrace-at=\":0\"",                    //
                                "FLAG: --log-dir=\"" + dir_.string() + "\"",          //
                                "FLAG: --log-flush-frequency=\"1s\"",                 //
                                "FLAG: --logtostderr=\"true\"",                       //
                                "FLAG: --policy-configmap-name=\"\"",                 //
                                "FLAG: --stderrthreshold=\"1\"",                      //
                                "FLAG: --sync-config-file=\"/etc/sync.yaml\"",        //
                                "FLAG: --sync-configmap-name=\"x\"",                  //
                                "FLAG: --tls-cert-file=\"/etc/cert.pem\"",            //
                                "FLAG: --tls-private-key-file=\"/etc/key.pem\"",      //
                                "FLAG: --v=\"2\"",                                    //
                                "FLAG: --vmodule=\"\""));
  // Both spellings set the one flag.
  Outcome hyphen = Run({"--v=2", "--log-dir=/tmp/x"}, ValidEnv());
  EXPECT_THAT(hyphen.err, HasSubstr("] FLAG: --log-dir=\"/tmp/x\"\n"));
  Outcome under = Run({"-v", "2", "--log_dir=/tmp/x"}, ValidEnv());
  // The short form takes its level from the next word, so "-v 2" turns on the dump just as "--v=2"
  // does.
  EXPECT_THAT(under.err, HasSubstr("] FLAG: --log-dir=\"/tmp/x\"\n"));
  // Without --v=2 there is no dump.
  EXPECT_THAT(Run({}, ValidEnv()).err, testing::Not(HasSubstr("FLAG:")));
}

TEST_F(VellimarCli, HelpShowsEnvironmentDefaults) {
  std::map<std::string, std::string> env = {{"KEYSTONE_SYNC_CONFIGMAP_NAME", "sync-cm"},
                                            {"OS_AUTH_URL", "http://k:5000/v3"}};
  // No certificate variables are set, and help is still printed: it is handled before validation.
  Outcome o = Run({"--help"}, env);
  EXPECT_EQ(o.code, 2);
  // Only this one line goes to stdout; the usage text goes to stderr.
  EXPECT_EQ(o.out, "flag: help requested\n");
  // Compared byte for byte, column padding included. A default is shown only when it is not empty,
  // false or zero, and only string flags have it in quotes: "sync-cm", but 5s. Variables from the
  // environment count as defaults, which is why the URL and the ConfigMap name carry one.
  EXPECT_EQ(
      o.err,
      "Usage of " + kBinary + ":\n" +
          "      --alsologtostderr                  log to standard error as well as files\n"
          "      --keystone-ca-file string          File containing the certificate authority for Keystone "
          "Service.\n"
          "      --keystone-policy-file string      File containing the policy, if provided, it takes "
          "precedence over the policy configmap.\n"
          "      --keystone-url string              URL for the OpenStack Keystone API (default "
          "\"http://k:5000/v3\")\n"
          "      --kubeconfig string                Kubeconfig file used to connect to Kubernetes API to get "
          "policy configmap. If the service is running inside the pod, this option is not necessary, will "
          "use in-cluster config instead.\n"
          "      --listen string                    <address>:<port> to listen on (default "
          "\"0.0.0.0:8443\")\n"
          "      --log-backtrace-at traceLocation   when logging hits line file:N, emit a stack trace "
          "(default :0)\n"
          "      --log-dir string                   If non-empty, write log files in this directory\n"
          "      --log-flush-frequency duration     Maximum number of seconds between log flushes (default "
          "5s)\n"
          "      --logtostderr                      log to standard error instead of files (default true)\n"
          "      --policy-configmap-name string     ConfigMap in kube-system namespace containing the policy "
          "configuration, the ConfigMap data must contain the key 'policies'\n"
          "      --stderrthreshold severity         logs at or above this threshold go to stderr (default "
          "2)\n"
          "      --sync-config-file string          File containing config values for data synchronization "
          "beetween Keystone and Kubernetes.\n"
          "      --sync-configmap-name string       ConfigMap in kube-system namespace containing config "
          "values for data synchronization beetween Keystone and Kubernetes. (default \"sync-cm\")\n"
          "      --tls-cert-file string             File containing the default x509 Certificate for HTTPS.\n"
          "      --tls-private-key-file string      File containing the default x509 private key matching "
          "--tls-cert-file.\n"
          "  -v, --v Level                          log level for V logs\n"
          "      --vmodule moduleSpec               comma-separated list of pattern=N settings for "
          "file-filtered logging\n");
  // Parsing ends at -h, so --bogus is never reported as unknown. The value given to --listen does
  // not replace the default shown in the text, as the equal output below proves.
  Outcome h = Run({"--listen=x", "-h", "--bogus"}, env);
  EXPECT_EQ(h.code, 2);
  EXPECT_EQ(h.out, o.out);
  EXPECT_EQ(h.err, o.err);  // nothing else runs, nothing is logged
}

TEST_F(VellimarCli, CommandLineErrors) {
  // The line is expected twice: as all of stdout, and as the first line of stderr with the usage
  // text after it.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--log-flush-frequency=abc"},
       "invalid argument \"abc\" for \"--log-flush-frequency\" flag: time: invalid duration \"abc\""},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--listen"}, "flag needs an argument: --listen"},
      {{"-v"}, "flag needs an argument: 'v' in -v"},
      {{"-v", "high"},
       "invalid argument \"high\" for \"-v, --v\" flag: strconv.Atoi: parsing \"high\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The environment is valid, so the failure can only come from parsing the arguments, and exit
    // code 2 sets it apart from the 1 of validation.
    Outcome o = Run(c.args, ValidEnv());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, c.line + "\n");
    EXPECT_THAT(o.err, testing::StartsWith(c.line + "\nUsage of " + kBinary + ":\n"));
    // This is the end of the entry for --vmodule, the last flag, so the usage text is known to be
    // complete.
    EXPECT_THAT(o.err, EndsWith("file-filtered logging\n"));
  }
}

TEST_F(VellimarCli, LogToFilesWhenLogtostderrIsOff) {
  // A directory below dir_, so that the loop over it meets only what --log-dir put there and not
  // files made through TMPDIR.
  fs::path logs = dir_ / "logs";
  fs::create_directory(logs);
  Outcome o = Run({"--logtostderr=false", "--log-dir=" + logs.string()}, ValidEnv());
  EXPECT_EQ(o.code, 255);
  // Warnings stay below the threshold; the fatal line is above it.
  EXPECT_THAT(o.err, testing::StartsWith("F"));
  EXPECT_THAT(Lines(o.err)[0], EndsWith(std::string("] ") + kNoCertificate));
  std::string info;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename();
    // The directory also holds symlinks to the current files. Those are passed over, and the log
    // itself is found by the parts of its name that do not vary.
    if (!e.is_symlink() && name.rfind("vellimar.", 0) == 0 && name.find(".log.INFO.") != std::string::npos) {
      info = base::ReadFile(e.path().string()).value;
    }
  }
  // The warnings are looked for in the INFO file, which takes messages of its own level and of
  // those above.
  EXPECT_THAT(info, HasSubstr(std::string("] ") + kPolicyWarning + "\n"));
  EXPECT_THAT(info, HasSubstr(std::string("] ") + kSyncWarning + "\n"));
  EXPECT_TRUE(fs::is_symlink(logs / "vellimar.WARNING"));

  // Errors also reach stderr; the file holds them too.
  Outcome bad = Run({"--logtostderr=false", "--log-dir=" + logs.string()});
  // Run without an environment, so the URL and certificate errors both occur.
  EXPECT_EQ(bad.code, 1);
  // Of the five lines logged when nothing is given, the two warnings stay below the threshold and
  // the three errors remain.
  EXPECT_EQ(Lines(bad.err).size(), 3u) << bad.err;
  EXPECT_THAT(bad.err, EndsWith("] failed to validate the input parameters\n"));
}

TEST_F(VellimarCli, LogtostderrFalseAsSeparateWordStaysOnStderr) {
  // A boolean flag takes a value only after "=". Here --logtostderr alone means true, and "false"
  // is left over as a plain argument.
  Outcome o = Run({"--logtostderr", "false"}, ValidEnv());
  EXPECT_EQ(o.code, 255);
  EXPECT_THAT(o.err, HasSubstr(kPolicyWarning));
  // Without --log-dir, log files would be made in TMPDIR, which Run points at this directory, so
  // its being empty shows that none were written.
  EXPECT_TRUE(fs::is_empty(dir_));  // no log file made
}

}  // namespace

// A policy file that cannot be read ends start-up before anything is served;
// an empty list (null or []) is a policy like any other.
TEST_F(VellimarCli, PolicyFileAtStartUp) {
  // Code 255 means the policy was accepted and start-up got as far as the certificate. "[] and
  // more" belongs there because only the first JSON value is read and the text behind it is
  // ignored.
  struct Case {
    std::string name, text;  // text empty with create false: the file does not exist
    bool create;
    int code;
    std::string cause;  // what follows "failed to extract policy from policy file PATH: "
  } cases[] = {
      {"missing", "", false, 1, "open PATH: no such file or directory"},
      {"empty", "", true, 1, "EOF"},
      {"cut short", R"([{"resource": {"verbs": ["get"])", true, 1, "unexpected EOF"},
      {"wrong kind", R"([{"resource": "pods"}])", true, 1, "json: cannot unmarshal string"},
      {"null", "null", true, 255, ""},
      {"trailing text", "[] and more", true, 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into the array, so the subtraction gives its index: the case "cut short"
    // gets policy-2.json. That keeps the blanks of the names out of the path.
    std::string path = (dir_ / ("policy-" + std::to_string(&c - cases) + ".json")).string();
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the binary starts.
    if (c.create) std::ofstream(path) << c.text;
    Outcome o = Run({"--keystone-policy-file=" + path}, ValidEnv());
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.code == 1) {
      std::string cause = c.cause;
      // Only the "missing" case names the file a second time within its cause; the others pass
      // through unchanged.
      if (size_t at = cause.find("PATH"); at != std::string::npos) cause.replace(at, 4, path);
      std::vector<std::string> lines = Lines(o.err);
      ASSERT_FALSE(lines.empty());
      // The last line is taken because the policy error ends start-up and nothing is logged after
      // it.
      EXPECT_EQ(lines.back()[0], 'E');
      // Only the start is compared, so a cause may be shortened, as in "wrong kind", where the
      // decoder's message goes on.
      EXPECT_THAT(Message(lines.back()),
                  testing::StartsWith("failed to extract policy from policy file " + path + ": " + cause));
      EXPECT_THAT(o.err, testing::Not(HasSubstr("Starting webhook server...")));
    } else {
      // Read without complaint: start-up reaches the server, which fails on
      // the missing certificate.
      EXPECT_THAT(o.err, HasSubstr("Starting webhook server..."));
    }
  }
}

// The server starts itself again, once, with small allocator caches per
// thread; what the operator set stays, and the process keeps its name (and
// serves: the constructor waits for an answer).
TEST_F(VellimarCli, StartsItselfAgainWithSmallThreadCaches) {
  // The strings in want and not_want are looked for as substrings of the server's environment.
  struct {
    std::string given;  // GLIBC_TUNABLES, or unset when empty
    std::vector<std::string> want, not_want;
  } cases[] = {
      {"", {"glibc.malloc.tcache_count=2"}, {}},
      {"glibc.malloc.perturb=0", {"glibc.malloc.perturb=0", "glibc.malloc.tcache_count=2"}, {}},
      {"glibc.malloc.tcache_count=7", {"glibc.malloc.tcache_count=7"}, {"tcache_count=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::vector<std::string> wrapper = {"env"};
    if (c.given.empty()) {
      // The variable is removed, not just left alone, since the test's own environment could hold
      // it and would pass it on.
      wrapper.insert(wrapper.end(), {"-u", "GLIBC_TUNABLES"});
    } else {
      wrapper.push_back("GLIBC_TUNABLES=" + c.given);
    }
    // env replaces itself with the server, and the server's second start does the same. An exec
    // keeps the process id, so v.pid() still names the right process.
    testsupport::VellimarProcess v({"--keystone-url=http://127.0.0.1:1/v3"}, wrapper);
    // glibc cuts the variable into its settings where it stands, so the
    // settings are looked for one by one.
    const std::string proc = "/proc/" + std::to_string(v.pid());
    // /proc shows the environment the current program image was started with, so the settings seen
    // here are those of the second start.
    const std::string environ_text = base::ReadFile(proc + "/environ").value;
    for (const std::string& w : c.want) EXPECT_THAT(environ_text, HasSubstr(w));
    // For the operator's value of 7 this shows that the server did not add its own setting next to
    // it.
    for (const std::string& w : c.not_want) EXPECT_THAT(environ_text, testing::Not(HasSubstr(w)));
    // The kernel takes this name from the file that was executed, so starting again through a link
    // such as /proc/self/exe would leave "exe" here unless the name were set back. The newline is
    // part of what /proc returns.
    EXPECT_EQ(base::ReadFile(proc + "/comm").value, "vellimar\n");
  }
}
