// Passes of the Definition reconciler over the in-memory API: labels, validation, uniqueness,
// merge, the settings schema and the Settings object, and every way a pass can end.
#include "controllers/service/definition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "companion/test_fixture.h"
#include "kube/apistore/store.h"
#include "utils/lookup/lookup.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

// A client that, while `lagging`, lists no Definitions: a cache that has not seen the labels yet.
class LaggingClient final : public kube::Client {
 public:
  // Keeps a reference, so the wrapped client must outlive this object.
  explicit LaggingClient(kube::Client& inner) : inner_(inner) {}
  bool lagging = false;
  const kube::Scheme& Scheme() const override { return inner_.Scheme(); }

 protected:
  // Single reads go through even while `lagging`, so a pass still finds its own Definition and can
  // write its labels and status. A listing that trails behind does not hide an object read by key.
  Error DoGet(const kube::ObjectKey& key, kube::Object& out, std::stop_token stop) override {
    return inner_.Get(key, out, stop);
  }
  Error DoList(kube::List& out, const kube::ListOptions& options, std::stop_token stop) override {
    // Returns success with the list left as the caller passed it, so the pass sees an empty result
    // and not a failed call. The test is on the dynamic type, so lists of other kinds still reach
    // the inner client.
    if (lagging && dynamic_cast<v1::DefinitionList*>(&out) != nullptr) return {};
    return inner_.List(out, options, stop);
  }
  Error DoCreate(kube::Object& o, std::stop_token stop) override { return inner_.Create(o, stop); }
  Error DoUpdate(kube::Object& o, std::stop_token stop) override { return inner_.Update(o, stop); }
  Error DoUpdateStatus(kube::Object& o, std::stop_token stop) override {
    return inner_.UpdateStatus(o, stop);
  }
  Error DoDelete(const kube::Object& o, std::stop_token stop) override {
    return inner_.Delete(o, stop);
  }

 private:
  kube::Client& inner_;
};

// The sample of a complete definition: a service setting, a cluster with sizing, presets, a node
// template and two endpoints, a dependency with an override, and an operator block.
constexpr const char* kAppSpec = R"({
  "name": "app", "version": "1.0.0",
  "limits": {"cpu": "2"},
  "settings": [
    {"name": "size", "from": ["user"], "required": true, "schema": {"type": "integer", "minimum": 1}},
    {"name": "token", "from": ["uid"], "schema": {"type": "string"}}],
  "podspec": {"containers": [{"name": "main", "image": "app:1"}]},
  "clusters": [{
    "name": "web", "limits": {"ram": "1Gi"},
    "sizing": {"initial": 2, "increment": 1, "minimum": 1, "maximum": 4,
               "setup": {"initial": [{"flags": [{"key": "f", "value": 1}], "settings": [{"key": "s", "value": "x"}]}, null],
                         "additional": {"flags": [{"key": "f", "value": 2}]}}},
    "settings": [{"name": "replicas", "from": ["user", "env"], "required": true, "schema": {"type": "integer"}}],
    "nodes": {"settings": [{"name": "disk", "from": ["user"], "required": true, "schema": {"type": "string"}}]},
    "provides": [
      {"name": "http", "network": "loadbalanced",
       "servicespec": {"ports": [{"name": "http", "port": 80}, {"name": "alt", "protocol": "UDP", "port": 81}]},
       "settings": [{"name": "path", "from": ["user"], "required": true, "schema": {"type": "string"}}]},
      {"name": "admin", "network": "direct", "servicespec": {"ports": [{"port": 9000}]}}]}],
  "dependencies": {"db": {"vendor": "vendor", "name": "db", "settings": [{"name": "password", "from": "value", "value": "x"}]}},
  "operator": {"version": "1"}
})";

// Stored below as the object "db-2" while its spec name is "db", so a dependency on "db" is
// resolved by spec name and not by object name. Both settings are required from the user. kAppSpec
// gives "password" a fixed value, which leaves "tier" as the one setting in the dependency schema
// of the app.
constexpr const char* kDbSpec = R"({
  "name": "db", "version": "2.0.0",
  "podspec": {"containers": [{"name": "db", "image": "db:2"}]},
  "clusters": [{"name": "main", "sizing": {"initial": 1, "minimum": 1, "maximum": 1}}],
  "settings": [
    {"name": "password", "from": ["user"], "required": true, "schema": {"type": "string"}},
    {"name": "tier", "from": ["user"], "required": true, "schema": {"enum": ["a", "b"]}}]
})";

