// What the store keeps of the objects of kinds with structural schemas, and how a write's
// unknown and repeated fields are judged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/apistore/prune.h"
#include "kube/apistore/store.h"
#include "kube/testing/test_fixture.h"
#include "tests/support/process.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Group, version and kind must agree with what Definition writes, since Open looks the kind up by
// this value after creating the definition.
const GroupVersionKind kGadgetKind{"test.qel.vorn", "v1", "Gadget"};

// A schema with each form a member can take: nested records, a list of records, a map of
// records, free JSON with a fixed part, an int-or-string, an embedded object and a status.
const json kSchema = json::parse(R"({
  "type": "object",
  "properties": {
    "spec": {"type": "object", "properties": {
      "version": {"type": "string"},
      "nested": {"type": "object", "properties": {
        "inner": {"type": "object", "properties": {"deep": {"type": "string"}}}}},
      "clusters": {"type": "array", "items": {"type": "object", "properties": {
        "name": {"type": "string"}, "nodes": {"type": "integer"}}}},
      "limits": {"type": "object", "additionalProperties": {
        "type": "object", "properties": {"max": {"type": "integer"}}}},
      "settings": {"type": "object", "x-kubernetes-preserve-unknown-fields": true,
        "properties": {"fixed": {"type": "object", "properties": {"a": {"type": "string"}}}}},
      "port": {"x-kubernetes-int-or-string": true},
      "template": {"type": "object", "x-kubernetes-embedded-resource": true,
        "x-kubernetes-preserve-unknown-fields": true}}},
    "status": {"type": "object", "properties": {"phase": {"type": "string"}}}}})");

// Builds the definition of the Gadget kind as JSON. The status subresource is declared because
// PatchLocked refuses a status patch for a kind without one.
json Definition(const json& schema, bool preserve_unknown_fields = false) {
  json version = {{"name", "v1"},
                  {"served", true},
                  {"storage", true},
                  {"subresources", {{"status", json::object()}}}};
  // A null schema leaves the member out altogether, which is how the "no schema" case gets a
  // definition that has none.
  if (!schema.is_null()) version["schema"] = {{"openAPIV3Schema", schema}};
  // In versions, the braces around the single object make a list of one, because an object is not
  // a key and value pair. The schema test later edits it as versions[0].
  json spec = {{"group", "test.qel.vorn"},
               {"scope", "Namespaced"},
               {"names", {{"kind", "Gadget"}, {"plural", "gadgets"}}},
               {"versions", {version}}};
  if (preserve_unknown_fields) spec["preserveUnknownFields"] = true;
  return {{"metadata", {{"name", "gadgets.test.qel.vorn"}}}, {"spec", spec}};
}

// Each test starts with a fresh store that serves definitions and has the Gadget kind with
// kSchema. Tests needing other options or another definition call Open again, which replaces the
// store.
class StorePruneTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }

  void Open(StoreOptions options, const json& definition = Definition(kSchema)) {
    // The old store is destroyed before the new one opens, which matters when both use the same
    // state file.
    store_.reset();
    options.clock = FixedNow;
    Result<std::unique_ptr<Store>> store = Store::Open(options);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    // Serve returns an error that is false on success. Definitions must be served before one can
    // be created below.
    ASSERT_FALSE(store_->Serve(CustomResourceDefinitionType()));
    // A store read back from a state file already knows the kind, so the definition argument is
    // then ignored and the saved one stays in force.
    if (!store_->FindKind(kGadgetKind)) {
      Result<std::string> crd =
          store_->Create(kCustomResourceDefinitionKind, "", definition.dump());
      ASSERT_TRUE(crd) << crd.error().Message();
    }
  }

  // Creates a Gadget; the stored object and the write's warnings.
  std::pair<json, std::vector<std::string>> Create(
      const json& doc, FieldValidation validation = FieldValidation::kWarn) {
    std::vector<std::string> warnings;
    // The document goes in as text without apiVersion or kind. Warnings are collected only through
    // the pointer in the options, so the vector has to outlive the call.
    Result<std::string> out =
        store_->Create(kGadgetKind, "default", doc.dump(),
                       {.field_validation = validation, .warnings = &warnings});
    EXPECT_TRUE(out) << out.error().Message();
    // A failed create yields a null document beside the warnings, so the caller's comparisons fail
    // too instead of parsing an error.
    return {out ? json::parse(*out) : json(), warnings};
  }

  std::unique_ptr<Store> store_;
};

