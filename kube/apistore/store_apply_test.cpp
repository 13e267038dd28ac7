// The managers the store records of each write (metadata.managedFields), and server-side apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/apistore/store.h"
#include "kube/testing/test_fixture.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Entry puts this time in each expected entry, so the exact comparisons hold only while the
// fixture's clock gives the same time.
constexpr const char* kTime = "2024-01-02T03:04:05Z";

// An entry as the store writes one.
json Entry(const std::string& manager, const std::string& operation, const json& fields,
           const std::string& api_version = "v1", const std::string& subresource = "") {
  json e = {{"manager", manager}, {"operation", operation},   {"apiVersion", api_version},
            {"time", kTime},      {"fieldsType", "FieldsV1"}, {"fieldsV1", fields}};
  // The key is left out for the main resource, since an empty string would not compare equal to an
  // entry without it.
  if (!subresource.empty()) e["subresource"] = subresource;
  return e;
}

// Gives null when the object has no managedFields, which is what a null `want` in the tables is
// compared with.
json ManagedOf(const std::string& doc) {
  return json::parse(doc)["metadata"].value("managedFields", json());
}

// Sends writes to namespace "ns" under a chosen manager, so that a row of a table needs to give
// only the verb or the body. The store lives as long as one test, and the steps within a test
// build on each other.
class StoreManagedFieldsTest : public StoreFixture {
 protected:
  // A create takes the object's name from the body; the two updates are given it apart as well.
  Result<std::string> Write(Verb verb, const GroupVersionKind& kind, const std::string& name,
                            const json& body, std::string_view manager) {
    const WriteOptions write{.field_manager = manager};
    switch (verb) {
      case Verb::kCreate:
        return store_->Create(kind, "ns", body.dump(), write);
      case Verb::kUpdate:
        return store_->Update(kind, "ns", name, body.dump(), write);
      case Verb::kUpdateStatus:
        return store_->UpdateStatus(kind, "ns", name, body.dump(), write);
      // A verb without a case here fails the step's ASSERT_TRUE instead of passing with nothing
      // written.
      default:
        return Fail(Error::New("not a write of this test"));
    }
  }

  // The body is text and not json, because the tests also send YAML and texts that do not parse.
  Result<std::string> Apply(const GroupVersionKind& kind, const std::string& name,
                            std::string_view body, std::string_view manager, bool force = false,
                            bool status = false) {
    const WriteOptions write{.field_manager = manager, .force = force};
    return status ? store_->PatchStatus(kind, "ns", name, PatchType::kApply, body, write)
                  : store_->Patch(kind, "ns", name, PatchType::kApply, body, write);
  }

  // The stored object with its managedFields for the next write (their text as stored).
  json Stored(const GroupVersionKind& kind, const std::string& name) {
    Result<std::string> got = store_->Get(kind, "ns", name);
    // ASSERT_TRUE needs a function that returns void, so a failed read is reported here and the
    // caller goes on with null.
    EXPECT_TRUE(got) << got.error().Message();
    return got ? json::parse(*got) : json();
  }
};