// The least a definition needs to pass the complete validation.
constexpr const char* kMinimalSpec =
    R"({"name":"app","version":"1.0.0",)"
    R"("podspec":{"containers":[{"name":"m","image":"i"}]},)"
    R"("clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1}}]})";

// Runs single passes by hand against the stored objects, with no manager and no watch. A test
// therefore decides the order in which Definitions are labelled, and a Definition that another one
// refers to needs its own pass first.
class DefinitionReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    // The reconciler and the lookup below share the same wrapper, so setting `lagging` hides
    // Definitions from the uniqueness check and from the resolving of references alike.
    common_ = Common("Definition", &lagging_);
    // Filled through a pointer to non-const and then stored as a pointer to const, the type that
    // the reconciler's constructor takes.
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&lagging_)};
    merger_ = merger;
  }

  static v1::Definition Def(const std::string& name, std::string_view spec_json) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    // Parses straight into the new spec. A failed parse is reported with the JSON text but does
    // not stop the caller, since EXPECT is used in a function that returns a value.
    Error err = record::json::Unmarshal(spec_json, def.spec.emplace());
    EXPECT_FALSE(err) << err.Message() << "\n" << spec_json;
    return def;
  }
  // Returns the Definition as `Put` hands it back. Tests take the UID from it to work out the
  // expected labels and owner reference.
  v1::Definition PutDef(const std::string& name, std::string_view spec_json) {
    return Put(Def(name, spec_json));
  }
  // Replaces the spec of a stored Definition.
  void SetSpec(const std::string& name, std::string_view spec_json) {
    // Starts from the stored object so that its labels, UID, status and resource version stay, and
    // replaces the spec as a whole. Nothing of an earlier spec is left over, which lets a test run
    // several specs through one Definition.
    v1::Definition def = Stored<v1::Definition>(name, "vendor");
    def.spec = Def(name, spec_json).spec;
    Error err = client_.Update(def);
    ASSERT_FALSE(err) << err.Message();
  }

  // Builds a new reconciler for each pass, so whatever one pass leaves for the next has to be in
  // the store. An error in the result is what a manager would retry on.
  Result<kube::ReconcileResult> Pass(const std::string& name) {
    DefinitionReconciler r(common_, merger_);
    return r.Reconcile({"vendor", name}, {});
  }
  // One pass that must end without an error for the manager.
  void Quiet(const std::string& name) {
    // A pass may end here with the phase "error" or "waiting" and still be quiet, so callers check
    // the phase themselves. The ASSERT leaves this helper only; the test goes on after a failure.
    Result<kube::ReconcileResult> r = Pass(name);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Copies the common part of the status. Without a status it gives a blank one, so a comparison
  // with an expected phase fails and nothing empty is dereferenced.
  v1::CommonStatus Status(const std::string& name) {
    const v1::Definition def = Stored<v1::Definition>(name, "vendor");
    return def.status.has_value() ? static_cast<const v1::CommonStatus&>(*def.status)
                                  : v1::CommonStatus{};
  }
  std::optional<v1::Settings> SettingsOf(const std::string& name) {
    v1::Settings s;
    // Any failure of the read counts as no Settings, not just a missing object.
    if (client_.Get({"vendor", name}, s)) return std::nullopt;
    return s;
  }
  static std::string Json(const v1::SettingsSpec& spec) {
    Result<std::string> out = record::json::Marshal(spec);
    // On failure the error text takes the place of the JSON, so the comparison in the test shows
    // why marshalling failed.
    return out ? *out : out.error().Message();
  }

  // Declared before the two members that hold its address, so it is constructed before them and
  // destroyed after them.
  LaggingClient lagging_{client_};
  reconciler::CommonReconciler common_;
  std::shared_ptr<const merge::Definition> merger_;
};