// Writes one Gadget per schema form and compares both the stored spec and the exact warnings, so a
// member that vanishes silently fails as surely as one that stays.
TEST_F(StorePruneTest, MembersTheSchemaLacksAreDroppedAndNamed) {
  // An empty dropped list means the write must give no warnings at all. The paths are compared in
  // order.
  struct Case {
    const char* name;
    json spec;
    json kept;
    std::vector<std::string> dropped;
  };
  // The JSON library sorts object keys when it dumps them, so "nested" comes before "versoin" and
  // its path is expected first. List elements are named by index, as in clusters[0], and map
  // entries by key, as in limits[cpu].
  const std::vector<Case> cases = {
      {"nested records",
       {{"version", "1"}, {"versoin", "x"}, {"nested", {{"inner", {{"deep", "d"}, {"dep", 1}}}}}},
       {{"version", "1"}, {"nested", {{"inner", {{"deep", "d"}}}}}},
       {"spec.nested.inner.dep", "spec.versoin"}},
      {"list of records",
       {{"clusters", {{{"name", "a"}, {"nodes", 1}, {"size", 2}}, {{"name", "b"}, {"x", {}}}}}},
       {{"clusters", {{{"name", "a"}, {"nodes", 1}}, {{"name", "b"}}}}},
       {"spec.clusters[0].size", "spec.clusters[1].x"}},
      {"map of records",
       {{"limits", {{"cpu", {{"max", 1}, {"min", 0}}}, {"ram", {{"max", 2}}}}}},
       {{"limits", {{"cpu", {{"max", 1}}}, {"ram", {{"max", 2}}}}}},
       {"spec.limits[cpu].min"}},
      {"free JSON keeps what it holds, its fixed part is still walked",
       {{"settings", {{"any", {{"deep", {1, 2}}}}, {"fixed", {{"a", "x"}, {"b", "y"}}}}}},
       {{"settings", {{"any", {{"deep", {1, 2}}}}, {"fixed", {{"a", "x"}}}}}},
       {"spec.settings.fixed.b"}},
      {"int-or-string as a number", {{"port", 8080}}, {{"port", 8080}}, {}},
      {"int-or-string as a text", {{"port", "http"}}, {{"port", "http"}}, {}},
      {"embedded object: its metadata is object metadata",
       {{"template",
         {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "p"}, {"bogus", 1}}},
          {"spec", {{"containers", json::array()}}}}}},
       {{"template",
         {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "p"}}},
          {"spec", {{"containers", json::array()}}}}}},
       {"spec.template.metadata.bogus"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives the names g1 to g7, so no case collides with an object an earlier one left
    // in the same store.
    const auto [stored, warnings] =
        Create({{"metadata", {{"name", "g" + std::to_string(++n)}}}, {"spec", c.spec}});
    EXPECT_EQ(stored["spec"], c.kept);
    std::vector<std::string> want;
    for (const std::string& path : c.dropped) want.push_back("unknown field \"" + path + "\"");
    EXPECT_EQ(warnings, want);
  }

  // Beside the schema's members: apiVersion, kind and object metadata, whose other members go.
  const auto [stored, warnings] = Create({{"metadata",
                                           {{"name", "m"},
                                            {"labels", {{"a", "b"}}},
                                            {"annotations", {{"c", "d"}}},
                                            {"finalizers", {"f/x"}},
                                            {"madeUp", {{"x", 1}}}}},
                                          {"extra", true}});
  // kSchema declares only spec and status at its root, so keeping labels, annotations and
  // finalizers while madeUp goes shows that metadata is judged by its own rules, not by the
  // schema.
  EXPECT_FALSE(stored["metadata"].contains("madeUp"));
  EXPECT_EQ(stored["metadata"]["labels"], json({{"a", "b"}}));
  EXPECT_EQ(stored["metadata"]["annotations"], json({{"c", "d"}}));
  EXPECT_EQ(stored["metadata"]["finalizers"], json({"f/x"}));
  // The document sent had no apiVersion, so this value was filled in by the store.
  EXPECT_EQ(stored["apiVersion"], "test.qel.vorn/v1");
  EXPECT_FALSE(stored.contains("extra"));
  EXPECT_THAT(warnings,
              ElementsAre(R"(unknown field "extra")", R"(unknown field "metadata.madeUp")"));
}

