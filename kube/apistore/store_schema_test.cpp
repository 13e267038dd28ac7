// The values of the objects of kinds with structural schemas, judged after pruning; writes judged
// by an admission hook on the object as it would be stored; dry runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "kube/apistore/store.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The group, version and kind must agree with Definition and with the apiVersion that Provision
// writes.
const GroupVersionKind kProvisionKind{"service.qel.vorn", "v1", "Provision"};

// Each member of the spec stands for one rule: a type, an enum, a format, a nullable value, a
// default, or a value left free. The tests misspell vendor as vendr to get a member the schema
// does not know.
const json kSchema = json::parse(R"({
  "type": "object",
  "properties": {
    "spec": {"type": "object", "properties": {
      "clusters": {"type": "array", "items": {"type": "object", "properties": {
        "name": {"type": "string"},
        "sizing": {"type": "object", "properties": {
          "minimum": {"type": "integer", "format": "int64"}}}}}},
      "ratio": {"type": "number"},
      "enabled": {"type": "boolean"},
      "names": {"type": "array", "items": {"type": "string"}},
      "note": {"type": "string", "nullable": true},
      "vendor": {"type": "string"},
      "phase": {"type": "string", "enum": ["Ready", "Failed"]},
      "level": {"type": "integer", "enum": [1, 2]},
      "data": {"type": "object", "additionalProperties": {"type": "string", "format": "byte"}},
      "cpu": {"x-kubernetes-int-or-string": true},
      "settings": {"type": "object", "x-kubernetes-preserve-unknown-fields": true},
      "mode": {"type": "string", "default": "auto"}}},
    "status": {"type": "object", "properties": {"replicas": {"type": "integer"}}}}})");

// The definition is named by its plural and group, joined by a dot. It turns on the status
// subresource, which the tests of UpdateStatus and PatchStatus write through.
json Definition() {
  return {{"metadata", {{"name", "provisions.service.qel.vorn"}}},
          {"spec",
           {{"group", "service.qel.vorn"},
            {"scope", "Namespaced"},
            {"names", {{"kind", "Provision"}, {"plural", "provisions"}}},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"subresources", {{"status", json::object()}}},
               {"schema", {{"openAPIV3Schema", kSchema}}}}}}}}};
}

// The namespace is left out of the document; the tests pass it to the store as an argument.
json Provision(const std::string& name, const json& spec) {
  return {{"apiVersion", "service.qel.vorn/v1"},
          {"kind", "Provision"},
          {"metadata", {{"name", name}}},
          {"spec", spec}};
}

// Gives each test a fresh store in which the Provision kind is already defined. Serving the
// definition type has to come first, as the definition is itself created as an object of that
// type.
class StoreSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serve returns an Error, which converts to false when nothing went wrong.
    ASSERT_FALSE(store_.Serve(CustomResourceDefinitionType()));
    // Definitions are created with an empty namespace, being cluster-scoped.
    Result<std::string> crd = store_.Create(kCustomResourceDefinitionKind, "", Definition().dump());
    ASSERT_TRUE(crd) << crd.error().Message();
  }

  json Get(const std::string& name) {
    Result<std::string> got = store_.Get(kProvisionKind, "default", name);
    // A failed read gives a JSON null, so a test can check with is_null that an object is absent.
    return got ? json::parse(*got) : json();
  }

  Store store_;
};

// The causes of a refusal, each as "field: message", and that the refusal is the server's.
std::vector<std::string> Causes(const Error& err) {
  // Any refusal other than a 422 with reason Invalid marks the test as failed and yields no
  // causes. ADD_FAILURE is used because the ASSERT macros cannot return from a function that has a
  // result.
  std::vector<std::string> out;
  const ApiStatus* status = StatusOf(err);
  if (status == nullptr || status->code != 422 || status->reason != "Invalid") {
    ADD_FAILURE() << "not an Invalid refusal: " << err.Message();
    return out;
  }
  for (const StatusCause& c : status->details.causes) out.push_back(c.field + ": " + c.message);
  return out;
}

