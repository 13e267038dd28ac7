/*
 * Drives the store both with raw JSON calls on store_ and with typed objects through client_,
 * which writes the server's answer back into the object passed in. Later steps therefore reuse a
 * variable with its fresh uid and resource version, and the exact versions expected depend on
 * every earlier write in the same test. Reopen swaps in another store, which starts empty unless
 * its options name a state file that already exists. Dependents are collected apart from the
 * delete that orphans them, so tests call CollectNow before checking for them.
 */
#include "kube/apistore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "apis/record/json.h"
#include "kube/testing/test_fixture.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;

// Adds nothing to the fixture; it gives these tests a suite name of their own, apart from the
// persistence tests further down.
class StoreTest : public StoreFixture {};

// ---------------------------------------------------------------------------------------------
// Refused requests, with the texts a real server gives.

TEST_F(StoreTest, RefusedCreates) {
  // One character over the limit of 63 for a label value.
  const std::string long_value(64, 'a');
  const std::string subdomain_rule =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
      "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
      "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  const std::string label_value_rule =
      "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
      "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
      "'my_value',  or '12345', regex used for validation is "
      "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
  const std::string name_part_rule =
      "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
      "with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used "
      "for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  struct Case {
    GroupVersionKind kind;
    std::string ns;
    std::string body;
    // A plain function pointer, so each row names the error class it expects, such as IsInvalid or
    // IsBadRequest.
    bool (*is)(const Error&) noexcept;
    std::string text;  // empty: not checked
  };
  // The third row appends a blank to the long value and so breaks both the length and the
  // character rule; the two causes then come as one bracketed list, length first. The row of 5000
  // nested arrays must end in an ordinary error rather than exhaust the stack.
  const Case cases[] = {
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","labels":{"k":")" + long_value + R"("}}})",
       IsInvalid,
       R"(ConfigMap "c" is invalid: metadata.labels: Invalid value: ")" + long_value +
           R"(": must be no more than 63 characters)"},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","labels":{"k":"a b"}}})", IsInvalid,
       R"(ConfigMap "c" is invalid: metadata.labels: Invalid value: "a b": )" + label_value_rule},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","labels":{"k":")" + long_value + R"( "}}})",
       IsInvalid,
       R"(ConfigMap "c" is invalid: [metadata.labels: Invalid value: ")" + long_value +
           R"( ": must be no more than 63 characters, metadata.labels: Invalid value: ")" +
           long_value + R"( ": )" + label_value_rule + "]"},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","labels":{"bad key":"v"}}})", IsInvalid,
       R"(ConfigMap "c" is invalid: metadata.labels: Invalid value: "bad key": )" + name_part_rule},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","labels":{"Example.com/k":"v"}}})",
       IsInvalid,
       R"(ConfigMap "c" is invalid: metadata.labels: Invalid value: "Example.com/k": prefix part )" +
           subdomain_rule},
      {kWidgetKind, "ns", R"({"metadata":{"name":"Bad_Name"}})", IsInvalid,
       R"(Widget.test.qel.vorn "Bad_Name" is invalid: metadata.name: Invalid value: "Bad_Name": )" +
           subdomain_rule},
      {kServiceKind, "ns", R"({"metadata":{"name":"1svc"}})", IsInvalid,
       R"(Service "1svc" is invalid: metadata.name: Invalid value: "1svc": a DNS-1035 label must )"
       "consist of lower case alphanumeric characters or '-', start with an alphabetic character, "
       "and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
       "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"},
      {kWidgetKind, "ns", R"({"metadata":{"name":")" + std::string(254, 'a') + R"("}})", IsInvalid,
       ""},
      {kConfigMapKind, "ns", R"({"metadata":{}})", IsInvalid,
       R"(ConfigMap "" is invalid: metadata.name: Required value: name or generateName is required)"},
      {kConfigMapKind, "", R"({"metadata":{"name":"c"}})", IsInvalid,
       R"(ConfigMap "c" is invalid: metadata.namespace: Required value)"},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","resourceVersion":"4"}})", IsBadRequest,
       "resourceVersion should not be set on objects to be created"},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","namespace":"other"}})", IsBadRequest,
       "the namespace of the provided object does not match the namespace sent on the request"},
      {kConfigMapKind, "ns", R"({"kind":"Secret","metadata":{"name":"c"}})", IsBadRequest,
       "the kind in the data (Secret) does not match the expected kind (ConfigMap)"},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","labels":{"k":1}}})", IsBadRequest,
       "metadata.labels must be a map of strings"},
      {kConfigMapKind, "ns", R"({"metadata":{"name":"c","ownerReferences":[{"name":"x"}]}})",
       IsBadRequest, ""},
      {kConfigMapKind, "ns", R"({"metadata":)", IsBadRequest, ""},
      {kConfigMapKind, "ns", std::string(5000, '[') + std::string(5000, ']'), IsBadRequest, ""},
      {kConfigMapKind, "ns", R"([1,2])", IsBadRequest, "the object must be a JSON object"},
      {{"x.io", "v1", "Thing"},
       "ns",
       R"({"metadata":{"name":"c"}})",
       IsNoMatch,
       R"(no matches for kind "Thing" in version "x.io/v1")"},
  };
  for (const Case& c : cases) {
    // Cuts the trace short, since one body is 10000 characters long.
    SCOPED_TRACE(c.body.substr(0, 120));
    Result<std::string> r = store_->Create(c.kind, c.ns, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(c.is(r.error())) << r.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
  // Nothing was stored and no version was used up.
  EXPECT_EQ(store_->ResourceVersion(), "0");
  EXPECT_TRUE(store_->List(kConfigMapKind, {}).value().items.empty());
}

// Every write is held to the stored-object limit: a create, an update, and the result of a patch
// however small the patch (a JSON patch is stopped while it grows the object).
TEST_F(StoreTest, ObjectsAreHeldToTheSizeLimit) {
  // The second argument is the size of the data value alone; names and braces add a few dozen
  // bytes to the object.
  const auto config_map = [](const std::string& name, std::size_t bytes) {
    return R"({"metadata":{"name":")" + name + R"("},"data":{"k":")" + std::string(bytes, 'x') +
           R"("}})";
  };
  // Gives 0 for an error without an API status, which cannot be mistaken for 413.
  const auto code = [](const Error& err) {
    const ApiStatus* status = StatusOf(err);
    return status != nullptr ? status->code : 0;
  };
  // The limit is 1572864 bytes, or 1536 KiB. The stored object takes 600 KiB and fits, while the
  // 1600 KiB bodies that follow do not.
  ASSERT_TRUE(store_->Create(kConfigMapKind, "ns", config_map("small", 600 << 10)).has_value());
  EXPECT_EQ(code(store_->Create(kConfigMapKind, "ns", config_map("big", 1600 << 10)).error()), 413);
  EXPECT_EQ(
      code(store_->Update(kConfigMapKind, "ns", "small", config_map("small", 1600 << 10)).error()),
      413);
  // The patch of 1000 KiB is within the limit by itself. Merged with the stored 600 KiB it makes
  // about 1600 KiB, so it is the result that is refused.
  const Error merged = store_
                           ->Patch(kConfigMapKind, "ns", "small", PatchType::kMerge,
                                   R"({"data":{"k2":")" + std::string(1000 << 10, 'y') + R"("}})")
                           .error();
  EXPECT_EQ(code(merged), 413) << merged.Message();
  // Each copy adds another 600 KiB: about 1200 KiB after the first, which still fits, and 1800 KiB
  // after the second. The patch fails while it is being applied, hence a bad request and not a
  // 413.
  const Error copied = store_
                           ->Patch(kConfigMapKind, "ns", "small", PatchType::kJson,
                                   R"([{"op":"copy","from":"/data/k","path":"/data/a"},)"
                                   R"({"op":"copy","from":"/data/k","path":"/data/b"}])")
                           .error();
  EXPECT_TRUE(IsBadRequest(copied)) << copied.Message();
  EXPECT_NE(copied.Message().find("larger than 1572864 bytes"), std::string::npos)
      << copied.Message();
  // What was refused changed nothing.
  Result<std::string> kept = store_->Get(kConfigMapKind, "ns", "small");
  ASSERT_TRUE(kept.has_value());
  // The original is a little over 600 KiB and a single applied copy would make it about 1200, so a
  // bound of 700 shows that not even the first half of the JSON patch was kept.
  EXPECT_LT(kept->size(), std::size_t{700} << 10);
}