// Each write in turn over one ConfigMap and one Widget, with the entries it leaves.
TEST_F(StoreManagedFieldsTest, EveryWriteRecordsItsManager) {
  // The "." member stands for the map itself beside the keys listed under it. Alice creates both
  // maps, so she has "." as well as each key. The object's name is sent too but is in no entry.
  const json alice_fields = {
      {"f:data", {{".", json::object()}, {"f:a", json::object()}, {"f:b", json::object()}}},
      {"f:metadata", {{"f:labels", {{".", json::object()}, {"f:app", json::object()}}}}}};
  struct Step {
    const char* what;
    Verb verb;
    GroupVersionKind kind;
    json body;  // the resourceVersion is filled in for updates
    const char* manager;
    // Compared whole, so the order of the entries counts as well as what they hold.
    json want;  // the entries after the write (null: none)
  };
  // The order matters, as each step writes over what the last one left. In the third step bob
  // changes a from "1" to "9", adds c and leaves out b. Alice loses a to bob, and b is gone from
  // every set, so she is left with the map itself, written as an empty "f:data". Bob has f:a and
  // f:c but no ".", since the map was there before him. The status step sends no spec, and alice's
  // entry for the spec still stays whole.
  const Step steps[] = {
      {"a create: the creator has all it set",
       Verb::kCreate,
       kConfigMapKind,
       {{"metadata", {{"name", "c"}, {"labels", {{"app", "x"}}}}},
        {"data", {{"a", "1"}, {"b", "2"}}}},
       "alice",
       json::array({Entry("alice", "Update", alice_fields)})},
      {"an update that changes nothing changes no entry",
       Verb::kUpdate,
       kConfigMapKind,
       {{"metadata", {{"name", "c"}, {"labels", {{"app", "x"}}}}},
        {"data", {{"a", "1"}, {"b", "2"}}}},
       "bob",
       json::array({Entry("alice", "Update", alice_fields)})},
      {"another manager takes what it changes and adds, removals leave every set",
       Verb::kUpdate,
       kConfigMapKind,
       {{"metadata", {{"name", "c"}, {"labels", {{"app", "x"}}}}},
        {"data", {{"a", "9"}, {"c", "3"}}}},
       "bob",
       json::array({Entry("alice", "Update",
                          {{"f:data", json::object()},
                           {"f:metadata",
                            {{"f:labels", {{".", json::object()}, {"f:app", json::object()}}}}}}),
                    Entry("bob", "Update",
                          {{"f:data", {{"f:a", json::object()}, {"f:c", json::object()}}}})})},
      {"a Widget's lists: items of named lists by name, other lists whole",
       Verb::kCreate,
       kWidgetKind,
       {{"metadata", {{"name", "w"}}},
        {"spec",
         {{"parts", {{{"name", "p"}, {"size", 1}}, {{"name", "q"}}}}, {"tags", {"t1", "t2"}}}}},
       "alice",
       json::array({Entry(
           "alice", "Update",
           {{"f:spec",
             {{".", json::object()},
              {"f:parts",
               {{".", json::object()},
                {R"(k:{"name":"p"})",
                 {{".", json::object()}, {"f:name", json::object()}, {"f:size", json::object()}}},
                {R"(k:{"name":"q"})", {{".", json::object()}, {"f:name", json::object()}}}}},
              {"f:tags", json::object()}}}},
           "test.qel.vorn/v1")})},
      {"a status write has an entry of the status subresource",
       Verb::kUpdateStatus,
       kWidgetKind,
       {{"metadata", {{"name", "w"}}}, {"status", {{"phase", "Ready"}}}},
       "ctl",
       json::array(
           {Entry("alice", "Update",
                  {{"f:spec",
                    {{".", json::object()},
                     {"f:parts",
                      {{".", json::object()},
                       {R"(k:{"name":"p"})",
                        {{".", json::object()},
                         {"f:name", json::object()},
                         {"f:size", json::object()}}},
                       {R"(k:{"name":"q"})", {{".", json::object()}, {"f:name", json::object()}}}}},
                     {"f:tags", json::object()}}}},
                  "test.qel.vorn/v1"),
            Entry("ctl", "Update",
                  {{"f:status", {{".", json::object()}, {"f:phase", json::object()}}}},
                  "test.qel.vorn/v1", "status")})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A copy, because the table is const and an update's body still needs its resourceVersion.
    json body = step.body;
    const std::string name = body["metadata"]["name"];
    if (step.verb != Verb::kCreate) {
      // Read just before the write, so the update names the version now stored and is not refused
      // as out of date.
      body["metadata"]["resourceVersion"] = Stored(step.kind, name)["metadata"]["resourceVersion"];
    }
    Result<std::string> out = Write(step.verb, step.kind, name, body, step.manager);
    // Stops the whole test, since the later steps would start from the wrong object.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(ManagedOf(*out), step.want);
    // The answer and the stored object are compared apart, so a write that answers with one set of
    // entries and stores another is caught.
    EXPECT_EQ(Stored(step.kind, name)["metadata"]["managedFields"], step.want);
  }
}

// What an update does with the entries it sends: none keeps the stored ones, a list replaces
// them, `[]` clears them (the write's own entry then holds only what it changed).
TEST_F(StoreManagedFieldsTest, SentEntries) {
  // There is no "." here: bob changes a key in a map that alice made, so he has the key and not
  // the map.
  const json own = {{"f:data", {{"f:a", json::object()}}}};
  // No write in this test makes an Apply entry, so finding this one in the result shows that it
  // came from the list sent.
  const json other = Entry("other", "Apply", {{"f:data", {{"f:a", json::object()}}}});
  struct Case {
    const char* what;
    // Null and an empty list are different cases: null takes the key out of the body, an empty
    // list is sent as it is.
    json sent;  // null: not sent
    json data;
    json want;
  };
  // In "a list replaces", a keeps its value and b is new, so bob's entry holds f:b alone beside
  // the entry sent. With "[]" the data is unchanged, so bob gets no entry and none is left at all.
  // With "[{}]" a goes from "1" to "2", and bob's entry for it is the only one. In the last case
  // the manager is a number, so the list does not read as entries and alice's stored entry stays.
  const Case cases[] = {
      {"none sent",
       json(),
       {{"a", "1"}},
       json::array({Entry("alice", "Update",
                          {{"f:data", {{".", json::object()}, {"f:a", json::object()}}}})})},
      {"a list replaces",
       json::array({other}),
       {{"a", "1"}, {"b", "2"}},
       json::array({other, Entry("bob", "Update", {{"f:data", {{"f:b", json::object()}}}})})},
      {"[] clears", json::array(), {{"a", "1"}}, json()},
      {"[{}] clears",
       json::array({json::object()}),
       {{"a", "2"}},
       json::array({Entry("bob", "Update", own)})},
      {"a list that is no entries is passed over",
       json::array({{{"manager", 1}}}),
       {{"a", "1"}},
       json::array({Entry("alice", "Update",
                          {{"f:data", {{".", json::object()}, {"f:a", json::object()}}}})})},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case, c0, c1 and so on, so no entries carry over from the case
    // before.
    const std::string name = "c" + std::to_string(i++);
    ASSERT_TRUE(Write(Verb::kCreate, kConfigMapKind, name,
                      {{"metadata", {{"name", name}}}, {"data", {{"a", "1"}}}}, "alice"));
    // Starting from the stored object gives the update its current resourceVersion, but also the
    // stored entries, which the branch below must remove or replace.
    json body = Stored(kConfigMapKind, name);
    body["data"] = c.data;
    if (c.sent.is_null()) {
      // Without this the stored entries would be sent back, and the case would test a sent list
      // instead of none.
      body["metadata"].erase("managedFields");
    } else {
      body["metadata"]["managedFields"] = c.sent;
    }
    Result<std::string> out = Write(Verb::kUpdate, kConfigMapKind, name, body, "bob");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(ManagedOf(*out), c.want);
  }
}

// The in-process client writes as the product's own client does.
TEST_F(StoreManagedFieldsTest, FakeClientWritesAsTessaly) {
  core::v1::ConfigMap cm = NewConfigMap("c");
  // The client's calls return an Error, which is true on failure, so success is asserted with
  // ASSERT_FALSE, the reverse of the store's Result.
  ASSERT_FALSE(client_->Create(cm));
  const json entries = Stored(kConfigMapKind, "c")["metadata"]["managedFields"];
  // Must stop the test on failure: indexing a const json array past its end is undefined.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["manager"], "tessaly");
  EXPECT_EQ(entries[0]["operation"], "Update");
  // What the client read back carries them, and sends them again unchanged.
  ASSERT_FALSE(client_->Update(cm));
  EXPECT_EQ(Stored(kConfigMapKind, "c")["metadata"]["managedFields"], entries);
}

// ---------------------------------------------------------------------------------------------
// Server-side apply

TEST_F(StoreManagedFieldsTest, ApplyRefusals) {
  // The smallest configuration that is accepted: the name comes from the request, and only
  // apiVersion and kind are needed. The cases below are refused for what they add to it, leave out
  // or write differently.
  ASSERT_TRUE(Apply(kConfigMapKind, "c", R"({"apiVersion":"v1","kind":"ConfigMap"})", "m"));
  struct Case {
    const char* what;
    std::string body;
    std::string manager;
    // Each row names the check its error must pass, so one loop can cover errors of different
    // kinds.
    bool (*is)(const Error&) noexcept;
    // Left empty where only the kind of error is compared.
    std::string text;
  };
  // The first case is reported against PatchOptions and not the ConfigMap, as the manager is an
  // option of the request. In the last case the place can be counted: data's key is on the fourth
  // line, and after two spaces, "a", the colon, a space and the quote, the bad byte is the seventh
  // character.
  const Case cases[] = {
      {"no manager", R"({"apiVersion":"v1","kind":"ConfigMap"})", "", IsInvalid,
       R"(PatchOptions.meta.k8s.io "" is invalid: fieldManager: Required value: is required for )"
       "apply patch"},
      {"no kind", R"({"apiVersion":"v1","data":{}})", "m", IsBadRequest,
       "apiVersion and kind must be set in the apply configuration"},
      {"managed fields",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"managedFields":[]}})", "m",
       IsBadRequest, "metadata.managedFields must be nil"},
      {"another name", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"d"}})", "m",
       IsBadRequest, "the name of the object (d) does not match the name on the URL (c)"},
      {"no YAML", "a: [b", "m", IsBadRequest, ""},
      {"not an object", "[1]", "m", IsBadRequest, ""},
      {"no UTF-8", "apiVersion: v1\nkind: ConfigMap\ndata:\n  a: \"\xff\"\n", "m", IsBadRequest,
       "error decoding YAML: line 4, column 7: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> out = Apply(kConfigMapKind, "c", c.body, c.manager);
    ASSERT_FALSE(out);
    EXPECT_TRUE(c.is(out.error())) << out.error().Message();
    if (!c.text.empty()) EXPECT_EQ(out.error().Message(), c.text);
  }
  // A manager's name keeps only what is UTF-8 of it.
  Result<std::string> named =
      Apply(kConfigMapKind, "c", R"({"apiVersion":"v1","kind":"ConfigMap","data":{"a":"1"}})",
            "m\xff\xc0\x80");
  // Such a name is cut down and not refused. The bytes \xc0\x80 are an overlong form, which is no
  // UTF-8 either, so only "m" is left.
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(ManagedOf(*named)[0]["manager"], "m");
  // An apply to the main resource would create the missing object; one to the status subresource
  // must not.
  Result<std::string> status =
      Apply(kWidgetKind, "missing", R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget"})", "m",
            false, true);
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsNotFound(status.error()));
}