// Follows one complete definition from its spec to the exact Settings object. The dependency is
// stored and passed first, because the lookup works on the labels that a pass writes.
TEST_F(DefinitionReconcilerTest, ADefinitionBecomesReadyWithItsSettings) {
  const v1::Definition db = PutDef("db-2", kDbSpec);
  Quiet("db-2");  // labelled, so that the lookup finds it
  const v1::Definition app = PutDef("app-1", kAppSpec);
  Result<kube::ReconcileResult> r = Pass("app-1");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // A successful pass asks to be run again after five minutes, even though nothing failed.
  EXPECT_EQ(r->requeue_after, 5min);

  // The dependency's UID is among the labels: its Settings carry its schema, so its change must
  // reach this Definition.
  const v1::Definition def = Stored<v1::Definition>("app-1", "vendor");
  // Compares the whole map, so a label too many fails as well. The label of a referenced
  // Definition has its UID in the key and an empty value.
  EXPECT_EQ(def.labels,
            (std::map<std::string, std::string>{{v1::LabelSpecName, "app"},
                                                {v1::LabelSpecVersion, "1.0.0"},
                                                {v1::LabelDefinition, app.uid},
                                                {v1::LabelPrefixIncludes + db.uid, ""}}));
  EXPECT_EQ(Status("app-1").phase, "ready");
  EXPECT_EQ(Status("app-1").reason, "");

  std::optional<v1::Settings> set = SettingsOf("app-1");
  ASSERT_TRUE(set.has_value());
  // The Settings get the three identifying labels, but not the one for the dependency's UID that
  // the Definition itself carries.
  EXPECT_EQ(set->labels, (std::map<std::string, std::string>{{v1::LabelSpecName, "app"},
                                                             {v1::LabelSpecVersion, "1.0.0"},
                                                             {v1::LabelDefinition, app.uid}}));
  EXPECT_EQ(set->annotations.at(v1::AnnotationSettingsVersion), "v1.2.8");
  // The controlling owner reference ties the Settings to this very Definition by UID; it is what
  // lets them be removed together with it.
  ASSERT_EQ(set->owner_references.size(), 1U);
  EXPECT_EQ(set->owner_references[0].uid, app.uid);
  EXPECT_EQ(set->owner_references[0].kind, "Definition");
  EXPECT_TRUE(set->owner_references[0].controller.value_or(false));
  ASSERT_TRUE(set->spec.has_value());
  // "size" is in the schema and "token" is not, because "token" comes from "uid" and not from the
  // user. "replicas" is marked required but may also come from "env", so it is offered without
  // being in a required list, while "size", with the user as its one source, is in it. In the
  // sizing setup the flags are dropped: the first initial entry keeps its settings, the null entry
  // becomes {}, and "additional", which held flags alone, disappears. "admin" has no settings and
  // so gets no schema.
  EXPECT_EQ(
      Json(*set->spec),
      R"({"schema":{"additionalProperties":false,"properties":{"size":{"minimum":1,"type":"integer"}},)"
      R"("required":["size"],"type":"object"},"limits":{"cpu":"2"},"name":"app","version":"1.0.0",)"
      R"("clusters":[{"schema":{"additionalProperties":false,"properties":{"replicas":{"type":"integer"}},)"
      R"("type":"object"},"limits":{"ram":"1Gi"},"name":"web","sizing":{"initial":2,"increment":1,)"
      R"("minimum":1,"maximum":4,"setup":{"initial":[{"settings":[{"key":"s","value":"x"}]},{}]}},)"
      R"("nodes":{"schema":{"additionalProperties":false,"properties":{"disk":{"type":"string"}},)"
      R"("required":["disk"],"type":"object"}},"endpoints":[{"schema":{"additionalProperties":false,)"
      R"("properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"http",)"
      R"("network":"loadbalanced","ports":[{"name":"http","port":80},{"name":"alt","protocol":"UDP",)"
      R"("port":81}]},{"name":"admin","network":"direct","ports":[{"port":9000}]}]}],)"
      R"("dependencies":{"db":{"schema":{"additionalProperties":false,"properties":{"tier":{"enum":["a","b"]}},)"
      R"("required":["tier"],"type":"object"}}},"operator":{"version":"1"}})");

  // A second pass writes nothing.
  store_.ClearWrites();
  Quiet("app-1");
  // The record of writes includes status updates, so the pass must also leave out a status that
  // has not changed. Otherwise its own write could set off the next pass.
  EXPECT_TRUE(store_.Writes().empty());
}