// The accepting side of the rules in RefusedCreates: an empty label value, one of exactly 63
// characters, a key with a prefix, and an object name with a dot in it.
TEST_F(StoreTest, ValidLabelsAndNamesPass) {
  core::v1::ConfigMap cm = NewConfigMap("a.b-c");
  cm.labels = {
      {"service.qel.vorn/instance", "0a1b-2c"}, {"k", ""}, {"a_b.c", std::string(63, 'x')}};
  EXPECT_FALSE(client_->Create(cm));
  core::v1::Service svc;
  svc.namespace_ = "ns";
  svc.name = "svc-1";
  EXPECT_FALSE(client_->Create(svc));
}

// ---------------------------------------------------------------------------------------------
// Create

TEST_F(StoreTest, CreateSetsServerFieldsAndGeneratesNames) {
  Widget w = NewWidget("");
  // The prefix counts because the name is empty.
  w.generate_name = "w-";
  w.status.phase = "ok";  // dropped: the status goes through the status subresource
  ASSERT_FALSE(client_->Create(w));
  // Five random characters follow the prefix, from an alphabet without vowels.
  EXPECT_THAT(w.name, ::testing::MatchesRegex("w-[bcdfghjklmnpqrstvwxz2456789]{5}"));
  // The layout of a version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_THAT(w.uid, ::testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Versions count the writes of the whole store, and this is its first one.
  EXPECT_EQ(w.resource_version, "1");
  EXPECT_EQ(w.generation, 1);
  // The expectation goes through time_t, so the timestamp is compared in whole seconds.
  EXPECT_EQ(w.creation_timestamp,
            meta::v1::Time::Unix(std::chrono::system_clock::to_time_t(FixedNow())));
  EXPECT_EQ(w.status, WidgetStatus{});
  EXPECT_EQ(w.kind, "Widget");
  EXPECT_EQ(w.api_version, "test.qel.vorn/v1");

  // A long prefix is cut so that the name stays within 63 characters.
  Widget long_name = NewWidget("");
  // Of the 70 characters 58 are kept, and the five random ones bring the name to 63.
  long_name.generate_name = std::string(70, 'g');
  ASSERT_FALSE(client_->Create(long_name));
  EXPECT_EQ(long_name.name.size(), 63u);
  EXPECT_EQ(long_name.name.substr(0, 58), std::string(58, 'g'));

  // Names are unique per namespace and kind.
  Widget again = NewWidget(w.name);
  // The message names the plural and the group, not the kind.
  EXPECT_EQ(client_->Create(again).Message(),
            "widgets.test.qel.vorn \"" + w.name + "\" already exists");
  Widget elsewhere = NewWidget(w.name, "other");
  EXPECT_FALSE(client_->Create(elsewhere));
  core::v1::ConfigMap same_name = NewConfigMap(w.name);
  EXPECT_FALSE(client_->Create(same_name));
}

// ---------------------------------------------------------------------------------------------
// Update

TEST_F(StoreTest, OptimisticConcurrency) {
  Widget w = Created(NewWidget("w"));
  // This copy keeps version 1 while the update below moves the stored object on to 2.
  Widget stale = w;
  w.spec.size = 2;
  ASSERT_FALSE(client_->Update(w));
  EXPECT_EQ(w.resource_version, "2");
  stale.spec.size = 3;
  const Error conflict = client_->Update(stale);
  EXPECT_TRUE(IsConflict(conflict));
  EXPECT_EQ(conflict.Message(),
            "Operation cannot be fulfilled on widgets.test.qel.vorn \"w\": the object has been "
            "modified; please apply your changes to the latest version and try again");
  // The status path checks the version as well, so a stale client cannot overwrite a newer status.
  EXPECT_TRUE(IsConflict(client_->UpdateStatus(stale)));

  // Custom kinds need the version; core kinds take an update without one.
  Widget unversioned = w;
  unversioned.resource_version.clear();
  EXPECT_EQ(client_->Update(unversioned).Message(),
            "Widget.test.qel.vorn \"w\" is invalid: metadata.resourceVersion: Invalid value: 0x0: "
            "must be specified for an update");
  core::v1::ConfigMap cm = NewConfigMap("c");
  ASSERT_FALSE(client_->Create(cm));
  cm.resource_version.clear();
  cm.data["k"] = "changed";
  ASSERT_FALSE(client_->Update(cm));
  EXPECT_EQ(cm.data.at("k"), "changed");

  // This widget has no version either, yet the answer is "not found": existence is checked before
  // the missing version is complained about.
  Widget missing = NewWidget("missing");
  EXPECT_EQ(client_->Update(missing).Message(), R"(widgets.test.qel.vorn "missing" not found)");

  // The uid cannot change.
  Widget other_uid = w;
  // The copy carries the current version, so the refusal comes from the uid and not from a
  // conflict.
  other_uid.uid = "0000";
  EXPECT_TRUE(IsInvalid(client_->Update(other_uid)));
  // A body naming another object than the URL is refused.
  EXPECT_TRUE(
      IsBadRequest(store_->Update(kWidgetKind, "ns", "w", R"({"metadata":{"name":"x"}})").error()));
}

