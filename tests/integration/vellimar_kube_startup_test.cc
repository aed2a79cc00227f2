// vellimar's start-up where it needs the Kubernetes API: the client, the
// policy and sync ConfigMaps, the sync config file and the validation of the
// settings, run as a child process against the real API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/integration/vellimar_process.h"
#include "tests/pkg/kube/kube_test_env.h"

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

struct Outcome {
  int code = -1;
  std::string out, err;
  std::vector<std::string> messages;  // of the log lines on standard error, "E:text"
};

// A log line becomes its level letter, a colon and its text, so an error line whose text is "x"
// gives "E:x". Lines without the "] " mark, such as plain output between log lines, are dropped.
std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] ");
    if (line.empty() || at == std::string::npos) continue;
    out.push_back(line.substr(0, 1) + ":" + line.substr(at + 2));
  }
  return out;
}

class KubeStartup : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before the directory is made: a skip here also skips the test body, but TearDown still
    // runs and then finds dir_ empty.
    env_ = kubetest::FindEnv();
    if (!env_)
      GTEST_SKIP() << "no Kubernetes API server: run under scripts/peers (VELLIMAR_TEST_KUBE_SERVER unset)";
    std::string tmpl = "/tmp/vellimar_kube_startup.XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Settings that pass validation and need no Keystone request at start-up
  // (a URL that ends in the v3 path is not probed).
  std::map<std::string, std::string> BaseEnv() const {
    // The certificate paths lie in the test's own fresh directory, where no test creates such
    // files, so a run that reaches serving is sure to fail there. The kubeconfig variable stands
    // in for the --kubeconfig flag.
    return {{"OS_AUTH_URL", "http://127.0.0.1:1/v3"},
            {"TLS_CERT_FILE", (dir_ / "missing.crt").string()},
            {"TLS_PRIVATE_KEY_FILE", (dir_ / "missing.key").string()},
            {"KEYSTONE_KUBECONFIG_FILE", env_->kubeconfig},
            {"TMPDIR", dir_.string()}};
  }

  std::string File(const std::string& name, const std::string& text) const {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the text is complete when the
    // child opens the file. An existing file of that name is overwritten.
    std::ofstream(path) << text;
    return path;
  }

  // A ConfigMap in kube-system with this data; returns its (unique) name.
  std::string ConfigMap(const std::map<std::string, std::string>& data) const {
    // TearDown removes only the local directory and the ConfigMap stays on the server, so a fixed
    // name would collide on the next run.
    const std::string name = kubetest::UniqueName("cm");
    std::string body = R"({"metadata":{"name":")" + name + R"("},"data":{)";
    bool first = true;
    for (const auto& [k, v] : data) {
      std::string escaped;
      // Escapes quotes, backslashes and newlines, which is what the YAML texts here need. A value
      // with other control characters would give invalid JSON, and keys are written as they are,
      // so they must be plain words.
      for (char c : v) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        if (c == '\n') {
          escaped += "\\n";
          continue;
        }
        escaped.push_back(c);
      }
      body += (first ? "\"" : ",\"") + k + "\":\"" + escaped + "\"";
      first = false;
    }
    body += "}}";
    // 201 means the object was created. On any other answer the test is marked as failed but goes
    // on, and the name is returned all the same.
    EXPECT_EQ(kubetest::Raw(*env_, "POST", "/api/v1/namespaces/kube-system/configmaps", body), 201) << body;
    return name;
  }

  // Runs the binary with exactly this environment; a run that has not ended
  // after a minute is killed (and fails the test through its exit code).
  Outcome Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    testsupport::ProcessResult r = testsupport::RunVellimar(args, env);
    if (r.timed_out) ADD_FAILURE() << "vellimar did not end";
    return {r.exit_code, r.out, r.err, LogMessages(r.err)};
  }

  // The run ends with exit code 1 and this error as its last log line.
  void ExpectStartupFailure(const Outcome& o, const std::string& error) {
    EXPECT_EQ(o.code, 1) << o.err;
    // Guards back() below. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_FALSE(o.messages.empty()) << o.err;
    EXPECT_EQ(o.messages.back(), "E:" + error) << o.err;
  }

  // Start-up succeeded: the run went on to serve, and ended there on the
  // missing certificate file with a fatal line.
  void ExpectServingStarted(const Outcome& o) {
    // The code of a fatal log line, as opposed to 1 for an error found during start-up.
    EXPECT_EQ(o.code, 255) << o.err;
    EXPECT_THAT(o.messages, Contains("I:Starting webhook server...")) << o.err;
  }

  // Empty when there is no API server. BaseEnv and ConfigMap dereference it, so they may be used
  // only after SetUp has gone through.
  std::optional<kubetest::Env> env_;
  fs::path dir_;
};

