// The store's patches, Namespaces and CustomResourceDefinitions, through its JSON interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/apistore/encoding.h"
#include "kube/apistore/store.h"
#include "kube/testing/test_fixture.h"
#include "tests/support/process.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The two Gadget kinds differ in version alone, so a definition can move its objects from one to
// the other.
const GroupVersionKind kGadgetKind{"test.qel.vorn", "v1", "Gadget"};
const GroupVersionKind kGadgetV2Kind{"test.qel.vorn", "v2", "Gadget"};
const GroupVersionKind kPodKind{"", "v1", "Pod"};

// A definition that passes validation as it stands: its name is the plural and the group joined by
// a dot, and its one version is both served and the storage version. Tests change single members
// of it.
json Definition(const std::string& version = "v1", bool status = true,
                const std::string& scope = "Namespaced") {
  json v = {{"name", version}, {"served", true}, {"storage", true}};
  if (status) v["subresources"] = {{"status", json::object()}};
  return {{"metadata", {{"name", "gadgets.test.qel.vorn"}}},
          {"spec",
           {{"group", "test.qel.vorn"},
            {"scope", scope},
            {"names", {{"kind", "Gadget"}, {"plural", "gadgets"}}},
            {"versions", {v}}}}};
}

// Each test starts with a store in memory that has the Namespace option on and serves Pods,
// ConfigMaps and definitions; a test can call Open again to get another.
class StoreKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(""); }

  void Open(const std::string& state_file) {
    // The old store goes first, so that it is finished with a state file before a new one reads
    // the same file.
    store_.reset();
    StoreOptions options;
    options.namespaces = true;
    options.state_file = state_file;
    options.clock = FixedNow;
    Result<std::unique_ptr<Store>> store = Store::Open(options);
    // A failed ASSERT leaves Open only, not the test that called it.
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    ResourceType pod{.kind = kPodKind,
                     .plural = "pods",
                     .status_subresource = true,
                     .unconditional_update = true};
    ResourceType cm{.kind = kConfigMapKind, .plural = "configmaps", .unconditional_update = true};
    // An Error is true when it holds a failure, so ASSERT_FALSE means the kind was served.
    ASSERT_FALSE(store_->Serve(pod));
    ASSERT_FALSE(store_->Serve(cm));
    ASSERT_FALSE(store_->Serve(CustomResourceDefinitionType()));
  }

  // Returns the object as stored, with what the store filled in, such as its uid. A failure is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
  // caller then gets a null document.
  json Created(const GroupVersionKind& gvk, const std::string& ns, const json& doc) {
    Result<std::string> out = store_->Create(gvk, ns, doc.dump());
    EXPECT_TRUE(out) << out.error().Message();
    return out ? json::parse(*out) : json();
  }

  std::unique_ptr<Store> store_;
};