// Every step starts from a copy of the last answer, which keeps the version current; otherwise the
// writes would end in conflicts before the split between spec and status could be seen.
TEST_F(StoreTest, StatusSubresourceBothWays) {
  Widget w = Created(NewWidget("w"));
  w.status.phase = "ok";
  w.status.observed_size = 1;
  ASSERT_FALSE(client_->UpdateStatus(w));
  // A status write leaves the generation alone, since it tells of changes to what is asked for.
  EXPECT_EQ(w.generation, 1);

  // Update writes spec and metadata, keeps the stored status, and raises the generation.
  Widget update = w;
  // Spec, label and status change in one request. The answer is decoded into the same variable, so
  // the checks below see what was stored and not what was sent.
  update.spec.size = 5;
  update.labels["l"] = "v";
  update.status.phase = "error";
  ASSERT_FALSE(client_->Update(update));
  EXPECT_EQ(update.spec.size, 5);
  EXPECT_EQ(update.labels.at("l"), "v");
  EXPECT_EQ(update.status.phase, "ok");
  EXPECT_EQ(update.generation, 2);

  // UpdateStatus writes the status alone.
  Widget status = update;
  // The mirror image: again all three parts change, but the new spec and label must be dropped and
  // the status kept.
  status.spec.size = 9;
  status.labels["l"] = "other";
  status.status.phase = "waiting";
  ASSERT_FALSE(client_->UpdateStatus(status));
  EXPECT_EQ(status.spec.size, 5);
  EXPECT_EQ(status.labels.at("l"), "v");
  EXPECT_EQ(status.status.phase, "waiting");
  EXPECT_EQ(status.generation, 2);

  // Metadata changes do not raise the generation; an update that changes nothing changes nothing.
  status.annotations["a"] = "1";
  ASSERT_FALSE(client_->Update(status));
  EXPECT_EQ(status.generation, 2);
  // Taken after the annotation write, so it is the version that the two empty updates must leave
  // standing.
  const std::string version = store_->ResourceVersion();
  Widget same = status;
  ASSERT_FALSE(client_->Update(same));
  ASSERT_FALSE(client_->UpdateStatus(same));
  EXPECT_EQ(same.resource_version, status.resource_version);
  EXPECT_EQ(store_->ResourceVersion(), version);

  // A kind without the subresource: Update writes everything, UpdateStatus is not offered.
  ResourceType plain = *store_->FindKind(kWidgetKind);
  plain.status_subresource = false;
  // Serving a kind again replaces its settings, while its objects stay: the widget is updated
  // right after this.
  ASSERT_FALSE(store_->Serve(plain));
  Widget everything = status;
  everything.status.phase = "error";
  ASSERT_FALSE(client_->Update(everything));
  EXPECT_EQ(everything.status.phase, "error");
  // Without the subresource the status counts as part of the object, so a changed status raises
  // the generation from 2 to 3.
  EXPECT_EQ(everything.generation, 3);
  EXPECT_TRUE(IsMethodNotSupported(client_->UpdateStatus(everything)));
  core::v1::ConfigMap cm = NewConfigMap("c");
  ASSERT_FALSE(client_->Create(cm));
  EXPECT_EQ(client_->UpdateStatus(cm).Message(),
            R"(update status is not supported on resources of kind "configmaps")");
}

// ---------------------------------------------------------------------------------------------
// Delete, finalizers and garbage collection

TEST_F(StoreTest, FinalizersHoldDeletion) {
  Widget w = NewWidget("w");
  w.finalizers = {"test.qel.vorn/hold"};
  w = Created(std::move(w));
  // Starts at the current version, after the create, so the events read at the end are those of
  // the deletion alone.
  Result<std::unique_ptr<StoreWatch>> watch =
      store_->Watch(kWidgetKind, "", store_->ResourceVersion());
  ASSERT_TRUE(watch.has_value());

  // With a finalizer present the delete sets the deletion timestamp and keeps the object, which is
  // why the Get that follows still succeeds.
  ASSERT_FALSE(client_->Delete(w));
  ASSERT_FALSE(client_->Get(KeyOf(w), w));
  ASSERT_TRUE(w.deletion_timestamp.has_value());
  EXPECT_EQ(*w.deletion_timestamp,
            meta::v1::Time::Unix(std::chrono::system_clock::to_time_t(FixedNow())));
  EXPECT_EQ(w.deletion_grace_period_seconds, 0);
  // Deleting again changes nothing.
  const std::string version = w.resource_version;
  ASSERT_FALSE(client_->Delete(w));
  EXPECT_EQ(store_->ResourceVersion(), version);

  // No new finalizers while deleting; other changes still go through.
  Widget more = w;
  // The old finalizer is still in the list; the error must name the added one alone.
  more.finalizers.push_back("test.qel.vorn/other");
  EXPECT_EQ(client_->Update(more).Message(),
            "Widget.test.qel.vorn \"w\" is invalid: metadata.finalizers: Forbidden: no new "
            "finalizers can be added if the object is being deleted, found new finalizers "
            "[]string{\"test.qel.vorn/other\"}");
  w.spec.size = 7;
  ASSERT_FALSE(client_->Update(w));
  EXPECT_TRUE(w.deletion_timestamp.has_value());

  // Removing the last finalizer deletes the object.
  w.finalizers.clear();
  ASSERT_FALSE(client_->Update(w));
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(w), w)));

  std::vector<EventType> types;
  // Three events for the mark, the spec update and the removal. The repeated delete and the
  // refused update must not leave an event, or the types would not line up.
  for (int i = 0; i < 3; ++i) types.push_back(NextWithin(**watch).value().type);
  EXPECT_EQ(types, (std::vector{EventType::kModified, EventType::kModified, EventType::kDeleted}));
  EXPECT_TRUE(IsNotFound(client_->Delete(w)));
}

// The object must have been created already: its uid, and the kind and version filled into it,
// come from the server's answer. A reference made earlier would carry an empty uid.
meta::v1::OwnerReference OwnerOf(const Object& o) {
  const meta::v1::ObjectMeta& m = o.GetObjectMeta();
  return {o.GetTypeMeta().api_version, o.GetTypeMeta().kind, m.name, m.uid, true, std::nullopt};
}