// The pass writes the labels and then looks the Definition up by listing. An empty listing means
// that its own labels are not visible yet, which is a reason to wait and not a failure.
TEST_F(DefinitionReconcilerTest, WaitsUntilTheListingShowsIt) {
  PutDef("app-1", R"({"name":"app","version":"1.0.0","onlyinclude":true})");
  lagging_.lagging = true;
  Quiet("app-1");  // marked waiting: no retry by the manager
  EXPECT_EQ(Status("app-1").phase, "waiting");
  EXPECT_EQ(Status("app-1").reason, "registering version");
  // The labels are stored although the pass stopped early. The next pass finds them once the
  // listing catches up, and can then go on to "ok".
  EXPECT_EQ(Stored<v1::Definition>("app-1", "vendor").labels.at(v1::LabelSpecName), "app");
  lagging_.lagging = false;
  Quiet("app-1");
  EXPECT_EQ(Status("app-1").phase, "ok");
}

TEST_F(DefinitionReconcilerTest, AnIncludeOnlyDefinitionIsCheckedButNotMerged) {
  // It includes a definition that does not exist, and has a user setting without schema: neither
  // is looked at, since it is neither merged nor given a schema.
  PutDef("base", R"({"name":"base","version":"1.0.0","onlyinclude":true,)"
                 R"("includes":[{"name":"nowhere"}],"clusters":[{"name":"c"}]})");
  Quiet("base");
  EXPECT_EQ(Status("base").phase, "ok");
  EXPECT_EQ(Status("base").reason, "");
  // No Settings object is written for an include-only Definition, even when its pass succeeds.
  EXPECT_FALSE(SettingsOf("base").has_value());

  // Its own spec is validated (in partial mode) before and after.
  SetSpec("base", R"({"name":"base","version":"1.0.0","onlyinclude":true,)"
                  R"("settings":[{"name":"s","from":["nowhere"]}]})");
  // "nowhere" is not an accepted source for a setting. Unlike the missing include above, this is a
  // fault in the Definition's own spec, so validation finds it, and the error is handed to the
  // manager for a retry.
  Result<kube::ReconcileResult> r = Pass("base");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(Status("base").phase, "error");
  // `rfind` with position 0 can match at the start only, so this is a prefix test. The rest of the
  // validator's message is left open.
  EXPECT_EQ(Status("base").reason.rfind("pre validation .spec.settings[0].from", 0), 0U)
      << Status("base").reason;
}

// Uniqueness is judged by the labels, not by the specs in the store. When "b" is passed first, "a"
// is stored but unlabelled, so "b" is found alone. The pass of "a" then labels it and finds two,
// and the next pass of "b" finds the same two.
TEST_F(DefinitionReconcilerTest, DuplicatesBothFail) {
  PutDef("b", R"({"name":"app","version":"1.0.0","onlyinclude":true})");
  PutDef("a", R"({"name":"app","version":"1.0.0","onlyinclude":true})");
  Quiet("b");  // alone in the listing yet: ok
  for (const char* name : {"a", "b"}) {
    Result<kube::ReconcileResult> r = Pass(name);
    ASSERT_FALSE(r.has_value()) << name;  // retried by the manager
    // The error carries both markers, so callers can test for a failed lookup in general or for
    // the wrong number of results. The reason shows the two messages on separate lines.
    EXPECT_TRUE(Is(r.error(), objerror::ErrUnableToLookup));
    EXPECT_TRUE(Is(r.error(), objerror::ErrExpectedExactlyOneResult));
    EXPECT_EQ(Status(name).phase, "error") << name;
    // The names are expected as [a b] although "b" was stored first. A fixed order gives both
    // Definitions the same reason and keeps repeated passes from changing the status.
    EXPECT_EQ(Status(name).reason,
              "unable to lookup\nexpected exactly one result: too many Definition found: [a b]")
        << name;
  }
}

