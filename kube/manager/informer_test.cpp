#include "kube/manager/informer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "kube/manager/cache.h"
#include "kube/manager/fake_clock.h"
#include "kube/manager/test_support.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using core::v1::ConfigMap;
using manager_testing::WaitFor;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

Scheme CoreScheme() {
  Scheme scheme;
  EXPECT_FALSE(core::v1::AddToScheme(scheme));
  return scheme;
}

std::unique_ptr<Object> NewConfigMap(const std::string& ns, const std::string& name,
                                     const std::string& version, const std::string& value = "") {
  auto cm = std::make_unique<ConfigMap>();
  cm->SetGroupVersionKind(kConfigMap);
  cm->namespace_ = ns;
  cm->name = name;
  cm->resource_version = version;
  if (!value.empty()) cm->data["v"] = value;
  return cm;
}

// A watch stream fed by the test.
class ScriptedStream final : public WatchStream {
 public:
  Result<WatchEvent> Next(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [this] { return closed_ || !events_.empty(); });
    if (events_.empty()) return Fail(ErrWatchClosed);  // closed or stopped
    Result<WatchEvent> next = std::move(events_.front());
    events_.pop_front();
    return next;
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Push(Result<WatchEvent> event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Result<WatchEvent>> events_;
  bool closed_ = false;
};

// A source whose objects, failures and watch events the test sets.
class ScriptedSource final : public ListWatcher {
 public:
  // The objects the next lists answer (namespace/name → value, version), and the list's version.
  void SetObjects(
      std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> objects,
      std::string version) {
    std::lock_guard lock(mu_);
    objects_ = std::move(objects);
    version_ = std::move(version);
  }
  // Objects the next lists name as undecodable.
  void SetUndecodable(std::vector<ObjectKey> keys) {
    std::lock_guard lock(mu_);
    undecodable_ = std::move(keys);
  }
  void FailLists(int times, Error err) {
    std::lock_guard lock(mu_);
    list_failures_ = times;
    list_error_ = std::move(err);
  }
  void FailWatches(int times, Error err) {
    std::lock_guard lock(mu_);
    watch_failures_ = times;
    watch_error_ = std::move(err);
  }
  // Every stream opened from now on starts with an ERROR event of `err` (none when empty).
  void EndStreamsWith(Error err) {
    std::lock_guard lock(mu_);
    stream_error_ = std::move(err);
  }

  Result<ListResult> ListKind(const GroupVersionKind&, std::string_view, std::stop_token) override {
    std::lock_guard lock(mu_);
    ++lists_;
    if (list_failures_ > 0) {
      --list_failures_;
      return Fail(list_error_);
    }
    ListResult out;
    out.resource_version = version_;
    for (const auto& [key, value] : objects_) {
      out.items.push_back(NewConfigMap(key.first, key.second, value.second, value.first));
    }
    for (const ObjectKey& key : undecodable_) {
      out.undecodable.push_back({key, Errorf("unable to decode ConfigMap %s", key.String())});
    }
    return out;
  }

  Result<std::unique_ptr<WatchStream>> WatchKind(const GroupVersionKind&, std::string_view,
                                                 std::string_view resource_version,
                                                 std::stop_token) override {
    std::lock_guard lock(mu_);
    watch_versions_.emplace_back(resource_version);
    if (watch_failures_ > 0) {
      --watch_failures_;
      return Fail(watch_error_);
    }
    auto stream = std::make_shared<ScriptedStream>();
    if (stream_error_) {
      WatchEvent e;
      e.type = EventType::kError;
      e.error = stream_error_;
      stream->Push(std::move(e));
    }
    streams_.push_back(stream);
    // The informer owns the stream it is given; the test keeps a handle to feed it.
    return std::unique_ptr<WatchStream>(new SharedStream(stream));
  }

  int Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  std::vector<std::string> WatchVersions() {
    std::lock_guard lock(mu_);
    return watch_versions_;
  }
  std::size_t Streams() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  // The newest watch stream (waits for it).
  std::shared_ptr<ScriptedStream> Stream(std::size_t n) {
    EXPECT_TRUE(WaitFor([&] { return Streams() >= n; })) << "watch " << n << " never opened";
    std::lock_guard lock(mu_);
    return streams_.at(n - 1);
  }

 private:
  class SharedStream final : public WatchStream {
   public:
    explicit SharedStream(std::shared_ptr<ScriptedStream> s) : s_(std::move(s)) {}
    Result<WatchEvent> Next(std::stop_token stop) override { return s_->Next(stop); }
    void Close() override { s_->Close(); }