// Builds a small ownership graph: "only" and "held" belong to parent, "shared" to parent and
// other, and "grandchild" to "only". Deleting parent and then other shows which objects go, which
// lose a reference and which are merely marked.
TEST_F(StoreTest, GarbageCollectsObjectsWithoutOwners) {
  Widget parent = Created(NewWidget("parent"));
  Widget other = Created(NewWidget("other"));
  core::v1::ConfigMap only = NewConfigMap("only");
  only.owner_references = {OwnerOf(parent)};
  core::v1::ConfigMap shared = NewConfigMap("shared");
  shared.owner_references = {OwnerOf(parent), OwnerOf(other)};
  Widget held = NewWidget("held");
  held.owner_references = {OwnerOf(parent)};
  held.finalizers = {"test.qel.vorn/hold"};
  // Pointers let each Create write the uid back into the variable itself. "only" needs that, since
  // the grandchild refers to its uid next.
  for (Object* o : std::initializer_list<Object*>{&only, &shared, &held}) {
    ASSERT_FALSE(client_->Create(*o));
  }
  Widget grandchild = NewWidget("grandchild");
  // Two steps away from parent, so it goes only if the collector follows the removal of "only" in
  // the same run.
  grandchild.owner_references = {OwnerOf(only)};
  grandchild = Created(std::move(grandchild));
  core::v1::ConfigMap unrelated = NewConfigMap("unrelated");
  ASSERT_FALSE(client_->Create(unrelated));

  ASSERT_FALSE(client_->Delete(parent));
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(parent), parent)));
  // The dependents are the collector's, after the answer.
  EXPECT_FALSE(client_->Get(KeyOf(only), only));
  // Runs the collection now, so the checks below need not wait for the background collector.
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(only), only)));
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(grandchild), grandchild)));
  // An object with another owner left keeps living, without the reference to the gone one.
  ASSERT_FALSE(client_->Get(KeyOf(shared), shared));
  // The reference is taken out of the stored object, which then lives for its remaining owner.
  EXPECT_EQ(shared.owner_references, std::vector{OwnerOf(other)});
  // An owned object with a finalizer is marked for deletion.
  ASSERT_FALSE(client_->Get(KeyOf(held), held));
  EXPECT_TRUE(held.deletion_timestamp.has_value());
  EXPECT_FALSE(client_->Get(KeyOf(unrelated), unrelated));

  // The last owner goes: the shared one goes too.
  ASSERT_FALSE(client_->Delete(other));
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(shared), shared)));

  // Created later for owners that are gone (a controller's stale view): collected too. An owner
  // the store never held is left to the caller.
  core::v1::ConfigMap late = NewConfigMap("late");
  // Both owners were deleted above, but the store once held their uids, and that sets this object
  // apart from "foreign" below.
  late.owner_references = {OwnerOf(parent), OwnerOf(other)};
  ASSERT_FALSE(client_->Create(late));
  core::v1::ConfigMap mixed = NewConfigMap("mixed");
  // One owner is gone and the other still stored, and one live owner is enough to stay.
  mixed.owner_references = {OwnerOf(parent), OwnerOf(unrelated)};
  ASSERT_FALSE(client_->Create(mixed));
  core::v1::ConfigMap foreign = NewConfigMap("foreign");
  foreign.owner_references = {{"v1", "ConfigMap", "nobody", "never-stored", true, std::nullopt}};
  ASSERT_FALSE(client_->Create(foreign));
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(late), late)));
  EXPECT_FALSE(client_->Get(KeyOf(mixed), mixed));
  EXPECT_FALSE(client_->Get(KeyOf(foreign), foreign));
}

// Collecting dangling references as a cluster does: an object whose owners' uids all name no
// stored object goes at once; one with a live owner beside such a reference, or owned by an object
// created just before it, stays.
TEST_F(StoreTest, DanglingOwnersAreCollectedWhenAsked) {
  StoreOptions options = Options();
  // Without this option an owner uid the store never held is tolerated, as the test before this
  // one shows.
  options.collect_dangling = true;
  Reopen(std::move(options));
  core::v1::ConfigMap owner = NewConfigMap("owner");
  ASSERT_FALSE(client_->Create(owner));
  const meta::v1::OwnerReference made_up{"v1",           "ConfigMap", "nobody",
                                         "never-stored", true,        std::nullopt};
  // The name of a live object with another uid is no owner either.
  const meta::v1::OwnerReference same_name{"v1",           "ConfigMap", "owner",
                                           "an-older-uid", true,        std::nullopt};
  struct Case {
    std::string name;
    std::vector<meta::v1::OwnerReference> owners;
    bool kept;
  };
  const Case cases[] = {
      {"made up", {made_up}, false},
      {"by name only", {same_name}, false},
      {"owned", {OwnerOf(owner)}, true},
      {"owned beside a made-up one", {made_up, OwnerOf(owner)}, true},
  };
  for (const Case& c : cases) {
    // The case names contain blanks and would not pass as object names. The other rows share the
    // name "dependent", so each object must be gone before the next row creates its own.
    core::v1::ConfigMap cm = NewConfigMap(c.name == "by name only" ? "by-name" : "dependent");
    cm.owner_references = c.owners;
    ASSERT_FALSE(client_->Create(cm)) << c.name;
    store_->CollectNow();
    const Error got = client_->Get(KeyOf(cm), cm);
    // An Error without content converts to false, so !got means that the object was found.
    EXPECT_EQ(!got, c.kept) << c.name;
    if (c.kept) {
      // Frees the name for the next row.
      ASSERT_FALSE(client_->Delete(cm)) << c.name;
    } else {
      EXPECT_TRUE(IsNotFound(got)) << c.name;
    }
  }
  // The owner's own dependents go with it as ever.
  core::v1::ConfigMap child = NewConfigMap("child");
  child.owner_references = {OwnerOf(owner)};
  ASSERT_FALSE(client_->Create(child));
  ASSERT_FALSE(client_->Delete(owner));
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(child), child)));
}

// ---------------------------------------------------------------------------------------------
// Services

TEST_F(StoreTest, ClusterIpAllocation) {
  // An empty ip leaves the field out altogether, which asks the store to choose an address.
  auto service = [&](const std::string& name, const std::string& ip) {
    core::v1::Service s;
    s.namespace_ = "ns";
    s.name = name;
    if (!ip.empty()) s.spec.MutableObject()["clusterIP"] = ip;
    return s;
  };
  core::v1::Service a = service("a", "");
  core::v1::Service b = service("b", "");
  ASSERT_FALSE(client_->Create(a));
  ASSERT_FALSE(client_->Create(b));
  // Offsets are handed out from 1 upwards, so the first address of the range itself is not given
  // to a Service.
  EXPECT_EQ(a.spec.ClusterIP(), "10.96.0.1");
  EXPECT_EQ(b.spec.ClusterIP(), "10.96.0.2");
  EXPECT_EQ(a.spec.Get().at("type"), "ClusterIP");
  EXPECT_EQ(a.spec.Get().at("clusterIPs"), json::array({"10.96.0.1"}));

  core::v1::Service taken = service("taken", "10.96.0.1");
  EXPECT_EQ(client_->Create(taken).Message(),
            R"(Service "taken" is invalid: spec.clusterIPs: Invalid value: []string{"10.96.0.1"}: )"
            "failed to allocate IP 10.96.0.1: provided IP is already allocated");
  core::v1::Service outside = service("outside", "10.0.0.1");
  EXPECT_EQ(
      client_->Create(outside).Message(),
      R"(Service "outside" is invalid: spec.clusterIPs: Invalid value: []string{"10.0.0.1"}: )"
      "failed to allocate IP 10.0.0.1: the provided IP (10.0.0.1) is not in the valid range. "
      "The range of valid IPs is 10.96.0.0/12");
  core::v1::Service garbage = service("garbage", "ten");
  EXPECT_TRUE(IsInvalid(client_->Create(garbage)));
  core::v1::Service chosen = service("chosen", "10.111.0.9");
  ASSERT_FALSE(client_->Create(chosen));
  EXPECT_EQ(chosen.spec.ClusterIP(), "10.111.0.9");
  // Neither this Service nor the external one below takes an address from the range.
  core::v1::Service headless = service("headless", "None");
  ASSERT_FALSE(client_->Create(headless));
  EXPECT_EQ(headless.spec.ClusterIP(), "None");
  core::v1::Service external = service("external", "");
  external.spec.MutableObject()["type"] = "ExternalName";
  ASSERT_FALSE(client_->Create(external));
  EXPECT_EQ(external.spec.ClusterIP(), "");

  // The IP stays: an update without it keeps it, one with another IP is refused.
  core::v1::Service update = a;
  // Both fields are removed, as in a client that sends only what it knows; the store fills them
  // from the old spec.
  update.spec.MutableObject().erase("clusterIP");
  update.spec.MutableObject().erase("clusterIPs");
  update.spec.MutableObject()["ports"] = json::array({{{"port", 80}}});
  ASSERT_FALSE(client_->Update(update));
  EXPECT_EQ(update.spec.ClusterIP(), "10.96.0.1");
  // The update above refreshed the version, so this one is refused for its address and not as a
  // conflict.
  update.spec.MutableObject()["clusterIP"] = "10.96.0.50";
  EXPECT_EQ(client_->Update(update).Message(),
            R"(Service "a" is invalid: spec.clusterIPs[0]: Invalid value: []string{"10.96.0.50"}: )"
            "may not change once set");

  // A deleted Service's IP is free again.
  ASSERT_FALSE(client_->Delete(a));
  // Asks for the freed address by name, which works at once.
  core::v1::Service reuse = service("reuse", "10.96.0.1");
  EXPECT_FALSE(client_->Create(reuse));
  core::v1::Service next = service("next", "");
  ASSERT_FALSE(client_->Create(next));
  // The search goes on where it last stopped, after 10.96.0.2. Addresses asked for by name do not
  // move that point, so the next one is 10.96.0.3.
  EXPECT_EQ(next.spec.ClusterIP(), "10.96.0.3");
}