TEST_F(DefinitionReconcilerTest, LabelValuesTheServerWouldRefuseFailForGood) {
  // The three specs fail on different rules: "+" is not allowed in a label value, the long name
  // has 65 characters where 63 are allowed, and a quote is not allowed either. The last reason
  // shows the quote as it is, without escaping.
  const struct {
    const char* spec;
    const char* reason;
  } cases[] = {
      {R"({"name":"app","version":"1.0.0+build.1"})",
       "invalid label value \"1.0.0+build.1\" of spec.version: a valid label must be"},
      {R"({"name":"a123456789b123456789c123456789d123456789e123456789f123456789g1234","version":"1.0.0"})",
       "of spec.name: must be no more than 63 characters"},
      {R"({"name":"a\"b","version":"1"})", "invalid label value \"a\"b\" of spec.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    PutDef("bad", c.spec);
    store_.ClearWrites();
    // The same spec would fail again on a retry, so the pass reports the error in the status and
    // returns success to the manager.
    Quiet("bad");  // permanent: not retried
    EXPECT_EQ(Status("bad").phase, "error");
    // Searches anywhere in the text, since two of the expected pieces do not include the start of
    // the reason.
    EXPECT_NE(Status("bad").reason.find(c.reason), std::string::npos) << Status("bad").reason;
    // The values are checked before the labels are written, so a refused value leaves no label
    // behind.
    EXPECT_FALSE(Stored<v1::Definition>("bad", "vendor").labels.contains(v1::LabelSpecName));
    ASSERT_EQ(store_.Writes().size(), 1U);  // the status only
    EXPECT_EQ(store_.Writes()[0].verb, Verb::kUpdateStatus);
    // The next case stores its Definition under the same name, so this one has to go first.
    ASSERT_FALSE(client_.Delete(Stored<v1::Definition>("bad", "vendor")));
  }
}

// Bad input on a definition that was ready: the phase "error" with the reason, the Settings
// object as it was.
TEST_F(DefinitionReconcilerTest, FailuresLeaveTheSettingsAlone) {
  PutDef("db-2", kDbSpec);
  Quiet("db-2");
  // The rows cover the stages of a pass from merge to final validation. The row "include loop"
  // asks for "app" at version 0.9.0 while the stored one is 1.0.0, so it ends in a failed lookup.
  // The last two rows reach the same missing sizing by different ways: once through the included
  // "holey" and once from the Definition's own cluster.
  const struct {
    const char* what;
    std::string spec;
    const char* reason;  // the start of the reason
  } cases[] = {
      {"schema null",
       R"({"name":"app","version":"1.0.0","settings":[{"name":"s","from":["user"],"schema":null}]})",
       "unable to unmarshal definition schema for s: schema must be a JSON object"},
      {"schema no object",
       R"({"name":"app","version":"1.0.0","settings":[{"name":"s","from":["user"],"schema":[1]}]})",
       "unable to unmarshal definition schema for s: schema must be a JSON object"},
      {"missing include",
       R"({"name":"app","version":"1.0.0","includes":[{"vendor":"vendor","name":"gone"}]})",
       "unable to find include definition: no match found in any lookupers for definition "
       "vendor/gone@"},
      {"include loop",
       R"({"name":"app","version":"1.0.0","extends":[{"vendor":"vendor","name":"app","version":"0.9.0"}]})",
       "unable to find extend definition"},
      {"missing dependency",
       R"({"name":"app","version":"1.0.0","dependencies":{"x":{"vendor":"vendor","name":"gone"}}})",
       "unable to find dependency definition: no match found"},
      {"invalid include: found after the merge",
       R"({"name":"app","version":"1.0.0","includes":[{"name":"holey"}]})",
       "post validation .spec.clusters[0].sizing: cannot be blank"},
      {"invalid merged result", R"({"name":"app","version":"1.0.0","clusters":[{"name":"web"}]})",
       "post validation .spec.clusters[0].sizing: cannot be blank"},
  };
  PutDef("holey",
         R"({"name":"holey","version":"1.0.0","onlyinclude":true,)"
         R"("podspec":{"containers":[{"name":"m","image":"i"}]},"clusters":[{"name":"c"}]})");
  // Its cluster has no sizing, which passes here because an include-only Definition is validated
  // in partial mode. The pass also labels it, so that "app-1" can include it below.
  Quiet("holey");
  ASSERT_EQ(Status("holey").phase, "ok");
  PutDef("app-1", kAppSpec);
  Quiet("app-1");
  ASSERT_EQ(Status("app-1").phase, "ready");
  // A copy taken while the Definition is "ready". Its resource version is the mark that the loop
  // compares with.
  const v1::Settings before = *SettingsOf("app-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases run one after another on the same Definition, and since the spec is replaced as a
    // whole, a fault of one row cannot reach the next.
    SetSpec("app-1", c.spec);
    Result<kube::ReconcileResult> r = Pass("app-1");
    EXPECT_FALSE(r.has_value());  // retried with the growing delay
    EXPECT_EQ(Status("app-1").phase, "error");
    EXPECT_EQ(Status("app-1").reason.rfind(c.reason, 0), 0U) << Status("app-1").reason;
    // A write that changed the object would give it a new resource version, so an equal one shows
    // that the failed pass did not touch the Settings. A service keeps its last good schema while
    // its Definition is in error.
    EXPECT_EQ(SettingsOf("app-1")->resource_version, before.resource_version);
  }
}

