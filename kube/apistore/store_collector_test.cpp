// The collector's timing: a deletion is answered before the collector takes up its dependents
// (and a deleted namespace's objects), which it does once its delay has passed; what is left to
// it when the store closes is taken up by the store opened over the state file next.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kube/apistore/store.h"
#include "kube/testing/test_fixture.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The table test registers this kind with Serve after each Reopen, before a case creates a pod;
// FateOf reaches it through the "pod" prefix.
const GroupVersionKind kPodKind{"", "v1", "Pod"};

// What became of an object: "gone", or "live"/"deleting" with its phase, finalizers and the names
// of its owners ("deleting phase=Terminating finalizers=a,b owners=x").
std::string Fate(Store& store, const GroupVersionKind& kind, const std::string& ns,
                 const std::string& name) {
  // Not-found is the one failure read as "gone". Another error comes back as its message, so an
  // expected fate fails on that text and the failure is not taken for a deletion.
  Result<std::string> text = store.Get(kind, ns, name);
  if (!text) return IsNotFound(text.error()) ? "gone" : text.error().Message();
  const json doc = json::parse(*text);
  const json& meta = doc["metadata"];
  // The timestamp alone picks the word: an object waiting on finalizers is still stored and
  // readable, so it shows as "deleting" and not as "gone".
  std::string out = meta.contains("deletionTimestamp") ? "deleting" : "live";
  if (doc.contains("status") && doc["status"].contains("phase")) {
    out += " phase=" + doc["status"]["phase"].get<std::string>();
  }
  // A null member means the list holds plain strings; otherwise the named member of each element
  // is taken. A missing or empty list adds nothing, so an expected "live" also asserts that there
  // are no finalizers and no owners. An owner list of one entry named "owner" adds "
  // owners=owner".
  const auto add = [&](const char* what, const char* key, const char* member) {
    std::string list;
    for (const json& e : meta.value(key, json::array())) {
      list += (list.empty() ? "" : ",") + (member ? e[member] : e).get<std::string>();
    }
    if (!list.empty()) out += std::string(" ") + what + "=" + list;
  };
  add("finalizers", "finalizers", nullptr);
  add("owners", "ownerReferences", "name");
  return out;
}

// The reference carries the uid as well as the name, so pass an object as it came back from its
// creation. The block flag decides whether this dependent holds up a foreground deletion of its
// owner.
meta::v1::OwnerReference OwnerOf(const Object& o, bool block = true) {
  const meta::v1::ObjectMeta& m = o.GetObjectMeta();
  return {o.GetTypeMeta().api_version, o.GetTypeMeta().kind, m.name, m.uid, true, block};
}

// Finalizers that the tests add and remove themselves and that the collector leaves alone. One
// goes on owners and the other on a dependent, so either side can be kept in its deleting state
// independently.
constexpr std::string_view kTeardown = "test.qel.vorn/teardown";
constexpr std::string_view kHold = "test.qel.vorn/hold";

// Helpers that create and patch objects, then read them back as the short texts of Fate, so that a
// case can state what it expects as a map from path to text. State is read twice around a
// deletion: at the answer, and after CollectNow has run the collector's work.
class CollectorTest : public StoreFixture {
 protected:
  // A delay no test waits out: what the answer leaves is seen until CollectNow.
  static StoreOptions Deferred() {
    // With namespaces on, a create in a namespace that does not exist is refused, so tests built
    // on these options must create "ns" before their first widget or config map.
    StoreOptions o = Options();
    o.namespaces = true;
    o.collector_delay = 1h;
    return o;
  }
  void SetUp() override {
    StoreFixture::SetUp();
    Reopen(Deferred());
  }

  // "widget/ns/name", "cm/ns/name", "pod/ns/name" or "namespace/name".
  std::string FateOf(const std::string& path) {
    // The path is split at the first slash and then again: "widget/ns/owner" gives "widget" and
    // "ns/owner", then "ns" and "owner". A namespace has no namespace of its own, so
    // "namespace/team" stops after the first split and is looked up with an empty one.
    const std::size_t a = path.find('/');
    const std::string kind = path.substr(0, a);
    std::string rest = path.substr(a + 1);
    if (kind == "namespace") return Fate(*store_, kNamespaceKind, "", rest);
    const std::size_t b = rest.find('/');
    // A prefix other than "widget" and "pod" is read as a config map at this point, so another
    // kind needs a branch of its own.
    const GroupVersionKind gvk =
        kind == "widget" ? kWidgetKind : (kind == "pod" ? kPodKind : kConfigMapKind);
    return Fate(*store_, gvk, rest.substr(0, b), rest.substr(b + 1));
  }