TEST_F(StoreTest, ServiceDefaultsOnCreateAndUpdate) {
  core::v1::Service s;
  s.namespace_ = "ns";
  s.name = "web";
  // One port with nothing but its number and one with every field given, to show that defaults
  // fill gaps and do not overwrite.
  s.spec.MutableObject()["ports"] =
      json::array({{{"port", 80}}, {{"port", 53}, {"protocol", "UDP"}, {"targetPort", "dns"}}});
  ASSERT_FALSE(client_->Create(s));
  EXPECT_EQ(s.spec.Get().at("sessionAffinity"), "None");
  EXPECT_EQ(s.spec.Get().at("ports"),
            json::parse(R"([{"port":80,"protocol":"TCP","targetPort":80},)"
                        R"({"port":53,"protocol":"UDP","targetPort":"dns"}])"));
  // An update that leaves them out gets them again; what it gives stays.
  s.spec.MutableObject()["ports"] = json::array({{{"port", 443}}});
  s.spec.MutableObject()["sessionAffinity"] = "ClientIP";
  ASSERT_FALSE(client_->Update(s));
  EXPECT_EQ(s.spec.Get().at("sessionAffinity"), "ClientIP");
  // The target port follows the new number 443 and not the earlier 80: defaults come from the spec
  // that was sent.
  EXPECT_EQ(s.spec.Get().at("ports"),
            json::parse(R"([{"port":443,"protocol":"TCP","targetPort":443}])"));
}

TEST_F(StoreTest, ClusterIpRangeRunsOut) {
  StoreOptions o = Options();
  // A /30 holds four addresses, and the first and the last are not handed out.
  o.service_cidr = "10.0.0.0/30";  // two usable addresses
  Reopen(o);
  std::set<std::string> ips;
  for (const char* name : {"a", "b"}) {
    core::v1::Service s;
    s.namespace_ = "ns";
    s.name = name;
    ASSERT_FALSE(client_->Create(s));
    // Collected in a set, so the check does not depend on which Service got which address.
    ips.insert(s.spec.ClusterIP());
  }
  EXPECT_EQ(ips, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  core::v1::Service c;
  c.namespace_ = "ns";
  c.name = "c";
  // A full range is an internal error, not an invalid object, because the client sent nothing
  // wrong.
  EXPECT_TRUE(IsInternalError(client_->Create(c)));
}

// ---------------------------------------------------------------------------------------------
// Watch

std::vector<std::string> Drain(StoreWatch& watch, std::size_t n) {
  // Reads up to n events as lines like "MODIFIED one/a 4". An error ends the reading and its text
  // becomes the last line, so a watch that closes early shows up in the comparison.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    Result<StoreEvent> e = NextWithin(watch);
    if (!e) {
      out.push_back(e.error().Message());
      break;
    }
    const json doc = json::parse(*e->object);
    // The version of an event must equal the one inside its object. This holds for deletions too,
    // which carry a version of their own.
    EXPECT_EQ(doc["metadata"]["resourceVersion"], e->resource_version);
    out.push_back(std::string(EventTypeName(e->type)) + " " +
                  doc["metadata"]["namespace"].get<std::string>() + "/" +
                  doc["metadata"]["name"].get<std::string>() + " " + e->resource_version);
  }
  return out;
}