TEST_F(KubeStartup, MissingPolicyConfigMap) {
  const std::string name = kubetest::UniqueName("absent");
  Outcome o = Run({"--policy-configmap-name=" + name}, BaseEnv());
  ExpectStartupFailure(o, "failed to get configmap " + name + ": configmaps \"" + name + "\" not found");
  EXPECT_THAT(o.messages, Contains("I:Creating kubernetes API client."));
  // Contains compares whole messages here, so this holds only for a server whose version is
  // printed as exactly v1.20.
  EXPECT_THAT(o.messages, Contains("I:Kubernetes API client created, server version v1.20"));
}

TEST_F(KubeStartup, PolicyConfigMapWithoutPolicies) {
  // The ConfigMap exists but has no "policies" key, so fetching succeeds and the failure comes
  // from the parsing step, with a different message.
  const std::string name = ConfigMap({{"other", "[]"}});
  Outcome o = Run({"--policy-configmap-name=" + name}, BaseEnv());
  EXPECT_EQ(o.code, 1) << o.err;
  ASSERT_FALSE(o.messages.empty());
  EXPECT_THAT(o.messages.back(),
              StartsWith("E:failed to parse policies defined in the configmap " + name + ": "));
}

TEST_F(KubeStartup, MissingSyncConfigMap) {
  const std::string name = kubetest::UniqueName("absent");
  Outcome o = Run({"--sync-configmap-name=" + name}, BaseEnv());
  const std::string cause = "configmaps \"" + name + "\" not found";
  ExpectStartupFailure(o, "failed to get configmap " + name + ": " + cause);
  // The same cause is logged twice: first by the step that fetches, with this odd spacing and a
  // trailing blank, and then in the error that ends the run.
  EXPECT_THAT(o.messages, Contains("E:configmap get err   #" + cause + " "));
}

TEST_F(KubeStartup, BadSyncConfigText) {
  // The bracket is never closed, so the text is not valid YAML.
  const std::string name = ConfigMap({{"syncConfig", "namespace_format: [\n"}});
  Outcome o = Run({"--sync-configmap-name=" + name}, BaseEnv());
  EXPECT_EQ(o.code, 1) << o.err;
  // Both of the last two messages are read below, so there must be at least two.
  ASSERT_GE(o.messages.size(), 2u);
  const std::string last = o.messages.back();
  const std::string prefix = "E:failed to parse sync config defined in the configmap " + name + ": ";
  ASSERT_THAT(last, StartsWith(prefix + "yaml: "));
  // Cutting the prefix off the last message leaves the YAML error alone. The line before must
  // carry the same error, whatever its exact wording.
  EXPECT_EQ(o.messages[o.messages.size() - 2], "E:Unmarshal: " + last.substr(prefix.size()));
}

TEST_F(KubeStartup, SyncSettingsThatFailValidation) {
  // The format has %n but not the required %i. It is well-formed YAML, so it passes parsing and is
  // refused only by validation.
  const std::string name = ConfigMap({{"syncConfig", "namespace_format: \"%n\"\n"}});
  ExpectStartupFailure(Run({"--sync-configmap-name=" + name}, BaseEnv()),
                       "format string should comprise a %i substring (keystone project id)");

  // Names of data types are case-sensitive: "projects" is accepted, and the message names only
  // "Projects".
  const std::string file = File("sync.yaml", "data_types_to_sync: [projects, Projects]\n");
  ExpectStartupFailure(
      Run({"--sync-config-file=" + file}, BaseEnv()),
      "Unsupported data type to sync: Projects. Available values: projects,role_assignments");

  // With both, the file's settings are the ones validated: a valid ConfigMap
  // does not save an invalid file, and a valid file covers a bad ConfigMap.
  const std::string good = ConfigMap({{"syncConfig", "namespace_format: \"%i\"\n"}});
  ExpectStartupFailure(
      Run({"--sync-configmap-name=" + good, "--sync-config-file=" + file}, BaseEnv()),
      "Unsupported data type to sync: Projects. Available values: projects,role_assignments");
  const std::string fine = File("fine.yaml", "namespace_format: \"%n-%i\"\n");
  // The ConfigMap is the one with the bad "%n" format from above, so serving can start only if the
  // file's "%n-%i" is what gets validated.
  Outcome o = Run({"--sync-configmap-name=" + name, "--sync-config-file=" + fine}, BaseEnv());
  ExpectServingStarted(o);
  // The client is made once, however many steps need it.
  int made = 0;
  // Each comparison adds 1 or 0, so the sum is the number of times the message was logged.
  for (const std::string& m : o.messages) made += m == "I:Creating kubernetes API client.";
  EXPECT_EQ(made, 1) << o.err;
}