// Each case creates an object of its own. The expected causes are compared whole and in order, so
// an extra cause fails a case as much as a missing one.
TEST_F(StoreSchemaTest, ValuesAreJudgedByTheSchemaAfterPruning) {
  struct Case {
    const char* name;
    json spec;
    std::vector<std::string> causes;  // empty: stored
  };
  // Causes are expected in the order of the member names, not as the case writes them: level comes
  // before phase. The type errors quote the type of the value found, so "3" is reported as
  // "string", while enum and format errors quote the value itself. For the byte format, aGk= is
  // valid base64 but hi! holds a character outside its alphabet. In the initializers, a list of
  // pairs that start with a string becomes an object, so {{"a", "b"}} is an object and {"a",
  // nullptr} an array.
  const std::vector<Case> cases = {
      {"an integer given as a string",
       {{"clusters", {{{"name", "a"}, {"sizing", {{"minimum", "3"}}}}}}},
       {R"(spec.clusters[0].sizing.minimum: Invalid value: "string": spec.clusters[0].sizing.)"
        R"(minimum in body must be of type integer: "string")"}},
      {"a fraction for an integer",
       {{"clusters", {{{"sizing", {{"minimum", 1.5}}}}}}},
       {R"(spec.clusters[0].sizing.minimum: Invalid value: "number": spec.clusters[0].sizing.)"
        R"(minimum in body must be of type integer: "number")"}},
      {"a whole number written as a fraction is an integer, an integer is a number",
       {{"clusters", {{{"sizing", {{"minimum", 2.0}}}}}}, {"ratio", 3}},
       {}},
      {"a boolean as a string, an object for a list",
       {{"enabled", "yes"}, {"names", {{"a", "b"}}}},
       {R"(spec.enabled: Invalid value: "string": spec.enabled in body must be of type )"
        R"(boolean: "string")",
        R"(spec.names: Invalid value: "object": spec.names in body must be of type array: )"
        R"("object")"}},
      {"a value outside the enum",
       {{"phase", "Gone"}, {"level", 3}},
       {R"(spec.level: Unsupported value: 3: supported values: "1", "2")",
        R"(spec.phase: Unsupported value: "Gone": supported values: "Ready", "Failed")"}},
      {"values of the enum", {{"phase", "Ready"}, {"level", 2}}, {}},
      {"a null in a list is judged as a value",
       {{"names", {"a", nullptr}}},
       {R"(spec.names[1]: Invalid value: "null": spec.names[1] in body must be of type string: )"
        R"("null")"}},
      {"text that is not base64 where the format is byte",
       {{"data", {{"good", "aGk="}, {"bad", "hi!"}}}},
       {R"(spec.data.bad: Invalid value: "hi!": spec.data.bad in body must be of type byte: )"
        R"("hi!")"}},
      {"free values are not judged: int-or-string, preserved members",
       {{"cpu", "500m"}, {"settings", {{"x", {1, "two"}}}}},
       {}},
      {"a member the schema lacks is dropped before anything is judged",
       {{"vendr", 7}, {"vendor", "v"}},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names run p1, p2 and so on, so an accepted case cannot make a later one fail as already
    // existing.
    const std::string name = "p" + std::to_string(++n);
    Result<std::string> out =
        store_.Create(kProvisionKind, "default", Provision(name, c.spec).dump());
    if (c.causes.empty()) {
      EXPECT_TRUE(out) << out.error().Message();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(Causes(out.error()), c.causes);
    // The refused name was used by no other case, so anything found under it would have come from
    // this write.
    EXPECT_TRUE(Get(name).is_null()) << "nothing stored";
  }
}

// Compares the full message and the details of the status, where the table above looks only at the
// causes.
TEST_F(StoreSchemaTest, TheRefusalIsTheServersText) {
  Result<std::string> out =
      store_.Create(kProvisionKind, "default",
                    Provision("x", {{"clusters", {{{"sizing", {{"minimum", "string"}}}}}}}).dump());
  ASSERT_FALSE(out);
  // The quoted word after "Invalid value" is the type of the value. Here the value happens to be
  // the text string as well, so both readings look alike.
  EXPECT_EQ(out.error().Message(),
            R"(Provision.service.qel.vorn "x" is invalid: spec.clusters[0].sizing.minimum: )"
            R"(Invalid value: "string": spec.clusters[0].sizing.minimum in body must be of type )"
            R"(integer: "string")");
  const ApiStatus* status = StatusOf(out.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->details.kind, "Provision");
  EXPECT_EQ(status->details.group, "service.qel.vorn");
  EXPECT_EQ(status->details.name, "x");
  ASSERT_EQ(status->details.causes.size(), 1u);
  // The cause carries a machine-readable type beside the path, for clients that do not parse the
  // message.
  EXPECT_EQ(status->details.causes[0].type, "FieldValueTypeInvalid");
  EXPECT_EQ(status->details.causes[0].field, "spec.clusters[0].sizing.minimum");

  // With a bad name beside it, one refusal names both; a generated name is the one named.
  out = store_.Create(kProvisionKind, "default",
                      json{{"metadata", {{"generateName", "p-"}, {"labels", {{"a", "b c"}}}}},
                           {"spec", {{"enabled", 1}}}}
                          .dump());
  ASSERT_FALSE(out);
  const std::vector<std::string> causes = Causes(out.error());
  // Stops the test before the indexing below if a cause is missing.
  ASSERT_EQ(causes.size(), 2u) << out.error().Message();
  EXPECT_THAT(causes[0], ::testing::StartsWith("metadata.labels: "));
  EXPECT_THAT(causes[1], ::testing::StartsWith("spec.enabled: "));
  // MatchesRegex must match the whole message. The name already has its five random characters, so
  // it is generated before the object is judged. Several causes are put in brackets, unlike the
  // single one above.
  EXPECT_THAT(out.error().Message(),
              ::testing::MatchesRegex(
                  R"(Provision\.service\.qel\.vorn "p-[a-z0-9]{5}" is invalid: \[.*\])"));
}

TEST_F(StoreSchemaTest, NullsAreDroppedOrDefaultedWhereTheServerDoes) {
  // Four nulls under four rules: vendor is a plain string, note is nullable, mode has a default,
  // and k is a member of a map of strings.
  Result<std::string> out = store_.Create(
      kProvisionKind, "default",
      Provision(
          "p",
          {{"vendor", nullptr}, {"note", nullptr}, {"mode", nullptr}, {"data", {{"k", nullptr}}}})
          .dump());
  ASSERT_TRUE(out) << out.error().Message();
  // Not nullable: dropped; nullable: kept; with a default: the default.
  EXPECT_EQ(json::parse(*out)["spec"], json::parse(R"({"note":null,"mode":"auto","data":{}})"));
  out = store_.Create(kProvisionKind, "default", Provision("q", json::object()).dump());
  ASSERT_TRUE(out);
  // With nothing sent, only the default is filled in; the nullable note is not added.
  EXPECT_EQ(json::parse(*out)["spec"], json::parse(R"({"mode":"auto"})"));
}

// Sends a wrong value through each way of changing a stored object, and expects every one to name
// the offending field.
TEST_F(StoreSchemaTest, EveryWriteIsJudged) {
  ASSERT_TRUE(store_.Create(kProvisionKind, "default", Provision("p", json::object()).dump()));
  const json stored = Get("p");
  // Replaces one part of the stored object and keeps the rest, including its resourceVersion, so
  // that an update built from it is not refused for a stale version.
  const auto with = [&](const char* part, const json& value) {
    json doc = stored;
    doc[part] = value;
    return doc.dump();
  };
  const std::string bad_spec = R"({"spec":{"ratio":"x"}})";
  const std::string bad_status = R"({"status":{"replicas":"x"}})";
  struct Case {
    const char* name;
    Result<std::string> out;
    const char* field;
  };
  // All these writes run while the array is built, before the loop looks at any of them. As each
  // should be refused, the object and its version stay the same, and the copy in stored serves for
  // every one.
  Case cases[] = {
      {"update", store_.Update(kProvisionKind, "default", "p", with("spec", {{"ratio", "x"}})),
       "spec.ratio"},
      {"merge patch", store_.Patch(kProvisionKind, "default", "p", PatchType::kMerge, bad_spec),
       "spec.ratio"},
      {"JSON patch",
       store_.Patch(kProvisionKind, "default", "p", PatchType::kJson,
                    R"([{"op":"add","path":"/spec/names","value":[1]}])"),
       "spec.names[0]"},
      {"status update",
       store_.UpdateStatus(kProvisionKind, "default", "p", with("status", {{"replicas", "x"}})),
       "status.replicas"},
      {"status patch",
       store_.PatchStatus(kProvisionKind, "default", "p", PatchType::kMerge, bad_status),
       "status.replicas"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.out);
    const std::vector<std::string> causes = Causes(c.out.error());
    ASSERT_EQ(causes.size(), 1u);
    // Only the start of each cause is compared; the exact wording is covered by the table test.
    EXPECT_THAT(causes[0], ::testing::StartsWith(std::string(c.field) + ": Invalid value: "));
  }
  EXPECT_EQ(Get("p"), stored) << "nothing was written";

  // A write answers for its own part: the status subresource's writes do not judge the spec, the
  // others do not judge the stored status.
  ASSERT_TRUE(
      store_.UpdateStatus(kProvisionKind, "default", "p", with("status", {{"replicas", 2}})));
  // The patch to the main resource carries a status of the wrong type, yet succeeds: the status in
  // it is neither judged nor stored. The check below still finds the 2 written through the
  // subresource.
  EXPECT_TRUE(store_.Patch(kProvisionKind, "default", "p", PatchType::kMerge,
                           R"({"spec":{"ratio":0.5},"status":{"replicas":"ignored"}})"));
  EXPECT_EQ(Get("p")["status"]["replicas"], 2);
}

// A value stored while the schema allowed it does not refuse the updates that leave it as it is,
// as servers judge updates of custom resources: the object's other members and its finalizers can
// still be written. A write that changes the value, or adds another that does not fit, is refused.
TEST_F(StoreSchemaTest, AnUpdateIsNotRefusedForAValueItLeavesAsItWas) {
  // A first definition that lets ratio hold anything. It is the only way to get a value into the
  // store that the real schema refuses.
  json open = Definition();
  open["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"]["properties"]
      ["ratio"] = {{"x-kubernetes-preserve-unknown-fields", true}};
  const auto define = [&](const json& crd) {
    json doc = crd;
    // Each update of the definition changes its version, so the current one is read just before it
    // is sent.
    doc["metadata"]["resourceVersion"] =
        json::parse(*store_.Get(kCustomResourceDefinitionKind, "",
                                "provisions.service.qel.vorn"))["metadata"]["resourceVersion"];
    Result<std::string> out =
        store_.Update(kCustomResourceDefinitionKind, "", "provisions.service.qel.vorn", doc.dump());
    ASSERT_TRUE(out) << out.error().Message();
  };
  // An ASSERT inside the lambda only leaves the lambda; this macro is what stops the test as well.
  ASSERT_NO_FATAL_FAILURE(define(open));
  // Stored while ratio is free, so the text x is accepted where the schema restored below wants a
  // number.
  json p = Provision("p", {{"ratio", "x"}, {"vendor", "v"}});
  p["metadata"]["finalizers"] = {"example.com/keep"};
  ASSERT_TRUE(store_.Create(kProvisionKind, "default", p.dump()));
  // Tightens the schema again. The stored object is not touched by this and keeps its ratio of x.
  ASSERT_NO_FATAL_FAILURE(define(Definition()));

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::vector<std::string> causes;  // empty: stored
  };
  // The cases run in order on the same object, and what one stores stays for the next: from the
  // second on, vendor is w. The last case expects a cause for enabled alone, which shows that the
  // old ratio is not reported beside a new fault.
  const Case cases[] = {
      {"another member", [](json& doc) { doc["spec"]["vendor"] = "w"; }, {}},
      {"the finalizers", [](json& doc) { doc["metadata"]["finalizers"] = json::array(); }, {}},
      {"the value changed",
       [](json& doc) { doc["spec"]["ratio"] = "y"; },
       {R"(spec.ratio: Invalid value: "string": spec.ratio in body must be of type number: )"
        R"("string")"}},
      {"another value that does not fit",
       [](json& doc) { doc["spec"]["enabled"] = "yes"; },
       {R"(spec.enabled: Invalid value: "string": spec.enabled in body must be of type )"
        R"(boolean: "string")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, as an accepted update gives the object a new resourceVersion.
    json doc = Get("p");
    c.change(doc);
    Result<std::string> out = store_.Update(kProvisionKind, "default", "p", doc.dump());
    if (c.causes.empty()) {
      EXPECT_TRUE(out) << out.error().Message();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(Causes(out.error()), c.causes);
    }
  }
  // The old value outlives both the accepted and the refused updates.
  EXPECT_EQ(Get("p")["spec"]["ratio"], "x");
}

TEST_F(StoreSchemaTest, TheAdmissionHookSeesTheObjectAsItWouldBeStored) {
  std::vector<PendingWrite> seen;
  bool refuse = false;
  WriteOptions write;
  write.admit = [&](const PendingWrite& w) -> Error {
    // Keeps a copy, because the test looks at the write after the hook has returned.
    seen.push_back(w);
    // The flag is captured by reference, so the same hook accepts the first write and refuses the
    // later ones.
    if (refuse) return NewBadRequest("refused by the hook");
    // An empty Error lets the write through.
    return {};
  };
  // Mixes a known member, an unknown one, a nullable null and a number, and leaves mode out, so
  // that pruning and defaulting both have something to do.
  json doc = Provision("", {{"vendor", "v"}, {"vendr", "x"}, {"note", nullptr}, {"ratio", 1}});
  // Replaces the metadata with its empty name, so the store has to generate one.
  doc["metadata"] = {{"generateName", "p-"}, {"bogus", 1}};
  Result<std::string> out = store_.Create(kProvisionKind, "default", doc.dump(), write);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(seen.size(), 1u);
  const json stored = json::parse(*out);
  const std::string name = stored["metadata"]["name"];
  EXPECT_EQ(seen[0].verb, Verb::kCreate);
  // The hook already sees the generated name, not the prefix that was sent.
  EXPECT_EQ(seen[0].name, name);
  EXPECT_EQ(seen[0].namespace_, "default");
  EXPECT_EQ(seen[0].type.plural, "provisions");
  // A creation has no earlier object, which the hook sees as empty text.
  EXPECT_TRUE(seen[0].old_object.empty());
  // Pruned, defaulted, with the server's metadata: what was stored, less its version.
  json admitted = json::parse(seen[0].object);
  EXPECT_EQ(admitted["spec"], json::parse(R"({"vendor":"v","note":null,"ratio":1,"mode":"auto"})"));
  EXPECT_EQ(admitted["metadata"]["uid"], stored["metadata"]["uid"]);
  // The version is only given when the change is committed, after the hook. It must be the sole
  // difference between what was judged and what was stored, so a uid or time made up again in
  // between would show here.
  json without_version = stored;
  without_version["metadata"].erase("resourceVersion");
  EXPECT_EQ(admitted, without_version);

  // A write the store refuses never reaches the hook; one the hook refuses is not stored.
  seen.clear();
  EXPECT_FALSE(
      store_.Create(kProvisionKind, "default", Provision("bad", {{"ratio", "x"}}).dump(), write));
  // The schema refused the ratio first, so the hook was not called.
  EXPECT_THAT(seen, IsEmpty());
  refuse = true;
  json changed = stored;
  changed["spec"]["vendor"] = "w";
  out = store_.Update(kProvisionKind, "default", name, changed.dump(), write);
  ASSERT_FALSE(out);
  // The hook's error reaches the caller with its message unchanged.
  EXPECT_EQ(out.error().Message(), "refused by the hook");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].verb, Verb::kUpdate);
  // For an update, the hook gets both sides: the object as it would become and the one still
  // stored.
  EXPECT_EQ(json::parse(seen[0].object)["spec"]["vendor"], "w");
  EXPECT_EQ(json::parse(seen[0].old_object)["spec"]["vendor"], "v");
  // Compares the whole object, resourceVersion included, so even a write that changed nothing else
  // would be noticed.
  EXPECT_EQ(Get(name), stored);
  seen.clear();
  // Writes to the status subresource go through the hook too, under a verb of their own. The hook
  // is still refusing, hence the expected failure.
  EXPECT_FALSE(store_.PatchStatus(kProvisionKind, "default", name, PatchType::kMerge,
                                  R"({"status":{"replicas":1}})", write));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].verb, Verb::kPatchStatus);
}