TEST_F(StoreKindsTest, PatchGoesThroughTheUpdatePath) {
  // The finalizer plays no part in the patches; it is there so that the deletion at the end has
  // something to wait for.
  Created(kPodKind, "default",
          {{"metadata", {{"name", "p"}, {"finalizers", {"keep"}}}},
           {"spec", {{"containers", {{{"name", "a"}}}}}}});
  // A status sent with a plain patch is not written; the generation follows the spec.
  Result<std::string> out =
      store_->Patch(kPodKind, "default", "p", PatchType::kMerge,
                    R"({"spec":{"nodeName":"n"},"status":{"phase":"Running"}})");
  ASSERT_TRUE(out) << out.error().Message();
  json doc = json::parse(*out);
  EXPECT_EQ(doc["spec"]["nodeName"], "n");
  EXPECT_FALSE(doc.contains("status"));
  // Creation gives generation 1 and the new nodeName makes it 2; the dropped status adds nothing.
  EXPECT_EQ(doc["metadata"]["generation"], 2);
  // The plain patch left no status behind, so this "add" creates the member.
  out = store_->PatchStatus(kPodKind, "default", "p", PatchType::kJson,
                            R"([{"op":"add","path":"/status","value":{"phase":"Running"}}])");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::parse(*out)["status"]["phase"], "Running");
  // A write of the status leaves the generation at 2.
  EXPECT_EQ(json::parse(*out)["metadata"]["generation"], 2);

  struct Refusal {
    GroupVersionKind kind;
    std::string name, patch;
    PatchType type;
    bool status;
    // The predicate the error must satisfy, so that a patch refused for another reason fails the
    // test.
    bool (*is)(const Error&) noexcept;
  };
  // Each row must be refused for its own reason. The ConfigMap "p" does not exist, yet the answer
  // is that the method is not supported, because ConfigMaps are served without a status
  // subresource and that is judged before the object is looked for.
  const Refusal refusals[] = {
      {kPodKind, "p", R"({"metadata":{"resourceVersion":"1"}})", PatchType::kMerge, false,
       IsConflict},
      {kPodKind, "p", R"({"metadata":{"uid":"other"}})", PatchType::kMerge, false, IsInvalid},
      {kPodKind, "p", R"({"metadata":{"labels":{"a":"b c"}}})", PatchType::kStrategicMerge, false,
       IsInvalid},
      {kPodKind, "p", R"({"metadata":{"name":"q"}})", PatchType::kMerge, false, IsBadRequest},
      {kPodKind, "p", R"({"metadata":"x"})", PatchType::kMerge, false, IsBadRequest},
      {kPodKind, "p", "{", PatchType::kMerge, false, IsBadRequest},
      {kPodKind, "missing", "{}", PatchType::kMerge, false, IsNotFound},
      {kConfigMapKind, "p", "{}", PatchType::kMerge, true, IsMethodNotSupported},
  };
  for (const Refusal& r : refusals) {
    Result<std::string> refused =
        r.status ? store_->PatchStatus(r.kind, "default", r.name, r.type, r.patch)
                 : store_->Patch(r.kind, "default", r.name, r.type, r.patch);
    ASSERT_FALSE(refused) << r.patch;
    EXPECT_TRUE(r.is(refused.error())) << r.patch << ": " << refused.error().Message();
  }

  // Removing the last finalizer of an object being deleted deletes it.
  ASSERT_TRUE(store_->Delete(kPodKind, "default", "p"));
  // The finalizer "keep" holds the Pod: the deletion has only marked it, so it can still be read.
  ASSERT_TRUE(store_->Get(kPodKind, "default", "p"));
  // The directive takes "keep" out of the list by value; a merge patch would have to give the
  // whole new list.
  ASSERT_TRUE(store_->Patch(kPodKind, "default", "p", PatchType::kStrategicMerge,
                            R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["keep"]}})"));
  EXPECT_TRUE(IsNotFound(store_->Get(kPodKind, "default", "p").error()));
  // Refused patches count too. Of the 8 refusals one goes through PatchStatus and is not counted
  // here, which leaves 7; the first patch and the one removing the finalizer make 9.
  EXPECT_EQ(store_->Requests(Verb::kPatch), std::size(refusals) - 1 + 2);
}