// A sequence of applies and updates over one ConfigMap: the object and the entries after each.
TEST_F(StoreManagedFieldsTest, ApplySequence) {
  // Stands for the empty object that ends each path in the expected entries.
  const json f = json::object();
  struct Step {
    const char* what;
    std::string manager;
    std::string body;  // an apply's configuration; empty: an update of data.x to "upd" by manager
    bool force;
    json data;          // the data afterwards
    // Null for the steps that fail, where the loop does not look at it or at the data.
    json want;          // the entries afterwards
    // A single conflict is told on one line; several are grouped by manager. An applier is named
    // by its name alone, an updater with its API version and time as well.
    std::string error;  // the refusal's text, when it fails
  };
  // Follow data.x through the steps: kubectl creates it, "other" applies the same "1" and shares
  // it, then asks for "2" and is refused until it forces. Forcing takes x out of kubectl's entry,
  // and the update by "upd" takes it from "other" in turn. In the last step "other" stops applying
  // z, which nobody else has, so z goes while x stays with "upd". Its entry then holds "f:data"
  // itself, because its configuration gives an empty map; the earlier applies list only the keys.
  const Step steps[] = {
      {"creates, from YAML",
       "kubectl",
       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n  labels:\n    app: web\n"
       "data:\n  x: \"1\"\n  y: \"2\"\n",
       false,
       {{"x", "1"}, {"y", "2"}},
       json::array({Entry("kubectl", "Apply",
                          {{"f:data", {{"f:x", f}, {"f:y", f}}},
                           {"f:metadata", {{"f:labels", {{"f:app", f}}}}}})}),
       ""},
      {"what the manager no longer applies goes",
       "kubectl",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"labels":{"app":"web"}},"data":{"x":"1"}})",
       false,
       {{"x", "1"}},
       json::array(
           {Entry("kubectl", "Apply",
                  {{"f:data", {{"f:x", f}}}, {"f:metadata", {{"f:labels", {{"f:app", f}}}}}})}),
       ""},
      {"the same value from another manager is shared",
       "other",
       R"({"apiVersion":"v1","kind":"ConfigMap","data":{"x":"1","z":"3"}})",
       false,
       {{"x", "1"}, {"z", "3"}},
       {Entry("kubectl", "Apply",
              {{"f:data", {{"f:x", f}}}, {"f:metadata", {{"f:labels", {{"f:app", f}}}}}}),
        Entry("other", "Apply", {{"f:data", {{"f:x", f}, {"f:z", f}}}})},
       ""},
      {"another value of a field someone has is a conflict", "other",
       R"({"apiVersion":"v1","kind":"ConfigMap","data":{"x":"2","z":"3"}})", false, json(), json(),
       R"(Apply failed with 1 conflict: conflict with "kubectl": .data.x)"},
      {"forced, the field moves",
       "other",
       R"({"apiVersion":"v1","kind":"ConfigMap","data":{"x":"2","z":"3"}})",
       true,
       {{"x", "2"}, {"z", "3"}},
       {Entry("kubectl", "Apply", {{"f:metadata", {{"f:labels", {{"f:app", f}}}}}}),
        Entry("other", "Apply", {{"f:data", {{"f:x", f}, {"f:z", f}}}})},
       ""},
      {"an update takes what it changes",
       "upd",
       "",
       false,
       {{"x", "upd"}, {"z", "3"}},
       {Entry("kubectl", "Apply", {{"f:metadata", {{"f:labels", {{"f:app", f}}}}}}),
        Entry("other", "Apply", {{"f:data", {{"f:z", f}}}}),
        Entry("upd", "Update", {{"f:data", {{"f:x", f}}}})},
       ""},
      {"an apply against an updater and an applier names both", "kubectl",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"labels":{"app":"web"}},"data":{"x":"k","z":"k"}})",
       false, json(), json(),
       "Apply failed with 2 conflicts: conflicts with \"other\":\n- .data.z\nconflicts with "
       "\"upd\" using v1 at 2024-01-02T03:04:05Z:\n- .data.x"},
      {"a field dropped that another manager has stays",
       "other",
       R"({"apiVersion":"v1","kind":"ConfigMap","data":{}})",
       false,
       {{"x", "upd"}},
       {Entry("kubectl", "Apply", {{"f:metadata", {{"f:labels", {{"f:app", f}}}}}}),
        Entry("other", "Apply", {{"f:data", f}}),
        Entry("upd", "Update", {{"f:data", {{"f:x", f}}}})},
       ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Result<std::string> out;
    if (step.body.empty()) {
      // Sends back the stored entries and resourceVersion unchanged, so x is the only thing this
      // update changes.
      json body = Stored(kConfigMapKind, "c");
      body["data"]["x"] = "upd";
      out = Write(Verb::kUpdate, kConfigMapKind, "c", body, step.manager);
    } else {
      out = Apply(kConfigMapKind, "c", step.body, step.manager, step.force);
    }
    if (!step.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(IsConflict(out.error()));
      EXPECT_EQ(out.error().Message(), step.error);
      // That a refused apply leaves nothing behind shows in the step after it: kubectl's entry
      // still holds just the label, without the x and z it was refused.
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    const json doc = json::parse(*out);
    EXPECT_EQ(doc["data"], step.data);
    // Holds after each step that succeeds. Only kubectl applies the label, so configurations from
    // "other" that do not mention it must not remove it.
    EXPECT_EQ(doc["metadata"]["labels"], json({{"app", "web"}}));
    EXPECT_EQ(doc["metadata"]["managedFields"], step.want);
  }
}