   private:
    std::shared_ptr<ScriptedStream> s_;
  };

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> objects_;
  std::string version_;
  std::vector<ObjectKey> undecodable_;
  int list_failures_ = 0;
  Error list_error_;
  int watch_failures_ = 0;
  Error watch_error_;
  Error stream_error_;
  int lists_ = 0;
  std::vector<std::string> watch_versions_;
  std::vector<std::shared_ptr<ScriptedStream>> streams_;
};

WatchEvent Event(EventType type, std::unique_ptr<Object> object) {
  WatchEvent e;
  e.type = type;
  e.resource_version = object->GetObjectMeta().resource_version;
  e.object = std::move(object);
  return e;
}

WatchEvent UndecodableEvent(EventType type, ObjectKey key, std::string version) {
  WatchEvent e;
  e.type = type;
  e.resource_version = std::move(version);
  e.undecodable = UndecodableObject{key, Errorf("unable to decode ConfigMap %s", key.String())};
  return e;
}

WatchEvent ErrorEvent(Error err) {
  WatchEvent e;
  e.type = EventType::kError;
  e.error = std::move(err);
  return e;
}

// What a handler saw: "ADDED ns/a@1", "MODIFIED ns/a@1->2", "DELETED ns/b@3".
class Recorder {
 public:
  EventHandler Handler() {
    return [this](const InformerEvent& e) {
      std::string text = std::string(EventTypeName(e.type)) + " " + KeyOf(e.object).String() + "@";
      if (e.old_object != nullptr) {
        text += e.old_object->GetObjectMeta().resource_version + "->";
        if (e.old_object == &e.object) same_object_ = true;
      }
      text += e.object.GetObjectMeta().resource_version;
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(text));
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `n` events were seen; all of them.
  std::vector<std::string> Wait(std::size_t n) {
    EXPECT_TRUE(WaitFor([&] { return Seen().size() >= n; })) << "saw only " << Seen().size();
    return Seen();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  bool SameObject() const { return same_object_; }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<bool> same_object_ = false;
};

using Strings = std::vector<std::string>;

InformerOptions FastOptions() {
  InformerOptions o;
  o.resync_period = 0s;
  o.initial_backoff = 1ms;
  o.max_backoff = 5ms;
  return o;
}

class InformerTest : public ::testing::Test {
 protected:
  void Start(InformerOptions options = FastOptions()) {
    informer_ = std::make_unique<Informer>(scheme_, kConfigMap, source_, log_.logger, options);
    ASSERT_FALSE(informer_->AddHandler(recorder_.Handler()));
    ASSERT_FALSE(informer_->AddUndecodableHandler([this](const ObjectKey& key) {
      std::lock_guard lock(undecodable_mu_);
      undecodable_keys_.push_back(key.String());
    }));
    thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
    ASSERT_FALSE(informer_->WaitForSync({}, Clock::now() + 20s));
  }
  // The keys the informer named as not decoding, in order.
  Strings UndecodableKeys() {
    std::lock_guard lock(undecodable_mu_);
    return undecodable_keys_;
  }
  // The error text of the key's undecodable version; "" when it has none.
  std::string UndecodableError(const std::string& ns, const std::string& name) {
    std::optional<UndecodableObject> bad = informer_->Undecodable({ns, name});
    return bad ? bad->error.Message() : "";
  }
  void TearDown() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Value(const std::string& ns, const std::string& name) {
    std::shared_ptr<const std::string> doc = informer_->Get({ns, name});
    if (doc == nullptr) return "<none>";
    const ConfigMap cm = Decode(*doc);
    return cm.data.contains("v") ? cm.data.at("v") : "";
  }
  Strings Names(std::string_view ns = "", const std::map<std::string, std::string>& labels = {}) {
    Strings out;
    for (const auto& doc : informer_->List(ns, labels)) out.push_back(KeyOf(Decode(*doc)).String());
    return out;
  }
  static ConfigMap Decode(const std::string& doc) {
    ConfigMap cm;
    EXPECT_FALSE(cm.UnmarshalJson(doc)) << doc;
    return cm;
  }

  Scheme scheme_ = CoreScheme();
  manager_testing::RecordingLogger log_;
  ScriptedSource source_;
  Recorder recorder_;
  manager_testing::FakeClock clock_;  // outlives the informer's thread, stopped in TearDown
  std::unique_ptr<Informer> informer_;
  std::mutex undecodable_mu_;
  Strings undecodable_keys_;
  std::jthread thread_;
};

TEST_F(InformerTest, ListsThenWatchesFromTheListVersion) {
  source_.SetObjects({{{"ns", "b"}, {"x", "2"}}, {{"ns", "a"}, {"x", "1"}}}, "5");
  Start();
  EXPECT_TRUE(informer_->HasSynced());
  EXPECT_EQ(recorder_.Wait(2), (Strings{"ADDED ns/a@1", "ADDED ns/b@2"}));
  EXPECT_EQ(Names(), (Strings{"ns/a", "ns/b"}));
  EXPECT_EQ(informer_->ResourceVersion(), "5");

  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);
  EXPECT_EQ(source_.WatchVersions(), Strings{"5"});
  watch->Push(Event(EventType::kModified, NewConfigMap("ns", "a", "6", "y")));
  watch->Push(Event(EventType::kAdded, NewConfigMap("other", "c", "7")));
  watch->Push(Event(EventType::kDeleted, NewConfigMap("ns", "b", "8")));
  EXPECT_EQ(recorder_.Wait(5), (Strings{"ADDED ns/a@1", "ADDED ns/b@2", "MODIFIED ns/a@1->6",
                                        "ADDED other/c@7", "DELETED ns/b@8"}));
  EXPECT_EQ(Value("ns", "a"), "y");
  EXPECT_EQ(Value("ns", "b"), "<none>");
  EXPECT_EQ(Names(), (Strings{"ns/a", "other/c"}));
  EXPECT_EQ(Names("other"), Strings{"other/c"});
  EXPECT_EQ(informer_->ResourceVersion(), "8");

  // A bookmark moves the version on; a closed watch is opened again from there, without a list.
  WatchEvent bookmark;
  bookmark.type = EventType::kBookmark;
  bookmark.resource_version = "12";
  watch->Push(std::move(bookmark));
  watch->Close();
  source_.Stream(2);
  EXPECT_EQ(source_.WatchVersions(), (Strings{"5", "12"}));
  EXPECT_EQ(source_.Lists(), 1);
}

TEST_F(InformerTest, ListsAgainWhenTheVersionIsGoneAndSendsTheDifferences) {
  source_.SetObjects(
      {{{"ns", "a"}, {"x", "1"}}, {{"ns", "b"}, {"x", "2"}}, {{"ns", "d"}, {"x", "3"}}}, "3");
  Start();
  recorder_.Wait(3);
  recorder_.Clear();

  // While the watch was away: a changed, b deleted, c added, d untouched.
  source_.SetObjects(
      {{{"ns", "a"}, {"y", "10"}}, {{"ns", "c"}, {"x", "11"}}, {{"ns", "d"}, {"x", "3"}}}, "11");
  source_.Stream(1)->Push(ErrorEvent(NewResourceExpired("too old resource version: 3 (9)")));
  EXPECT_EQ(recorder_.Wait(3), (Strings{"MODIFIED ns/a@1->10", "DELETED ns/b@2", "ADDED ns/c@11"}));
  EXPECT_EQ(source_.Lists(), 2);
  EXPECT_EQ(Value("ns", "a"), "y");
  EXPECT_EQ(Names(), (Strings{"ns/a", "ns/c", "ns/d"}));

  // A watch refused with 410 at once lists again as well.
  source_.FailWatches(1, NewGone("gone"));
  source_.Stream(2)->Close();
  EXPECT_TRUE(WaitFor([&] { return source_.Lists() == 3; }));
  source_.Stream(3);
  EXPECT_EQ(source_.WatchVersions(), (Strings{"3", "11", "11", "11"}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorder_.Seen().size(), 3u);  // nothing changed: no events from the third list
}

// A kind that stops being served takes its objects with it; served again (its definition applied
// anew), its versions may have passed the cache's and describe other objects. A watch answered
// "not found" lists again instead of resuming from the old version.
TEST_F(InformerTest, AKindServedAgainIsListedAgain) {
  source_.SetObjects({{{"ns", "old"}, {"x", "1"}}}, "30");
  Start();
  recorder_.Wait(1);
  recorder_.Clear();

  source_.SetObjects({{{"ns", "new"}, {"x", "2"}}}, "40");
  source_.FailWatches(1, NewNotFound({"", "configmaps"}, ""));
  source_.Stream(1)->Close();
  EXPECT_EQ(recorder_.Wait(2), (Strings{"ADDED ns/new@2", "DELETED ns/old@1"}));
  EXPECT_EQ(source_.Lists(), 2);
  EXPECT_EQ(Names(), (Strings{"ns/new"}));
}

// A server that answers every watch with 410, refused at once or as an ERROR event in the stream,
// is listed again once per back-off, not as fast as the lists go.
TEST_F(InformerTest, AVersionGoneOverAndOverListsOncePerBackOff) {
  for (const bool in_stream : {false, true}) {
    SCOPED_TRACE(in_stream ? "ERROR event" : "410 answer");
    ScriptedSource source;
    source.SetObjects({{{"ns", "a"}, {"x", "1"}}}, "1");
    if (in_stream) {
      source.EndStreamsWith(NewResourceExpired("too old resource version: 1 (2)"));
    } else {
      source.FailWatches(1 << 30, NewGone("gone"));
    }
    manager_testing::FakeClock clock;
    InformerOptions options = FastOptions();
    options.initial_backoff = 100ms;
    options.max_backoff = 400ms;
    options.sleep = clock.Sleep();
    Informer informer(scheme_, kConfigMap, source, log_.logger, options);
    std::jthread run([&](std::stop_token stop) { informer.Run(stop); });
    ASSERT_FALSE(informer.WaitForSync({}, Clock::now() + 20s));
    // One list per wait, each wait twice the one before up to the cap.
    for (std::size_t n = 1; n <= 4; ++n) {
      ASSERT_TRUE(clock.WaitForSleeps(n));
      EXPECT_EQ(source.Lists(), static_cast<int>(n));
      ASSERT_TRUE(clock.EndSleep(n));
    }
    ASSERT_TRUE(clock.WaitForSleeps(5));
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{100ms, 200ms, 400ms, 400ms, 400ms}));
    EXPECT_EQ(source.Lists(), 5);
    EXPECT_EQ(informer.ResourceVersion(), "1");
  }
}

// A bookmark shows a healthy watch: the back-off grown by failures before it starts over, so the
// next failure is retried soon rather than after the longest wait.
TEST_F(InformerTest, ABookmarkSetsTheBackOffBack) {
  source_.SetObjects({}, "1");
  InformerOptions options = FastOptions();
  options.initial_backoff = 10ms;
  options.max_backoff = 2s;
  options.sleep = clock_.Sleep();
  source_.FailWatches(7, NewInternal("connection reset"));  // 10 ms doubled up to 640 ms
  Start(options);
  for (std::size_t n = 1; n <= 7; ++n) ASSERT_TRUE(clock_.EndSleep(n));
  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);
  WatchEvent bookmark;
  bookmark.type = EventType::kBookmark;
  bookmark.resource_version = "2";
  watch->Push(std::move(bookmark));
  ASSERT_TRUE(WaitFor([&] { return informer_->ResourceVersion() == "2"; }));
  watch->Push(Result<WatchEvent>(Fail(Error::New("connection reset"))));
  ASSERT_TRUE(clock_.EndSleep(8));
  source_.Stream(2);
  EXPECT_EQ(clock_.Sleeps(),
            (std::vector<Duration>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 10ms}));
  EXPECT_EQ(source_.WatchVersions().back(), "2");
}