TEST_F(StoreKindsTest, Namespaces) {
  // Nothing has been created yet: both Namespaces are there from the store's opening.
  Result<StoreList> list = store_->List(kNamespaceKind, {});
  ASSERT_TRUE(list);
  // ASSERT rather than EXPECT, as the lines below index the list.
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(json::parse(list->items[0])["metadata"]["name"], "default");
  EXPECT_EQ(json::parse(list->items[1])["metadata"]["name"], "kube-system");
  EXPECT_EQ(json::parse(list->items[0])["status"]["phase"], "Active");

  Result<std::string> refused =
      store_->Create(kConfigMapKind, "team", R"({"metadata":{"name":"c"}})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNotFound(refused.error()));
  // The error names the missing Namespace, not the ConfigMap that was to be created in it.
  EXPECT_EQ(refused.error().Message(), R"(namespaces "team" not found)");

  Created(kNamespaceKind, "", {{"metadata", {{"name", "team"}}}});
  // Three cases for the collector: an object free to go, one held by a finalizer, and one of the
  // same name in another namespace, which must stay.
  Created(kConfigMapKind, "team", {{"metadata", {{"name", "c"}}}});
  Created(kPodKind, "team", {{"metadata", {{"name", "held"}, {"finalizers", {"f"}}}}});
  Created(kConfigMapKind, "default", {{"metadata", {{"name", "c"}}}});
  ASSERT_TRUE(store_->Delete(kNamespaceKind, "", "team"));
  // Its objects go after it (through their finalizers), by the collector; other namespaces keep
  // theirs.
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(store_->Get(kConfigMapKind, "team", "c").error()));
  Result<std::string> held = store_->Get(kPodKind, "team", "held");
  ASSERT_TRUE(held);
  // The finalizer "f" is never removed, so the Pod is marked for deletion but stays.
  EXPECT_TRUE(json::parse(*held)["metadata"].contains("deletionTimestamp"));
  EXPECT_TRUE(store_->Get(kConfigMapKind, "default", "c"));

  // These two are refused with 403 Forbidden, unlike "team", which was deleted above.
  for (const char* fixed : {"default", "kube-system"}) {
    Result<std::string> kept = store_->Delete(kNamespaceKind, "", fixed);
    ASSERT_FALSE(kept);
    EXPECT_EQ(StatusOf(kept.error())->code, 403);
    EXPECT_EQ(kept.error().Message(),
              Sprintf(R"(namespaces "%s" is forbidden: this namespace may not be deleted)", fixed));
  }

  // Without the option no Namespace has to exist.
  Store plain;
  ASSERT_FALSE(
      plain.Serve({.kind = kConfigMapKind, .plural = "configmaps", .unconditional_update = true}));
  EXPECT_TRUE(plain.Create(kConfigMapKind, "anywhere", R"({"metadata":{"name":"c"}})"));
  // The option also decides whether the Namespace kind is served at all.
  EXPECT_FALSE(plain.FindKind(kNamespaceKind));
}

TEST_F(StoreKindsTest, DefinitionsServeTheirKind) {
  json crd = Created(kCustomResourceDefinitionKind, "", Definition());
  // The position counts here: Established must be the second condition.
  EXPECT_EQ(crd["status"]["conditions"][1]["type"], "Established");
  // The definition gives no listKind, so the store derives it from the kind.
  EXPECT_EQ(crd["status"]["acceptedNames"]["listKind"], "GadgetList");
  std::optional<ResourceType> type = store_->FindKind(kGadgetKind);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->plural, "gadgets");
  // Scope and status come from the definition; updates without a resourceVersion are off for a
  // custom kind, while the fixture's own kinds allow them.
  EXPECT_TRUE(type->namespaced);
  EXPECT_TRUE(type->status_subresource);
  EXPECT_FALSE(type->unconditional_update);
  EXPECT_EQ(type->ListKind().kind, "GadgetList");

  // Custom kinds refuse the strategic merge patch.
  const json gadget =
      Created(kGadgetKind, "default", {{"metadata", {{"name", "g"}}}, {"spec", {{"n", 1}}}});
  Result<std::string> refused =
      store_->Patch(kGadgetKind, "default", "g", PatchType::kStrategicMerge, "{}");
  ASSERT_FALSE(refused);
  // 415 is HTTP's Unsupported Media Type: the form of the patch is refused, though its content is
  // empty.
  EXPECT_EQ(StatusOf(refused.error())->code, 415);

  // A new served version moves the objects along; watchers of the old one are closed.
  Result<std::unique_ptr<StoreWatch>> watch =
      store_->Watch(kGadgetKind, "", store_->ResourceVersion());
  ASSERT_TRUE(watch);
  // Starts from the stored definition, so its metadata goes along with the update and only the
  // spec differs.
  json changed = crd;
  changed["spec"] = Definition("v2", false)["spec"];
  ASSERT_TRUE(
      store_->Update(kCustomResourceDefinitionKind, "", "gadgets.test.qel.vorn", changed.dump()));
  EXPECT_FALSE(store_->FindKind(kGadgetKind));
  ASSERT_TRUE(store_->FindKind(kGadgetV2Kind));
  // The v2 definition was built without subresources, so the status subresource goes with the old
  // version.
  EXPECT_FALSE(store_->FindKind(kGadgetV2Kind)->status_subresource);
  // The watch started at the current version, so nothing was queued before the change and the
  // first read reports the close.
  EXPECT_TRUE(Is(NextWithin(**watch).error(), ErrWatchClosed));
  Result<std::string> moved = store_->Get(kGadgetV2Kind, "default", "g");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(json::parse(*moved)["apiVersion"], "test.qel.vorn/v2");
  // The object is moved, not created again: its uid stays, and the owner reference made below
  // relies on that.
  EXPECT_EQ(json::parse(*moved)["metadata"]["uid"], gadget["metadata"]["uid"]);

  // An owned object goes when the kind of its owner does.
  Created(kConfigMapKind, "default",
          {{"metadata",
            {{"name", "owned"},
             {"ownerReferences",
              {{{"apiVersion", "test.qel.vorn/v2"},
                {"kind", "Gadget"},
                {"name", "g"},
                {"uid", gadget["metadata"]["uid"]}}}}}}});
  ASSERT_TRUE(store_->Delete(kCustomResourceDefinitionKind, "", "gadgets.test.qel.vorn"));
  EXPECT_FALSE(store_->FindKind(kGadgetV2Kind));
  // The kind itself is unknown now, which is a different error from an object that is not found.
  EXPECT_TRUE(IsNoMatch(store_->Get(kGadgetV2Kind, "default", "g").error()));
  // The dependents of its objects are the collector's.
  store_->CollectNow();
  EXPECT_TRUE(IsNotFound(store_->Get(kConfigMapKind, "default", "owned").error()));
  // Defined again, it starts empty.
  Created(kCustomResourceDefinitionKind, "", Definition());
  // Served as v1 again, under the same name and group: neither the old "g" nor its v2 form may
  // come back.
  Result<StoreList> list = store_->List(kGadgetKind, {});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->items.empty());
}