  void ExpectFates(const std::map<std::string, std::string>& fates, const char* when) {
    // EXPECT lets the remaining paths be checked after a mismatch. Objects that the map does not
    // list are not looked at, and an empty map checks nothing.
    for (const auto& [path, want] : fates) EXPECT_EQ(FateOf(path), want) << path << " " << when;
  }

  Error SetFinalizers(const GroupVersionKind& kind, const std::string& ns, const std::string& name,
                      const json& finalizers) {
    // A merge patch replaces a list as a whole, so the argument is the complete new list and not
    // an addition. Passing nullptr becomes a JSON null, which removes the field; on an object
    // already being deleted, that releases the last hold.
    Result<std::string> out = store_->Patch(
        kind, ns, name, PatchType::kMerge, json{{"metadata", {{"finalizers", finalizers}}}}.dump());
    // An empty Error means success, which is the form a Step's request has to return.
    return out ? Error() : out.error();
  }

  // The finalizers are part of the create itself, so the object is not stored without them even
  // for a moment. The result can be handed to OwnerOf.
  Widget Made(const std::string& name, std::vector<std::string> finalizers = {}) {
    Widget w = NewWidget(name);
    w.finalizers = std::move(finalizers);
    return Created(std::move(w));
  }
  // Creates a config map with exactly one owner and returns it, so that it can be an owner in
  // turn, as in the background case. A failed create is reported with EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  core::v1::ConfigMap Dependent(const std::string& name, const Object& owner, bool block = true,
                                std::vector<std::string> finalizers = {}) {
    core::v1::ConfigMap cm = NewConfigMap(name);
    cm.owner_references = {OwnerOf(owner, block)};
    cm.finalizers = std::move(finalizers);
    Error err = client_->Create(cm);
    EXPECT_FALSE(err) << err.Message();
    return cm;
  }
};