// Each failure of the source waits the back-off before the next try, and the waits grow from one
// failure to the next whatever failed; a watch that ends having brought nothing waits the first
// wait without growing the back-off.
TEST_F(InformerTest, EveryFailureOfTheSourceWaitsTheBackOff) {
  InformerOptions options = FastOptions();
  options.initial_backoff = 10ms;
  options.max_backoff = 1s;
  options.sleep = clock_.Sleep();
  source_.SetObjects({}, "1");
  source_.FailLists(1, NewInternal("etcd is down"));
  source_.FailWatches(1, NewInternal("connection reset"));
  informer_ = std::make_unique<Informer>(scheme_, kConfigMap, source_, log_.logger, options);
  thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  ASSERT_TRUE(clock_.EndSleep(1));  // the list failed
  ASSERT_FALSE(informer_->WaitForSync({}, Clock::now() + 20s));
  EXPECT_EQ(source_.Lists(), 2);
  ASSERT_TRUE(clock_.EndSleep(2));  // the watch was refused
  source_.Stream(1)->Push(Result<WatchEvent>(Fail(Error::New("malformed event"))));
  ASSERT_TRUE(clock_.EndSleep(3));  // the stream failed
  source_.Stream(2)->Push(ErrorEvent(NewInternal("etcd is slow")));
  ASSERT_TRUE(clock_.EndSleep(4));  // an ERROR event that is no 410
  source_.Stream(3)->Close();
  ASSERT_TRUE(clock_.EndSleep(5));  // nothing came
  source_.Stream(4)->Push(ErrorEvent(NewInternal("etcd is slow")));
  ASSERT_TRUE(clock_.EndSleep(6));
  source_.Stream(5);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<Duration>{10ms, 20ms, 40ms, 80ms, 10ms, 160ms}));
  EXPECT_EQ(source_.Lists(), 2);
  EXPECT_EQ(source_.WatchVersions(), (Strings{"1", "1", "1", "1", "1", "1"}));
}