// The hook itself makes a competing change, which fixes the moment at which the two writes meet
// without any threads.
TEST_F(StoreSchemaTest, AWriteChangedWhileItIsJudgedIsJudgedAgain) {
  ASSERT_TRUE(store_.Create(kProvisionKind, "default",
                            Provision("p", {{"vendor", "a"}, {"ratio", 1}}).dump()));
  std::vector<std::string> vendors;
  WriteOptions write;
  write.admit = [&](const PendingWrite& w) -> Error {
    vendors.push_back(json::parse(w.object)["spec"]["vendor"]);
    // Another writer changes the object while the first judgement is made.
    if (vendors.size() == 1) {
      // This patch is sent without the write options, so it does not call the hook and adds
      // nothing to vendors.
      EXPECT_TRUE(store_.Patch(kProvisionKind, "default", "p", PatchType::kMerge,
                               R"({"spec":{"vendor":"b"}})"));
    }
    return {};
  };
  Result<std::string> out = store_.Patch(kProvisionKind, "default", "p", PatchType::kMerge,
                                         R"({"spec":{"ratio":2}})", write);
  ASSERT_TRUE(out) << out.error().Message();
  // The first judgement saw a; the object then changed, so the patch was applied to the new one
  // and judged again with b.
  EXPECT_THAT(vendors, ElementsAre("a", "b"));
  // Neither change is lost: vendor comes from the competing writer and ratio from the patch that
  // was judged twice.
  EXPECT_EQ(json::parse(*out)["spec"], json::parse(R"({"vendor":"b","ratio":2,"mode":"auto"})"));
  // Requests as the writers made them: the one judged twice counts once.
  EXPECT_EQ(store_.Requests(Verb::kPatch), 2u);
}