// Sends one unknown field through each write path after the first create: status update, status
// patch, update, merge patch and JSON patch.
TEST_F(StorePruneTest, EveryWriteIsPruned) {
  Create({{"metadata", {{"name", "g"}}}, {"spec", {{"version", "1"}}}});
  std::vector<std::string> warnings;
  // The writes below share this one vector and it is never cleared, so the final check sees their
  // five warnings in the order of the calls.
  const WriteOptions warn{.warnings = &warnings};

  // The status subresource's writes, by update and by patch.
  json doc = json::parse(*store_->Get(kGadgetKind, "default", "g"));
  doc["status"] = {{"phase", "ok"}, {"phaze", "x"}};
  Result<std::string> out = store_->UpdateStatus(kGadgetKind, "default", "g", doc.dump(), warn);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::parse(*out)["status"], json({{"phase", "ok"}}));
  // The patch holds nothing but an unknown member. Once that is pruned, the status is what it was,
  // with phase still "ok".
  out = store_->PatchStatus(kGadgetKind, "default", "g", PatchType::kMerge,
                            R"({"status":{"reason":"r"}})", warn);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::parse(*out)["status"], json({{"phase", "ok"}}));

  // An update, and patches of both forms the kind takes.
  doc = json::parse(*store_->Get(kGadgetKind, "default", "g"));
  // The document was read again because the status writes came after the first read; the update
  // thus carries the version the store holds now.
  doc["spec"]["sise"] = 3;
  out = store_->Update(kGadgetKind, "default", "g", doc.dump(), warn);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::parse(*out)["spec"], json({{"version", "1"}}));
  out = store_->Patch(kGadgetKind, "default", "g", PatchType::kMerge,
                      R"({"spec":{"nested":{"inner":{"deep":"d","x":1}}}})", warn);
  ASSERT_TRUE(out) << out.error().Message();
  // A JSON patch is judged by the object it produces, not by its own text. The warning therefore
  // names spec.clusters[0].y, the place in the result, and not a member of the operation.
  out =
      store_->Patch(kGadgetKind, "default", "g", PatchType::kJson,
                    R"([{"op":"add","path":"/spec/clusters","value":[{"name":"a","y":2}]}])", warn);
  ASSERT_TRUE(out) << out.error().Message();
  // The spec has built up over the writes: version from the create, nested from the merge patch,
  // clusters from the JSON patch, each without its unknown member.
  EXPECT_EQ(json::parse(*out)["spec"], json::parse(R"({"version":"1","nested":{"inner":
                                           {"deep":"d"}},"clusters":[{"name":"a"}]})"));
  EXPECT_THAT(warnings,
              ElementsAre(R"(unknown field "status.phaze")", R"(unknown field "status.reason")",
                          R"(unknown field "spec.sise")", R"(unknown field "spec.nested.inner.x")",
                          R"(unknown field "spec.clusters[0].y")"));
}

