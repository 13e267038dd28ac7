/*
 * Checks the watch mappers against widgets in the fixture's store, comparing whole request vectors
 * so that order counts as well as content. SetUp stores one ConfigMap as the changed object and
 * nine widgets, a to i, that match it by UID, by the app label, by a UID key, or not at all. The
 * tests then map that object or altered copies of it and look at both the requests and the log
 * records. Records are cleared at the end of SetUp, so what the tests read comes from the mappers.
 */
#include "reconciler/watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reconciler/test_fixture.h"

namespace tessaly::reconciler::testing {
namespace {

using Requests = std::vector<kube::Request>;
using kube::testing::Injection;

const std::string kUidLabel = "service.qel.vorn/definition";
const std::string kAppLabel = "app";
const std::string kKeyPrefix = "dependency.service.qel.vorn/";

class WatchTest : public ReconcilerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReconcilerFixture::SetUp());
    changed_ = NewConfigMap("def", "src");
    changed_.labels[kAppLabel] = "x";
    ASSERT_FALSE(client_->Create(changed_));
    // Read after Create, because the labels below must hold the UID of the stored object.
    const std::string uid = changed_.uid;
    // Matches by UID and by app label, which gives the combined mapper a duplicate to drop.
    Labelled("a", "ns1", {{kUidLabel, uid}, {kAppLabel, "x"}});
    Labelled("b", "ns2", {{kUidLabel, uid}});
    // Carries both labels with other values, so a mapper that looked only at the key would wrongly
    // pick it.
    Labelled("c", "ns1", {{kUidLabel, "other"}, {kAppLabel, "y"}});
    Labelled("d", "src", {{kAppLabel, "x"}});
    // With f, which has no labels, this separates an empty label from a missing one.
    Labelled("e", "ns1", {{kAppLabel, ""}});
    Labelled("f", "ns2", {});
    // Related by a key of their own: g to the changed object and another, h to another only, i
    // with a value the mapper does not ask for.
    Labelled("g", "ns2", {{kKeyPrefix + uid, ""}, {kKeyPrefix + "other", ""}});
    Labelled("h", "src", {{kKeyPrefix + "other", ""}});
    Labelled("i", "src", {{kKeyPrefix + uid, "x"}});
    ClearRecords();
  }

  void Labelled(const std::string& name, const std::string& ns,
                std::map<std::string, std::string> labels) {
    Widget w = NewWidget(name, ns);
    w.labels = std::move(labels);
    Created(std::move(w));
  }

  std::shared_ptr<const WatchMapper> ByUid(bool namespaced) const {
    // Copies r_ as it stands, so call this only once SetUp has filled in the client and logger.
    return std::make_shared<UIDLabelWatchHandler>(r_, std::make_shared<WidgetList>(), kUidLabel,
                                                  namespaced);
  }
  std::shared_ptr<const WatchMapper> ByLabel(bool namespaced) const {
    return std::make_shared<LabelWatchHandler>(r_, std::make_shared<WidgetList>(), kAppLabel,
                                               namespaced);
  }

  std::shared_ptr<const WatchMapper> ByKey(bool namespaced) const {
    return std::make_shared<UIDKeyWatchHandler>(r_, std::make_shared<WidgetList>(), kKeyPrefix,
                                                namespaced);
  }

  core::v1::ConfigMap changed_;
};

TEST_F(WatchTest, LabelMappersFindTheRelatedObjects) {
  // The altered copies are never stored; the mappers read only the metadata of the object they are
  // given.
  core::v1::ConfigMap unlabelled = changed_;
  unlabelled.labels.clear();
  core::v1::ConfigMap elsewhere = changed_;
  // Keeps the UID but claims ns1, so a namespaced lookup finds a and leaves out b in ns2.
  elsewhere.namespace_ = "ns1";
  core::v1::ConfigMap no_uid = changed_;
  no_uid.uid.clear();
  struct Case {
    const char* what;
    std::shared_ptr<const WatchMapper> mapper;
    const core::v1::ConfigMap* changed;
    Requests want;
  };
  // The changed object lives in src. There d, h and i exist but none has the UID label, so the
  // namespaced UID case is empty. By key, h has another key and i the value "x", which leaves only
  // g, in ns2.
  const Case cases[] = {
      {"uid, all namespaces", ByUid(false), &changed_, {{"ns1", "a"}, {"ns2", "b"}}},
      {"uid, own namespace", ByUid(true), &elsewhere, {{"ns1", "a"}}},
      {"uid, own namespace without any", ByUid(true), &changed_, {}},
      {"label, all namespaces", ByLabel(false), &changed_, {{"ns1", "a"}, {"src", "d"}}},
      {"label, own namespace", ByLabel(true), &changed_, {{"src", "d"}}},
      // Without the label the selector asks for the label with an empty value.
      {"label absent", ByLabel(false), &unlabelled, {{"ns1", "e"}}},
      {"uid key, all namespaces", ByKey(false), &changed_, {{"ns2", "g"}}},
      {"uid key, own namespace", ByKey(true), &changed_, {}},
      {"uid key, no uid", ByKey(false), &no_uid, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mapper->Map(*c.changed), c.want) << c.what;
  }
  // Messages starts at info by default, so the trace record of each successful list does not count
  // here.
  EXPECT_TRUE(Messages().empty()) << "only trace records";
}