TEST_F(StoreSchemaTest, AWriteIsJudgedOnceWhileTheClockMovesOn) {
  // Every reading of the clock is a second later than the last: the write stores the object as
  // it was judged, stamped with the judgement's time, and is judged once.
  StoreOptions options;
  // Declared before the store, whose clock refers to it, so it is destroyed after the store.
  int ticks = 0;
  options.clock = [&ticks] {
    // Times are written in whole seconds, so a step of one second makes every reading give a
    // different stamp. A smaller step could hide a second reading.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + ticks++));
  };
  Store store(options);
  ASSERT_FALSE(store.Serve(CustomResourceDefinitionType()));
  ASSERT_TRUE(store.Create(kCustomResourceDefinitionKind, "", Definition().dump()));
  std::vector<PendingWrite> seen;
  WriteOptions write;
  write.field_manager = "judged";
  write.admit = [&](const PendingWrite& w) -> Error {
    seen.push_back(w);
    return {};
  };
  // Checks one write, then empties seen for the next. The comparison covers everything but the
  // resourceVersion, so a time read again after the judgement would make the two objects differ.
  const auto once = [&](const char* what, const Result<std::string>& out) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(seen.size(), 1u);
    json stored = json::parse(*out);
    json judged = json::parse(seen[0].object);
    // The version is removed from both sides, since the judged object of a later write may still
    // carry the earlier one.
    stored["metadata"].erase("resourceVersion");
    judged["metadata"].erase("resourceVersion");
    EXPECT_EQ(judged, stored);
    seen.clear();
  };
  once("create",
       store.Create(kProvisionKind, "default", Provision("p", {{"vendor", "v"}}).dump(), write));
  once("patch", store.Patch(kProvisionKind, "default", "p", PatchType::kMerge,
                            R"({"spec":{"ratio":2}})", write));
  // The apply comes from another field manager than the create and the merge patch before it.
  write.field_manager = "applier";
  once("apply", store.Patch(kProvisionKind, "default", "p", PatchType::kApply,
                            Provision("p", {{"note", "n"}}).dump(), write));
}

