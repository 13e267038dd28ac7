#include "kube/manager/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kube/manager/api_fixture.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using core::v1::ConfigMap;
using core::v1::ConfigMapList;
using core::v1::Pod;
using manager_testing::WaitFor;

using Strings = std::vector<std::string>;

class CacheTest : public manager_testing::ApiFixture {
 protected:
  CacheTest() {
    InformerOptions o;
    o.initial_backoff = 1ms;
    o.max_backoff = 5ms;
    cache_ = std::make_unique<CacheReader>(scheme_, api_, log_.logger, o);
  }
  ~CacheTest() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Run() {
    thread_ = std::jthread([this](std::stop_token stop) { cache_->Run(stop); });
    ConfigMap probe;
    ASSERT_TRUE(WaitFor([&] {
      return !Is(cache_->Get({"", "probe"}, probe), ErrCacheNotStarted);
    }));
  }
  void Create(ConfigMap cm) { ASSERT_FALSE(api_.Create(cm)); }
  Strings Names(const ListOptions& options) {
    ConfigMapList list;
    EXPECT_FALSE(cache_->List(list, options));
    Strings out;
    for (const ConfigMap& cm : list.items) out.push_back(cm.namespace_ + "/" + cm.name);
    return out;
  }
  std::string Value(const std::string& ns, const std::string& name) {
    ConfigMap cm;
    if (Error err = cache_->Get({ns, name}, cm)) return err.Message();
    return cm.data["v"];
  }

  manager_testing::RecordingLogger log_;
  std::unique_ptr<CacheReader> cache_;
  std::jthread thread_;
};

TEST_F(CacheTest, ServesReadsOnlyWhileItRuns) {
  ConfigMap cm;
  EXPECT_TRUE(Is(cache_->Get({"ns", "a"}, cm), ErrCacheNotStarted));
  ConfigMapList list;
  EXPECT_TRUE(Is(cache_->List(list), ErrCacheNotStarted));
  Run();
  // Reads that have found their informer once (and skip finding it the next time).
  EXPECT_TRUE(IsNotFound(cache_->Get({"ns", "a"}, cm)));
  EXPECT_FALSE(cache_->List(list));
  thread_.request_stop();
  thread_.join();
  EXPECT_TRUE(Is(cache_->Get({"ns", "a"}, cm), ErrCacheStopped));
  ConfigMapList again;
  EXPECT_TRUE(Is(cache_->List(again), ErrCacheStopped));
  EXPECT_TRUE(Is(cache_->GetInformer(manager_testing::kPodKind).error(), ErrCacheStopped));
}

TEST_F(CacheTest, ListsSortedWithNamespaceAndLabelSelection) {
  Create(NewConfigMap("b", "x", {{"app", "web"}}));
  Create(NewConfigMap("a", "z", {{"app", "web"}, {"tier", "1"}}));
  Create(NewConfigMap("a", "y", {{"app", "db"}}));
  Run();  // nobody watches config maps: the first read starts their informer
  struct Case {
    ListOptions options;
    Strings want;
  };
  const Case cases[] = {
      {{}, {"a/y", "a/z", "b/x"}},
      {{"a", {}}, {"a/y", "a/z"}},
      {{"", {{"app", "web"}}}, {"a/z", "b/x"}},
      {{"", {{"app", "web"}, {"tier", "1"}}}, {"a/z"}},
      {{"b", {{"app", "db"}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.options), c.want) << c.options.namespace_;

  ConfigMapList list;
  ASSERT_FALSE(cache_->List(list));
  EXPECT_EQ(list.kind, "ConfigMapList");
  EXPECT_EQ(list.api_version, "v1");
  EXPECT_EQ(list.resource_version, store_.ResourceVersion());
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].kind, "ConfigMap");
  EXPECT_FALSE(list.items[0].uid.empty());
}