TEST_F(WatchTest, TraceRecordNamesTheChangeAndTheRequests) {
  ByUid(false)->Map(changed_);
  const log::Record rec = Find(log::LevelTrace, "watched change received");
  // The core group is empty, hence nothing before the slash; the namespace and name follow the
  // kind.
  EXPECT_EQ(AttrText(rec, "resource"), "/v1, Kind=ConfigMap src/def");
  EXPECT_EQ(AttrText(rec, "requests"), "[ns1/a ns2/b]");
  // This attribute was added by the fixture with With, which shows that the mapper logs through
  // the reconciler's logger.
  EXPECT_EQ(AttrText(rec, "controller"), "Widget");
  // Without the flag, a record lacking opts would skip the loop body and pass.
  bool opts = false;
  for (const log::Attr& a : rec.attrs) {
    if (a.key != "opts") continue;
    opts = true;
    ASSERT_EQ(a.value.kind(), log::Value::Kind::kGroup);
    const auto members = a.value.AsGroup();
    // Stops the test before members is indexed if the count is off.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "namespace");
    EXPECT_EQ(members[1].key, "labels");
    EXPECT_EQ(members[1].value.AsText(), "map[" + kUidLabel + ":" + changed_.uid + "]");
  }
  EXPECT_TRUE(opts);
}

TEST_F(WatchTest, CombinedKeepsTheFirstOccurrence) {
  // By label come a and d, by UID a and b, then a null handler that is skipped, then d again.
  // Dropping the repeats leaves a, d, b.
  const CombinedWatchHandler combined({ByLabel(false), ByUid(false), nullptr, ByLabel(true)});
  EXPECT_EQ(combined.Map(changed_), (Requests{{"ns1", "a"}, {"src", "d"}, {"ns2", "b"}}));
  const CombinedWatchHandler none({});
  EXPECT_EQ(none.Map(changed_), Requests{});
  // The function a watch takes gives the same.
  const kube::MapFunc fn = MapFuncOf(std::make_shared<CombinedWatchHandler>(combined));
  EXPECT_EQ(fn(changed_, {}), (Requests{{"ns1", "a"}, {"src", "d"}, {"ns2", "b"}}));
}

TEST_F(WatchTest, AFailingListMapsToNothingAndIsLogged) {
  kube::Scheme bare;  // knows no kind: the client cannot list
  // Uses the fixture's store with an empty scheme, so the failure comes from the unknown kind and
  // not from the data. Client is a raw pointer, so this client must outlive the mappers built from
  // blind.
  kube::testing::FakeClient unknowing(*store_, bare);
  CommonReconciler blind = r_;
  blind.Client = &unknowing;
  struct Case {
    const char* what;
    std::shared_ptr<const WatchMapper> mapper;
    bool inject = false;
    std::string want_error;  // empty: any
  };
  // The first two cases fail inside List; the third has no list type and returns before any list
  // is tried.
  const Case cases[] = {
      {"injected", ByUid(false), true, "Internal error occurred: cache down"},
      {"kind not known", std::make_shared<LabelWatchHandler>(blind, std::make_shared<WidgetList>(),
                                                             kAppLabel, false)},
      {"no list type", std::make_shared<UIDLabelWatchHandler>(r_, nullptr, kUidLabel, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case expects exactly one record, so those of the previous case must go.
    ClearRecords();
    if (c.inject) {
      // One failure only: the list of this case uses it up, and the mapping after the loop
      // succeeds.
      store_->Inject({.verb = Verb::kList, .error = kube::NewInternal("cache down"), .times = 1});
    }
    EXPECT_EQ(c.mapper->Map(changed_), Requests{});
    // Reading from trace level up also proves that a failed call returns before it writes the
    // trace record.
    EXPECT_EQ(Messages(log::LevelTrace),
              std::vector<std::string>{"ERROR error listing to be matched items"});
    const std::string err =
        AttrText(Find(log::LevelError, "error listing to be matched items"), "error");
    EXPECT_FALSE(err.empty());
    if (!c.want_error.empty()) {
      EXPECT_EQ(err, c.want_error);
    }
  }
  // The next event is mapped as usual.
  EXPECT_EQ(ByUid(false)->Map(changed_), (Requests{{"ns1", "a"}, {"ns2", "b"}}));
}

}  // namespace
}  // namespace tessaly::reconciler::testing