// An event older than the cache means the server's versions went back (it lost its storage):
// the watch ends and a new list replaces what the cache holds, deletions included.
TEST_F(InformerTest, AnEventOlderThanTheCacheListsAgain) {
  source_.SetObjects({{{"ns", "a"}, {"x", "40"}}, {{"ns", "b"}, {"x", "41"}}}, "50");
  Start();
  recorder_.Wait(2);
  recorder_.Clear();

  source_.SetObjects({{{"ns", "a"}, {"y", "3"}}}, "3");
  source_.Stream(1)->Push(Event(EventType::kModified, NewConfigMap("ns", "a", "3", "y")));
  EXPECT_EQ(recorder_.Wait(2), (Strings{"MODIFIED ns/a@40->3", "DELETED ns/b@41"}));
  EXPECT_EQ(source_.Lists(), 2);
  EXPECT_EQ(Names(), Strings{"ns/a"});
  EXPECT_EQ(informer_->ResourceVersion(), "3");
  EXPECT_FALSE(log_.With("the server's resource version went back, listing again").empty());

  // Later versions go on as usual; a bookmark that goes back lists again as well.
  std::shared_ptr<ScriptedStream> watch = source_.Stream(2);
  watch->Push(Event(EventType::kAdded, NewConfigMap("ns", "c", "4")));
  EXPECT_EQ(recorder_.Wait(3).back(), "ADDED ns/c@4");
  WatchEvent bookmark;
  bookmark.type = EventType::kBookmark;
  bookmark.resource_version = "2";
  watch->Push(std::move(bookmark));
  EXPECT_TRUE(WaitFor([&] { return source_.Lists() == 3; }));
  source_.Stream(3);
  EXPECT_EQ(source_.WatchVersions(), (Strings{"50", "3", "3"}));
}

// A handler that reads the cache on an event (as a reconciler does) must find the cache at least
// as far as the event: the object of an ADDED event is there, the object of a DELETED one is gone.
TEST_F(InformerTest, HandlersOfAListFindTheCacheAsFarAsTheirEvent) {
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> before, after;
  for (int i = 0; i < 2000; ++i) {
    before[{"ns", Sprintf("old-%04d", i)}] = {"x", "1"};
    after[{"ns", Sprintf("new-%04d", i)}] = {"x", "2"};
  }
  source_.SetObjects(before, "1");
  std::atomic<int> events = 0, behind = 0;
  informer_ = std::make_unique<Informer>(scheme_, kConfigMap, source_, log_.logger, FastOptions());
  ASSERT_FALSE(informer_->AddHandler([&](const InformerEvent& e) {
    const bool cached = informer_->Get(KeyOf(e.object)) != nullptr;
    if (cached != (e.type != EventType::kDeleted)) ++behind;
    ++events;
  }));
  thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  ASSERT_TRUE(WaitFor([&] { return events == 2000; }));

  source_.SetObjects(after, "2");
  source_.Stream(1)->Push(ErrorEvent(NewResourceExpired("too old resource version: 1 (2)")));
  ASSERT_TRUE(WaitFor([&] { return events == 6000; }));
  EXPECT_EQ(behind, 0);
}

TEST_F(InformerTest, RetriesFailuresOfTheSourceAndReportsTheFirstListErrors) {
  const Error refused = NewInternal("etcd is down");
  source_.FailLists(3, refused);
  source_.SetObjects({{{"ns", "a"}, {"x", "1"}}}, "1");
  informer_ = std::make_unique<Informer>(scheme_, kConfigMap, source_, log_.logger, FastOptions());
  ASSERT_FALSE(informer_->AddHandler(recorder_.Handler()));
  // Before it runs: no sync, and the deadline ends the wait.
  EXPECT_TRUE(Is(informer_->WaitForSync({}, Clock::now() + 5ms), ErrSyncTimeout));
  // A failing first list is the answer of a fail-fast wait, until a list succeeds.
  thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  Error first = informer_->WaitForSync({}, Clock::now() + 20s, true);
  EXPECT_TRUE(first == Error() || Is(first, refused)) << first.Message();
  ASSERT_FALSE(informer_->WaitForSync({}, Clock::now() + 20s));
  EXPECT_EQ(source_.Lists(), 4);
  EXPECT_FALSE(informer_->WaitForSync({}, Clock::now() + 20s, true));

  // A broken watch (not 410) is opened again from the same version; nothing is lost.
  source_.FailWatches(2, NewInternal("connection reset"));
  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);
  watch->Push(Result<WatchEvent>(Fail(Error::New("malformed event"))));
  std::shared_ptr<ScriptedStream> again = source_.Stream(2);
  EXPECT_EQ(source_.WatchVersions(), (Strings{"1", "1", "1", "1"}));
  again->Push(Event(EventType::kAdded, NewConfigMap("ns", "b", "2")));
  EXPECT_EQ(recorder_.Wait(2), (Strings{"ADDED ns/a@1", "ADDED ns/b@2"}));
  EXPECT_EQ(source_.Lists(), 4);
}