TEST_F(StoreKindsTest, InvalidDefinitions) {
  struct Case {
    // Applied to a valid definition, so that the change is what gets it refused.
    std::function<void(json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](json& d) { d["metadata"]["name"] = "gadgets"; },
       R"(metadata.name: Invalid value: "gadgets": must be spec.names.plural+"."+spec.group)"},
      {[](json& d) { d["spec"]["group"] = "local"; }, "should be a domain with at least one dot"},
      {[](json& d) { d["spec"].erase("group"); }, "spec.group: Required value"},
      {[](json& d) { d["spec"]["names"].erase("kind"); }, "spec.names.kind: Required value"},
      {[](json& d) { d["spec"]["scope"] = "Everywhere"; },
       R"(spec.scope: Unsupported value: "Everywhere": supported values: "Cluster", "Namespaced")"},
      {[](json& d) { d["spec"]["versions"][0]["storage"] = false; },
       "must have exactly one version marked as storage version"},
      {[](json& d) { d["spec"]["versions"][0]["served"] = false; }, "must have a served version"},
  };
  for (const Case& c : cases) {
    // A fresh definition for each case, so that no change carries over to the next.
    json d = Definition();
    c.change(d);
    Result<std::string> refused = store_->Create(kCustomResourceDefinitionKind, "", d.dump());
    ASSERT_FALSE(refused) << d.dump();
    EXPECT_TRUE(IsInvalid(refused.error())) << refused.error().Message();
    // One change can break several rules: with the group "local" the name would have to be
    // "gadgets.local" as well. So the text is looked for within the message rather than compared
    // with all of it.
    EXPECT_THAT(refused.error().Message(), HasSubstr(c.message));
  }
  // None of the refused definitions may have left its kind served.
  EXPECT_FALSE(store_->FindKind(kGadgetKind));

  // A resource another kind serves is taken; the scope cannot change.
  json pods = Definition();
  // The name has to follow the new plural, or the definition would be refused for its name before
  // showing that the plural is taken.
  pods["metadata"]["name"] = "pods.test.qel.vorn";
  pods["spec"]["names"] = {{"kind", "Gadget"}, {"plural", "pods"}};
  // Served directly, without a definition: a plural taken this way counts as well.
  ASSERT_FALSE(store_->Serve({.kind = {"test.qel.vorn", "v1", "Other"}, .plural = "pods"}));
  Result<std::string> taken = store_->Create(kCustomResourceDefinitionKind, "", pods.dump());
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().Message(), HasSubstr("is already in use"));
  // With its own plural the same Gadget is accepted, so the refused attempt has left nothing in
  // the way.
  const json crd = Created(kCustomResourceDefinitionKind, "", Definition());
  json cluster = crd;
  cluster["spec"]["scope"] = "Cluster";
  Result<std::string> immutable =
      store_->Update(kCustomResourceDefinitionKind, "", "gadgets.test.qel.vorn", cluster.dump());
  ASSERT_FALSE(immutable);
  EXPECT_THAT(immutable.error().Message(), HasSubstr("field is immutable"));
}