// Table-driven: each case gets a newly opened store, and its steps run in order on the same
// objects, so a step starts from what the previous one left after collection. The first map of a
// step is compared before CollectNow and the second after it.
TEST_F(CollectorTest, EachDeletionIsAnsweredBeforeTheCollectorActs) {
  using Fates = std::map<std::string, std::string>;
  // A step: a request, what it leaves at its answer, and what the collector makes of it.
  struct Step {
    // An empty Error lets the step go on. Any other ends the whole test, since later steps build
    // on this one.
    std::function<Error()> request;
    Fates answered;
    Fates collected;
  };
  struct Case {
    std::string name;
    // Run once the case's store is open and "ns" exists. Building the table itself touches no
    // store.
    std::function<void()> setup;
    std::vector<Step> steps;
  };
  const std::string hold = std::string(kHold);
  const std::string teardown = std::string(kTeardown);
  // Returns the deletion as a function to run later. The inner lambda captures its arguments by
  // value because the references passed in may have ended by the time the step runs.
  const auto del = [this](const GroupVersionKind& kind, const std::string& ns,
                          const std::string& name, Propagation p) {
    return [this, kind, ns, name, p] {
      Result<std::string> out = store_->Delete(kind, ns, name, p);
      return out ? Error() : out.error();
    };
  };
  // Shared by all cases and captured by reference, so that a later step can still make dependents
  // for the owner that setup created. Each setup that uses it assigns it anew, and it must outlive
  // the table.
  Widget owner;
  const Case cases[] = {
      {"background: the owner is gone first, its dependents go later, all the way down",
       [&] {
         // Builds the chain owner, dep, grand. One CollectNow has to clear both lower levels: the
         // deletion of dep is what leaves grand without an owner.
         owner = Made("owner");
         const core::v1::ConfigMap dep = Dependent("dep", owner);
         Widget grand = NewWidget("grand");
         grand.owner_references = {OwnerOf(dep)};
         Created(std::move(grand));
       },
       {{del(kWidgetKind, "ns", "owner", Propagation::kBackground),
         {{"widget/ns/owner", "gone"},
          {"cm/ns/dep", "live owners=owner"},
          {"widget/ns/grand", "live owners=dep"}},
         {{"cm/ns/dep", "gone"}, {"widget/ns/grand", "gone"}}}}},
      {"foreground: the owner stays marked while its blockers go; its own finalizers stay "
       "removable; the collector's goes when the last blocker is gone",
       [&] {
         // The owner waits on two finalizers, its own and the "foregroundDeletion" that the
         // deletion appends after it. Of the dependents, "blocker" holds the owner back and is
         // itself held by a finalizer, while "loose" has the flag off and goes in the first pass.
         owner = Made("owner", {teardown});
         Dependent("blocker", owner, true, {hold});
         Dependent("loose", owner, false);
       },
       {{del(kWidgetKind, "ns", "owner", Propagation::kForeground),
         {{"widget/ns/owner", "deleting finalizers=" + teardown + ",foregroundDeletion"},
          {"cm/ns/blocker", "live finalizers=" + hold + " owners=owner"},
          {"cm/ns/loose", "live owners=owner"}},
         {{"widget/ns/owner", "deleting finalizers=" + teardown + ",foregroundDeletion"},
          {"cm/ns/blocker", "deleting finalizers=" + hold + " owners=owner"},
          {"cm/ns/loose", "gone"}}},
        // The owner's controller lets go of it meanwhile: the collector's finalizer still holds it.
        {[&] { return SetFinalizers(kWidgetKind, "ns", "owner", {"foregroundDeletion"}); },
         {{"widget/ns/owner", "deleting finalizers=foregroundDeletion"}},
         {{"widget/ns/owner", "deleting finalizers=foregroundDeletion"}}},
        // What it makes for the owner meanwhile is collected too, after the answer.
        {[&] {
           // Creating for an owner that is already deleting is accepted. The new dependent has no
           // finalizer and goes in the next pass, yet the owner stays because "blocker" is still
           // there.
           Dependent("late", owner);
           return Error();
         },
         {{"cm/ns/late", "live owners=owner"}},
         {{"cm/ns/late", "gone"}, {"widget/ns/owner", "deleting finalizers=foregroundDeletion"}}},
        {[&] { return SetFinalizers(kConfigMapKind, "ns", "blocker", nullptr); },
         {{"cm/ns/blocker", "gone"}, {"widget/ns/owner", "deleting finalizers=foregroundDeletion"}},
         {{"widget/ns/owner", "gone"}}}}},
      {"foreground: the owner's own finalizer outlasts the collector's",
       [&] {
         // The reverse order of release: dep has no finalizer, so the first pass deletes it and
         // takes "foregroundDeletion" off the owner. The owner's own finalizer is then the last
         // one, and removing it drops the owner at the answer, with no collection needed.
         owner = Made("owner", {teardown});
         Dependent("dep", owner);
       },
       {{del(kWidgetKind, "ns", "owner", Propagation::kForeground),
         {{"widget/ns/owner", "deleting finalizers=" + teardown + ",foregroundDeletion"},
          {"cm/ns/dep", "live owners=owner"}},
         {{"widget/ns/owner", "deleting finalizers=" + teardown}, {"cm/ns/dep", "gone"}}},
        {[&] { return SetFinalizers(kWidgetKind, "ns", "owner", nullptr); },
         {{"widget/ns/owner", "gone"}},
         {{"widget/ns/owner", "gone"}}}}},
      {"orphan: the dependents are let go after the answer",
       [&] {
         // The "orphan" finalizer keeps the owner stored until the pass has taken the reference
         // off dep. Afterwards dep reads plain "live", with no owners part, and the owner is gone.
         owner = Made("owner");
         Dependent("dep", owner);
       },
       {{del(kWidgetKind, "ns", "owner", Propagation::kOrphan),
         {{"widget/ns/owner", "deleting finalizers=orphan"}, {"cm/ns/dep", "live owners=owner"}},
         {{"widget/ns/owner", "gone"}, {"cm/ns/dep", "live"}}}}},
      {"an object made for an owner that is gone is collected after the answer",
       [&] { owner = Made("owner"); },
       {{del(kWidgetKind, "ns", "owner", Propagation::kBackground), {}, {}},
        {[&] {
           // The local copy still has the uid of the owner deleted in the step before, so this
           // reference points at something that no longer exists. The create is accepted all the
           // same, and the next pass removes the object.
           Dependent("stale", owner);
           return Error();
         },
         {{"cm/ns/stale", "live owners=owner"}},
         {{"cm/ns/stale", "gone"}}}}},
      {"namespace: terminating while its objects go, gone with the last of them",
       [&] {
         // The namespace comes first, as the creates that follow would otherwise be refused with
         // not found.
         ASSERT_TRUE(store_->Create(kNamespaceKind, "", R"({"metadata":{"name":"team"}})"));
         ASSERT_TRUE(store_->Create(kConfigMapKind, "team", R"({"metadata":{"name":"c"}})"));
         // The finalizer carries the namespace over the first pass: "c" is gone by then, but
         // "held" is still deleting, so the namespace has to stay until the pod is released.
         ASSERT_TRUE(store_->Create(kPodKind, "team",
                                    R"({"metadata":{"name":"held","finalizers":["f"]}})"));
       },
       {{del(kNamespaceKind, "", "team", Propagation::kDefault),
         {{"namespace/team", "deleting phase=Terminating"},
          {"cm/team/c", "live"},
          {"pod/team/held", "live finalizers=f"}},
         {{"namespace/team", "deleting phase=Terminating"},
          {"cm/team/c", "gone"},
          {"pod/team/held", "deleting finalizers=f"}}},
        {[&] {
           // The namespace still exists here, so the refusal has to be the 403 for a terminating
           // one and not a not-found. The step succeeds when the create fails, hence the error
           // returned if it went through.
           Result<std::string> refused =
               store_->Create(kConfigMapKind, "team", R"({"metadata":{"name":"new"}})");
           if (refused) return Error::New("created in a terminating namespace");
           EXPECT_EQ(StatusOf(refused.error())->code, 403);
           EXPECT_EQ(refused.error().Message(),
                     "unable to create new content in namespace team because it is being "
                     "terminated");
           return Error();
         },
         {},
         {{"cm/team/new", "gone"}}},
        {[&] { return SetFinalizers(kPodKind, "team", "held", nullptr); },
         {{"pod/team/held", "gone"}, {"namespace/team", "deleting phase=Terminating"}},
         {{"namespace/team", "gone"}}}}},
      {"namespace: its own finalizers hold it after its objects went",
       [&] {
         // Here the hold is on the namespace and not on an object in it. The pass empties it but
         // leaves it stored; once the finalizer is removed nothing holds it, so it is gone at that
         // answer.
         ASSERT_TRUE(store_->Create(kNamespaceKind, "",
                                    R"({"metadata":{"name":"team","finalizers":["f"]}})"));
         ASSERT_TRUE(store_->Create(kConfigMapKind, "team", R"({"metadata":{"name":"c"}})"));
       },
       {{del(kNamespaceKind, "", "team", Propagation::kDefault),
         {{"namespace/team", "deleting phase=Terminating finalizers=f"}, {"cm/team/c", "live"}},
         {{"namespace/team", "deleting phase=Terminating finalizers=f"}, {"cm/team/c", "gone"}}},
        {[&] { return SetFinalizers(kNamespaceKind, "", "team", nullptr); },
         {{"namespace/team", "gone"}},
         {{"namespace/team", "gone"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse names such as "owner" and "team", so each needs a store without the objects of
    // the case before.
    Reopen(Deferred());
    // The kinds are registered per store, so this is repeated after every Reopen. Serve returns an
    // Error, and ASSERT_FALSE therefore means that it succeeded.
    ASSERT_FALSE(store_->Serve({.kind = kPodKind,
                                .plural = "pods",
                                .status_subresource = true,
                                .unconditional_update = true}));
    ASSERT_TRUE(store_->Create(kNamespaceKind, "", R"({"metadata":{"name":"ns"}})"));
    c.setup();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // The order matters: the first fates must be read before CollectNow, or the test could not
      // tell work done at the answer from work done by the collector.
      Error err = s.request();
      ASSERT_FALSE(err) << err.Message();
      ExpectFates(s.answered, "at the answer");
      store_->CollectNow();
      ExpectFates(s.collected, "once collected");
    }
  }
}

// The collector acts by itself once its delay has passed, with events as a server sends them:
// the owner's deletion first, each dependent's later with a newer version.
TEST_F(CollectorTest, ActsOnceItsDelayHasPassed) {
  // Starts from the fixture's options and not from Deferred, so this test does not switch
  // namespaces on, and it creates its objects in "ns" without making that namespace.
  StoreOptions o = Options();
  o.collector_delay = 300ms;
  Reopen(o);
  Widget owner = Made("owner");
  Dependent("dep", owner);
  // The watch opens after dep was created, so its first event reports the object that is already
  // there. It is read off before the deletion, so that the next event can be the collector's.
  Result<std::unique_ptr<StoreWatch>> watch = store_->Watch(kConfigMapKind, "", "");
  ASSERT_TRUE(watch);
  Result<StoreEvent> added = NextWithin(**watch);
  ASSERT_TRUE(added);
  // Taken before the request is sent. The collector's wait cannot begin earlier, so the measured
  // span is at least the delay.
  const auto asked = std::chrono::steady_clock::now();
  Result<std::string> answer = store_->Delete(kWidgetKind, "ns", "owner");
  ASSERT_TRUE(answer) << answer.error().Message();
  Result<StoreEvent> gone = NextWithin(**watch);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->type, EventType::kDeleted);
  // Only a lower bound is checked, so a slow machine lengthens the span without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, o.collector_delay);
  // Versions are decimal text and are compared as numbers: as text, "10" would sort before "9".
  // The answer carries the version of the owner's deletion, and the dependent's has to be higher.
  EXPECT_GT(std::stoull(gone->resource_version),
            std::stoull(json::parse(*answer)["metadata"]["resourceVersion"].get<std::string>()));
  // The event can arrive before the collector has finished its round, so the test waits for it,
  // for ten seconds at most, before the last look.
  EXPECT_TRUE(store_->WaitCollected(10s));
  EXPECT_EQ(Fate(*store_, kConfigMapKind, "ns", "dep"), "gone");
}

// Adds a state file to the collector tests, so that one store can be closed with work pending and
// another opened over what it left.
class CollectorStateTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory. Whatever an earlier run left under the same name is removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("kube-collector-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every call gives the same path, which is what lets a Reopen pick up the state of the store
  // before it. Only the delay differs between calls; namespaces stay on, as set by Deferred.
  StoreOptions WithFile(std::chrono::milliseconds delay) const {
    StoreOptions o = Deferred();
    o.state_file = (dir_ / "state.json").string();
    o.collector_delay = delay;
    o.collect_dangling = true;
    return o;
  }
  std::filesystem::path dir_;
};

// A store closed with the collector's work undone stops at once; the one opened over its state
// file finds that work again: dependents of owners that went, owners deleting in the foreground or
// orphaning, namespaces terminating.
TEST_F(CollectorStateTest, WorkLeftAtCloseIsTakenUpByTheNextStore) {
  // With 0ms the work is expected to be done by the time Reopen returns, without CollectNow. With
  // an hour, opening must leave it alone until CollectNow asks for it.
  for (const std::chrono::milliseconds delay : {0ms, std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(delay.count());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The first store gets an hour whatever the round's delay is, so that all of its work is still
    // undone when it closes.
    Reopen(WithFile(1h));
    ASSERT_TRUE(store_->Create(kNamespaceKind, "", R"({"metadata":{"name":"ns"}})"));
    ASSERT_TRUE(store_->Create(kNamespaceKind, "", R"({"metadata":{"name":"team"}})"));
    ASSERT_TRUE(store_->Create(kConfigMapKind, "team", R"({"metadata":{"name":"c"}})"));
    // One object for each way work can be left over: an owner already gone, one waiting in the
    // foreground, one orphaning, and further down a namespace with a config map in it.
    const Widget gone = Made("gone");
    Dependent("of-gone", gone);
    const Widget fore = Made("fore");
    Dependent("of-fore", fore);
    const Widget orphaning = Made("orphaning");
    Dependent("of-orphaning", orphaning);
    ASSERT_TRUE(store_->Delete(kWidgetKind, "ns", "gone", Propagation::kBackground));
    ASSERT_TRUE(store_->Delete(kWidgetKind, "ns", "fore", Propagation::kForeground));
    ASSERT_TRUE(store_->Delete(kWidgetKind, "ns", "orphaning", Propagation::kOrphan));
    ASSERT_TRUE(store_->Delete(kNamespaceKind, "", "team"));
    // Shows that the work is really pending at the close. Without this, the checks after the
    // restart would also pass if the first store had done everything itself.
    EXPECT_EQ(FateOf("cm/ns/of-gone"), "live owners=gone");

    Reopen(WithFile(delay));
    if (delay != 0ms) {
      EXPECT_EQ(FateOf("cm/ns/of-gone"), "live owners=gone");
      store_->CollectNow();
    }
    // Of all the objects listed, "of-orphaning" is the one to survive, and its plain "live" means
    // that its owner reference is gone too.
    ExpectFates({{"cm/ns/of-gone", "gone"},
                 {"widget/ns/fore", "gone"},
                 {"cm/ns/of-fore", "gone"},
                 {"widget/ns/orphaning", "gone"},
                 {"cm/ns/of-orphaning", "live"},
                 {"namespace/team", "gone"},
                 {"cm/team/c", "gone"}},
                "after the restart");
    // What it did is on disk.
    Reopen(WithFile(1h));
    // This store has an hour's delay and CollectNow is not called, so these fates must come from
    // the file and not from a further round of collection.
    EXPECT_EQ(FateOf("cm/ns/of-fore"), "gone");
    EXPECT_EQ(FateOf("namespace/team"), "gone");
  }
}

}  // namespace
}  // namespace tessaly::kube::testing
