// Latency of token validation, measured two ways against the same Keystone:
//
//   keystone_validate_bench direct URL [CALLS]
//       AuthenticateToken straight to Keystone, the way the webhook does it
//       (one request and one new connection per call).
//   keystone_validate_bench tokenreview WEBHOOK_URL CA_FILE [CALLS]
//       TokenReview documents posted to the webhook, over one kept-alive
//       connection as the API server holds it.
//
// The token comes from VELLIMAR_BENCH_TOKEN, so that it shows in no process
// list.
// Prints one line: "<mode> calls=N p50_ms=.. p90_ms=.. p99_ms=.. mean_ms=..".
// A call that is not accepted counts as a failure and ends the run with
// exit code 1. bench/keystone_validate.sh drives both and compares them.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "pkg/identity/keystone/authenticator.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char* mode, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  std::printf("%s calls=%zu p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f mean_ms=%.3f\n", mode, ms.size(), at(0.5),
              at(0.9), at(0.99), mean);
}

int Direct(const std::string& url, const std::string& token, int calls) {
  auto client = keystone::createKeystoneClient(url, "");
  if (!client.ok()) {
    std::fprintf(stderr, "keystone client: %s\n", client.err.String().c_str());
    return 1;
  }
  keystone::Authenticator authn(url, client.value);
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    auto r = authn.AuthenticateToken(token);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r.ok()) {
      std::fprintf(stderr, "call %d refused\n", i);
      return 1;
    }
  }
  Report("direct", ms);
  return 0;
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int TokenReview(const std::string& url, const std::string& ca, const std::string& token, int calls) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  const std::string body =
      R"({"apiVersion":"authentication.k8s.io/v1beta1","kind":"TokenReview","spec":{"token":")" + token +
      R"("}})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < calls; ++i) {
    answer.clear();
    auto start = Clock::now();
    CURLcode code = curl_easy_perform(c);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200 || answer.find("\"authenticated\": true") == std::string::npos) {
      std::fprintf(stderr, "call %d: %s status %ld: %s\n", i, curl_easy_strerror(code), status,
                   answer.c_str());
      ++failed;
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (failed) return 1;
  Report("tokenreview", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const char* token = std::getenv("VELLIMAR_BENCH_TOKEN");
  if (token != nullptr && a.size() >= 2 && a[0] == "direct") {
    return Direct(a[1], token, a.size() > 2 ? std::atoi(a[2].c_str()) : 1000);
  }
  if (token != nullptr && a.size() >= 3 && a[0] == "tokenreview") {
    return TokenReview(a[1], a[2], token, a.size() > 3 ? std::atoi(a[3].c_str()) : 1000);
  }
  std::fprintf(stderr,
               "usage: VELLIMAR_BENCH_TOKEN=... %s direct KEYSTONE_URL [CALLS]\n"
               "       VELLIMAR_BENCH_TOKEN=... %s tokenreview WEBHOOK_URL CA_FILE [CALLS]\n",
               argv[0], argv[0]);
  return 2;
}
