// Cost of one policy decision as the list grows, on one thread and on N
// threads at once. The request matches only the last policy, so every
// decision walks the whole list; the lists inside the policies are sorted
// once when the list is installed, so the cost per policy should stay flat
// from 10 to 100,000 policies. Evaluations walk an immutable snapshot without
// a lock, so N threads should come close to N times one thread's throughput
// (BM_AuthorizeParallel: items_per_second is the total over the threads;
// bench/authorize_scaling.sh prints the ratio).
//
//   build/bench/authorize_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/identity/keystone/authorizer.h"
#include "pkg/identity/keystone/policy.h"

namespace {

keystone::Attributes Request() {
  keystone::Attributes a;
  a.User.Username = "alice";
  a.User.Groups = std::vector<std::string>{"9f8e7d6c5b4a39281706f5e4d3c2b1a0"};
  a.User.Extra = keystone::ExtraMap{{keystone::kExtraProjectID, {"9f8e7d6c5b4a39281706f5e4d3c2b1a0"}},
                                    {keystone::kExtraProjectName, {"demo"}},
                                    {keystone::kExtraRoles, {"reader"}}};
  a.Verb = "get";
  a.Namespace = "team-a";
  a.Resource = "pods";
  a.APIVersion = "v1";
  a.ResourceRequest = true;
  return a;
}

// n-1 policies that fit the request's resource and verb but not its user,
// then one that fits; their lists start out of order.
std::string Generated(int64_t n) {
  std::string text = "[";
  for (int64_t i = 0; i + 1 < n; ++i) {
    text += R"({"resource":{"verbs":["watch","list","get"],"resources":["services","pods","configmaps"],)"
            R"("version":"","namespace":"*"},"match":[{"type":"role","values":["role-)" +
            std::to_string(i) + R"(","viewer"]}]},)";
  }
  text +=
      R"({"resource":{"verbs":["watch","list","get"],"resources":["services","pods"],"version":"",)"
      R"("namespace":"*"},"match":[{"type":"project","values":["demo"]},{"type":"role","values":["reader"]}]}])";
  return text;
}

void Run(benchmark::State& state, keystone::policyList pl) {
  keystone::Authorizer authz("https://keystone.example/v3", nullptr, std::move(pl));
  const keystone::Attributes a = Request();
  if (authz.Authorize(a).decision != keystone::Decision::kAllow) {
    state.SkipWithError("the last policy should allow the request");
    return;
  }
  for (auto _ : state) {
    auto r = authz.Authorize(a);
    benchmark::DoNotOptimize(r);
  }
  state.counters["ns_per_policy"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AuthorizeLastOfN(benchmark::State& state) {
  auto pl = keystone::parsePolicies(Generated(state.range(0)));
  if (!pl.ok()) {
    state.SkipWithError(pl.err.message().c_str());
    return;
  }
  Run(state, std::move(pl.value));
}
BENCHMARK(BM_AuthorizeLastOfN)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_AuthorizeSample10(benchmark::State& state) {
  auto pl = keystone::newFromFile(std::string(VELLIMAR_SOURCE_DIR) + "/bench/policies-10.json");
  if (!pl.ok()) {
    state.SkipWithError(pl.err.message().c_str());
    return;
  }
  Run(state, std::move(pl.value));
}
BENCHMARK(BM_AuthorizeSample10)->Arg(10)->Unit(benchmark::kNanosecond);

// One Authorizer per list size, shared by the threads of a run.
keystone::Authorizer* Shared(int64_t n) {
  static std::mutex mu;
  static std::map<int64_t, std::unique_ptr<keystone::Authorizer>> made;
  std::lock_guard<std::mutex> lock(mu);
  auto& a = made[n];
  if (!a) {
    auto pl = keystone::parsePolicies(Generated(n));
    if (!pl.ok()) return nullptr;
    a = std::make_unique<keystone::Authorizer>("https://keystone.example/v3", nullptr, std::move(pl.value));
  }
  return a.get();
}

void BM_AuthorizeParallel(benchmark::State& state) {
  keystone::Authorizer* authz = Shared(state.range(0));
  const keystone::Attributes a = Request();
  if (!authz || authz->Authorize(a).decision != keystone::Decision::kAllow) {
    state.SkipWithError("the last policy should allow the request");
    return;
  }
  for (auto _ : state) {
    auto r = authz->Authorize(a);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The machine's cores, at most 16.
int ParallelThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u)); }

}  // namespace

int main(int argc, char** argv) {
  for (int64_t n : {10, 1000, 100000}) {
    benchmark::RegisterBenchmark("BM_AuthorizeParallel", BM_AuthorizeParallel)
        ->Arg(n)
        ->Threads(1)
        ->Threads(ParallelThreads())
        ->UseRealTime()
        ->Unit(n >= 100000 ? benchmark::kMillisecond : benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