// One document with two misspelled members goes through Strict and then Ignore; the default, Warn,
// is covered by the tests above.
TEST_F(StorePruneTest, FieldValidationDecidesWhatAWriteWithUnknownFieldsDoes) {
  const json doc = {{"metadata", {{"name", "g"}}},
                    {"spec", {{"version", "1"}, {"versoin", "2"}, {"setings", {{"a", 1}}}}}};
  // Strict: refused, naming each field, and nothing is stored.
  Result<std::string> refused = store_->Create(kGadgetKind, "default", doc.dump(),
                                               {.field_validation = FieldValidation::kStrict});
  ASSERT_FALSE(refused);
  ASSERT_NE(StatusOf(refused.error()), nullptr);
  EXPECT_EQ(StatusOf(refused.error())->code, 400);
  // The fields are named in the dumped key order, so setings comes before versoin although the
  // document above lists them the other way round.
  EXPECT_EQ(refused.error().Message(),
            R"(Gadget in version "v1" cannot be handled as a Gadget: strict decoding error: )"
            R"(unknown field "spec.setings", unknown field "spec.versoin")");
  // Besides showing that the refusal stored nothing, this means the name g is still free for the
  // create that follows.
  EXPECT_FALSE(store_->Get(kGadgetKind, "default", "g"));

  // Ignore: pruned without a word.
  const auto [stored, warnings] = Create(doc, FieldValidation::kIgnore);
  EXPECT_EQ(stored["spec"], json({{"version", "1"}}));
  EXPECT_THAT(warnings, IsEmpty());

  // A Strict patch that adds an unknown field changes nothing; one without is taken.
  refused = store_->Patch(kGadgetKind, "default", "g", PatchType::kMerge,
                          R"({"spec":{"version":"3","x":1}})",
                          {.field_validation = FieldValidation::kStrict});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr(R"(unknown field "spec.x")"));
  EXPECT_TRUE(store_->Patch(kGadgetKind, "default", "g", PatchType::kMerge,
                            R"({"spec":{"version":"3"}})",
                            {.field_validation = FieldValidation::kStrict}));
  // The version goes from "1" straight to "3". Both patches ask for "3", so it is the missing x
  // that shows the refused one left no trace.
  EXPECT_EQ(json::parse(*store_->Get(kGadgetKind, "default", "g"))["spec"],
            json({{"version", "3"}}));
}

TEST_F(StorePruneTest, KeysGivenTwiceAreNamed) {
  // Of every kind, with a schema or not (the later value is the one read).
  ASSERT_FALSE(store_->Serve({.kind = kConfigMapKind, .plural = "configmaps"}));
  // Written as text because a json value holds a key once: building the body with the library and
  // dumping it would lose the repeats under test.
  const std::string body =
      R"({"metadata":{"name":"c","name":"c"},"data":{"a":"1","b":"2","a":"3"}})";
  Result<std::string> refused = store_->Create(kConfigMapKind, "default", body,
                                               {.field_validation = FieldValidation::kStrict});
  ASSERT_FALSE(refused);
  // Repeated fields are named in the order of the text, metadata before data here, not sorted by
  // key.
  EXPECT_THAT(refused.error().Message(),
              HasSubstr(R"(strict decoding error: duplicate field "metadata.name", duplicate )"
                        R"(field "data.a")"));
  std::vector<std::string> warnings;
  Result<std::string> out =
      store_->Create(kConfigMapKind, "default", body, {.warnings = &warnings});
  ASSERT_TRUE(out) << out.error().Message();
  // The key a is given as "1" and then "3", and the later value is stored. Under the default
  // validation the repeats are reported but do not stop the write.
  EXPECT_EQ(json::parse(*out)["data"], json({{"a", "3"}, {"b", "2"}}));
  EXPECT_THAT(warnings,
              ElementsAre(R"(duplicate field "metadata.name")", R"(duplicate field "data.a")"));

  // Paths inside lists, and a merge patch's own keys.
  EXPECT_THAT(DuplicateFields(R"({"spec":{"clusters":[{"n":1},{"n":1,"n":2}]}})"),
              ElementsAre("spec.clusters[1].n"));
  // A path that starts in a list has no leading dot. Element 1 of the root holds a, whose element
  // 1 repeats b, hence [1].a[1].b.
  EXPECT_THAT(DuplicateFields(R"([1, {"a": [{}, {"b":1,"b":1}]}])"), ElementsAre("[1].a[1].b"));
  // Text that does not parse gives an empty list and no error, so this function cannot be used to
  // tell whether a body is valid JSON.
  EXPECT_THAT(DuplicateFields("{not json"), IsEmpty());
  Create({{"metadata", {{"name", "g"}}}, {"spec", {{"version", "1"}}}});
  // Writes add to the vector, so it is emptied before the patch whose warnings are compared
  // exactly.
  warnings.clear();
  EXPECT_TRUE(store_->Patch(kGadgetKind, "default", "g", PatchType::kMerge,
                            R"({"spec":{"version":"2","version":"3"}})", {.warnings = &warnings}));
  // The stored object has version once; the repeat exists only in the patch text, which
  // PatchLocked hands on as raw for merge patches.
  EXPECT_THAT(warnings, ElementsAre(R"(duplicate field "spec.version")"));
}