// A list that names the parts it reads gets those, the kind and the identity of each item, and
// nothing else; selection by labels still sees every label.
TEST_F(CacheTest, AListOfSomePartsDecodesOnlyThose) {
  ConfigMap cm = NewConfigMap("ns", "a", {{"app", "web"}, {"tier", "1"}});
  cm.annotations = {{"note", std::string(700, 'n')}};
  cm.data = {{"v", "1"}, {"w", "2"}};
  Create(cm);
  Create(NewConfigMap("ns", "b", {{"app", "web"}}));
  Run();
  ListOptions options;
  options.labels = {{"tier", "1"}};
  options.parts = {{"metadata", "labels", "app"}, {"data", "w"}};
  ConfigMapList list;
  ASSERT_FALSE(cache_->List(list, options));
  ASSERT_EQ(list.items.size(), 1u);
  const ConfigMap& item = list.items[0];
  ConfigMap whole;
  ASSERT_FALSE(cache_->Get({"ns", "a"}, whole));
  EXPECT_EQ(item.kind, "ConfigMap");
  EXPECT_EQ(item.api_version, "v1");
  EXPECT_EQ(item.namespace_ + "/" + item.name, "ns/a");
  EXPECT_EQ(item.uid, whole.uid);
  EXPECT_EQ(item.resource_version, whole.resource_version);
  EXPECT_EQ(item.labels, (std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_EQ(item.data, (std::map<std::string, std::string>{{"w", "2"}}));
  EXPECT_TRUE(item.annotations.empty());
  EXPECT_TRUE(item.creation_timestamp.IsZero());
  EXPECT_EQ(whole.annotations.size(), 1u);  // a read of the whole object is whole
  EXPECT_EQ(list.resource_version, store_.ResourceVersion());

  // Each read of some parts gets those of the object as it is now.
  const auto listed = [&](std::vector<std::vector<std::string>> parts) {
    ListOptions o;
    o.namespace_ = "ns";
    o.parts = std::move(parts);
    ConfigMapList l;
    EXPECT_FALSE(cache_->List(l, o));
    Strings out;
    for (const ConfigMap& c : l.items) {
      std::string entry = c.name;
      for (const auto& [k, v] : c.data) entry += " " + k + "=" + v;
      for (const auto& [k, v] : c.labels) entry += " " + k + ":" + v;
      out.push_back(entry);
    }
    return out;
  };
  EXPECT_EQ(listed({{"data", "w"}}), (Strings{"a w=2", "b"}));
  EXPECT_EQ(listed({{"data", "w"}}), (Strings{"a w=2", "b"}));
  EXPECT_EQ(listed({{"data", "v"}}), (Strings{"a v=1", "b"}));
  EXPECT_EQ(listed({{"metadata", "labels"}}), (Strings{"a app:web tier:1", "b app:web"}));
  whole.data["w"] = "3";
  whole.labels["app"] = "db";
  ASSERT_FALSE(api_.Update(whole));
  EXPECT_TRUE(WaitFor([&] { return listed({{"data", "w"}}) == Strings{"a w=3", "b"}; }));
  EXPECT_EQ(listed({{"metadata", "labels"}}), (Strings{"a app:db tier:1", "b app:web"}));
  // Reads of many different parts, more than the cache keeps selections for: each gets its own.
  for (int i = 0; i < 80; ++i) {
    const bool w = i % 2 == 0;
    EXPECT_EQ(listed({{"data", w ? "w" : "v"}, {"metadata", "uid", std::to_string(i)}}),
              (Strings{w ? "a w=3" : "a v=1", "b"}))
        << i;
  }
}

// A list of the objects being deleted leaves out the others, with or without parts, and takes an
// object in once its deletion mark reaches the cache.
TEST_F(CacheTest, AListOfObjectsBeingDeletedLeavesTheOthersOut) {
  ConfigMap held = NewConfigMap("ns", "a", {{"app", "web"}});
  held.finalizers.push_back("test.qel.vorn/hold");
  Create(held);
  Create(NewConfigMap("ns", "b", {{"app", "web"}}));
  Run();
  const auto listed = [&](bool being_deleted_only, std::vector<std::vector<std::string>> parts) {
    ListOptions o;
    o.namespace_ = "ns";
    o.labels = {{"app", "web"}};
    o.being_deleted_only = being_deleted_only;
    o.parts = std::move(parts);
    ConfigMapList l;
    EXPECT_FALSE(cache_->List(l, o));
    Strings out;
    for (const ConfigMap& c : l.items) {
      out.push_back(c.name + (c.deletion_timestamp.has_value() ? " deleting" : ""));
    }
    return out;
  };
  const std::vector<std::vector<std::string>> finalizers = {{"metadata", "finalizers"},
                                                            {"metadata", "deletionTimestamp"}};
  EXPECT_EQ(listed(true, {}), Strings{});
  EXPECT_EQ(listed(true, finalizers), Strings{});
  EXPECT_EQ(listed(false, finalizers), (Strings{"a", "b"}));

  ConfigMap marked;
  ASSERT_FALSE(cache_->Get({"ns", "a"}, marked));
  ASSERT_FALSE(api_.Delete(marked));  // its finalizer holds it: only marked
  EXPECT_TRUE(WaitFor([&] { return listed(true, {}) == Strings{"a deleting"}; }));
  EXPECT_EQ(listed(true, finalizers), Strings{"a deleting"});
  EXPECT_EQ(listed(false, {}), (Strings{"a deleting", "b"}));
}

TEST_F(CacheTest, EveryReadIsACopyOfItsOwn) {
  ConfigMap original = NewConfigMap("ns", "a", {{"k", "v"}});
  original.data["v"] = "1";
  Create(original);
  Run();

  ConfigMap first;
  ASSERT_FALSE(cache_->Get({"ns", "a"}, first));
  first.data["v"] = "changed";
  first.labels["k"] = "changed";
  first.owner_references.push_back({"v1", "Pod", "p", "uid", true, true});
  ConfigMapList list;
  ASSERT_FALSE(cache_->List(list));
  ASSERT_EQ(list.items.size(), 1u);
  list.items[0].data.clear();
  list.items[0].labels["other"] = "x";

  ConfigMap second;
  second.data["stale"] = "content of the object read into";  // replaced by the read
  ASSERT_FALSE(cache_->Get({"ns", "a"}, second));
  EXPECT_EQ(second.data, (std::map<std::string, std::string>{{"v", "1"}}));
  EXPECT_EQ(second.labels, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(second.owner_references.empty());
  ConfigMapList again;
  ASSERT_FALSE(cache_->List(again));
  EXPECT_EQ(again.items[0].data, second.data);
}

TEST_F(CacheTest, FollowsTheApiAndAnswersNotFoundForWhatIsGone) {
  ConfigMap cm = NewConfigMap("ns", "a");
  cm.data["v"] = "1";
  Create(cm);
  Run();
  EXPECT_EQ(Value("ns", "a"), "1");

  // Writes through the manager's client go to the API; the cache follows its watch.
  ManagerClient client(*cache_, api_);
  ConfigMap current;
  ASSERT_FALSE(client.Get({"ns", "a"}, current));
  current.data["v"] = "2";
  ASSERT_FALSE(client.Update(current));
  EXPECT_TRUE(WaitFor([&] { return Value("ns", "a") == "2"; }));
  ConfigMap fresh = NewConfigMap("ns", "b");
  ASSERT_FALSE(client.Create(fresh));
  EXPECT_TRUE(WaitFor([&] { return Value("ns", "b").empty(); }));

  ASSERT_FALSE(client.Delete(current));
  EXPECT_TRUE(WaitFor([&] { return Value("ns", "a") == R"(configmaps "a" not found)"; }));
  ConfigMap gone;
  EXPECT_TRUE(IsNotFound(client.Get({"ns", "a"}, gone)));
}

// The manager's client over a cache whose config map watch is held back: what it wrote is read
// back at once, with no request, until the watch catches up; then the cache serves again.
class OwnWritesTest : public CacheTest {
 protected:
  void SetUp() override {
    ConfigMap a = NewConfigMap("ns", "a", {{"app", "web"}});
    a.data["v"] = "1";
    Create(a);
    Create(NewConfigMap("ns", "gone", {{"app", "web"}}));
    ConfigMap held = NewConfigMap("ns", "held", {{"app", "web"}});
    held.finalizers.push_back("test.qel.vorn/hold");
    Create(held);
    Create(NewConfigMap("other", "x", {{"app", "web"}}));
    Run();
    ASSERT_EQ(Names({}), (Strings{"ns/a", "ns/gone", "ns/held", "other/x"}));
    api_.HoldWatch(manager_testing::kConfigMapKind);
  }
  // Namespace/name and "v" of each listed config map.
  Strings Listed(const ListOptions& options) {
    ConfigMapList list;
    EXPECT_FALSE(client_.List(list, options));
    Strings out;
    for (const ConfigMap& cm : list.items) {
      const auto v = cm.data.find("v");
      out.push_back(cm.namespace_ + "/" + cm.name + (v != cm.data.end() ? "=" + v->second : ""));
    }
    return out;
  }
  std::string Read(const std::string& name) {
    ConfigMap cm;
    if (Error err = client_.Get({"ns", name}, cm)) return err.Message();
    const auto v = cm.data.find("v");
    return v != cm.data.end() ? v->second : "";
  }
  std::size_t Reads() {
    return store_.Requests(kube::testing::Verb::kGet) + store_.Requests(kube::testing::Verb::kList);
  }

  ManagerClient client_{*cache_, api_};
};

TEST_F(OwnWritesTest, WritesAreReadBackWhileTheWatchLags) {
  ConfigMap a;
  ASSERT_FALSE(client_.Get({"ns", "a"}, a));
  a.data["v"] = "2";
  a.labels = {{"app", "db"}};
  ASSERT_FALSE(client_.Update(a));
  ConfigMap b = NewConfigMap("ns", "", {{"app", "web"}});
  b.generate_name = "b-";
  b.data["v"] = "new";
  ASSERT_FALSE(client_.Create(b));
  ConfigMap brief = NewConfigMap("ns", "brief", {{"app", "web"}});
  ASSERT_FALSE(client_.Create(brief));
  ASSERT_FALSE(client_.Delete(brief));
  // Deleted by a name alone: the version comes from the cache.
  ASSERT_FALSE(client_.Delete(NewConfigMap("ns", "gone")));
  // Held by its finalizer: hidden until the watch shows it marked for deletion.
  ConfigMap held;
  ASSERT_FALSE(client_.Get({"ns", "held"}, held));
  ASSERT_FALSE(client_.Delete(held));
  EXPECT_EQ(cache_->OwnWriteCount(), 5u);

  const std::size_t reads = Reads();
  const std::string b_entry = "ns/" + b.name + "=new";
  struct Case {
    ListOptions options;
    Strings want;
  };
  const Case cases[] = {
      {{}, {"ns/a=2", b_entry, "other/x"}},
      {{"ns", {}}, {"ns/a=2", b_entry}},
      {{"", {{"app", "web"}}}, {b_entry, "other/x"}},
      {{"ns", {{"app", "db"}}}, {"ns/a=2"}},
      {{"other", {}}, {"other/x"}},
      {{"", {}, {{"data"}}}, {"ns/a=2", b_entry, "other/x"}},  // the parts of both
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Listed(c.options), c.want) << c.options.namespace_ << " " << c.options.labels.size();
  }
  EXPECT_EQ(Read("a"), "2");
  EXPECT_EQ(Read(b.name), "new");
  EXPECT_EQ(Read("brief"), R"(configmaps "brief" not found)");
  EXPECT_EQ(Read("gone"), R"(configmaps "gone" not found)");
  EXPECT_EQ(Read("held"), R"(configmaps "held" not found)");
  ConfigMap read_a;
  ASSERT_FALSE(client_.Get({"ns", "a"}, read_a));
  EXPECT_EQ(read_a.resource_version, a.resource_version);
  EXPECT_EQ(read_a.labels, a.labels);
  EXPECT_EQ(Reads(), reads);                                        // all from memory
  EXPECT_EQ(Names({"ns", {}}), (Strings{"ns/a", "ns/" + b.name}));  // the cache reader itself

  // Another writer changes b before the watch catches up: its newer state wins once delivered.
  ConfigMap b_later;
  ASSERT_FALSE(api_.Get({"ns", b.name}, b_later));
  b_later.data["v"] = "theirs";
  ASSERT_FALSE(api_.Update(b_later));
  EXPECT_EQ(Read(b.name), "new");
  api_.ReleaseWatch(manager_testing::kConfigMapKind);
  EXPECT_TRUE(WaitFor([&] { return Read(b.name) == "theirs"; }));
  EXPECT_TRUE(WaitFor([&] { return Read("held").empty(); }));  // marked, still there
  ASSERT_FALSE(client_.Get({"ns", "held"}, held));
  EXPECT_TRUE(held.deletion_timestamp.has_value());
  EXPECT_EQ(Listed({"ns", {}}), (Strings{"ns/a=2", "ns/" + b.name + "=theirs", "ns/held"}));
  // Every entry goes once the cache has caught up, read again or not.
  EXPECT_TRUE(WaitFor([&] {
    Read("unrelated");
    return cache_->OwnWriteCount() == 0;
  }));
}

TEST_F(OwnWritesTest, AnOwnWriteIsServedNoLongerThanItsLimit) {
  // A cache of its own, whose entries last 50 ms.
  thread_.request_stop();
  thread_.join();
  InformerOptions o;
  o.initial_backoff = 1ms;
  o.own_write_limit = 50ms;
  api_.ReleaseWatch(manager_testing::kConfigMapKind);
  CacheReader cache(scheme_, api_, log_.logger, o);
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  ManagerClient client(cache, api_);
  ConfigMap a;
  ASSERT_TRUE(WaitFor([&] { return !client.Get({"ns", "a"}, a); }));
  api_.HoldWatch(manager_testing::kConfigMapKind);
  a.data["v"] = "2";
  ASSERT_FALSE(client.Update(a));
  ConfigMap read;
  ASSERT_FALSE(client.Get({"ns", "a"}, read));
  EXPECT_EQ(read.data["v"], "2");
  // Past the limit the lagging cache is read again (the entry is gone, not kept for ever).
  EXPECT_TRUE(WaitFor([&] { return !client.Get({"ns", "a"}, read) && read.data["v"] == "1"; }));
  EXPECT_EQ(cache.OwnWriteCount(), 0u);
  api_.ReleaseWatch(manager_testing::kConfigMapKind);
  EXPECT_TRUE(WaitFor([&] { return !client.Get({"ns", "a"}, read) && read.data["v"] == "2"; }));
}

// A source that passes everything on to the fake API, except that its first watch is refused as
// too old, so the informer lists again, and that second list, answered at once, is handed over
// only on Release(): a list asked for before a write and taken in after it.
class LateListSource final : public ListWatcher {
 public:
  explicit LateListSource(ListWatcher& api) : api_(api) {}

  Result<ListResult> ListKind(const GroupVersionKind& gvk, std::string_view namespace_,
                              std::stop_token stop) override {
    Result<ListResult> list = api_.ListKind(gvk, namespace_, stop);
    std::unique_lock lock(mu_);
    if (++lists_ == 2) {
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return released_; });
    }
    return list;
  }
  Result<std::unique_ptr<WatchStream>> WatchKind(const GroupVersionKind& gvk,
                                                 std::string_view namespace_,
                                                 std::string_view resource_version,
                                                 std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      ++watches_;
      cv_.notify_all();
      if (watches_ == 1) return Fail(NewGone("too old resource version"));
    }
    return api_.WatchKind(gvk, namespace_, resource_version, stop);
  }

  // Whether the second list was answered and is being held, within a few seconds.
  bool SecondListHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return lists_ >= 2; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Whether the informer took in the held list (it watches from it next), within a few seconds.
  bool ListTakenIn() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return watches_ >= 2; });
  }

 private:
  ListWatcher& api_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int lists_ = 0;
  int watches_ = 0;
  bool released_ = false;
};