// Pages read one after the other give the whole list in order, whatever their size, the
// namespace, the labels and the filter; every page but the last is full and names its last item
// as the point to continue from.
TEST_F(StoreTest, PagesWalkTheList) {
  // 3 namespaces with 7 objects each make 21. They are created in key order, and with single
  // digits cm-0 to cm-6 sort by number, so this list can serve as the expected order.
  std::vector<std::string> all;  // namespace/name of every object, in list order
  for (const char* ns : {"a", "b", "c"}) {
    for (int i = 0; i < 7; ++i) {
      const std::string name = "cm-" + std::to_string(i);
      const json doc = {{"metadata", {{"name", name}, {"labels", {{"odd", i % 2 ? "y" : "n"}}}}},
                        {"data", {{"third", i % 3 == 0 ? "y" : "n"}}}};
      ASSERT_TRUE(store_->Create(kConfigMapKind, ns, doc.dump()));
      all.push_back(std::string(ns) + "/" + name);
    }
  }
  const auto key_of = [](const std::string& item) {
    const json meta = json::parse(item)["metadata"];
    return meta["namespace"].get<std::string>() + "/" + meta["name"].get<std::string>();
  };
  const auto third = [](const json& doc) { return doc["data"]["third"] == "y"; };
  struct Case {
    std::string ns;
    std::map<std::string, std::string> labels;
    bool thirds = false;  // only the items whose "third" datum is "y"
    // Says which keys a case should return, worked out from the name alone and so independently of
    // the store's own matching.
    std::function<bool(const std::string&)> keeps;
  };
  const auto in = [](const char* ns) {
    return [ns](const std::string& k) { return k.starts_with(std::string(ns) + "/"); };
  };
  const auto name_mod = [](int m, std::set<int> rest) {
    // Reads the last digit of the name as a number, which works as long as there are fewer than
    // ten objects in a namespace.
    return [m, rest](const std::string& k) { return rest.contains((k.back() - '0') % m); };
  };
  const std::vector<Case> cases = {
      {"", {}, false, [](const std::string&) { return true; }},
      {"b", {}, false, in("b")},
      {"a", {}, false, in("a")},
      {"c", {}, false, in("c")},
      {"", {{"odd", "y"}}, false, name_mod(2, {1})},
      {"", {}, true, name_mod(3, {0})},
      {"b",
       {{"odd", "n"}},
       true,
       [&](const std::string& k) { return in("b")(k) && (k.back() - '0') % 6 == 0; }},
      {"none", {}, false, [](const std::string&) { return false; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want;
    for (const std::string& k : all) {
      if (c.keeps(k)) want.push_back(k);
    }
    // 0 stands for no limit and must give everything in one page. 7 is exactly the size of one
    // namespace, and 100 is more than all 21 objects.
    for (const std::size_t limit : {0, 1, 2, 3, 7, 100}) {
      SCOPED_TRACE("namespace " + c.ns + ", thirds " + std::to_string(c.thirds) + ", limit " +
                   std::to_string(limit));
      ListOptions options;
      options.namespace_ = c.ns;
      options.labels = c.labels;
      ListPage page;
      page.limit = limit;
      if (c.thirds) page.filter = third;
      std::vector<std::string> got;
      // A cap on the walk: at one item a page the 21 objects need far fewer rounds, so a list that
      // never ends fails the comparison instead of hanging the test.
      for (int pages = 0; pages <= 30; ++pages) {
        Result<StoreList> list = store_->List(kConfigMapKind, options, page);
        ASSERT_TRUE(list) << list.error().Message();
        for (const std::string& item : list->items) got.push_back(key_of(item));
        if (!list->more_after) break;
        EXPECT_EQ(list->items.size(), limit);
        // The point to continue from is the last item returned, not the first one still to come.
        EXPECT_EQ(list->more_after->first + "/" + list->more_after->second, got.back());
        page.after = list->more_after;
      }
      EXPECT_EQ(got, want);
    }
  }
  // A page after a key that is not stored starts at the next one.
  ListPage page;
  // As text "cm-35" sorts after "cm-3" and before "cm-4", so it falls between two stored keys.
  page.after = std::pair<std::string, std::string>{"b", "cm-35"};
  page.limit = 2;
  Result<StoreList> list = store_->List(kConfigMapKind, {}, page);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(key_of(list->items[0]), "b/cm-4");
  EXPECT_EQ(key_of(list->items[1]), "b/cm-5");
}

TEST_F(StoreTest, WatchEventsInOrder) {
  Widget a = Created(NewWidget("a", "one"));  // 1
  // Both watches begin after version 1, so the creation of "a" is not among their events.
  Result<std::unique_ptr<StoreWatch>> all = store_->Watch(kWidgetKind, "", "1");
  Result<std::unique_ptr<StoreWatch>> one = store_->Watch(kWidgetKind, "one", "1");
  ASSERT_TRUE(all.has_value() && one.has_value());
  Widget b = Created(NewWidget("b", "two"));  // 2
  core::v1::ConfigMap c = NewConfigMap("c", "one");
  ASSERT_FALSE(client_->Create(c));  // 3: another kind
  a.spec.size = 4;
  ASSERT_FALSE(client_->Update(a));  // 4
  ASSERT_FALSE(client_->Delete(b));  // 5
  // Version 3 is missing because the ConfigMap used it: versions are shared by all kinds, events
  // are not.
  EXPECT_EQ(Drain(**all, 3),
            (std::vector<std::string>{"ADDED two/b 2", "MODIFIED one/a 4", "DELETED two/b 5"}));
  EXPECT_EQ(Drain(**one, 1), (std::vector<std::string>{"MODIFIED one/a 4"}));

  // From a version in the past: the events after it; from "0": the current objects.
  EXPECT_EQ(Drain(*store_->Watch(kWidgetKind, "", "3").value(), 2),
            (std::vector<std::string>{"MODIFIED one/a 4", "DELETED two/b 5"}));
  EXPECT_EQ(Drain(*store_->Watch(kWidgetKind, "", "0").value(), 1),
            (std::vector<std::string>{"ADDED one/a 4"}));
  EXPECT_TRUE(IsBadRequest(store_->Watch(kWidgetKind, "", "x1").error()));
  // A version has to be written exactly as the store writes it; blanks, signs and leading zeros
  // are refused, not trimmed.
  for (const char* odd : {"3 ", " 3", "03", "+3", "-1"}) {
    EXPECT_TRUE(IsBadRequest(store_->Watch(kWidgetKind, "", odd).error())) << odd;
  }
  // From a version the store never reached (a client that knew a store now lost): gone, so that
  // the client lists again.
  EXPECT_TRUE(store_->Watch(kWidgetKind, "", "5").has_value());
  const Error future = store_->Watch(kWidgetKind, "", "6").error();
  EXPECT_TRUE(IsGone(future)) << future.Message();
  EXPECT_EQ(future.Message(), "too large resource version: 6, current: 5");
}

TEST_F(StoreTest, WatchHistoryIsBounded) {
  StoreOptions o = Options();
  // Of the four writes the events 3 and 4 are kept. A watch from 1 would also need event 2, which
  // is the number in brackets in the error, while a watch from 2 needs just the two that remain.
  o.history_size = 2;
  Reopen(o);
  Widget w = Created(NewWidget("w"));  // 1
  for (int i = 2; i <= 4; ++i) {
    w.spec.size = i;
    ASSERT_FALSE(client_->Update(w));  // 2, 3, 4
  }
  const Error gone = store_->Watch(kWidgetKind, "", "1").error();
  EXPECT_TRUE(IsGone(gone));
  EXPECT_EQ(gone.Message(), "too old resource version: 1 (2)");
  EXPECT_EQ(Drain(*store_->Watch(kWidgetKind, "", "2").value(), 2),
            (std::vector<std::string>{"MODIFIED ns/w 3", "MODIFIED ns/w 4"}));
}

// Goes through the ways a watch can end: by a stop token, by Close, by a full queue and by the end
// of its store. Each time Next reports ErrWatchClosed.
TEST_F(StoreTest, WatchEndsOnStopCloseAndOverflow) {
  std::unique_ptr<StoreWatch> watch = store_->Watch(kWidgetKind, "", "").value();
  std::stop_source stop;
  std::thread stopper([&] {
    // The pause gives Next time to block first. The result is the same if the stop comes before
    // it, so the test does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(watch->Next(stop.get_token()).error(), ErrWatchClosed);
  stopper.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch->Close();
  });
  // A default stop token can never be triggered, so here it is Close that has to end the wait.
  EXPECT_EQ(watch->Next({}).error(), ErrWatchClosed);
  closer.join();

  // A watcher that falls behind keeps what it has and is then closed.
  StoreOptions o = Options();
  o.watcher_queue_limit = 2;
  Reopen(o);
  std::unique_ptr<StoreWatch> slow = store_->Watch(kWidgetKind, "", "").value();
  // With room for two events the third create overflows the queue. The creates themselves are not
  // held up by the slow reader.
  for (const char* name : {"a", "b", "c"}) Created(NewWidget(name));
  EXPECT_EQ(Drain(*slow, 2), (std::vector<std::string>{"ADDED ns/a 1", "ADDED ns/b 2"}));
  // The two queued events had to be read first; the closing is reported after them.
  EXPECT_EQ(slow->Next({}).error(), ErrWatchClosed);
  // The store outlives nothing it does not own: closing after the store is gone is safe.
  std::unique_ptr<StoreWatch> late = store_->Watch(kWidgetKind, "", "").value();
  // Destroys the old store, which closes its watchers. The watch object stays usable afterwards
  // because the caller owns it.
  Reopen(Options());
  EXPECT_EQ(late->Next({}).error(), ErrWatchClosed);
}

// ---------------------------------------------------------------------------------------------
// Test tooling

TEST_F(StoreTest, ErrorInjectionAndWriteRecord) {
  Widget w = Created(NewWidget("w"));
  // Fails the next two updates of "w". Empty fields match anything: the kind is given without
  // group and version, yet it applies to the widgets of test.qel.vorn/v1.
  store_->Inject({Verb::kUpdate,
                  {"", "", "Widget"},
                  "",
                  "w",
                  NewConflict({"test.qel.vorn", "widgets"}, "w", kConflictModified),
                  2});
  // A count of -1 does not run out; the error lasts until ClearInjections.
  store_->Inject({Verb::kGet, kConfigMapKind, "", "", NewInternal("etcd down"), -1});
  w.spec.size = 2;
  EXPECT_TRUE(IsConflict(client_->Update(w)));
  EXPECT_TRUE(IsConflict(client_->Update(w)));
  // The same object with the same version now goes through, which shows that the two conflicts
  // came from the injection and not from the data.
  EXPECT_FALSE(client_->Update(w));
  Widget x = Created(NewWidget("x"));
  EXPECT_FALSE(client_->Update(x));  // another name: not matched
  core::v1::ConfigMap cm = NewConfigMap("c");
  ASSERT_FALSE(client_->Create(cm));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsInternalError(client_->Get(KeyOf(cm), cm)));
  EXPECT_FALSE(client_->Get(KeyOf(w), w));
  store_->ClearInjections();
  EXPECT_FALSE(client_->Get(KeyOf(cm), cm));

  const std::vector<WriteRecord> writes = store_->Writes();
  // The last field is 0 for a success and the HTTP status otherwise. Injected failures are
  // recorded too, and so is the update of "x" that changed nothing; reads are not.
  const std::vector<WriteRecord> expected = {
      {Verb::kCreate, kWidgetKind, "ns", "w", 0},    {Verb::kUpdate, kWidgetKind, "ns", "w", 409},
      {Verb::kUpdate, kWidgetKind, "ns", "w", 409},  {Verb::kUpdate, kWidgetKind, "ns", "w", 0},
      {Verb::kCreate, kWidgetKind, "ns", "x", 0},    {Verb::kUpdate, kWidgetKind, "ns", "x", 0},
      {Verb::kCreate, kConfigMapKind, "ns", "c", 0},
  };
  EXPECT_EQ(writes, expected);
  // Three failed reads of the ConfigMap, one of "w" and one more after clearing make five, so
  // failed requests count as well.
  EXPECT_EQ(store_->Requests(Verb::kGet), 5u);
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 4u);
  store_->ClearWrites();
  EXPECT_TRUE(store_->Writes().empty());
  // Clearing the record also resets the request counters.
  EXPECT_EQ(store_->Requests(Verb::kGet), 0u);
  EXPECT_EQ(VerbName(Verb::kUpdateStatus), "update/status");
}