TEST_F(StoreKindsTest, DefinitionsSurviveARestart) {
  tessaly::testing::TempDir dir;
  const std::string state = dir.path() + "/state.json";
  // Replaces the store SetUp opened, which had no state file.
  Open(state);
  // Cluster scope differs from the helper's default, so the check after the restart shows that the
  // scope was read back.
  Created(kCustomResourceDefinitionKind, "", Definition("v1", true, "Cluster"));
  const json gadget = Created(kGadgetKind, "", {{"metadata", {{"name", "g"}}}});
  Created(kNamespaceKind, "", {{"metadata", {{"name", "team"}}}});
  const std::string version = store_->ResourceVersion();
  // Open serves Pods, ConfigMaps and definitions again but not Gadget, so that kind can only come
  // from the stored definition.
  Open(state);
  EXPECT_EQ(store_->ResourceVersion(), version);
  std::optional<ResourceType> type = store_->FindKind(kGadgetKind);
  ASSERT_TRUE(type);
  EXPECT_FALSE(type->namespaced);
  Result<std::string> got = store_->Get(kGadgetKind, "", "g");
  ASSERT_TRUE(got);
  // The whole document is compared, so uid, version and times must survive too.
  EXPECT_EQ(json::parse(*got), gadget);
  // Succeeds only if the Namespace "team" was restored as well; without it the creation would be
  // refused as not found.
  EXPECT_TRUE(store_->Create(kConfigMapKind, "team", R"({"metadata":{"name":"c"}})"));
  // Still a kind from a definition after the restart.
  EXPECT_EQ(
      StatusOf(store_->Patch(kGadgetKind, "", "g", PatchType::kStrategicMerge, "{}").error())->code,
      415);
}

}  // namespace
}  // namespace tessaly::kube::testing

namespace tessaly::kube::testing {
namespace {

TEST(EncodeBase64Test, Padding) {
  // One byte left over gives two padding signs, two bytes give one, three give none. "f" is 0x66:
  // its first six bits are 25, "Z", and the last two, filled with zeros, are 32, "g", so "Zg==".
  // The last input needs its length given, since it begins with a zero byte that would otherwise
  // end the text at once.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\x10\x01", 4), "AP8QAQ=="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeBase64(in), want) << want;
}

TEST_F(StoreKindsTest, SecretStringDataIsFoldedIntoData) {
  const GroupVersionKind secret_kind{"", "v1", "Secret"};
  // The fixture does not serve Secrets, so the test adds the kind itself.
  ASSERT_FALSE(
      store_->Serve({.kind = secret_kind, .plural = "secrets", .unconditional_update = true}));
  // The key "b" stands in both maps, to show which one wins.
  json s = Created(secret_kind, "default",
                   {{"metadata", {{"name", "s"}}},
                    {"data", {{"a", "eA=="}, {"b", "eQ=="}}},
                    {"stringData", {{"b", "word"}}}});
  // "a" stays as sent, while "b" takes the plain "word" in base64, "d29yZA==", over the value
  // given in data.
  EXPECT_EQ(s["data"], json({{"a", "eA=="}, {"b", "d29yZA=="}}));
  EXPECT_FALSE(s.contains("stringData"));
  Result<std::string> patched = store_->Patch(secret_kind, "default", "s", PatchType::kMerge,
                                              R"({"stringData":{"c":"new"}})");
  ASSERT_TRUE(patched) << patched.error().Message();
  s = json::parse(*patched);
  // A patch is folded like a creation: "new" becomes "bmV3" under data.
  EXPECT_EQ(s["data"]["c"], "bmV3");
  EXPECT_FALSE(s.contains("stringData"));
}

}  // namespace
}  // namespace tessaly::kube::testing