TEST_F(OwnWritesTest, AListAskedForBeforeAWriteDoesNotHideIt) {
  thread_.request_stop();
  thread_.join();
  api_.ReleaseWatch(manager_testing::kConfigMapKind);
  LateListSource source(api_);
  InformerOptions o;
  o.initial_backoff = 1ms;
  CacheReader cache(scheme_, source, log_.logger, o);
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  ManagerClient client(cache, api_);
  ConfigMap a;
  ASSERT_TRUE(WaitFor([&] { return !client.Get({"ns", "a"}, a); }));
  ASSERT_TRUE(source.SecondListHeld());  // it holds a at "1"

  api_.HoldWatch(manager_testing::kConfigMapKind);
  a.data["v"] = "2";
  ASSERT_FALSE(client.Update(a));
  source.Release();
  ASSERT_TRUE(source.ListTakenIn());
  ConfigMap read;
  ASSERT_FALSE(client.Get({"ns", "a"}, read));
  EXPECT_EQ(read.data["v"], "2");
  ConfigMapList listed;
  ASSERT_FALSE(client.List(listed, {"ns", {{"app", "web"}}}));
  ASSERT_FALSE(listed.items.empty());
  EXPECT_EQ(listed.items.front().data["v"], "2");
  // The watch brings the write, and the entry goes.
  api_.ReleaseWatch(manager_testing::kConfigMapKind);
  EXPECT_TRUE(WaitFor([&] {
    return !client.Get({"ns", "a"}, read) && cache.OwnWriteCount() == 0;
  }));
  EXPECT_EQ(read.data["v"], "2");
}