// The cycle lies between two dependencies and does not include "app-1" itself.
TEST_F(DefinitionReconcilerTest, DependencyCyclesEndInAnError) {
  PutDef(
      "a",
      R"({"name":"a","version":"1.0.0","onlyinclude":true,"dependencies":{"b":{"vendor":"vendor","name":"b"}}})");
  PutDef(
      "b",
      R"({"name":"b","version":"1.0.0","onlyinclude":true,"dependencies":{"a":{"vendor":"vendor","name":"a"}}})");
  // Both end quietly although they depend on each other: an include-only Definition is not merged,
  // so its dependencies are not followed. These passes are needed to label them for the lookup.
  Quiet("a");
  Quiet("b");
  PutDef("app-1",
         R"({"name":"app","version":"1.0.0","dependencies":{"a":{"vendor":"vendor","name":"a"}}})");
  // The merge goes from "app-1" to "a", on to "b" and back to "a". The second arrival at "a" ends
  // the pass, and the reason names "vendor/a" as the one met twice.
  EXPECT_FALSE(Pass("app-1").has_value());
  EXPECT_EQ(Status("app-1").phase, "error");
  EXPECT_EQ(Status("app-1").reason, "loop detected: vendor/a has already been processed");
  EXPECT_FALSE(SettingsOf("app-1").has_value());
}

TEST_F(DefinitionReconcilerTest, AFailedSettingsWriteIsShown) {
  PutDef("app-1", kMinimalSpec);
  // Fails a single create of a Settings object; the steps before it run as usual. With `times` at
  // 1 the fault is used up by the first pass, so the retry succeeds.
  store_.Inject(Injection{.verb = Verb::kCreate,
                          .kind = {"service.qel.vorn", "v1", "Settings"},
                          .error = Error::New("disk full"),
                          .times = 1});
  EXPECT_FALSE(Pass("app-1").has_value());
  EXPECT_EQ(Status("app-1").phase, "error");
  // The message of the store is kept at the end, after the action, the kind and the namespaced
  // name.
  EXPECT_EQ(Status("app-1").reason, "unable to create Settings \"vendor/app-1\": disk full");
  EXPECT_FALSE(SettingsOf("app-1").has_value());
  Quiet("app-1");  // the retry
  EXPECT_EQ(Status("app-1").phase, "ready");

  // Now the read fails, before it is known whether the Settings exist. The pass must report this
  // and not take it for a missing object, which would lead to a create.
  store_.Inject(Injection{.verb = Verb::kGet,
                          .kind = {"service.qel.vorn", "v1", "Settings"},
                          .error = Error::New("timeout"),
                          .times = 1});
  EXPECT_FALSE(Pass("app-1").has_value());
  EXPECT_EQ(Status("app-1").reason, "unable to fetch settings: timeout");
}