// Four threads create 50 objects each under one name prefix. 200 distinct names and versions show
// that no two creates were handed the same one.
TEST_F(StoreTest, ConcurrentWritersGetDistinctNamesAndVersions) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> names;
  std::set<std::string> versions;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own client, so what they share is the store alone.
      FakeClient client(*store_, scheme_);
      for (int i = 0; i < kEach; ++i) {
        core::v1::ConfigMap cm = NewConfigMap("");
        cm.generate_name = "c-";
        ASSERT_FALSE(client.Create(cm));
        // Guards the two sets of the test. It is taken after Create has returned, so the creates
        // themselves can overlap.
        std::lock_guard lock(mu);
        names.insert(cm.name);
        versions.insert(cm.resource_version);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(kThreads * kEach));
  // Ending at exactly 200 means that each create used one version and none was skipped.
  EXPECT_EQ(store_->ResourceVersion(), std::to_string(kThreads * kEach));
}

// ---------------------------------------------------------------------------------------------
// Persistence

class StoreStateTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The process id and the test name keep test runs that go on at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kube-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, as an old state file
    // would be loaded by Open.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives the same path on every call within a test, so reopening with it stands for a restart
  // over the same state.
  StoreOptions WithFile() const {
    StoreOptions o = Options();
    o.state_file = (dir_ / "state.json").string();
    return o;
  }
  std::filesystem::path dir_;
};

TEST_F(StoreStateTest, SurvivesARestart) {
  Reopen(WithFile());
  // A kind served just once, before the restart. The test does not serve it again, so afterwards
  // it can come from the state file alone.
  ResourceType custom{{"x.qel.vorn", "v1", "Gadget"}, "", "gadgets", false, true, false};
  ASSERT_FALSE(store_->Serve(custom));
  Widget w = Created(NewWidget("w"));
  core::v1::Service svc;
  svc.namespace_ = "ns";
  svc.name = "svc";
  ASSERT_FALSE(client_->Create(svc));
  ASSERT_TRUE(store_->Create(custom.kind, "", R"({"metadata":{"name":"g"}})").has_value());
  const std::string version = store_->ResourceVersion();
  struct stat st {};
  ASSERT_EQ(::stat(WithFile().state_file.c_str(), &st), 0);
  // Readable and writable for the owner alone, as objects may hold confidential data.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Reopen(WithFile());
  Widget read;
  ASSERT_FALSE(client_->Get(KeyOf(w), read));
  EXPECT_EQ(read.uid, w.uid);
  EXPECT_EQ(read.resource_version, w.resource_version);
  EXPECT_EQ(read.spec, w.spec);
  ResourceType expected = custom;
  // The list kind was left empty above; saving writes out the derived name, and that is what is
  // read back.
  expected.list_kind = "GadgetList";
  EXPECT_EQ(store_->FindKind(custom.kind), expected);
  EXPECT_TRUE(store_->Get(custom.kind, "", "g").has_value());
  EXPECT_EQ(store_->ResourceVersion(), version);
  // Versions go on; only the current one can be watched from; the IP stays taken.
  EXPECT_TRUE(IsGone(store_->Watch(kWidgetKind, "", "1").error()));
  EXPECT_TRUE(store_->Watch(kWidgetKind, "", version).has_value());
  core::v1::Service next;
  next.namespace_ = "ns";
  next.name = "next";
  ASSERT_FALSE(client_->Create(next));
  // Numbering goes on from the stored version, so a client that remembers an old version cannot
  // meet it again with another meaning.
  EXPECT_EQ(next.resource_version, std::to_string(std::stoi(version) + 1));
  // The point where the search for addresses goes on is not saved. The new address differs because
  // the index of taken ones is rebuilt from the stored Services.
  EXPECT_NE(next.spec.ClusterIP(), svc.spec.ClusterIP());
  // Ownership across the restart: deleting the owner still collects.
  core::v1::ConfigMap child = NewConfigMap("child");
  child.owner_references = {OwnerOf(read)};
  ASSERT_FALSE(client_->Create(child));
  // The second restart comes after the child was created, so the link from owner to dependent must
  // be rebuilt from the child's own references.
  Reopen(WithFile());
  ASSERT_FALSE(client_->Delete(read));
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(child), child)));
}