// Starts from a setup that prunes and changes one condition per case. Each of the five changes
// must switch pruning off for the whole object.
TEST_F(StorePruneTest, OnlyStructuralSchemasPrune) {
  // Holds one unknown member at the root and one inside spec, so a store that pruned at only one
  // level would fail.
  const json extra = {{"metadata", {{"name", "g"}}}, {"spec", {{"anything", 1}}}, {"top", 2}};
  struct Case {
    const char* name;
    json definition;
    bool prune_option;
    bool pruned;
  };
  json untyped = kSchema;
  // Only the version node loses its type, yet top and spec.anything, which lie outside it, must
  // then survive: one such node disqualifies the entire schema. The port node has no type either,
  // but its int-or-string mark lets the structural case prune.
  untyped["properties"]["spec"]["properties"]["version"].erase("type");
  const Case cases[] = {
      {"structural", Definition(kSchema), true, true},
      {"store option off", Definition(kSchema), false, false},
      {"open at the root",
       Definition({{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}), true,
       false},
      {"no schema", Definition(nullptr), true, false},
      {"a node without its type", Definition(untyped), true, false},
      {"the definition keeps unknown fields", Definition(kSchema, true), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions options;
    options.prune = c.prune_option;
    // No state file is set, so the new store does not know the kind and Open creates it from this
    // case's definition.
    Open(options, c.definition);
    const auto [stored, warnings] = Create(extra);
    EXPECT_EQ(stored.contains("top"), !c.pruned);
    EXPECT_EQ(stored["spec"].contains("anything"), !c.pruned);
    // Without pruning the unknown members are kept and also go unreported, although Create asks
    // for warnings by default.
    EXPECT_EQ(warnings.empty(), !c.pruned);
  }
}

// Follows one schema change through a live store and then through a reopened one, using color,
// which kSchema does not declare.
TEST_F(StorePruneTest, AChangedSchemaPrunesTheWritesThatFollow) {
  tessaly::testing::TempDir dir;
  StoreOptions options;
  // The file gives the second Open something to read back; without it the reopened store would
  // start empty.
  options.state_file = dir.path() + "/state.json";
  Open(options);
  EXPECT_FALSE(Create({{"metadata", {{"name", "a"}}}, {"spec", {{"color", "red"}}}})
                   .first["spec"]
                   .contains("color"));
  // The definition gains the member: later writes keep it.
  json crd = json::parse(*store_->Get(kCustomResourceDefinitionKind, "", "gadgets.test.qel.vorn"));
  // Edits the definition as it was read from the store, so the update sends back its other
  // members, metadata included.
  crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"]["properties"]
     ["color"] = {{"type", "string"}};
  ASSERT_TRUE(
      store_->Update(kCustomResourceDefinitionKind, "", "gadgets.test.qel.vorn", crd.dump()));
  // Object b sends the same spec that lost its color in a, so the changed schema alone explains
  // the difference.
  EXPECT_EQ(Create({{"metadata", {{"name", "b"}}}, {"spec", {{"color", "red"}}}}).first["spec"],
            json({{"color", "red"}}));
  // A store read back from its state prunes by the schema it holds.
  Open(options);
  const auto [stored, warnings] =
      Create({{"metadata", {{"name", "c"}}}, {"spec", {{"color", "blue"}, {"shade", 1}}}});
  // Open was called with the default definition, which has no color. The color survives because
  // the kind came from the state file, while the dropped shade shows that the restored schema
  // still prunes.
  EXPECT_EQ(stored["spec"], json({{"color", "blue"}}));
  EXPECT_THAT(warnings, ElementsAre(R"(unknown field "spec.shade")"));
}

}  // namespace
}  // namespace tessaly::kube::testing