// Runs three specs through one Definition to show what a rewrite of existing Settings replaces and
// what it keeps.
TEST_F(DefinitionReconcilerTest, SettingsFollowTheDefinition) {
  PutDef("db-2", kDbSpec);
  Quiet("db-2");
  PutDef("app-1", kAppSpec);
  Quiet("app-1");
  // Written before in an older layout, with labels and annotations of others.
  v1::Settings set = *SettingsOf("app-1");
  // An older layout version must be replaced by the current one, while the label and the
  // annotation set below belong to others and must survive the pass.
  set.annotations[v1::AnnotationSettingsVersion] = "v1.0.0";
  set.annotations["other"] = "kept";
  set.labels["mine"] = "kept";
  ASSERT_FALSE(client_.Update(set));

  // The operator block and the dependency go; a setting of a dependency and the cluster stay
  // only as far as the definition has them now.
  SetSpec("app-1",
          R"({"name":"app","version":"1.0.0","podspec":{"containers":[{"name":"m","image":"i"}]},)"
          R"("settings":[{"name":"s","from":["user"],"schema":{}}],)"
          R"("clusters":[{"name":"we\"b\\","sizing":{"initial":1,"minimum":1,"maximum":1},)"
          R"("settings":[{"name":"c","from":["user"],"required":true,"schema":{}}],)"
          R"("provides":[{"name":"h\"t","network":"direct","servicespec":{"ports":[{"port":1}]},)"
          R"("settings":[{"name":"p","from":["user"],"schema":{}}]}]}]})");
  // The cluster and endpoint names in this spec hold quotes and a backslash, and must come out of
  // the schema calculation unchanged. The empty schemas {} are valid, unlike the null in the
  // failure cases above.
  Quiet("app-1");
  set = *SettingsOf("app-1");
  EXPECT_EQ(set.annotations.at(v1::AnnotationSettingsVersion), "v1.2.8");
  EXPECT_EQ(set.annotations.at("other"), "kept");
  EXPECT_EQ(set.labels.at("mine"), "kept");
  // The limits and the operator block are gone because the definition no longer has them. "s" is
  // not marked required, so the service schema has no required list, while "c" is required from
  // the user and is listed in its cluster.
  EXPECT_EQ(
      Json(*set.spec),
      // The required list that held only "clusters" is gone; the stale dependency entry stays.
      R"({"schema":{"additionalProperties":false,"properties":{"s":{}},"type":"object"},"name":"app",)"
      R"("version":"1.0.0","clusters":[{"schema":{"additionalProperties":false,"properties":{"c":{}},)"
      R"("required":["c"],"type":"object"},"name":"we\"b\\","sizing":{"initial":1,"minimum":1,"maximum":1},)"
      R"("endpoints":[{"schema":{"additionalProperties":false,"properties":{"p":{}},"type":"object"},)"
      R"("name":"h\"t","network":"direct","ports":[{"port":1}]}]}],)"
      R"("dependencies":{"db":{"schema":{"additionalProperties":false,"properties":{"tier":{"enum":["a","b"]}},)"
      R"("required":["tier"],"type":"object"}}}})");

  // Without any user setting: the empty object schema, every cluster and endpoint listed.
  SetSpec("app-1",
          R"({"name":"app","version":"1.0.0","podspec":{"containers":[{"name":"m","image":"i"}]},)"
          R"("clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1},"nodes":{},)"
          R"("provides":[{"name":"e","network":"direct","servicespec":{"ports":[{"port":1},)"
          R"({"name":"big","port":4294967297},{"name":"neg","port":-2147483649}]}}]}]})");
  Quiet("app-1");
  set = *SettingsOf("app-1");
  // The empty "nodes" block and the endpoint without settings add no schema entries. The two large
  // ports lie outside 32 bits: 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, and
  // -2147483649 is one below the smallest signed value. Both ports stay in the list by name,
  // without a number.
  EXPECT_EQ(
      Json(*set.spec),
      R"({"schema":{"additionalProperties":false,"type":"object"},"name":"app","version":"1.0.0",)"
      R"("clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1},)"
      // A port number out of the field's range is not carried over.
      R"("endpoints":[{"name":"e","network":"direct","ports":[{"port":1},{"name":"big"},{"name":"neg"}]}]}],)"
      R"("dependencies":{"db":{"schema":{"additionalProperties":false,"properties":{"tier":{"enum":["a","b"]}},)"
      R"("required":["tier"],"type":"object"}}}})");
}

// A Definition may be deleted between the request and its pass, so a missing object is a normal
// end.
TEST_F(DefinitionReconcilerTest, AGoneDefinitionEndsThePassQuietly) {
  Result<kube::ReconcileResult> r = Pass("nothing");
  ASSERT_TRUE(r.has_value());
  // Zero means that no later pass is planned, in contrast to the five minutes after a success.
  EXPECT_EQ(r->requeue_after, 0ns);
  // Fails the next read with an error other than "not found". This one must reach the manager, as
  // the Definition may well exist and still need its pass.
  store_.Inject(Injection{.verb = Verb::kGet, .error = Error::New("down"), .times = 1});
  r = Pass("nothing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to fetch object: down");
}

}  // namespace
}  // namespace tessaly::controllers::service