TEST_F(StoreSchemaTest, ADryRunIsCheckedAndAnsweredButStoresNothing) {
  ASSERT_TRUE(store_.Create(kProvisionKind, "default", Provision("p", json::object()).dump()));
  const json stored = Get("p");
  const std::string version = store_.ResourceVersion();
  // Opened before the dry runs and from the current version, so an event published by any of them
  // would be waiting at the end of the test.
  Result<std::unique_ptr<StoreWatch>> watch = store_.Watch(kProvisionKind, "", version);
  ASSERT_TRUE(watch);
  // Passed to the creates, updates and patches below; Delete takes its dry run as a last argument
  // instead.
  const WriteOptions dry{.dry_run = true};

  json doc = Provision("", {{"vendor", "v"}, {"vendr", 1}});
  doc["metadata"] = {{"generateName", "p-"}};
  Result<std::string> out = store_.Create(kProvisionKind, "default", doc.dump(), dry);
  ASSERT_TRUE(out) << out.error().Message();
  const json created = json::parse(*out);
  EXPECT_THAT(created["metadata"]["name"].get<std::string>(), ::testing::MatchesRegex("p-.{5}"));
  // The answer has a generated name and a uid like a real one, but no resourceVersion, as nothing
  // was committed that could give it one.
  EXPECT_FALSE(created["metadata"].value("uid", "").empty());
  EXPECT_FALSE(created["metadata"].contains("resourceVersion"));
  EXPECT_EQ(created["spec"], json::parse(R"({"vendor":"v","mode":"auto"})"));
  // The name in the answer was not taken: reading it finds nothing.
  EXPECT_TRUE(Get(created["metadata"]["name"]).is_null());

  // Checked as a real write.
  out = store_.Create(kProvisionKind, "default", Provision("p", json::object()).dump(), dry);
  ASSERT_FALSE(out);
  // The object p is really stored, so a dry run that creates it again meets the same refusal as a
  // real write.
  EXPECT_TRUE(IsAlreadyExists(out.error()));
  EXPECT_FALSE(
      store_.Create(kProvisionKind, "default", Provision("q", {{"ratio", "x"}}).dump(), dry));
  json stale = stored;
  // A version that is not the stored one must give a conflict in a dry run as well.
  stale["metadata"]["resourceVersion"] = "1";
  EXPECT_TRUE(IsConflict(store_.Update(kProvisionKind, "default", "p", stale.dump(), dry).error()));

  json changed = stored;
  changed["spec"]["vendor"] = "w";
  out = store_.Update(kProvisionKind, "default", "p", changed.dump(), dry);
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out)["spec"]["vendor"], "w");
  // The change to the spec raises the generation from 1 to 2 in the answer, while the
  // resourceVersion below is still that of the stored object.
  EXPECT_EQ(json::parse(*out)["metadata"]["generation"], 2);
  EXPECT_EQ(json::parse(*out)["metadata"]["resourceVersion"],
            stored["metadata"]["resourceVersion"]);
  out = store_.Patch(kProvisionKind, "default", "p", PatchType::kMerge,
                     R"({"metadata":{"finalizers":["keep"]}})", dry);
  ASSERT_TRUE(out);
  // This finalizer exists only in the answer. The deletions below still find p without one.
  EXPECT_EQ(json::parse(*out)["metadata"]["finalizers"], json::array({"keep"}));

  // A deletion: answered with the object as it would be left, which stays as it is.
  out = store_.Delete(kProvisionKind, "default", "p", Propagation::kForeground, true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(json::parse(*out)["metadata"].contains("deletionTimestamp"));
  // With the default propagation and no finalizers, the object would go at once, so the answer is
  // the object just as it is stored.
  out = store_.Delete(kProvisionKind, "default", "p", Propagation::kDefault, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out), stored);

  EXPECT_EQ(Get("p"), stored);
  // The store's version has not moved either, so no dry run used up a number that a watcher could
  // see missing.
  EXPECT_EQ(store_.ResourceVersion(), version);
  Result<std::optional<StoreEvent>> event =
      (*watch)->Wait(std::stop_token(), std::chrono::milliseconds(0));
  ASSERT_TRUE(event);
  // The wait itself must succeed and hold no event; an error would have failed the check before.
  EXPECT_FALSE(event->has_value()) << "no event";
}