TEST_F(OwnWritesTest, EveryWriterReadsItsOwnWritesAtOnce) {
  // Writers on threads of their own, each creating, reading back and updating; the watch is let
  // go half way.
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::atomic<int> misses = 0;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        ConfigMap cm = NewConfigMap("ns", name, {{"writer", std::to_string(w)}});
        if (client_.Create(cm)) {
          ++misses;
          continue;
        }
        cm.data["v"] = "updated";
        if (client_.Update(cm)) ++misses;
        ConfigMap back;
        if (client_.Get({"ns", name}, back) || back.data["v"] != "updated") ++misses;
        ConfigMapList mine;
        if (client_.List(mine, {"ns", {{"writer", std::to_string(w)}}}) ||
            mine.items.size() != static_cast<std::size_t>(i + 1)) {
          ++misses;
        }
        if (w == 0 && i == kRounds / 2) api_.ReleaseWatch(manager_testing::kConfigMapKind);
      }
    });
  }
  writers.clear();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(WaitFor([&] {
    Read("unrelated");
    return cache_->OwnWriteCount() == 0;
  }));
  EXPECT_EQ(Names({"ns", {{"writer", "3"}}}).size(), static_cast<std::size_t>(kRounds));
}

// A cache that keeps config maps whole only when they carry the label "own.test/kept"; the
// others as projections with their identity, labels and owners.
class ProjectionTest : public manager_testing::ApiFixture {
 protected:
  void SetUp() override {
    ConfigMap foreign = NewConfigMap("ns", "app-qel", {{"team", "a"}});
    foreign.annotations["note"] = "theirs";
    foreign.data = {{"v", "1"}, {"w", "2"}};
    ASSERT_FALSE(api_.Create(foreign));
    ConfigMap own = NewConfigMap("ns", "own", {{"own.test/kept", "x"}});
    own.data = {{"v", "1"}, {"w", "2"}};
    ASSERT_FALSE(api_.Create(own));

    InformerOptions o;
    o.initial_backoff = 1ms;
    o.kinds[manager_testing::kConfigMapKind] = {
        [](const meta::v1::ObjectMeta& m) { return m.labels.contains("own.test/kept"); }, {}};
    cache_ = std::make_unique<CacheReader>(scheme_, api_, log_.logger, o);
    client_ = std::make_unique<ManagerClient>(*cache_, api_);
    thread_ = std::jthread([this](std::stop_token stop) { cache_->Run(stop); });
    ConfigMapList all;
    ASSERT_TRUE(WaitFor([&] { return !cache_->List(all); }));
  }
  void TearDown() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::size_t Gets() { return store_.Requests(kube::testing::Verb::kGet); }
  static std::map<std::string, std::string> Data(const ConfigMap& cm) {
    return {cm.data.begin(), cm.data.end()};
  }
  // The version the cache holds of a key.
  std::string Held(const std::string& name) {
    return cache_->HeldVersion(manager_testing::kConfigMapKind, {"ns", name});
  }