// Changes go to the log beside the state file; a restart reads both, leaves out a last line cut
// short, and the state file is written anew once the log has grown large.
TEST_F(StoreStateTest, ChangesAreLoggedAndTheStateRewrittenNowAndThen) {
  StoreOptions options = WithFile();
  // High enough that the few small changes below stay in the log and do not cause a full write.
  options.min_log_bytes = 64 << 10;
  Reopen(options);
  const std::string log_path = WithFile().state_file + ".log";
  const auto size_of = [](const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest possible number, so a missing file is turned into 0
    // here.
    return ec ? std::uintmax_t{0} : n;
  };
  Widget a = Created(NewWidget("a"));
  Widget b = Created(NewWidget("b"));
  Widget c = Created(NewWidget("c"));
  a.spec.size = 7;
  ASSERT_FALSE(client_->Update(a));
  ASSERT_FALSE(client_->Delete(b));
  // Something in the log shows that the changes were appended and not folded straight into the
  // state file.
  EXPECT_GT(size_of(log_path), 0u);
  const std::string version = store_->ResourceVersion();
  {  // A crash while a line was written: that change was never answered.
    // The temporary stream is closed at the end of the statement. The line has no newline, which
    // is how ReplayLog tells that it was cut short.
    std::ofstream(log_path, std::ios::app)
        << R"({"kind":["test.qel.vorn","v1","Widget"],"key":["ns","d"])";
  }

  Reopen(options);
  Widget read;
  ASSERT_FALSE(client_->Get(KeyOf(a), read));
  EXPECT_EQ(read.spec.size, 7);
  EXPECT_EQ(read.resource_version, a.resource_version);
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(b), read)));
  EXPECT_FALSE(client_->Get(KeyOf(c), read));
  EXPECT_TRUE(IsNotFound(client_->Get({"ns", "d"}, read)));
  EXPECT_EQ(store_->ResourceVersion(), version);
  // After a replay the history begins at the last version of the log, so this is the earliest
  // point a watch can start from.
  EXPECT_TRUE(store_->Watch(kWidgetKind, "", version).has_value());
  // The uid index came back too: the owner's deletion collects its dependent.
  core::v1::ConfigMap child = NewConfigMap("child");
  child.owner_references = {OwnerOf(read)};
  ASSERT_FALSE(client_->Create(child));
  ASSERT_FALSE(client_->Delete(read));
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(client_->Get(KeyOf(child), child)));

  // Past the size of the state (and the least size), the state file is written whole and the
  // log starts again.
  const std::string big(std::size_t{8} << 10, 'x');
  // 30 objects of 8 KiB make about 240 KiB, well past the 64 KiB minimum, so the state is written
  // whole on the way.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(store_
                    ->Create(kConfigMapKind, "ns",
                             R"({"metadata":{"name":"big-)" + std::to_string(i) +
                                 R"("},"data":{"k":")" + big + R"("}})")
                    .has_value());
  }
  // Once the state is larger than the minimum the log may grow to the size of the state at most,
  // so it is the smaller file at any later moment.
  EXPECT_LT(size_of(log_path), size_of(WithFile().state_file));
  EXPECT_GT(size_of(WithFile().state_file), std::uintmax_t{64} << 10);
  Reopen(options);
  EXPECT_TRUE(store_->Get(kConfigMapKind, "ns", "big-29").has_value());
  EXPECT_TRUE(store_->Get(kConfigMapKind, "ns", "big-0").has_value());
}

// The deepest object a request may create is read back from the state file after a restart.
TEST_F(StoreStateTest, TheDeepestAcceptedObjectSurvivesARestart) {
  Reopen(WithFile());
  const auto deep = [](const std::string& name, int levels) {
    // The outer object is one level itself, so the arrays make up the remaining levels - 1.
    const auto n = static_cast<std::size_t>(levels - 1);
    return R"({"metadata":{"name":")" + name + R"("},"x":)" + std::string(n, '[') +
           std::string(n, ']') + "}";
  };
  ASSERT_TRUE(
      store_->Create(kConfigMapKind, "ns", deep("deepest", record::json::kMaxDepth)).has_value());
  // One level more is refused on creation. In the state file an object sits four levels further
  // down, and LoadState allows for that; with the plain limit it could not read back what was
  // accepted above.
  EXPECT_TRUE(IsBadRequest(
      store_->Create(kConfigMapKind, "ns", deep("deeper", record::json::kMaxDepth + 1)).error()));
  Reopen(WithFile());
  Result<std::string> read = store_->Get(kConfigMapKind, "ns", "deepest");
  ASSERT_TRUE(read.has_value());
  // Looks for the full run of closing brackets, so a value cut off at a lesser depth would not
  // pass.
  EXPECT_NE(read->find(std::string(record::json::kMaxDepth - 1, ']')), std::string::npos);
}

TEST_F(StoreStateTest, BadStateFilesAreRefused) {
  const std::string path = WithFile().state_file;
  // Each text gets further than the one before: broken JSON, JSON that is not an object, a version
  // that is no number, and a well-formed state whose only object has no name.
  for (const char* text :
       {"{", "[]", R"({"resourceVersion":"x","kinds":[]})",
        R"({"resourceVersion":"1","kinds":[{"group":"","version":"v1",)"
        R"("kind":"ConfigMap","plural":"configmaps","objects":[{"metadata":{}}]}]})"}) {
    SCOPED_TRACE(text);
    // The stream truncates the file and is closed before Open reads it, so each row replaces the
    // one before.
    std::ofstream(path) << text;
    Result<std::unique_ptr<Store>> store = Store::Open(WithFile());
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().Message().find("unable to read state file"), std::string::npos)
        << store.error().Message();
  }
  // A directory in place of the log cannot be written: the change stays in memory, the caller
  // hears of it.
  std::filesystem::remove(path);
  Reopen(WithFile());
  // A directory cannot be opened for writing, so the append in Persist fails even when the tests
  // run with full rights, where taking away permissions would not help.
  std::filesystem::create_directory(path + ".log");
  Widget w = NewWidget("w");
  const Error create_error = client_->Create(w);
  EXPECT_TRUE(IsInternalError(create_error)) << create_error.Message();
  // The object stays readable although its create was answered with an error, so a caller that
  // tries again has to expect that it already exists.
  EXPECT_TRUE(store_->Get(kWidgetKind, "ns", "w").has_value());
}

}  // namespace
}  // namespace tessaly::kube::testing
