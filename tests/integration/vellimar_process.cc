#include "tests/integration/vellimar_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pkg/base/strings.h"
#include "tests/support/stub_server.h"

namespace testsupport {

std::string WebhookAnswer::Header(const std::string& name) const {
  std::string value;
  std::istringstream in(headers);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) value.clear();  // a later answer (after 100 Continue)
    size_t colon = line.find(':');
    if (colon != std::string::npos && base::EqualFold(line.substr(0, colon), name)) {
      value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
  }
  return value;
}

VellimarProcess::VellimarProcess(const std::vector<std::string>& flags,
                                 const std::vector<std::string>& wrapper) {
  auto pki = MakeTestPKI("vellimar test CA");
  ca_file_ = tmp_.Write("ca.pem", pki.ca_cert_pem);
  std::string cert = tmp_.Write("cert.pem", pki.server_cert_pem);
  std::string key = tmp_.Write("key.pem", pki.server_key_pem);
  if (!wrapper.empty()) {
    chmod(tmp_.path().c_str(), 0755);
    chmod(key.c_str(), 0644);
  }
  // A port that was free a moment ago may be taken by the time the server
  // binds it; then the server ends at once and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = UnusedPort();
    std::vector<std::string> argv = wrapper;
    std::vector<std::string> own = {VELLIMAR_BUILD_DIR "/cmd/vellimar/vellimar",
                                    "--listen=127.0.0.1:" + std::to_string(port_), "--tls-cert-file=" + cert,
                                    "--tls-private-key-file=" + key};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<Subprocess>(
        argv, "", std::map<std::string, std::string>{{"TMPDIR", tmp_.path()}},
        std::vector<std::string>{"OS_AUTH_URL", "KEYSTONE_POLICY_FILE", "KEYSTONE_SYNC_CONFIG_FILE",
                                 "KEYSTONE_POLICY_CONFIGMAP_NAME", "KEYSTONE_SYNC_CONFIGMAP_NAME"});
    for (int i = 0; i < 600 && proc_->Running(); ++i) {
      auto r = Run({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--cacert", ca_file_, URL("/")});
      if (r.exit_code == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (proc_->Running()) break;
    if (proc_->err().find("address already in use") == std::string::npos) break;
  }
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
  static std::atomic<int> counter{0};
  int n = counter++;
  std::string hdr = tmp_.path() + "/h" + std::to_string(n);
  std::string out = tmp_.path() + "/b" + std::to_string(n);
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "--noproxy",
                                   "*",
                                   "--cacert",
                                   ca_file_,
                                   proto,
                                   "--data-binary",
                                   "@-",
                                   "-D",
                                   hdr,
                                   "-o",
                                   out,
                                   "-w",
                                   "%{http_version} %{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(URL(path));
  auto res = Run(argv, body);
  WebhookAnswer a;
  a.exit_code = res.exit_code;
  a.err = res.err;
  std::istringstream in(res.out);
  in >> a.version >> a.status;
  a.headers = ReadFileText(hdr);
  a.body = ReadFileText(out);
  return a;
}

}  // namespace testsupport