// The conflict names each field in the answer's causes, as clients read them.
TEST_F(StoreManagedFieldsTest, ConflictCauses) {
  // A plain create gives "ctl" an Update entry for both keys, which the apply by kubectl then runs
  // into.
  ASSERT_TRUE(Write(Verb::kCreate, kConfigMapKind, "c",
                    {{"metadata", {{"name", "c"}}}, {"data", {{"a", "1"}, {"b", "1"}}}}, "ctl"));
  Result<std::string> out =
      Apply(kConfigMapKind, "c",
            R"({"apiVersion":"v1","kind":"ConfigMap","data":{"a":"2","b":"2"}})", "kubectl");
  ASSERT_FALSE(out);
  const ApiStatus* status = StatusOf(out.error());
  // Ends the test when the error carries no API status, as the lines below read through the
  // pointer.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 409);
  EXPECT_EQ(status->reason, "Conflict");
  // One cause for each field, even though both are held by the same manager; only the message text
  // groups them.
  const std::vector<StatusCause> want = {
      {"FieldManagerConflict", "conflict with \"ctl\" using v1 at 2024-01-02T03:04:05Z", ".data.a"},
      {"FieldManagerConflict", "conflict with \"ctl\" using v1 at 2024-01-02T03:04:05Z",
       ".data.b"}};
  EXPECT_EQ(status->details.causes, want);
  // Nothing was written.
  EXPECT_EQ(Stored(kConfigMapKind, "c")["data"], json({{"a", "1"}, {"b", "1"}}));
}