  manager_testing::RecordingLogger log_;
  std::unique_ptr<CacheReader> cache_;
  std::unique_ptr<ManagerClient> client_;
  std::jthread thread_;
};

TEST_F(ProjectionTest, AGetOfAProjectionReadsTheObjectWholeFromTheApi) {
  // The cache alone never serves a projection as the object.
  ConfigMap cm;
  EXPECT_TRUE(Is(cache_->Get({"ns", "app-qel"}, cm), ErrCachedProjection));

  // The manager's client reads it from the API: every member is there.
  const std::size_t before = Gets();
  ASSERT_FALSE(client_->Get({"ns", "app-qel"}, cm));
  EXPECT_EQ(Gets(), before + 1);
  EXPECT_EQ(Data(cm), (std::map<std::string, std::string>{{"v", "1"}, {"w", "2"}}));
  EXPECT_EQ(cm.annotations.at("note"), "theirs");
  EXPECT_EQ(cm.labels.at("team"), "a");

  // An object kept whole is served by the cache, with no request.
  ConfigMap own;
  ASSERT_FALSE(client_->Get({"ns", "own"}, own));
  EXPECT_EQ(Gets(), before + 1);
  EXPECT_EQ(own.data.size(), 2u);

  // Lists give projections: identity and labels, none of the data.
  ConfigMapList list;
  ASSERT_FALSE(client_->List(list, {.namespace_ = "ns"}));
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].name, "app-qel");
  EXPECT_EQ(list.items[0].labels.at("team"), "a");
  EXPECT_FALSE(list.items[0].uid.empty());
  EXPECT_TRUE(list.items[0].data.empty());
  EXPECT_TRUE(list.items[0].annotations.empty());
  EXPECT_EQ(list.items[1].data.size(), 2u);
  ConfigMapList selected;
  ASSERT_FALSE(client_->List(selected, {.labels = {{"team", "a"}}}));
  ASSERT_EQ(selected.items.size(), 1u);
  // A list of some parts selects them from the projection as from a whole document.
  ConfigMapList parts;
  ASSERT_FALSE(client_->List(parts, {.namespace_ = "ns", .parts = {{"metadata", "labels"}}}));
  ASSERT_EQ(parts.items.size(), 2u);
  EXPECT_EQ(parts.items[0].labels.at("team"), "a");
  EXPECT_EQ(parts.items[1].labels.at("own.test/kept"), "x");
  EXPECT_TRUE(parts.items[1].data.empty());
}