TEST_F(InformerTest, ObjectsThatDoNotDecodeAreSkippedAndKeepTheirLastGoodState) {
  // The first list: ns/bad does not decode and never was in the cache.
  source_.SetObjects({{{"ns", "a"}, {"x", "1"}}, {{"ns", "b"}, {"x", "2"}}}, "3");
  source_.SetUndecodable({{"ns", "bad"}});
  Start();
  EXPECT_EQ(recorder_.Wait(2), (Strings{"ADDED ns/a@1", "ADDED ns/b@2"}));
  EXPECT_EQ(Names(), (Strings{"ns/a", "ns/b"}));

  // Watch events that do not decode move the version on and change nothing else, but a deletion
  // still removes the object.
  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);
  watch->Push(UndecodableEvent(EventType::kModified, {"ns", "a"}, "4"));
  watch->Push(UndecodableEvent(EventType::kAdded, {"ns", "new"}, "5"));
  watch->Push(UndecodableEvent(EventType::kDeleted, {"ns", "b"}, "6"));
  watch->Push(UndecodableEvent(EventType::kDeleted, {"ns", "never"}, "7"));
  // A later version that decodes is taken up.
  watch->Push(Event(EventType::kModified, NewConfigMap("ns", "bad", "8", "fixed")));
  EXPECT_EQ(recorder_.Wait(4),
            (Strings{"ADDED ns/a@1", "ADDED ns/b@2", "DELETED ns/b@2", "ADDED ns/bad@8"}));
  EXPECT_EQ(Value("ns", "a"), "x");
  EXPECT_EQ(Value("ns", "bad"), "fixed");
  EXPECT_EQ(Names(), (Strings{"ns/a", "ns/bad"}));
  EXPECT_EQ(informer_->ResourceVersion(), "8");

  // Each one is logged with its name, once; the watch was never opened again.
  std::vector<std::string> skipped;
  for (const log::Record& r : log_.With("skipping an object that does not decode")) {
    EXPECT_EQ(r.level, log::LevelError);
    EXPECT_EQ(log_.Attribute(r, "kind"), "ConfigMap");
    EXPECT_EQ(log_.Attribute(r, "error"),
              "unable to decode ConfigMap " + log_.Attribute(r, "object"));
    skipped.push_back(log_.Attribute(r, "object"));
  }
  EXPECT_EQ(skipped, (Strings{"ns/bad", "ns/a", "ns/new", "ns/b", "ns/never"}));
  EXPECT_EQ(source_.Lists(), 1);
  EXPECT_EQ(source_.Streams(), 1u);

  // A list again (410) in which ns/a no longer decodes keeps its cached state: no delete event.
  recorder_.Clear();
  source_.SetObjects({{{"ns", "bad"}, {"fixed", "8"}}, {{"ns", "c"}, {"x", "9"}}}, "9");
  source_.SetUndecodable({{"ns", "a"}, {"ns", "gone"}});
  watch->Push(ErrorEvent(NewResourceExpired("too old resource version: 8 (9)")));
  EXPECT_EQ(recorder_.Wait(1), (Strings{"ADDED ns/c@9"}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorder_.Seen(), (Strings{"ADDED ns/c@9"}));
  EXPECT_EQ(Value("ns", "a"), "x");
  EXPECT_EQ(Names(), (Strings{"ns/a", "ns/bad", "ns/c"}));
}

// Beside its last good state, the informer names an object whose latest version does not decode
// (for its controller to say so in its status) until a version that decodes arrives, the object
// goes, or a list no longer names it.
TEST_F(InformerTest, NamesObjectsWhoseLatestVersionDoesNotDecode) {
  source_.SetObjects({{{"ns", "a"}, {"x", "1"}}}, "2");
  source_.SetUndecodable({{"ns", "bad"}});
  Start();
  EXPECT_EQ(recorder_.Wait(1), (Strings{"ADDED ns/a@1"}));
  EXPECT_EQ(UndecodableError("ns", "bad"), "unable to decode ConfigMap ns/bad");
  EXPECT_EQ(UndecodableError("ns", "a"), "");

  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);
  watch->Push(UndecodableEvent(EventType::kModified, {"ns", "a"}, "3"));
  watch->Push(UndecodableEvent(EventType::kDeleted, {"ns", "bad"}, "4"));
  watch->Push(Event(EventType::kAdded, NewConfigMap("ns", "c", "5")));
  EXPECT_EQ(recorder_.Wait(2), (Strings{"ADDED ns/a@1", "ADDED ns/c@5"}));
  EXPECT_EQ(UndecodableError("ns", "a"), "unable to decode ConfigMap ns/a");
  EXPECT_EQ(UndecodableError("ns", "bad"), "");

  watch->Push(Event(EventType::kModified, NewConfigMap("ns", "a", "6", "fixed")));
  EXPECT_EQ(recorder_.Wait(3), (Strings{"ADDED ns/a@1", "ADDED ns/c@5", "MODIFIED ns/a@1->6"}));
  EXPECT_EQ(UndecodableError("ns", "a"), "");
  // Deletions are not named: there is nothing left to tell.
  EXPECT_EQ(UndecodableKeys(), (Strings{"ns/bad", "ns/a"}));

  // A new list replaces what the last one named.
  source_.SetObjects({{{"ns", "a"}, {"fixed", "6"}}}, "7");
  source_.SetUndecodable({{"ns", "c"}});
  watch->Push(ErrorEvent(NewResourceExpired("too old resource version: 6 (7)")));
  ASSERT_TRUE(WaitFor([&] { return UndecodableKeys().size() == 3; }));
  EXPECT_EQ(UndecodableError("ns", "c"), "unable to decode ConfigMap ns/c");
}

TEST_F(InformerTest, KeepsTheDocumentOfTheSourceAndDecodesOldObjectsFromIt) {
  source_.SetObjects({}, "1");
  std::vector<std::string> old_values;
  informer_ = std::make_unique<Informer>(scheme_, kConfigMap, source_, log_.logger, FastOptions());
  ASSERT_FALSE(informer_->AddHandler([&](const InformerEvent& e) {
    if (e.old_object == nullptr) return;
    old_values.push_back(dynamic_cast<const ConfigMap&>(*e.old_object).data.at("v"));
  }));
  ASSERT_FALSE(informer_->AddHandler(recorder_.Handler()));
  thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);

  // A document with a key the record does not know: the cache keeps the text as it came.
  const auto document = std::make_shared<const std::string>(
      R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"a","namespace":"ns",)"
      R"("resourceVersion":"2"},"data":{"v":"first"},"extra":{"kept":true}})");
  WatchEvent added = Event(EventType::kAdded, NewConfigMap("ns", "a", "2", "first"));
  added.raw = document;
  watch->Push(std::move(added));
  recorder_.Wait(1);
  EXPECT_EQ(informer_->Get({"ns", "a"}), document);  // shared with the source, not copied
  ASSERT_EQ(informer_->List("ns", {}).size(), 1u);
  EXPECT_EQ(informer_->List("ns", {}).front(), document);

  // Without a document the informer writes the object's own; old objects come from the cache.
  watch->Push(Event(EventType::kModified, NewConfigMap("ns", "a", "3", "second")));
  watch->Push(Event(EventType::kModified, NewConfigMap("ns", "a", "4", "third")));
  EXPECT_EQ(recorder_.Wait(3),
            (Strings{"ADDED ns/a@2", "MODIFIED ns/a@2->3", "MODIFIED ns/a@3->4"}));
  EXPECT_EQ(old_values, (Strings{"first", "second"}));  // the recorder runs after that handler
  EXPECT_EQ(Value("ns", "a"), "third");
  EXPECT_EQ(Decode(*informer_->Get({"ns", "a"})).resource_version, "4");
}