// Named lists merge item by item; an item the manager no longer applies goes; the status
// subresource's apply writes the status alone.
TEST_F(StoreManagedFieldsTest, ApplyListsAndStatus) {
  const json f = json::object();
  // The Widget has a status subresource, so the status sent here is dropped without an error. The
  // check further down that the object has no status depends on that.
  ASSERT_TRUE(Apply(kWidgetKind, "w",
                    R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget","spec":{"size":2,
                        "parts":[{"name":"p","size":1},{"name":"q","size":2}],"tags":["a"]},
                        "status":{"phase":"ignored"}})",
                    "kubectl"));
  // Another manager adds an item and a field to one; the first applies without "q".
  ASSERT_TRUE(Apply(kWidgetKind, "w",
                    R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget",
                        "spec":{"parts":[{"name":"p","color":"red"},{"name":"r"}]}})",
                    "other"));
  // This configuration leaves out "q" and does not know of the color or of "r", so the one call
  // tests both removing an item and keeping what another manager added.
  Result<std::string> out = Apply(kWidgetKind, "w",
                                  R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget",
                        "spec":{"size":2,"parts":[{"name":"p","size":1}],"tags":["a","b"]}})",
                                  "kubectl");
  ASSERT_TRUE(out) << out.error().Message();
  json doc = json::parse(*out);
  // Item p is matched by name and keeps its size from kubectl and its color from "other". Item q
  // was kubectl's alone and goes; r belongs to "other" and stays.
  EXPECT_EQ(doc["spec"]["parts"],
            json::parse(R"([{"name":"p","size":1,"color":"red"},{"name":"r"}])"));
  // A list without keys is one value: ["a"] is replaced by ["a","b"], not merged with it.
  EXPECT_EQ(doc["spec"]["tags"], json::parse(R"(["a","b"])"));
  EXPECT_FALSE(doc.contains("status"));
  // An item is listed under its key, written as k: and the key fields in JSON, with "." for the
  // item itself. The list has no "." of its own here, unlike after a create, where the creator has
  // it.
  const json kubectl = {
      {"f:spec",
       {{"f:size", f},
        {"f:tags", f},
        {"f:parts", {{R"(k:{"name":"p"})", {{".", f}, {"f:name", f}, {"f:size", f}}}}}}}};
  // Both managers name p, so both entries have that item and its name, while size and color each
  // have one owner.
  const json other = {{"f:spec",
                       {{"f:parts",
                         {{R"(k:{"name":"p"})", {{".", f}, {"f:name", f}, {"f:color", f}}},
                          {R"(k:{"name":"r"})", {{".", f}, {"f:name", f}}}}}}}};
  EXPECT_EQ(doc["metadata"]["managedFields"],
            json({Entry("kubectl", "Apply", kubectl, "test.qel.vorn/v1"),
                  Entry("other", "Apply", other, "test.qel.vorn/v1")}));

  // The spec is sent on purpose: a status apply must take the status from this configuration and
  // leave size 9 out.
  out = Apply(kWidgetKind, "w",
              R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget","spec":{"size":9},
                  "status":{"phase":"Ready"}})",
              "ctl", false, true);
  ASSERT_TRUE(out) << out.error().Message();
  doc = json::parse(*out);
  EXPECT_EQ(doc["status"], json({{"phase", "Ready"}}));
  // Still the value kubectl applied, and not the 9 sent with the status.
  EXPECT_EQ(doc["spec"]["size"], 2);
  // The entry written last is found first, so the entries are not kept in the order of the writes.
  EXPECT_EQ(doc["metadata"]["managedFields"][0],
            Entry("ctl", "Apply", {{"f:status", {{"f:phase", f}}}}, "test.qel.vorn/v1", "status"));
}

