// Deletion with each propagation policy: what the collector does with the dependents, the
// collector's finalizers beside those of controllers, and the policy of a request's options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kube/apistore/store.h"
#include "kube/testing/test_fixture.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;

// The collector works inside each request here (no delay): these tests pin what it does at each
// step; store_collector_test.cpp pins when it does it.
class DeletionTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Reopen(InRequest());
  }
  static StoreOptions InRequest() {
    StoreOptions o = Options();
    o.collector_delay = std::chrono::milliseconds::zero();
    return o;
  }
};

// What became of an object: "gone", or "live"/"deleting" with its finalizers and the names of
// its owners ("deleting finalizers=a,b owners=x").
std::string Fate(Store& store, const GroupVersionKind& kind, const std::string& name) {
  Result<std::string> text = store.Get(kind, "ns", name);
  if (!text) return IsNotFound(text.error()) ? "gone" : text.error().Message();
  const json meta = json::parse(*text)["metadata"];
  std::string out = meta.contains("deletionTimestamp") ? "deleting" : "live";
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

// A reference to `o` as the controlling owner, blocking its deletion in the foreground or not.
meta::v1::OwnerReference OwnerOf(const Object& o, std::optional<bool> block = std::nullopt) {
  const meta::v1::ObjectMeta& m = o.GetObjectMeta();
  return {o.GetTypeMeta().api_version, o.GetTypeMeta().kind, m.name, m.uid, true, block};
}
meta::v1::OwnerReference BlockingOwner(const Object& o) { return OwnerOf(o, true); }

TEST_F(DeletionTest, EachPropagationPolicy) {
  const std::string hold = "test.qel.vorn/hold";
  using Fates = std::map<std::string, std::string>;
  struct Case {
    Propagation policy;
    Fates deleted;   // right after the deletion of "owner"
    Fates released;  // after "held" and "grandchild" lost their finalizers
  };
  const std::string holding = "deleting finalizers=" + hold;
  const Case cases[] = {
      {Propagation::kBackground,
       {{"owner", "gone"},
        {"blocking", "gone"},
        {"loose", holding + " owners=owner"},
        {"shared", "live owners=other"},
        {"held", holding + " owners=owner"},
        {"child", "gone"},
        {"grandchild", holding + " owners=child"}},
       {{"owner", "gone"}, {"held", "gone"}, {"grandchild", "gone"}}},
      // The owner waits for the dependents that block it (the one with a finalizer, and the child
      // that waits for its own held dependent); the loose one is deleted but does not hold it.
      {Propagation::kForeground,
       {{"owner", "deleting finalizers=foregroundDeletion"},
        {"blocking", "gone"},
        {"loose", holding + " owners=owner"},
        {"shared", "live owners=other"},
        {"held", holding + " owners=owner"},
        {"child", "deleting finalizers=foregroundDeletion owners=owner"},
        {"grandchild", holding + " owners=child"}},
       {{"owner", "gone"},
        {"held", "gone"},
        {"child", "gone"},
        {"grandchild", "gone"},
        {"loose", holding + " owners=owner"}}},
      {Propagation::kOrphan,
       {{"owner", "gone"},
        {"blocking", "live"},
        {"loose", "live finalizers=" + hold},
        {"shared", "live owners=other"},
        {"held", "live finalizers=" + hold},
        {"child", "live"},
        {"grandchild", "live finalizers=" + hold + " owners=child"}},
       {{"owner", "gone"}, {"held", "live"}, {"grandchild", "live owners=child"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    Reopen(InRequest());
    Widget owner = Created(NewWidget("owner"));
    Widget other = Created(NewWidget("other"));
    core::v1::ConfigMap blocking = NewConfigMap("blocking");
    blocking.owner_references = {BlockingOwner(owner)};
    core::v1::ConfigMap loose = NewConfigMap("loose");
    loose.owner_references = {OwnerOf(owner)};
    loose.finalizers = {hold};
    core::v1::ConfigMap shared = NewConfigMap("shared");
    shared.owner_references = {BlockingOwner(owner), OwnerOf(other)};
    Widget held = NewWidget("held");
    held.owner_references = {BlockingOwner(owner)};
    held.finalizers = {hold};
    Widget child = NewWidget("child");
    child.owner_references = {BlockingOwner(owner)};
    for (Object* o : std::initializer_list<Object*>{&blocking, &loose, &shared, &held, &child}) {
      ASSERT_FALSE(client_->Create(*o));
    }
    core::v1::ConfigMap grandchild = NewConfigMap("grandchild");
    grandchild.owner_references = {BlockingOwner(child)};
    grandchild.finalizers = {hold};
    ASSERT_FALSE(client_->Create(grandchild));

    Result<std::string> answer = store_->Delete(kWidgetKind, "ns", "owner", c.policy);
    ASSERT_TRUE(answer) << answer.error().Message();
    const auto fate = [&](const std::string& name) {
      const bool widget = name == "owner" || name == "other" || name == "held" || name == "child";
      return Fate(*store_, widget ? kWidgetKind : kConfigMapKind, name);
    };
    for (const auto& [name, want] : c.deleted) EXPECT_EQ(fate(name), want) << name;
    EXPECT_EQ(fate("other"), "live");

    for (const auto& [kind, name] :
         {std::pair{kWidgetKind, "held"}, {kConfigMapKind, "grandchild"}}) {
      ASSERT_TRUE(store_->Patch(kind, "ns", name, PatchType::kMerge,
                                R"({"metadata":{"finalizers":null}})"));
    }
    for (const auto& [name, want] : c.released) EXPECT_EQ(fate(name), want) << name;
  }
}

TEST_F(DeletionTest, ForegroundDeletionBesideAFinalizerOfItsOwn) {
  const std::string teardown = "test.qel.vorn/teardown";
  Widget owner = NewWidget("owner");
  owner.finalizers = {teardown};
  owner = Created(std::move(owner));
  core::v1::ConfigMap blocker = NewConfigMap("blocker");
  blocker.owner_references = {BlockingOwner(owner)};
  blocker.finalizers = {"test.qel.vorn/hold"};
  ASSERT_FALSE(client_->Create(blocker));
  Result<std::unique_ptr<StoreWatch>> watch =
      store_->Watch(kWidgetKind, "", store_->ResourceVersion());
  ASSERT_TRUE(watch.has_value());

  // The answer is the object marked, with the collector's finalizer after its own.
  Result<std::string> answer = store_->Delete(kWidgetKind, "ns", "owner", Propagation::kForeground);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(json::parse(*answer)["metadata"]["finalizers"],
            json::array({teardown, "foregroundDeletion"}));
  EXPECT_EQ(Fate(*store_, kConfigMapKind, "blocker"),
            "deleting finalizers=test.qel.vorn/hold owners=owner");

  // What the owner's controller makes for it meanwhile is collected at once.
  core::v1::ConfigMap late = NewConfigMap("late");
  late.owner_references = {BlockingOwner(owner)};
  ASSERT_FALSE(client_->Create(late));
  EXPECT_EQ(Fate(*store_, kConfigMapKind, "late"), "gone");

  // The controller removes its own finalizer from what it read; the collector's stays.
  ASSERT_FALSE(client_->Get(KeyOf(owner), owner));
  std::erase(owner.finalizers, teardown);
  ASSERT_FALSE(client_->Update(owner));
  EXPECT_EQ(Fate(*store_, kWidgetKind, "owner"), "deleting finalizers=foregroundDeletion");

  ASSERT_FALSE(client_->Get(KeyOf(blocker), blocker));
  blocker.finalizers.clear();
  ASSERT_FALSE(client_->Update(blocker));
  EXPECT_EQ(Fate(*store_, kWidgetKind, "owner"), "gone");

  // Every step is an event with a newer version: marked, its finalizer removed, gone.
  std::vector<EventType> types;
  std::vector<std::uint64_t> versions;
  std::vector<json> finalizers;
  for (int i = 0; i < 3; ++i) {
    Result<StoreEvent> e = NextWithin(**watch);
    ASSERT_TRUE(e) << e.error().Message();
    types.push_back(e->type);
    versions.push_back(std::stoull(e->resource_version));
    finalizers.push_back(json::parse(*e->object)["metadata"].value("finalizers", json()));
  }
  EXPECT_EQ(types, (std::vector{EventType::kModified, EventType::kModified, EventType::kDeleted}));
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
  EXPECT_EQ(finalizers[0], json::array({teardown, "foregroundDeletion"}));
  EXPECT_EQ(finalizers[1], json::array({"foregroundDeletion"}));
}

TEST_F(DeletionTest, ALaterDeletionExchangesThePolicy) {
  const std::string teardown = "test.qel.vorn/teardown";
  Widget owner = NewWidget("owner");
  owner.finalizers = {teardown};
  owner = Created(std::move(owner));
  core::v1::ConfigMap dependent = NewConfigMap("dependent");
  dependent.owner_references = {BlockingOwner(owner)};
  ASSERT_FALSE(client_->Create(dependent));
  const auto del = [&](Propagation p) {
    Result<std::string> answer = store_->Delete(kWidgetKind, "ns", "owner", p);
    EXPECT_TRUE(answer) << answer.error().Message();
    return Fate(*store_, kWidgetKind, "owner");
  };
  EXPECT_EQ(del(Propagation::kDefault), "deleting finalizers=" + teardown);
  // Deleting again without a policy changes nothing.
  const std::string version = store_->ResourceVersion();
  EXPECT_EQ(del(Propagation::kDefault), "deleting finalizers=" + teardown);
  EXPECT_EQ(store_->ResourceVersion(), version);
  // Orphaning now: the dependent is let go and the collector's finalizer goes with its work done.
  EXPECT_EQ(del(Propagation::kOrphan), "deleting finalizers=" + teardown);
  EXPECT_EQ(Fate(*store_, kConfigMapKind, "dependent"), "live");
  // The controller's finalizer still holds it; without it the object goes.
  ASSERT_FALSE(client_->Get(KeyOf(owner), owner));
  owner.finalizers.clear();
  ASSERT_FALSE(client_->Update(owner));
  EXPECT_EQ(Fate(*store_, kWidgetKind, "owner"), "gone");
  EXPECT_EQ(Fate(*store_, kConfigMapKind, "dependent"), "live");

  // The client deletes in the background, as the REST client asks: a foreground deletion under
  // way becomes one, and the dependent that held it waits for the owner to go.
  Widget again = NewWidget("again");
  again.finalizers = {teardown};
  again = Created(std::move(again));
  core::v1::ConfigMap held = NewConfigMap("held");
  held.owner_references = {BlockingOwner(again)};
  held.finalizers = {"test.qel.vorn/hold"};
  ASSERT_FALSE(client_->Create(held));
  ASSERT_TRUE(store_->Delete(kWidgetKind, "ns", "again", Propagation::kForeground));
  EXPECT_EQ(Fate(*store_, kWidgetKind, "again"),
            "deleting finalizers=" + teardown + ",foregroundDeletion");
  ASSERT_FALSE(client_->Delete(again));
  EXPECT_EQ(Fate(*store_, kWidgetKind, "again"), "deleting finalizers=" + teardown);
  ASSERT_FALSE(client_->Get(KeyOf(again), again));
  again.finalizers.clear();
  ASSERT_FALSE(client_->Update(again));
  EXPECT_EQ(Fate(*store_, kWidgetKind, "again"), "gone");
  EXPECT_EQ(Fate(*store_, kConfigMapKind, "held"),
            "deleting finalizers=test.qel.vorn/hold owners=again");
}

TEST(DeletionOptionsTest, OptionsAreCheckedAsServersCheckThem) {
  struct Case {
    std::optional<std::string_view> policy;
    std::optional<bool> orphan_dependents;
    std::optional<Propagation> want;
    std::string message;  // the refusal when there is none
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Propagation::kDefault, ""},
      {"Background", std::nullopt, Propagation::kBackground, ""},
      {"Foreground", std::nullopt, Propagation::kForeground, ""},
      {"Orphan", std::nullopt, Propagation::kOrphan, ""},
      {std::nullopt, true, Propagation::kOrphan, ""},
      {std::nullopt, false, Propagation::kBackground, ""},
      {"Sideways", std::nullopt, std::nullopt,
       R"(DeleteOptions.meta.k8s.io "" is invalid: propagationPolicy: Unsupported value: )"
       R"("Sideways": supported values: "Foreground", "Background", "Orphan", "nil")"},
      {"orphan", std::nullopt, std::nullopt, R"(Unsupported value: "orphan")"},
      {"Orphan", true, std::nullopt,
       R"(DeleteOptions.meta.k8s.io "" is invalid: propagationPolicy: Invalid value: "Orphan": )"
       "orphanDependents and deletionPropagation cannot be both set"},
  };
  for (const Case& c : cases) {
    Result<Propagation> got = PropagationOf(c.policy, c.orphan_dependents);
    if (c.want) {
      ASSERT_TRUE(got) << c.policy.value_or("-") << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.policy.value_or("-");
    } else {
      ASSERT_FALSE(got) << c.policy.value_or("-");
      EXPECT_TRUE(IsInvalid(got.error()));
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace tessaly::kube::testing