// Uses a store of its own, since it needs the Service kind and not the definition of the fixture.
TEST(StoreDryRunTest, AServiceDryRunReservesNoClusterIp) {
  Store store;
  ASSERT_FALSE(store.Serve({.kind = {"", "v1", "Service"},
                            .plural = "services",
                            .status_subresource = true,
                            .unconditional_update = true}));
  const std::string svc = R"({"metadata":{"name":"s"},"spec":{"ports":[{"port":80}]}})";
  Result<std::string> dry = store.Create({"", "v1", "Service"}, "default", svc, {.dry_run = true});
  ASSERT_TRUE(dry) << dry.error().Message();
  const std::string ip = json::parse(*dry)["spec"]["clusterIP"];
  // The dry run is answered with an address, although the request asked for none.
  EXPECT_FALSE(ip.empty());
  // The address is free for a real one to ask for.
  json wanted = json::parse(svc);
  wanted["metadata"]["name"] = "t";
  // Asks for that very address under another name. Had the dry run kept it reserved, this creation
  // would be refused.
  wanted["spec"]["clusterIP"] = ip;
  Result<std::string> real = store.Create({"", "v1", "Service"}, "default", wanted.dump());
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ(json::parse(*real)["spec"]["clusterIP"], ip);
}

}  // namespace
}  // namespace tessaly::kube::testing