// The keys of a definition's "map" lists; its other lists are one value.
TEST_F(StoreManagedFieldsTest, DefinitionListKeys) {
  // The kind is unknown to the store until the definition below is created.
  const GroupVersionKind gadget{"test.qel.vorn", "v1", "Gadget"};
  // Items of "ports" are told apart by port and protocol together. The items of "names" have a
  // name too, but the list declares no type, so it must be handled as one value, unlike the
  // Widget's parts.
  const json schema = json::parse(R"({"type":"object","properties":{"spec":{"type":"object",
      "properties":{
        "ports":{"type":"array","x-kubernetes-list-type":"map",
          "x-kubernetes-list-map-keys":["port","protocol"],
          "items":{"type":"object","properties":{"port":{"type":"integer"},
            "protocol":{"type":"string"},"name":{"type":"string"}}}},
        "names":{"type":"array","items":{"type":"object","properties":{
          "name":{"type":"string"}}}}}}}})");
  const json crd = {{"metadata", {{"name", "gadgets.test.qel.vorn"}}},
                    {"spec",
                     {{"group", "test.qel.vorn"},
                      {"scope", "Namespaced"},
                      {"names", {{"kind", "Gadget"}, {"plural", "gadgets"}}},
                      {"versions",
                       {{{"name", "v1"},
                         {"served", true},
                         {"storage", true},
                         {"schema", {{"openAPIV3Schema", schema}}}}}}}}};
  // The definition is itself an object of the store, so its type has to be served before it can be
  // created. Serve returns an Error, hence ASSERT_FALSE for success.
  ASSERT_FALSE(store_->Serve(CustomResourceDefinitionType()));
  // The namespace is empty because definitions are cluster-scoped. Gadgets can be written as soon
  // as this returns, as the apply below does.
  ASSERT_TRUE(store_->Create(kCustomResourceDefinitionKind, "", crd.dump()));
  Result<std::string> out = Apply(gadget, "g",
                                  R"({"apiVersion":"test.qel.vorn/v1","kind":"Gadget","spec":{
                "ports":[{"port":80,"protocol":"TCP","name":"web"}],"names":[{"name":"a"}]}})",
                                  "m");
  ASSERT_TRUE(out) << out.error().Message();
  const json f = json::object();
  // The item's key holds both key fields with their JSON types, so the port is the number 80 and
  // not a string. The key fields are listed again inside the item with its name, while "f:names"
  // ends at the list.
  EXPECT_EQ(ManagedOf(*out)[0]["fieldsV1"],
            json({{"f:spec",
                   {{"f:names", f},
                    {"f:ports",
                     {{R"(k:{"port":80,"protocol":"TCP"})",
                       {{".", f}, {"f:name", f}, {"f:port", f}, {"f:protocol", f}}}}}}}}));
}

}  // namespace
}  // namespace tessaly::kube::testing