TEST_F(ProjectionTest, AReadModifyWriteKeepsEveryMember) {
  // Of a foreign object read past its projection, and of an object kept whole; each read again
  // once the cache holds the written version (the foreign one then projected again).
  for (const char* name : {"app-qel", "own"}) {
    SCOPED_TRACE(name);
    ConfigMap cm;
    ASSERT_FALSE(client_->Get({"ns", name}, cm));
    cm.data["v"] = "3";
    ASSERT_FALSE(client_->Update(cm));
    const std::string written = cm.resource_version;
    ASSERT_TRUE(WaitFor([&] { return Held(name) == written; }));
    ConfigMap stored;
    ASSERT_FALSE(api_.Get({"ns", name}, stored));
    EXPECT_EQ(Data(stored), (std::map<std::string, std::string>{{"v", "3"}, {"w", "2"}}));
    ConfigMap again;
    ASSERT_FALSE(client_->Get({"ns", name}, again));
    EXPECT_EQ(Data(again), Data(stored));
    EXPECT_EQ(again.resource_version, written);
  }
  ConfigMap cm;
  EXPECT_TRUE(Is(cache_->Get({"ns", "app-qel"}, cm), ErrCachedProjection));
}

TEST_F(CacheTest, AKindTheApiRefusesToListIsAnErrorOfTheRead) {
  const Error refused = NewNoKindMatch(manager_testing::kPodKind);
  store_.Inject({kube::testing::Verb::kList, manager_testing::kPodKind, "", "", refused, -1});
  Run();
  Pod pod;
  const Error err = cache_->Get({"ns", "p"}, pod);
  EXPECT_TRUE(IsNoMatch(err)) << err.Message();
  core::v1::PodList pods;
  EXPECT_TRUE(IsNoMatch(cache_->List(pods)));
  // Other kinds are not held up by it.
  EXPECT_EQ(Names({}), Strings{});
  EXPECT_FALSE(log_.With("unable to list objects for the cache").empty());

  // Once the API lists the kind, reads succeed.
  store_.ClearInjections();
  EXPECT_TRUE(WaitFor([&] { return IsNotFound(cache_->Get({"ns", "p"}, pod)); }));
}

