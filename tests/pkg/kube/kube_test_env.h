// The real Kubernetes API server that scripts/peers starts for the tests,
// found through its environment variables, and small helpers around it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/file.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/kube/client.h"
#include "pkg/kube/config.h"

namespace kubetest {

struct Env {
  std::string server;
  std::string token;
  std::string ca_file;
  std::string kubeconfig;
};

inline std::optional<Env> FindEnv() {
  const char* server = std::getenv("VELLIMAR_TEST_KUBE_SERVER");
  const char* token = std::getenv("VELLIMAR_TEST_KUBE_TOKEN");
  const char* ca = std::getenv("VELLIMAR_TEST_KUBE_CA");
  const char* kubeconfig = std::getenv("VELLIMAR_TEST_KUBECONFIG");
  if (!server || !*server || !token || !kubeconfig) return std::nullopt;
  return Env{server, token, ca ? ca : "", kubeconfig};
}

#define KUBETEST_REQUIRE_SERVER(env)                                                                       \
  std::optional<kubetest::Env> env = kubetest::FindEnv();                                                  \
  if (!env) {                                                                                              \
    GTEST_SKIP() << "no Kubernetes API server: run under scripts/peers (VELLIMAR_TEST_KUBE_SERVER unset)"; \
  }

// A client with the admin's kubeconfig.
inline std::shared_ptr<kube::Client> AdminClient(const Env& env) {
  base::Result<kube::RestConfig> config = kube::LoadKubeconfigFile(env.kubeconfig);
  EXPECT_TRUE(config.ok()) << config.err.message();
  base::Result<std::shared_ptr<kube::Client>> client = kube::Client::New(config.value);
  EXPECT_TRUE(client.ok()) << client.err.message();
  return client.value;
}

// A request the client has no operation for (ConfigMaps are only read by the
// service); returns the status, or -1 when the exchange failed.
inline int Raw(const Env& env, const std::string& method, const std::string& path,
               const std::string& body = "", std::string* answer = nullptr) {
  httpclient::TransportOptions options;
  base::Result<std::string> ca = base::ReadFile(env.ca_file);
  options.ca_pem = ca.value;
  httpclient::Client http(options);
  httpclient::Request request;
  request.method = method;
  request.url = env.server + path;
  request.headers.Add("Authorization", "Bearer " + env.token);
  request.headers.Add("Accept", "application/json");
  if (!body.empty()) {
    request.headers.Add("Content-Type", "application/json");
    request.body = body;
  }
  base::Result<httpclient::Response> response = http.Do(request);
  if (!response.ok()) {
    ADD_FAILURE() << response.err.message();
    return -1;
  }
  if (answer) *answer = response.value.body;
  return response.value.status;
}

// A name no other test (in this run or an earlier one on the same server) uses.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return prefix + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 100000000) +
         "-" + std::to_string(counter++);
}

}  // namespace kubetest
