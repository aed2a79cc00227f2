/*
 * Runs the ConfigMap informer against an in-memory source and compares the text lines its
 * callbacks leave behind, with separate table tests for the key helpers. In the fixture the
 * informer works on its own thread: event handlers append to one list and log callbacks to
 * another, both under one mutex, and the test thread polls and takes from them. Relisting and
 * resync there follow a fake clock that stands still until a test advances it, while polling and
 * short sleeps use real time. Tests therefore wait for a watch to open or a notification to arrive
 * before they end the watch or move the clock.
 */
#include "pkg/kube/watch_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/pkg/kube/fake_source.h"

namespace kube {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeSource;
using ::testing::IsEmpty;

// A marker's key comes back untouched, so "a/b/c" is accepted here although SplitMetaNamespaceKey
// refuses it. The std::monostate case stands for a value that is neither a ConfigMap nor a marker.
TEST(KeyFunc, KeysOfObjectsAndMarkers) {
  struct Case {
    const char* name;
    Object obj;
    std::string key;
    std::string error;
  } cases[] = {
      {"namespaced", ConfigMap{"kube-system", "policy", "", "1", {}}, "kube-system/policy", ""},
      {"cluster-wide", ConfigMap{"", "policy", "", "1", {}}, "policy", ""},
      {"deletion marker", DeletedFinalStateUnknown{"kube-system/gone"}, "kube-system/gone", ""},
      {"marker keeps its key as it is", DeletedFinalStateUnknown{"a/b/c"}, "a/b/c", ""},
      {"no metadata", std::monostate{}, "",
       "object has no meta: object does not implement the Object interfaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = DeletionHandlingMetaNamespaceKeyFunc(c.obj);
    // An error that holds nothing prints as "<nil>", so an empty `error` in the table is compared
    // with that text.
    EXPECT_EQ(key.err.String(), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(key.value, c.key);
  }
}

// One slash at most is accepted. "/policy" and "policy" both give an empty namespace, and the
// empty key splits into two empty parts without an error. When the split fails, both parts must be
// empty too.
TEST(KeyFunc, SplitKey) {
  struct Case {
    std::string key, ns, name, error;
  } cases[] = {
      {"kube-system/policy", "kube-system", "policy", ""},
      {"policy", "", "policy", ""},
      {"/policy", "", "policy", ""},
      {"", "", "", ""},
      {"a/b/c", "", "", "unexpected key format: \"a/b/c\""},
      {"a//", "", "", "unexpected key format: \"a//\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto split = SplitMetaNamespaceKey(c.key);
    EXPECT_EQ(split.err.String(), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(split.value.first, c.ns);
    EXPECT_EQ(split.value.second, c.name);
  }
}

// Runs a watch cache over a FakeSource on a fake clock and records what its
// handlers see, as one line per notification.
class WatchCacheTest : public ::testing::Test {
 protected:
  // Objects created in source_ before this call arrive through the first listing, later ones
  // through a watch. The handlers are registered before the thread starts, so the adds of that
  // first listing cannot be missed.
  void Start(Duration resync = minutes(5)) {
    informer_ = std::make_unique<ConfigMapInformer>(
        source_, resync,
        CacheLog{[this](const std::string& line) { Report("W " + line); },
                 [this](const std::string& line) { Report("I " + line); }},
        clock_);
    informer_->AddEventHandler({
        [this](const Object& o) { Record("add " + Describe(o)); },
        [this](const ConfigMap& o, const ConfigMap& n) {
          // Both sides of an update must be the same object; the recorded line shows the key of
          // the new one only.
          EXPECT_EQ(MetaNamespaceKeyFunc(o), MetaNamespaceKeyFunc(n));
          Record("update " + MetaNamespaceKeyFunc(n) + " " + o.resource_version + "->" + n.resource_version);
        },
        [this](const Object& o) { Record("delete " + Describe(o)); },
    });
    runner_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  }
  // Joining here matters because members are destroyed in reverse order: mu_, events_ and reports_
  // would be gone before the destructor of runner_ joined a thread that may still be writing to
  // them. A test that never calls Start has a runner_ without a thread, which the joinable check
  // allows for.
  void TearDown() override {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
  }

  // A marker carries a key but no resource version to print, so its line ends in "(final state
  // unknown)" and tests can tell it from a deletion seen by a watch.
  static std::string Describe(const Object& o) {
    if (auto* cm = std::get_if<ConfigMap>(&o)) return MetaNamespaceKeyFunc(*cm) + " " + cm->resource_version;
    if (auto* m = std::get_if<DeletedFinalStateUnknown>(&o)) return m->Key + " (final state unknown)";
    return "?";
  }
  void Report(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(line));
  }
  void Record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(line));
  }
  // Waits for `n` notifications and takes them.
  std::vector<std::string> Take(size_t n) {
    // If too few notifications come in time, this is a non-fatal failure and the ones that did
    // arrive are still returned, so the caller's matcher shows them as well. The lambda releases
    // mu_ before Events() locks it again for the message.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return events_.size() >= n;
    })) << "notifications so far: "
        << ::testing::PrintToString(Events());
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the oldest `n` and leaves any surplus for the next Take or ExpectQuiet. The std::min
    // keeps the range valid after a timeout.
    std::vector<std::string> taken(events_.begin(), events_.begin() + std::min(n, events_.size()));
    events_.erase(events_.begin(), events_.begin() + taken.size());
    return taken;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // Nothing further arrives for a while (real time).
  void ExpectQuiet() {
    // The pause gives the informer thread time to deliver something unwanted. Expected
    // notifications must have been taken before, since leftovers fail this check too.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_THAT(Events(), IsEmpty());
  }
  // The relisting comes one second after the watch ended, not sooner.
  void ExpectRelistAfterOneSecond(int lists_before) {
    // The pause lets the informer thread begin its one-second wait before the clock moves. Were
    // the clock advanced first, the wait would start at 999 ms and end at 1999 ms, and the last
    // millisecond below would not trigger the listing.
    std::this_thread::sleep_for(milliseconds(20));
    clock_->Advance(milliseconds(999));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(source_.Lists(), lists_before) << "listed again too soon";
    clock_->Advance(milliseconds(1));
    EXPECT_TRUE(Eventually([&] { return source_.Lists() == lists_before + 1; }));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Holds a mutex and so cannot be copied: the informer works on this very object. Being declared
  // before informer_, it is destroyed after it.
  FakeSource source_;
  std::unique_ptr<ConfigMapInformer> informer_;
  std::jthread runner_;
  std::mutex mu_;
  std::vector<std::string> events_;   // guarded by mu_
  std::vector<std::string> reports_;  // guarded by mu_
};

// FakeSource counts versions up from 100 and lists its objects in key order, so default/other
// (102) is reported ahead of kube-system/policy (101).
TEST_F(WatchCacheTest, FirstListingReportsAddsThenWatchEventsInOrder) {
  source_.Create("kube-system", "policy", {{"policies", "[]"}});  // rv 101
  source_.Create("default", "other");                             // rv 102
  Start();
  EXPECT_THAT(Take(2), ElementsAre("add default/other 102", "add kube-system/policy 101"));
  ASSERT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  ASSERT_TRUE(source_.WaitForWatches(1));

  source_.Create("kube-system", "sync", {{"syncConfig", ""}});      // 103
  source_.Update("kube-system", "policy", {{"policies", "[{}]"}});  // 104
  // The deletion has a version of its own: the object was stored at 102, but the handler sees it
  // with 105.
  source_.Delete("default", "other");                               // 105
  source_.Update("kube-system", "sync");                            // 106
  EXPECT_THAT(Take(4), ElementsAre("add kube-system/sync 103", "update kube-system/policy 101->104",
                                   "delete default/other 105", "update kube-system/sync 103->106"));

  auto lister = informer_->Lister();
  auto policy = lister.Get("kube-system", "policy");
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(policy.value.data.at("policies"), "[{}]");
  auto gone = lister.Get("default", "other");
  EXPECT_TRUE(gone.err.IsNotFound());
  EXPECT_EQ(gone.err.String(), "configmap \"other\" not found");
  EXPECT_EQ(source_.Lists(), 1) << "lookups answer from the copy";
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(WatchCacheTest, HasSyncedOnlyAfterFirstListingWasHandedOut) {
  source_.Create("kube-system", "policy");
  // Starts as true so that the final check passes only if the handler ran and found HasSynced()
  // still false.
  std::atomic<bool> synced_seen_in_handler{true};
  informer_ = nullptr;
  ConfigMapInformer informer(source_, minutes(5), {}, clock_);
  informer.AddEventHandler(
      {[&](const Object&) { synced_seen_in_handler = informer.HasSynced(); }, nullptr, nullptr});
  EXPECT_FALSE(informer.HasSynced());
  // Declared after `informer`, so leaving the test stops and joins this thread before the informer
  // and the flag it uses are destroyed.
  std::jthread run([&](std::stop_token stop) { informer.Run(stop); });
  ASSERT_TRUE(Eventually([&] { return informer.HasSynced(); }));
  EXPECT_FALSE(synced_seen_in_handler.load());
}

// The clock is not advanced here, so a new watch after an ordinary end must open without the
// one-second wait that follows a failure.
TEST_F(WatchCacheTest, NormalEndOfAWatchResumesFromTheLastVersionWithoutAListing) {
  source_.Create("ns", "changed");   // 101
  source_.Create("ns", "vanished");  // 102
  Start();
  Take(2);
  ASSERT_TRUE(source_.WaitForWatches(1));
  source_.Update("ns", "changed");  // 103, seen by the first watch
  EXPECT_THAT(Take(1), ElementsAre("update ns/changed 101->103"));

  // Whether the next watch opens before or after the two changes below depends on thread timing.
  // It starts from 103 either way, and 104 and 105 reach it live or from the history.
  source_.EndWatch();  // an ordinary end: the server closed the stream
  // Missed by the ended watch, replayed by the next one:
  source_.Delete("ns", "vanished");  // 104
  source_.Create("ns", "new");       // 105
  ASSERT_TRUE(source_.WaitForWatches(2));
  EXPECT_THAT(Take(2), ElementsAre("delete ns/vanished 104", "add ns/new 105"));
  // 102 is the version of the listing, 103 that of the last event the first watch delivered.
  EXPECT_THAT(source_.WatchedFrom(), ElementsAre("102", "103"));
  EXPECT_EQ(source_.Lists(), 1) << "a normal end of a watch needs no listing";
  EXPECT_TRUE(informer_->Lister().Get("ns", "vanished").err.IsNotFound());
  EXPECT_THAT(Reports(), IsEmpty()) << "an ordinary end of a watch is no failure";

  source_.EndWatch();
  ASSERT_TRUE(source_.WaitForWatches(3));
  EXPECT_THAT(source_.WatchedFrom(), ElementsAre("102", "103", "105"));
  source_.Update("ns", "new");  // 106: the new watch streams again
  EXPECT_THAT(Take(1), ElementsAre("update ns/new 105->106"));
  EXPECT_EQ(source_.Lists(), 1);
}

// While the clock stands still the relisting cannot happen, so all three changes are in place
// before it and show up as differences from the copy.
TEST_F(WatchCacheTest, ExpiryRelistsAndDiffsAgainstTheCopy) {
  source_.Create("ns", "changed");    // 101
  source_.Create("ns", "unchanged");  // 102
  source_.Create("ns", "vanished");   // 103
  Start();
  Take(3);
  ASSERT_TRUE(source_.WaitForWatches(1));

  // The server refuses to go on from the version the watch had reached.
  source_.EndWatch(base::Error("too old resource version", base::ErrorKind::kGeneric, 410));
  // Missed by every watch:
  source_.Update("ns", "changed");   // 104
  source_.Delete("ns", "vanished");  // 105
  source_.Create("ns", "new");       // 106
  ExpectRelistAfterOneSecond(1);
  // Listed objects come first in key order, including the unchanged one as 102->102. Objects that
  // are in the copy but not in the listing follow as markers, because no watch delivered their
  // deletion.
  EXPECT_THAT(Take(4),
              ElementsAre("update ns/changed 101->104", "add ns/new 106", "update ns/unchanged 102->102",
                          "delete ns/vanished (final state unknown)"));
  // Looked up right after Take without polling, so the copy must have dropped the object by the
  // time its delete handler runs.
  EXPECT_TRUE(informer_->Lister().Get("ns", "vanished").err.IsNotFound());
  EXPECT_TRUE(informer_->Lister().Get("ns", "new").ok());
  EXPECT_THAT(Reports(), IsEmpty()) << "an expiry is routine";
  ASSERT_TRUE(source_.WaitForWatches(2));
  EXPECT_THAT(source_.WatchedFrom(), ElementsAre("103", "106"));
}

TEST_F(WatchCacheTest, WatchFailureWarnsOnceAndRelistsOneSecondLater) {
  source_.Create("ns", "a");
  Start();
  Take(1);
  ASSERT_TRUE(source_.WaitForWatches(1));
  source_.EndWatch(base::Error("unexpected EOF"));
  ExpectRelistAfterOneSecond(1);
  EXPECT_THAT(Take(1), ElementsAre("update ns/a 101->101"));
  // Polled because the "current again" line may come later than the notification taken above.
  EXPECT_TRUE(Eventually([&] { return Reports().size() == 2; }));
  EXPECT_THAT(Reports(),
              ElementsAre("W ConfigMap cache is out of date, retrying: failed to watch ConfigMaps: "
                          "unexpected EOF",
                          "I ConfigMap cache is current again"));
}

// Status 410 is handled quietly whether it comes as an event or as the error of the watch; any
// other status, such as 500, is reported. All of them lead to a relisting after one second.
TEST_F(WatchCacheTest, ErrorEventsEndTheWatch) {
  source_.Create("ns", "a");
  Start();
  Take(1);
  ASSERT_TRUE(source_.WaitForWatches(1));

  // An expired resource version is routine: relisted, not reported.
  source_.SendError(410, "too old resource version: 100 (200)");
  source_.Create("ns", "late");  // after the ERROR event: not streamed to the ended watch
  ExpectRelistAfterOneSecond(1);
  EXPECT_THAT(Take(2), ElementsAre("update ns/a 101->101", "add ns/late 102"));
  EXPECT_THAT(Reports(), IsEmpty());

  // A watch request refused with 410 is the same expiry.
  ASSERT_TRUE(source_.WaitForWatches(2));
  source_.EndWatch(base::Error("the server could not find the requested resource version",
                               base::ErrorKind::kGeneric, 410));
  ExpectRelistAfterOneSecond(2);
  EXPECT_THAT(Reports(), IsEmpty());

  ASSERT_TRUE(source_.WaitForWatches(3));
  source_.SendError(500, "internal error");
  ExpectRelistAfterOneSecond(3);
  EXPECT_TRUE(Eventually([&] { return Reports().size() == 2; }));
  EXPECT_THAT(
      Reports(),
      ElementsAre(
          "W ConfigMap cache is out of date, retrying: watch of ConfigMaps ended with: internal error",
          "I ConfigMap cache is current again"));
}

TEST_F(WatchCacheTest, AnOutageWarnsOnceAndSaysOnceWhenItIsOver) {
  source_.Create("kube-system", "policy");
  // Listings 1 to 3 fail and the fourth succeeds, so three failures in a row must give a single
  // warning.
  source_.FailLists(3);
  Start();
  ASSERT_TRUE(Eventually([&] { return source_.Lists() == 1; }));
  ExpectRelistAfterOneSecond(1);
  ExpectRelistAfterOneSecond(2);
  ExpectRelistAfterOneSecond(3);
  EXPECT_THAT(Take(1), ElementsAre("add kube-system/policy 101"));
  EXPECT_TRUE(Eventually([&] { return informer_->HasSynced(); }));
  EXPECT_THAT(Reports(), ElementsAre("W ConfigMap cache is out of date, retrying: failed to list ConfigMaps: "
                                     "connection refused",
                                     "I ConfigMap cache is current again"));
}

// Resync replays the copy, with the same version on both sides of each update. The change to 103
// in between does not shift the next round, which is due five minutes after the first and shows
// 103->103.
TEST_F(WatchCacheTest, ResyncRedeliversEveryObjectUnchanged) {
  source_.Create("kube-system", "policy");  // 101
  source_.Create("ns", "a");                // 102
  Start(minutes(5));
  Take(2);
  ASSERT_TRUE(source_.WaitForWatches(1));
  clock_->Advance(minutes(5) - milliseconds(1));
  ExpectQuiet();
  clock_->Advance(milliseconds(1));
  EXPECT_THAT(Take(2), ElementsAre("update kube-system/policy 101->101", "update ns/a 102->102"));
  source_.Update("ns", "a");  // 103
  EXPECT_THAT(Take(1), ElementsAre("update ns/a 102->103"));
  clock_->Advance(minutes(5));
  EXPECT_THAT(Take(2), ElementsAre("update kube-system/policy 101->101", "update ns/a 103->103"));
  EXPECT_EQ(source_.Lists(), 1) << "a resync makes no request";
}

// A zero period switches resync off; it does not mean resyncing without pause.
TEST_F(WatchCacheTest, ZeroResyncPeriodNeverRedelivers) {
  source_.Create("ns", "a");
  Start(Duration::zero());
  Take(1);
  clock_->Advance(minutes(60));
  ExpectQuiet();
}

TEST(InformerFactory, StartsOnItsOwnTaskAndStopsWithTheStopSource) {
  auto owned = std::make_unique<FakeSource>();
  FakeSource* source = owned.get();
  source->Create("kube-system", "policy");
  std::stop_source stop;
  {
    InformerFactory factory(std::move(owned), minutes(5), {});
    std::atomic<int> adds{0};
    factory.ConfigMaps().AddEventHandler({[&](const Object&) { ++adds; }, nullptr, nullptr});
    factory.Start(stop.get_token());
    factory.Start(stop.get_token());  // a second start changes nothing
    ASSERT_TRUE(Eventually([&] { return factory.ConfigMaps().HasSynced(); }));
    // Needs no polling, since HasSynced() turns true only after the first adds were handed out. A
    // count of 1 also shows that the second Start did not deliver the object again.
    EXPECT_EQ(adds.load(), 1);
    stop.request_stop();
  }  // joins
  std::stop_source never;
  // The source is empty, so this also shows that a listing without objects counts as synced.
  InformerFactory idle(std::make_unique<FakeSource>(), minutes(5), {});
  idle.Start(never.get_token());
  ASSERT_TRUE(Eventually([&] { return idle.ConfigMaps().HasSynced(); }));
  // Destroyed without a stop: the factory stops its task itself.
}

}  // namespace
}  // namespace kube