TEST_F(CacheTest, AStoredObjectThatDoesNotDecodeHoldsUpNoOther) {
  using kube::testing::Widget;
  using kube::testing::WidgetList;
  const GroupVersionKind kind = manager_testing::kWidgetKind;
  Widget a = NewWidget("ns", "a");
  ASSERT_FALSE(api_.Create(a));
  // spec.size is a number in the record: this document is stored but does not decode.
  ASSERT_TRUE(store_.Create(kind, "ns", R"({"metadata":{"name":"b"},"spec":{"size":"big"}})"));
  Widget c = NewWidget("ns", "c");
  ASSERT_FALSE(api_.Create(c));
  Run();
  const auto names = [&] {
    WidgetList list;
    EXPECT_FALSE(cache_->List(list));
    Strings out;
    for (const Widget& w : list.items) out.push_back(w.namespace_ + "/" + w.name);
    return out;
  };
  EXPECT_EQ(names(), (Strings{"ns/a", "ns/c"}));
  Widget b;
  EXPECT_TRUE(IsNotFound(cache_->Get({"ns", "b"}, b)));
  const std::vector<log::Record> skipped = log_.With("skipping an object that does not decode");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(log_.Attribute(skipped[0], "kind"), "Widget.test.qel.vorn");
  EXPECT_EQ(log_.Attribute(skipped[0], "object"), "ns/b");
  EXPECT_EQ(log_.Attribute(skipped[0], "error").rfind("unable to decode Widget ns/b: ", 0), 0u);

  // The watch goes on past a bad version of a good object, which keeps its last good state.
  ASSERT_TRUE(store_.Update(
      kind, "ns", "a", R"({"metadata":{"name":"a","resourceVersion":"1"},"spec":{"size":{}}})"));
  c.spec.size = 3;
  ASSERT_FALSE(api_.Update(c));
  const auto size = [&](const std::string& name) {
    Widget w;
    return cache_->Get({"ns", name}, w) ? -1 : w.spec.size;
  };
  EXPECT_TRUE(WaitFor([&] { return size("c") == 3; }));
  EXPECT_EQ(size("a"), 1);
  EXPECT_EQ(log_.With("skipping an object that does not decode").size(), 2u);

  // A valid version of the bad object is taken up; the watch was never broken.
  ASSERT_TRUE(store_.Update(
      kind, "ns", "b", R"({"metadata":{"name":"b","resourceVersion":"2"},"spec":{"size":7}})"));
  EXPECT_TRUE(WaitFor([&] { return size("b") == 7; }));
  EXPECT_EQ(names(), (Strings{"ns/a", "ns/b", "ns/c"}));
  // One list and one watch each for the config maps of Run's probe and for the widgets.
  EXPECT_EQ(store_.Requests(kube::testing::Verb::kList), 2u);
  EXPECT_EQ(store_.Requests(kube::testing::Verb::kWatch), 2u);
  EXPECT_TRUE(log_.With("watch of the cache failed").empty());
}

