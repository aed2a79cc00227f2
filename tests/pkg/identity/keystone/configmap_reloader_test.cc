// The ConfigMap reloader's handlers and its worker's retry rule, over a fake
// source and a work queue on a fake clock. (Reloads against the real API
// server are in tests/integration/configmap_reload_test.cc.)
#include "pkg/identity/keystone/configmap_reloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/pkg/kube/fake_source.h"
#include "tests/support/log_capture.h"

namespace keystone {

struct ConfigMapReloaderTestPeer {
  static kube::RateLimitingQueue& Queue(ConfigMapReloader& r) { return r.queue_; }
  static void Enqueue(ConfigMapReloader& r, const kube::Object& obj) { r.enqueueConfigMap(obj); }
  static void Update(ConfigMapReloader& r, const kube::ConfigMap& o, const kube::ConfigMap& n) {
    r.UpdateConfigMap(o, n);
  }
  static void RunWorker(ConfigMapReloader& r) { r.runWorker(); }
};

namespace {

using kube::testing::Eventually;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

kube::ConfigMap CM(const std::string& ns, const std::string& name, const std::string& rv = "1") {
  return kube::ConfigMap{ns, name, "", rv, {}};
}

// Drains the queue without processing: what the handlers queued, in order.
std::vector<std::string> Queued(kube::RateLimitingQueue& q) {
  std::vector<std::string> keys;
  while (q.Len() > 0) {
    keys.push_back(*q.Get());
    q.Done(keys.back());
  }
  return keys;
}

class ReloaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConfigMapReloader> Make() {
    return std::make_unique<ConfigMapReloader>(names_, authz_, syncer_,
                                               std::make_unique<kube::testing::FakeSource>(), clock_);
  }
  ConfigMapReloader::Names names_{"policy", ""};
  Authorizer authz_{"http://127.0.0.1:1/v3", nullptr, policyList()};
  Syncer syncer_{nullptr, nullptr};
  std::shared_ptr<kube::FakeClock> clock_ = std::make_shared<kube::FakeClock>();
};

TEST_F(ReloaderTest, HandlersQueueOnlyTheConfiguredConfigMapsOfKubeSystem) {
  names_.sync = "sync";
  auto reloader = Make();
  testsupport::LogCapture log;
  struct Case {
    const char* what;
    kube::Object obj;
  } cases[] = {
      {"policy", CM("kube-system", "policy")},
      {"sync", CM("kube-system", "sync")},
      {"policy name elsewhere", CM("default", "policy")},
      {"other name", CM("kube-system", "other")},
      {"name alone", CM("", "policy")},
      {"marker of the sync ConfigMap", kube::DeletedFinalStateUnknown{"kube-system/sync"}},
      {"marker of another one", kube::DeletedFinalStateUnknown{"kube-system/other"}},
      {"marker with a bad key", kube::DeletedFinalStateUnknown{"kube-system/policy/x"}},
      {"no metadata", std::monostate{}},
  };
  for (const auto& c : cases) ConfigMapReloaderTestPeer::Enqueue(*reloader, c.obj);
  // The marker's key was waiting already: queued once.
  EXPECT_THAT(Queued(ConfigMapReloaderTestPeer::Queue(*reloader)),
              ElementsAre("kube-system/policy", "kube-system/sync"));
  EXPECT_THAT(log.messages("E"),
              ElementsAre("Failed to get namespace and name for the key kube-system/policy/x: unexpected key "
                          "format: \"kube-system/policy/x\"",
                          "Failed to get key for object: object has no meta: object does not implement the "
                          "Object interfaces"));
  EXPECT_THAT(log.messages("I"), IsEmpty());
}

TEST_F(ReloaderTest, UnsetSyncNameMatchesNothing) {
  auto reloader = Make();  // no sync ConfigMap name
  ConfigMapReloaderTestPeer::Enqueue(*reloader, CM("kube-system", ""));
  ConfigMapReloaderTestPeer::Enqueue(*reloader, kube::DeletedFinalStateUnknown{"kube-system/"});
  EXPECT_THAT(Queued(ConfigMapReloaderTestPeer::Queue(*reloader)), IsEmpty());
}

TEST_F(ReloaderTest, UpdateQueuesOnlyANewResourceVersion) {
  auto reloader = Make();
  ConfigMapReloaderTestPeer::Update(*reloader, CM("kube-system", "policy", "7"),
                                    CM("kube-system", "policy", "7"));
  EXPECT_THAT(Queued(ConfigMapReloaderTestPeer::Queue(*reloader)), IsEmpty())
      << "a re-delivery changes nothing";
  ConfigMapReloaderTestPeer::Update(*reloader, CM("kube-system", "policy", "7"),
                                    CM("kube-system", "policy", "8"));
  ConfigMapReloaderTestPeer::Update(*reloader, CM("default", "policy", "7"), CM("default", "policy", "8"));
  EXPECT_THAT(Queued(ConfigMapReloaderTestPeer::Queue(*reloader)), ElementsAre("kube-system/policy"));
}

// A key whose processing always fails (it cannot be split) is tried six
// times, with the retry delays of the queue between the tries, and then
// dropped until it is queued again.
TEST_F(ReloaderTest, FailingKeyIsRetriedFiveTimesThenGivenUp) {
  auto reloader = Make();
  kube::RateLimitingQueue& q = ConfigMapReloaderTestPeer::Queue(*reloader);
  testsupport::LogCapture log;
  const std::string key = "a/b/c";
  const std::string cause = "unexpected key format: \"a/b/c\"";
  const std::string retry = "Failed to process key a/b/c (will retry): " + cause;
  auto errors = [&] { return log.messages("E"); };
  auto error_count = [&] { return errors().size(); };

  std::thread worker([&] { ConfigMapReloaderTestPeer::RunWorker(*reloader); });
  q.Add(key);
  ASSERT_TRUE(Eventually([&] { return error_count() == 1; }));
  int requeues = 0;
  for (int delay_ms : {5, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    // The line is written before the delayed re-add: let the worker schedule
    // it on the clock before the clock moves.
    ++requeues;
    ASSERT_TRUE(Eventually([&] { return q.NumRequeues(key) == requeues; }));
    clock_->Advance(milliseconds(delay_ms - 1));
    std::this_thread::sleep_for(milliseconds(20));
    size_t before = error_count();
    EXPECT_EQ(q.Len(), 0) << "retried before its delay";
    clock_->Advance(milliseconds(1));
    // The try after the fifth retry gives up and reports: two lines.
    ASSERT_TRUE(Eventually([&] { return error_count() >= before + 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return error_count() == 7; }));
  EXPECT_THAT(errors(), ElementsAre(retry, retry, retry, retry, retry,
                                    "Failed to process key a/b/c (giving up): " + cause, cause));
  EXPECT_EQ(q.NumRequeues(key), 0) << "forgotten after giving up";
  clock_->Advance(std::chrono::seconds(3600));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(error_count(), 7u) << "dropped: no further try";

  // The next event starts again from a retry count of 0: 5 ms.
  log.Clear();
  q.Add(key);
  ASSERT_TRUE(Eventually([&] { return error_count() == 1; }));
  ASSERT_TRUE(Eventually([&] { return q.NumRequeues(key) == 1; }));
  clock_->Advance(milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return error_count() == 2; }));
  EXPECT_THAT(errors(), ElementsAre(retry, retry));

  q.ShutDown();
  worker.join();  // runWorker returns once the queue is shut down
}

}  // namespace
}  // namespace keystone