TEST_F(InformerTest, ResyncDeliversEveryObjectAgainAsAnUpdateOfItself) {
  source_.SetObjects({{{"ns", "a"}, {"x", "1"}}, {{"ns", "b"}, {"x", "2"}}}, "2");
  InformerOptions o = FastOptions();
  o.resync_period = 10ms;
  o.resync_jitter = 0;
  Start(o);
  const Strings seen = recorder_.Wait(6);
  EXPECT_EQ(Strings(seen.begin(), seen.begin() + 4),
            (Strings{"ADDED ns/a@1", "ADDED ns/b@2", "MODIFIED ns/a@1->1", "MODIFIED ns/b@2->2"}));
  EXPECT_TRUE(recorder_.SameObject());
  EXPECT_EQ(source_.Lists(), 1);  // a resync reads the cache, not the source
}

TEST_F(InformerTest, AThrowingHandlerDoesNotStopTheOthersOrTheInformer) {
  source_.SetObjects({{{"ns", "a"}, {"x", "1"}}}, "1");
  informer_ = std::make_unique<Informer>(scheme_, kConfigMap, source_, log_.logger, FastOptions());
  ASSERT_FALSE(
      informer_->AddHandler([](const InformerEvent&) { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(informer_->AddHandler(recorder_.Handler()));
  thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  recorder_.Wait(1);
  source_.Stream(1)->Push(Event(EventType::kAdded, NewConfigMap("ns", "b", "2")));
  EXPECT_EQ(recorder_.Wait(2), (Strings{"ADDED ns/a@1", "ADDED ns/b@2"}));
  EXPECT_EQ(log_.With("event handler failed").size(), 2u);
  // Handlers are fixed once it runs.
  EXPECT_TRUE(informer_->AddHandler(recorder_.Handler()));
}

// Lists select the same with or without an index of a label key.
class InformerListTest : public InformerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InformerListTest, SelectsByNamespaceAndExactLabels) {
  source_.SetObjects({}, "1");
  InformerOptions options = FastOptions();
  if (GetParam()) options.index_labels = {"app", "tier"};
  Start(options);
  std::shared_ptr<ScriptedStream> watch = source_.Stream(1);
  const auto labelled = [](std::string ns, std::string name, std::map<std::string, std::string> l) {
    std::unique_ptr<Object> o = NewConfigMap(ns, name, "2");
    o->GetObjectMeta().labels = std::move(l);
    return Event(EventType::kAdded, std::move(o));
  };
  watch->Push(labelled("b", "x", {{"app", "web"}, {"tier", "1"}}));
  watch->Push(labelled("a", "z", {{"app", "web"}}));
  watch->Push(labelled("a", "y", {{"app", "db"}, {"tier", "1"}}));
  watch->Push(labelled("ab", "w", {{"app", "web"}, {"tier", ""}}));
  recorder_.Wait(4);
  struct Case {
    std::string ns;
    std::map<std::string, std::string> labels;
    Strings want;
  };
  const Case cases[] = {
      {"", {}, {"a/y", "a/z", "ab/w", "b/x"}},
      {"a", {}, {"a/y", "a/z"}},  // "ab" is another namespace, though it sorts right after
      {"", {{"app", "web"}}, {"a/z", "ab/w", "b/x"}},
      {"", {{"app", "web"}, {"tier", "1"}}, {"b/x"}},
      {"", {{"tier", ""}}, {"ab/w"}},  // an empty value matches only an empty value
      {"", {{"tie", "1"}}, {}},        // a key is matched whole
      {"", {{"app", "db"}, {"zone", "1"}}, {}},
      {"a", {{"app", "web"}}, {"a/z"}},
      {"c", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.ns, c.labels), c.want) << c.ns;

  // Labels that change or go with their object select no more.
  watch->Push(labelled("b", "x", {{"app", "db"}}));
  {
    std::unique_ptr<Object> gone = NewConfigMap("a", "z", "3");
    gone->GetObjectMeta().labels = {{"app", "web"}};
    watch->Push(Event(EventType::kDeleted, std::move(gone)));
  }
  recorder_.Wait(6);
  EXPECT_EQ(Names("", {{"app", "web"}}), Strings({"ab/w"}));
  EXPECT_EQ(Names("", {{"app", "db"}}), Strings({"a/y", "b/x"}));
  EXPECT_EQ(Names("", {{"app", "db"}, {"tier", "1"}}), Strings({"a/y"}));
  EXPECT_EQ(Names("b", {{"app", "db"}}), Strings({"b/x"}));
}

INSTANTIATE_TEST_SUITE_P(Index, InformerListTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "Scanned"; });

// The own writes of the cache reader against the versions a scripted watch delivers: served
// until the informer holds that version or a newer one, a deletion hidden until the object is gone
// or newer, nothing kept of a version that is no number, and everything dropped when the server's
// versions go back.
TEST(CacheOwnWritesTest, FollowTheVersionsTheInformerDelivers) {
  const Scheme scheme = CoreScheme();
  manager_testing::RecordingLogger log;
  ScriptedSource source;
  source.SetObjects({{{"ns", "a"}, {"server", "40"}}}, "50");
  CacheReader cache(scheme, source, log.logger, FastOptions());
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  const auto value = [&] {
    ConfigMap cm;
    if (Error err = cache.Get({"ns", "a"}, cm)) return IsNotFound(err) ? "<none>" : err.Message();
    return cm.data["v"] + "@" + cm.resource_version;
  };
  ASSERT_TRUE(WaitFor([&] { return value() == "server@40"; }));
  const auto wrote = [&](const std::string& version, const std::string& v) {
    std::unique_ptr<Object> cm = NewConfigMap("ns", "a", version, v);
    cache.Wrote(kConfigMap, *cm);
  };
  const auto deliver = [&](EventType type, const std::string& version, const std::string& v) {
    source.Stream(1)->Push(Event(type, NewConfigMap("ns", "a", version, v)));
  };

  wrote("60", "mine");
  EXPECT_EQ(value(), "mine@60");
  deliver(EventType::kModified, "55", "between");
  Informer* informer = *cache.GetInformer(kConfigMap);
  EXPECT_TRUE(WaitFor([&] { return informer->ResourceVersion() == "55"; }));
  EXPECT_EQ(value(), "mine@60");  // older than the write
  deliver(EventType::kModified, "60", "server");
  EXPECT_TRUE(WaitFor([&] { return value() == "server@60"; }));
  EXPECT_EQ(cache.OwnWriteCount(), 0u);

  wrote("70", "mine");
  deliver(EventType::kModified, "80", "theirs");  // a newer change of another writer
  EXPECT_TRUE(WaitFor([&] { return value() == "theirs@80"; }));

  cache.Deleted(kConfigMap, {"ns", "a"}, "80");
  EXPECT_EQ(value(), "<none>");
  deliver(EventType::kModified, "85", "marked");  // changed after the delete: shown again
  EXPECT_TRUE(WaitFor([&] { return value() == "marked@85"; }));
  cache.Deleted(kConfigMap, {"ns", "a"}, "85");
  deliver(EventType::kDeleted, "86", "marked");
  EXPECT_TRUE(WaitFor([&] { return informer->ResourceVersion() == "86"; }));
  EXPECT_EQ(value(), "<none>");
  EXPECT_EQ(cache.OwnWriteCount(), 0u);  // the read found the cache caught up

  wrote("not-a-number", "mine");
  EXPECT_EQ(cache.OwnWriteCount(), 0u);
  EXPECT_EQ(value(), "<none>");

  // The server lost its storage: its versions start again below the write's.
  wrote("90", "mine");
  EXPECT_EQ(value(), "mine@90");
  source.SetObjects({{{"ns", "a"}, {"fresh", "3"}}}, "3");
  deliver(EventType::kAdded, "3", "fresh");
  EXPECT_TRUE(WaitFor([&] { return value() == "fresh@3"; }));
  EXPECT_EQ(cache.OwnWriteCount(), 0u);
}

// What the informer keeps of each document: never "managedFields"; of a kind with a projection,
// the objects the rule accepts whole, the others with their identity and the named parts only.
TEST(InformerKeepTest, KeepsDocumentsWholeOrProjectedAndNeverTheirManagedFields) {
  const std::string foreign =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
      R"("uid":"u2","resourceVersion":"2","generation":3,"creationTimestamp":"2026-01-01T00:00:00Z",)"
      R"("labels":{"team":"a"},"annotations":{"note":"x"},"ownerReferences":[{"apiVersion":)"
      R"("apps/v1","kind":"ReplicaSet","name":"r","uid":"u3"}],"finalizers":["f"],)"
      R"("deletionTimestamp":"2026-01-02T00:00:00Z","managedFields":[{"manager":"m"}]},)"
      R"("data":{"other":"2","read":"1"},"binaryData":{}})";
  const std::string foreign_whole =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
      R"("uid":"u2","resourceVersion":"2","generation":3,"creationTimestamp":"2026-01-01T00:00:00Z",)"
      R"("labels":{"team":"a"},"annotations":{"note":"x"},"ownerReferences":[{"apiVersion":)"
      R"("apps/v1","kind":"ReplicaSet","name":"r","uid":"u3"}],"finalizers":["f"],)"
      R"("deletionTimestamp":"2026-01-02T00:00:00Z"},)"
      R"("data":{"other":"2","read":"1"},"binaryData":{}})";
  const std::string own_plain =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
      R"("resourceVersion":"2","labels":{"own.test/kept":"x"}},"data":{"read":"1","other":"2"}})";
  struct Case {
    std::string name;
    bool projected_kind;
    std::string in;
    std::string out;  // empty: the source's document itself
    bool projected;
  };
  const Case cases[] = {
      {"kept whole by a label, managedFields first", true,
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{ "managedFields" : [{"manager":"m",)"
       R"("fieldsV1":{"f:data":{}}}] ,"name":"a","namespace":"ns","resourceVersion":"2",)"
       R"("labels":{"own.test/kept":"x"}},"data":{"read":"1","other":"2"}})",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
       R"("resourceVersion":"2","labels":{"own.test/kept":"x"}},"data":{"read":"1","other":"2"}})",
       false},
      {"kept whole by an owner, managedFields last, the name elsewhere untouched", true,
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
       R"("resourceVersion":"2","ownerReferences":[{"apiVersion":"own.test/v1","kind":"Thing",)"
       R"("name":"t","uid":"u1"}],"managedFields":[{"manager":"m"}]},)"
       R"("data":{"managedFields":"kept"}})",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
       R"("resourceVersion":"2","ownerReferences":[{"apiVersion":"own.test/v1","kind":"Thing",)"
       R"("name":"t","uid":"u1"}]},"data":{"managedFields":"kept"}})",
       false},
      {"another controller's object: its identity and the parts read", true, foreign,
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
       R"("uid":"u2","resourceVersion":"2","generation":3,"labels":{"team":"a"},)"
       R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"r",)"
       R"("uid":"u3"}],"finalizers":["f"],"deletionTimestamp":"2026-01-02T00:00:00Z"},)"
       R"("data":{"read":"1"}})",
       true},
      {"a kind without a projection: only managedFields go", false, foreign, foreign_whole, false},
      {"nothing to leave out: the source's text itself", true, own_plain, "", false},
  };
  const Scheme scheme = CoreScheme();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_testing::RecordingLogger log;
    ScriptedSource source;
    source.SetObjects({}, "1");
    InformerOptions options = FastOptions();
    if (c.projected_kind) {
      options.kinds[kConfigMap] = {[](const meta::v1::ObjectMeta& m) {
                                     if (m.labels.contains("own.test/kept")) return true;
                                     return !m.owner_references.empty() &&
                                            m.owner_references[0].api_version == "own.test/v1";
                                   },
                                   {{"data", "read"}}};
    }
    Informer informer(scheme, kConfigMap, source, log.logger, options);
    std::jthread run([&](std::stop_token stop) { informer.Run(stop); });
    auto object = std::make_unique<ConfigMap>();
    ASSERT_FALSE(object->UnmarshalJson(c.in));
    WatchEvent added = Event(EventType::kAdded, std::move(object));
    const auto raw = std::make_shared<const std::string>(c.in);
    added.raw = raw;
    source.Stream(1)->Push(std::move(added));
    ASSERT_TRUE(WaitFor([&] { return informer.Get({"ns", "a"}) != nullptr; }));
    bool projected = false;
    const std::shared_ptr<const std::string> kept = informer.Get({"ns", "a"}, &projected);
    if (c.out.empty()) {
      EXPECT_EQ(kept, raw);
    } else {
      EXPECT_EQ(*kept, c.out);
    }
    EXPECT_EQ(projected, c.projected);
    EXPECT_EQ(informer.Peek({"ns", "a"}).projected, c.projected);
    // The label index and the version hold on the kept document.
    const std::map<std::string, std::string> team{{"team", "a"}};
    const bool has_team = c.in.find("\"team\"") != std::string::npos;
    EXPECT_EQ(informer.List("ns", team).size(), has_team ? 1u : 0u);
    EXPECT_EQ(informer.Peek({"ns", "a"}).resource_version, "2");
  }
}

// A source that lists in pages: a first page, then the list begins again (an expired continue
// token) with two pages; every page's typed objects must be gone once the informer has it. With
// `views`, it hands the texts of a page over as views, and spoils them once the page is taken.
class PagedSource final : public ListWatcher {
 public:
  explicit PagedSource(bool views) : views_(views) {}
  Result<ListResult> ListKind(const GroupVersionKind&, std::string_view, std::stop_token) override {
    return Fail(Error::New("lists only in pages"));
  }
  Result<std::string> ListKindPages(const GroupVersionKind&, std::string_view,
                                    const ListPageFn& page, std::stop_token) override {
    const auto deliver = [&](std::vector<std::string> documents, bool restart) {
      ListResult out;
      for (std::string& document : documents) {
        auto cm = std::make_unique<ConfigMap>();
        EXPECT_FALSE(cm->UnmarshalJson(document));
        out.items.push_back(std::move(cm));
        if (views_) {
          out.texts.push_back(document);
        } else {
          out.raw.push_back(std::make_shared<const std::string>(document));
        }
      }
      page(out, restart);
      for (const auto& item : out.items) freed_ = freed_ && item == nullptr;
      for (std::string& document : documents) std::fill(document.begin(), document.end(), '#');
      ++pages_;
    };
    deliver({Doc("a", "1", true), Doc("b", "1", true)}, false);
    deliver({Doc("a", "2", true)}, true);
    deliver({Doc("c", "2", false), Doc("d", "2", true, false)}, false);
    return std::string("7");
  }
  Result<std::unique_ptr<WatchStream>> WatchKind(const GroupVersionKind&, std::string_view,
                                                 std::string_view, std::stop_token) override {
    return std::unique_ptr<WatchStream>(new ScriptedStream());  // quiet until stopped
  }
  static std::string Doc(const std::string& name, const std::string& version, bool own,
                         bool managed = true) {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
           R"(","namespace":"ns","resourceVersion":")" + version + R"(","labels":{")" +
           (own ? "own.test/kept" : "team") + R"(":"x"})" +
           (managed ? R"(,"managedFields":[{"manager":"m"}])" : "") + R"(},"data":{"v":")" + name +
           R"("}})";
  }
  const bool views_;
  int pages_ = 0;
  bool freed_ = true;
};