TEST_F(CacheTest, AReadIntoAnObjectOfAnotherTypeIsRefused) {
  Create(NewConfigMap("ns", "a"));
  Run();
  // A read of pods as pods, so that the type's own kind is known when the next one names another.
  Pod pod;
  EXPECT_TRUE(IsNotFound(cache_->Get({"ns", "a"}, pod)));
  // The type information names the kind to read; the object given cannot hold it.
  pod.SetGroupVersionKind(manager_testing::kConfigMapKind);
  pod.name = "kept";
  const Error err = cache_->Get({"ns", "a"}, pod);
  EXPECT_TRUE(Is(err, ErrObjectTypeMismatch)) << err.Message();
  EXPECT_EQ(pod.name, "kept");
  // Whether or not the key is cached.
  EXPECT_TRUE(Is(cache_->Get({"ns", "missing"}, pod), ErrObjectTypeMismatch));
  core::v1::PodList pods;
  EXPECT_FALSE(cache_->List(pods));
  pods.SetGroupVersionKind({"", "v1", "ConfigMapList"});
  pods.items.emplace_back().name = "kept";
  EXPECT_TRUE(Is(cache_->List(pods), ErrObjectTypeMismatch));
  ASSERT_EQ(pods.items.size(), 1u);
  EXPECT_EQ(pods.items[0].name, "kept");
  ListOptions nothing;
  nothing.namespace_ = "empty";
  EXPECT_TRUE(Is(cache_->List(pods, nothing), ErrObjectTypeMismatch));
}

TEST_F(CacheTest, KindsOutsideTheSchemeAreRefused) {
  Run();
  EXPECT_TRUE(IsNoMatch(cache_->GetInformer({"nowhere.io", "v1", "Thing"}).error()));
  // A list kind is not an object kind.
  EXPECT_TRUE(IsNoMatch(cache_->GetInformer({"", "v1", "ConfigMapList"}).error()));
}

}  // namespace
}  // namespace tessaly::kube
