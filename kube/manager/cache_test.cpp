#include "kube/manager/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
    ASSERT_TRUE(WaitFor([&] { return !Is(cache_->Get({"", "probe"}, probe), ErrCacheNotStarted); }));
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
  EXPECT_TRUE(IsNotFound(cache_->Get({"ns", "a"}, cm)));
  thread_.request_stop();
  thread_.join();
  EXPECT_TRUE(Is(cache_->Get({"ns", "a"}, cm), ErrCacheStopped));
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
  ASSERT_TRUE(store_.Update(kind, "ns", "a",
                            R"({"metadata":{"name":"a","resourceVersion":"1"},"spec":{"size":{}}})"));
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
  ASSERT_TRUE(store_.Update(kind, "ns", "b",
                            R"({"metadata":{"name":"b","resourceVersion":"2"},"spec":{"size":7}})"));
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
  // The type information names the kind to read; the object given cannot hold it.
  Pod pod;
  pod.SetGroupVersionKind(manager_testing::kConfigMapKind);
  pod.name = "kept";
  const Error err = cache_->Get({"ns", "a"}, pod);
  EXPECT_TRUE(Is(err, ErrObjectTypeMismatch)) << err.Message();
  EXPECT_EQ(pod.name, "kept");
  // Whether or not the key is cached.
  EXPECT_TRUE(Is(cache_->Get({"ns", "missing"}, pod), ErrObjectTypeMismatch));
  core::v1::PodList pods;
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