TEST_F(KubeStartup, SyncConfigMapWithoutSyncConfigGivesTheDefaults) {
  const std::string name = ConfigMap({{"other", "x"}});
  Outcome o = Run({"--sync-configmap-name=" + name}, BaseEnv());
  // The defaults pass validation: start-up goes on to serving (and then ends
  // on the missing certificate, which is not this test's concern).
  ExpectServingStarted(o);
  // A ConfigMap without the "syncConfig" key is no error: no message may name it, nor complain
  // about the namespace format.
  for (const std::string& m : o.messages) {
    EXPECT_THAT(m, Not(HasSubstr("configmap " + name))) << o.err;
    EXPECT_THAT(m, Not(HasSubstr("substring"))) << o.err;
  }
}

TEST_F(KubeStartup, UnreadableSyncConfigFile) {
  const std::string file = (dir_ / "absent.yaml").string();
  Outcome o = Run({"--sync-config-file=" + file}, BaseEnv());
  const std::string cause = "open " + file + ": no such file or directory";
  ExpectStartupFailure(o, "failed to extract data from sync config file " + file + ": " + cause);
  // As with a missing ConfigMap, the reading step logs the cause itself before the final error
  // repeats it with the file's path.
  EXPECT_THAT(o.messages, Contains("E:yamlFile get err   #" + cause + " "));
}

TEST_F(KubeStartup, KubeconfigThatDoesNotExist) {
  auto env = BaseEnv();
  const std::string missing = (dir_ / "no-kubeconfig").string();
  env["KEYSTONE_KUBECONFIG_FILE"] = missing;
  // The sync config file is what makes start-up need a client. It exists and is readable, so the
  // missing kubeconfig is the only thing that can fail.
  Outcome o = Run({"--sync-config-file=" + File("sync.yaml", "")}, env);
  ExpectStartupFailure(o, "failed to get kubernetes client: stat " + missing + ": no such file or directory");
  EXPECT_THAT(o.messages, Contains("I:Creating kubernetes API client."));
}

TEST_F(KubeStartup, InClusterWithoutItsVariables) {
  auto env = BaseEnv();
  env.erase("KEYSTONE_KUBECONFIG_FILE");
  // The child sees nothing but this map, so the in-cluster service variables are absent even if
  // the test itself runs inside a pod. The named ConfigMap is never fetched, because making the
  // client fails first.
  Outcome o = Run({"--policy-configmap-name=policy"}, env);
  ExpectStartupFailure(
      o, "failed to get kubernetes client: invalid configuration: no configuration has been provided");
  EXPECT_THAT(
      o.messages,
      Contains("W:Neither --kubeconfig nor --master was specified.  Using the inClusterConfig.  This might "
               "not work."));
  EXPECT_THAT(
      o.messages,
      Contains("W:error creating inClusterConfig, falling back to default config: unable to load in-cluster "
               "configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
}

TEST_F(KubeStartup, ApiServerThatDoesNotAnswer) {
  auto env = BaseEnv();
  // A well-formed kubeconfig whose server address has no listener, so reading it succeeds and the
  // first request fails.
  env["KEYSTONE_KUBECONFIG_FILE"] = File("kubeconfig",
                                         "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                                         "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:1'}}]\n"
                                         "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                                         "users: [{name: u, user: {token: t}}]\n");
  Outcome o = Run({"--sync-configmap-name=x"}, env);
  EXPECT_EQ(o.code, 1) << o.err;
  ASSERT_FALSE(o.messages.empty());
  // The client is tried out with a request for /version before any ConfigMap is asked for. The
  // rest of the message is the connection error, which is left open.
  EXPECT_THAT(o.messages.back(),
              StartsWith("E:failed to get kubernetes client: Get \"https://127.0.0.1:1/version\": "));
  EXPECT_THAT(o.messages, Not(Contains(StartsWith("I:Kubernetes API client created"))));
}

TEST_F(KubeStartup, PolicyFileAloneNeedsNoClient) {
  const std::string policy = File("policy.json", "[]");
  auto env = BaseEnv();
  // Without a kubeconfig an attempt to make the client would fail, as in the in-cluster test, so
  // reaching serving already shows that none was made.
  env.erase("KEYSTONE_KUBECONFIG_FILE");
  Outcome o = Run({"--keystone-policy-file=" + policy}, env);
  ExpectServingStarted(o);
  EXPECT_THAT(o.messages, Not(Contains("I:Creating kubernetes API client."))) << o.err;
}

}  // namespace