// A list of three pages (a new beginning after the first) into an informer that keeps the objects
// with its own label whole and projects the others.
void TakesPages(bool views) {
  const Scheme scheme = CoreScheme();
  manager_testing::RecordingLogger log;
  PagedSource source(views);
  InformerOptions options = FastOptions();
  options.kinds[kConfigMap] = {
      [](const meta::v1::ObjectMeta& m) { return m.labels.contains("own.test/kept"); }, {}};
  Informer informer(scheme, kConfigMap, source, log.logger, options);
  std::mutex mu;
  Strings seen;
  ASSERT_FALSE(informer.AddHandler([&](const InformerEvent& e) {
    const auto& cm = dynamic_cast<const ConfigMap&>(e.object);
    std::lock_guard lock(mu);
    seen.push_back(std::string(EventTypeName(e.type)) + " " + cm.name + "@" + cm.resource_version +
                   " data=" + std::to_string(cm.data.size()));
  }));
  std::jthread run([&](std::stop_token stop) { informer.Run(stop); });
  ASSERT_FALSE(informer.WaitForSync({}, Clock::now() + 20s));
  EXPECT_EQ(source.pages_, 3);
  EXPECT_TRUE(source.freed_);
  EXPECT_EQ(informer.ResourceVersion(), "7");
  // What the pages before the new beginning brought is gone; the rest is in, as kept.
  EXPECT_EQ(informer.Get({"ns", "b"}), nullptr);
  EXPECT_EQ(*informer.Get({"ns", "a"}),
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"ns",)"
            R"("resourceVersion":"2","labels":{"own.test/kept":"x"}},"data":{"v":"a"}})");
  EXPECT_EQ(*informer.Get({"ns", "c"}),
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"ns",)"
            R"("resourceVersion":"2","labels":{"team":"x"}}})");
  // Kept whole as received: a copy of its own, not the page's text.
  EXPECT_EQ(*informer.Get({"ns", "d"}), PagedSource::Doc("d", "2", true, false));
  EXPECT_EQ(informer.List("ns", {{"own.test/kept", "x"}}).size(), 2u);
  EXPECT_EQ(informer.Peek({"ns", "d"}).resource_version, "2");
  // The handlers get the objects as the cache keeps them.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (Strings{"ADDED a@2 data=1", "ADDED c@2 data=0", "ADDED d@2 data=1"}));
}

TEST(InformerPagesTest, TakesAListPageByPageAndDecodesItsEventsFromTheKeptDocuments) {
  for (const bool views : {false, true}) {
    SCOPED_TRACE(views ? "texts as views" : "texts as shared copies");
    TakesPages(views);
  }
}

}  // namespace
}  // namespace tessaly::kube
