/*
 * Runs the vellimar binary for tests, either once to its end or as a server that stays up while
 * the test talks to it. The serving constructor writes a fresh certificate and key to its
 * temporary directory, starts the child and polls it with curl until TLS and HTTP both work. Port,
 * CA file and process settled there are what the request methods and the destructor rely on.
 */
#include "tests/integration/vellimar_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "tests/support/stub_server.h"

namespace testsupport {

std::string VellimarBinary() { return VELLIMAR_BUILD_DIR "/cmd/vellimar/vellimar"; }

ProcessResult RunVellimar(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {VellimarBinary(), "--listen=127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, SubprocessOptions{.stdin_file = "/dev/null", .env = env, .clear_env = true}, timeout);
}

VellimarProcess::VellimarProcess(const std::vector<std::string>& flags,
                                 const std::vector<std::string>& wrapper) {
  auto pki = MakeTestPKI("vellimar test CA");
  ca_file_ = tmp_.Write("ca.pem", pki.ca_cert_pem);
  std::string cert = tmp_.Write("cert.pem", pki.server_cert_pem);
  std::string key = tmp_.Write("key.pem", pki.server_key_pem);
  // A wrapper may switch to another user, who must then be able to enter the directory and read
  // the key.
  if (!wrapper.empty()) {
    chmod(tmp_.path().c_str(), 0755);
    chmod(key.c_str(), 0644);
  }
  // A port that was free a moment ago may be taken by the time the server
  // binds it; then the server ends at once and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = UnusedPort();
    std::vector<std::string> argv = wrapper;
    std::vector<std::string> own = {VellimarBinary(), "--listen=127.0.0.1:" + std::to_string(port_),
                                    "--tls-cert-file=" + cert, "--tls-private-key-file=" + key};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<Subprocess>(
        argv, "", std::map<std::string, std::string>{{"TMPDIR", tmp_.path()}},
        std::vector<std::string>{"OS_AUTH_URL", "KEYSTONE_POLICY_FILE", "KEYSTONE_SYNC_CONFIG_FILE",
                                 "KEYSTONE_POLICY_CONFIGMAP_NAME", "KEYSTONE_SYNC_CONFIGMAP_NAME"});
    // Without --fail curl exits 0 on any HTTP status, so a 404 for "/" counts as up. The pauses
    // alone add up to 30 s (600 x 50 ms); a child that ends stops the polling at once.
    for (int i = 0; i < 600 && proc_->Running(); ++i) {
      auto r = Run({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--cacert", ca_file_, URL("/")});
      if (r.exit_code == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (proc_->Running()) break;
    // Any other reason to end would repeat on the next port too.
    if (proc_->err().find("address already in use") == std::string::npos) break;
  }
  // Copied first, because the text comes from the object dropped on the next line.
  std::string log = proc_->err();
  proc_.reset();
  throw std::runtime_error("vellimar did not come up:\n" + log);
}

VellimarProcess::~VellimarProcess() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    proc_->Wait(std::chrono::seconds(10));
  }
}

std::string VellimarProcess::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

WebhookAnswer VellimarProcess::Post(const std::string& proto, const std::string& body,
                                    const std::vector<std::string>& args, const std::string& path) const {
  // "@-" makes curl read the body from standard input, and --data-binary keeps its newlines.
  std::vector<std::string> all = {proto, "--data-binary", "@-"};
  all.insert(all.end(), args.begin(), args.end());
  return Curl(tmp_.path(), ca_file_, all, URL(path), body);
}

}  // namespace testsupport
