/*
 * Checks how definition specs are validated: which failures a JSON spec yields, with what text,
 * code and order, in partial and in complete mode. A case travels from JSON through Spec into
 * DefinitionSpec or a DefinitionValidator method, and Failures or Text flattens the resulting
 * Error into strings to compare. DefinitionSpec can rewrite the spec it is handed, so the table
 * tests parse a fresh one for each mode. Two tests replace process-wide validator state in v1 and
 * must put it back, or later tests in the same process would meet it. The path, rule and
 * uniqueness helpers are also tested on their own.
 */
#include "utils/validate/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "errlist/errlist.h"

namespace tessaly::validate {
namespace {

// A parse failure is recorded without ending the test, because EXPECT_FALSE is non-fatal: the
// caller still gets a spec, perhaps half filled, and its own checks may then fail as well. When a
// table test reports several errors, read the one carrying the JSON text first.
v1::DefinitionSpec Spec(std::string_view json) {
  v1::DefinitionSpec spec;
  const Error err = record::json::Unmarshal(json, spec);
  EXPECT_FALSE(err) << err.Message() << "\n" << json;
  return spec;
}

std::string Text(const Error& err) { return err ? err.Message() : "<none>"; }

// The texts of a result, one per failure.
std::vector<std::string> Failures(const Error& err) {
  // A list error is split into its members in order. An error that is not a list has no members,
  // so it is put in as the single entry; without that step a lone failure would look like success.
  // No error at all gives an empty vector, which is what a valid spec is compared with.
  std::vector<std::string> out;
  std::vector<Error> members = errlist::Errors(err);
  if (members.empty() && err) members.push_back(err);
  for (const Error& e : members) out.push_back(e.Message());
  return out;
}

using Texts = std::vector<std::string>;

// Holds one spec with the failures expected of it in each mode. The complete list need not be the
// partial list with more entries at its end: a missing value can be told between two partial
// failures, as with the sizing of clusters[0], which comes before the duplicate name of
// clusters[1]. Both lists therefore have to be written out in full.
struct Case {
  const char* what;
  const char* spec;  // the JSON of the spec
  Texts partial;     // failures in partial mode, in order
  Texts complete;    // failures in complete mode, in order
};

// A complete definition: no failure in either mode. Cases below start from it or from nothing.
constexpr const char* kValid = R"({
  "name": "db", "version": "1.2.3",
  "flags": [{"key": "f", "from": "value", "value": 1, "to": "label"}],
  "settings": [{"name": "size", "from": ["user"], "schema": {"type": "integer"}}],
  "limits": {"cpu": "1"}, "podspec": {"containers": [{"name": "c"}]},
  "dependencies": {"cache": {"name": "redis", "settings": [{"name": "a.b", "from": "value", "value": 2}]}},
  "clusters": [{
    "name": "main", "sizing": {"initial": 1, "minimum": 1, "maximum": 3,
      "setup": {"initial": [{"flags": [{"key": "k", "value": 1}]}], "additional": {}}},
    "topologyqueries": [{"name": "peers", "format": "array", "scope": "global", "flags": [{"key": "a", "value": "x"}]}],
    "provides": [{"name": "sql", "network": "direct", "servicespec": {}, "filter": [{"key": "k", "value": true}]}],
    "consumes": [{"dependency": "cache", "endpoint": "redis"}]
  }]
})";

// Order is part of each expectation and shows the passes of the validation. In the sizings case
// the blank bounds of clusters[3] come before the comparison failure of clusters[0], so numbers
// are compared in a later pass. For {initial 1, minimum 4, maximum 2} just the minimum against the
// maximum is told, although 1 is also below 4. An increment of 9 over a maximum of 3 is accepted.
// References are unique by name alone: vendor "x" with name "b" still collides with a plain "b".
const Case kCases[] = {
    {"valid", kValid, {}, {}},
    {"empty spec",
     "{}",
     {".spec.name: cannot be blank", ".spec.version: cannot be blank"},
     {".spec.name: cannot be blank", ".spec.version: cannot be blank",
      ".spec.clusters[]: cannot be blank"}},
    {"no version",
     R"({"name": "a", "clusters": [{"name": "c", "sizing": {}}]})",
     {".spec.version: cannot be blank"},
     {".spec.version: cannot be blank", ".spec.clusters[0].sizing.initial: cannot be blank",
      ".spec.clusters[0].sizing.minimum: cannot be blank",
      ".spec.clusters[0].sizing.maximum: cannot be blank"}},
    {"versions",
     R"({"name": "a", "version": "1.2"})",
     {".spec.version: must be a valid semantic version"},
     {".spec.version: must be a valid semantic version", ".spec.clusters[]: cannot be blank"}},
    {"leading v",
     R"({"name": "a", "version": "v1.2.3"})",
     {},
     {".spec.clusters[]: cannot be blank"}},
    {"clusters named twice and thrice",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "db"}, {"name": "db"}, {"name": "db"}]})",
     {".spec.clusters[1].name 'db' already defined at index 0",
      ".spec.clusters[2].name 'db' already defined at index 0"},
     {".spec.clusters[0].sizing: cannot be blank",
      ".spec.clusters[1].name 'db' already defined at index 0",
      ".spec.clusters[1].sizing: cannot be blank",
      ".spec.clusters[2].name 'db' already defined at index 0",
      ".spec.clusters[2].sizing: cannot be blank"}},
    {"onlyinclude with extends: partial in every mode, plus the extra rule",
     R"({"name": "a", "version": "1.0.0", "onlyinclude": true, "extends": [{"name": "b"}],
         "includes": [{"name": "c"}]})",
     {".spec.extends[]: must be blank"},
     {".spec.extends[]: must be blank"}},
    {"references left",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1}}],
         "extends": [{"name": "b"}, {"vendor": "x", "name": "b"}, {}], "includes": [{"name": "c"}, null]})",
     {".spec.extends[1].name 'b' already defined at index 0",
      ".spec.extends[2].name: cannot be blank", ".spec.includes[1].name: cannot be blank"},
     {".spec.extends[1].name 'b' already defined at index 0",
      ".spec.extends[2].name: cannot be blank", ".spec.includes[1].name: cannot be blank",
      ".spec.extends[]: must be blank", ".spec.includes[]: must be blank"}},
    {"absent cluster entry",
     R"({"name": "a", "version": "1.0.0", "clusters": [null]})",
     {},
     {".spec.clusters[0].name: cannot be blank", ".spec.clusters[0].sizing: cannot be blank"}},
    {"network values",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1},
         "provides": [{"name": "e", "network": "lb", "servicespec": {}}, {"name": "f", "servicespec": {}}]}]})",
     {".spec.clusters[0].provides[0].network: must be a valid value (one of loadbalanced, direct), "
      "got 'lb'"},
     {".spec.clusters[0].provides[0].network: must be a valid value (one of loadbalanced, direct), "
      "got 'lb'",
      ".spec.clusters[0].provides[1].network: cannot be blank"}},
    {"sizing without setup, endpoint without service spec",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c", "sizing": {"minimum": 1},
         "provides": [{"name": "e", "network": "direct"}]}]})",
     {},
     {".spec.clusters[0].sizing.initial: cannot be blank",
      ".spec.clusters[0].sizing.maximum: cannot be blank",
      ".spec.clusters[0].provides[0].servicespec: cannot be blank"}},
    {"setting sources",
     R"({"name": "a", "version": "1.0.0", "settings": [{"name": "s", "from": ["env", "file"], "schema": {}},
         {"name": "s"}, {"from": ["Env"]}]})",
     {".spec.settings[0].from[1]: must be a valid value (one of env, event, user, uid), got 'file'",
      ".spec.settings[1].name 's' already defined at index 0",
      ".spec.settings[2].name: cannot be blank",
      ".spec.settings[2].from[0]: must be a valid value (one of env, event, user, uid), got 'Env'"},
     {".spec.settings[0].from[1]: must be a valid value (one of env, event, user, uid), got 'file'",
      ".spec.settings[1].name 's' already defined at index 0",
      ".spec.settings[1].from: cannot be blank", ".spec.settings[1].schema: cannot be blank",
      ".spec.settings[2].name: cannot be blank",
      ".spec.settings[2].from[0]: must be a valid value (one of env, event, user, uid), got 'Env'",
      ".spec.settings[2].schema: cannot be blank", ".spec.clusters[]: cannot be blank"}},
    {"dependency overrides, in key order",
     R"({"name": "a", "version": "1.0.0", "dependencies": {
         "zz": {"settings": [{"name": "x", "from": "value"}, {"name": "x", "from": "setting"}]},
         "aa": {"settings": [{"from": "other"}, {"name": "y"}]}}})",
     {".spec.dependencies.aa.settings[0].name: cannot be blank",
      ".spec.dependencies.aa.settings[0].from: must be a valid value (one of value, setting), got "
      "'other'",
      ".spec.dependencies.zz.settings[1].name 'x' already defined at index 0"},
     {".spec.dependencies.aa.settings[0].name: cannot be blank",
      ".spec.dependencies.aa.settings[0].from: must be a valid value (one of value, setting), got "
      "'other'",
      ".spec.dependencies.aa.settings[1].from: cannot be blank",
      ".spec.dependencies.zz.settings[0].value: cannot be blank",
      ".spec.dependencies.zz.settings[1].name 'x' already defined at index 0",
      ".spec.dependencies.zz.settings[1].setting: cannot be blank",
      ".spec.clusters[]: cannot be blank"}},
    {"flags: targets, then the flag loop, then the complete loop",
     R"({"name": "a", "version": "1.0.0", "flags": [{"key": "a", "to": "label"}, {"key": "a", "to": "lbl", "from": "x"},
         {"to": "lbl", "from": "value"}]})",
     {".spec.flags[1].to: must be a valid value (one of label, annotation), got 'lbl'",
      ".spec.flags[2].to: must be a valid value (one of label, annotation), got 'lbl'",
      ".spec.flags[1].key 'a' already defined at index 0",
      ".spec.flags[1].from: must be a valid value (one of value, setting, env, event), got 'x'",
      ".spec.flags[2].key: cannot be blank"},
     {".spec.flags[1].to: must be a valid value (one of label, annotation), got 'lbl'",
      ".spec.flags[2].to: must be a valid value (one of label, annotation), got 'lbl'",
      ".spec.flags[1].key 'a' already defined at index 0",
      ".spec.flags[1].from: must be a valid value (one of value, setting, env, event), got 'x'",
      ".spec.flags[2].key: cannot be blank", ".spec.flags[0].from: cannot be blank",
      ".spec.flags[2].value: cannot be blank", ".spec.clusters[]: cannot be blank"}},
    {"consumed endpoints: one per dependency",
     R"({"name": "a", "version": "1.0.0", "dependencies": {"db": {"name": "pg"}, "q": {"name": "mq"}},
         "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1},
         "consumes": [{"dependency": "db", "endpoint": "a"}, {"dependency": "db", "endpoint": "b"}, {"dependency": "q"}, {}]}]})",
     {".spec.clusters[0].consumes[1].name 'db' already defined at index 0",
      ".spec.clusters[0].consumes[3].dependency: cannot be blank"},
     {".spec.clusters[0].consumes[1].name 'db' already defined at index 0",
      ".spec.clusters[0].consumes[2].endpoint: cannot be blank",
      ".spec.clusters[0].consumes[3].dependency: cannot be blank",
      ".spec.clusters[0].consumes[3].endpoint: cannot be blank"}},
    {"topology queries",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1},
         "topologyqueries": [{"name": "q", "scope": "global"}, {"name": "q", "format": "list", "scope": "instance"}]}]})",
     {".spec.clusters[0].topologyqueries[1].name 'q' already defined at index 0",
      ".spec.clusters[0].topologyqueries[1].format: must be a valid value (one of array, bool, "
      "dict, entry, fqdn), got 'list'"},
     {".spec.clusters[0].topologyqueries[0].format: cannot be blank",
      ".spec.clusters[0].topologyqueries[0].flags: cannot be blank",
      ".spec.clusters[0].topologyqueries[1].name 'q' already defined at index 0",
      ".spec.clusters[0].topologyqueries[1].format: must be a valid value (one of array, bool, "
      "dict, entry, fqdn), got 'list'"}},
    {"key values of presets and filters; null is a value",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1,
         "setup": {"initial": [{"flags": [{"value": 1}], "settings": [{"value": 1}]}], "additional": {"flags": [{"key": "k", "value": null}, {"key": "j"}]}}},
         "provides": [{"name": "e", "network": "direct", "servicespec": {}, "filter": [{}, {}]}]}]})",
     {".spec.clusters[0].sizing.setup.initial[0].flags[0].key: cannot be blank",
      ".spec.clusters[0].sizing.setup.initial[0].settings[0].key: cannot be blank",
      ".spec.clusters[0].provides[0].filter[0].key: cannot be blank",
      ".spec.clusters[0].provides[0].filter[1].key '' already defined at index 0",
      ".spec.clusters[0].provides[0].filter[1].key: cannot be blank"},
     {".spec.clusters[0].sizing.setup.initial[0].flags[0].key: cannot be blank",
      ".spec.clusters[0].sizing.setup.initial[0].settings[0].key: cannot be blank",
      ".spec.clusters[0].sizing.setup.additional.flags[1].value: cannot be blank",
      ".spec.clusters[0].provides[0].filter[0].key: cannot be blank",
      ".spec.clusters[0].provides[0].filter[1].key '' already defined at index 0",
      ".spec.clusters[0].provides[0].filter[1].key: cannot be blank",
      ".spec.clusters[0].provides[0].filter[0].value: cannot be blank",
      ".spec.clusters[0].provides[0].filter[1].value: cannot be blank"}},
    {"cluster metadata is checked under the cluster's path",
     R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1},
         "flags": [{"key": "k", "from": "nowhere"}], "settings": [{"name": "s", "from": ["user"], "schema": true}],
         "limits": {"cpu": "100", "ram": "1Gi"}, "podspec": {"anything": [1, 2]}}]})",
     {".spec.clusters[0].flags[0].from: must be a valid value (one of value, setting, env, event), "
      "got 'nowhere'"},
     {".spec.clusters[0].flags[0].from: must be a valid value (one of value, setting, env, event), "
      "got 'nowhere'",
      // no Provision could be checked against it: a complete definition is refused for it
      ".spec.clusters[0].settings[0].schema: invalid schema: schema at #/properties/s is not an "
      "object"}},
    {"sizings no merge can mend: the numbers set, in both modes",
     R"({"name": "a", "version": "1.0.0", "clusters": [
         {"name": "a", "sizing": {"initial": 5, "minimum": 1, "maximum": 3}},
         {"name": "b", "sizing": {"initial": 1, "minimum": 4, "maximum": 2}},
         {"name": "c", "sizing": {"initial": 1, "minimum": 2, "maximum": 3}},
         {"name": "d", "sizing": {"initial": 5}},
         {"name": "e", "sizing": {"initial": 3, "minimum": 3, "maximum": 3, "increment": 9}}]})",
     {".spec.clusters[0].sizing.initial: must be no greater than the maximum 3, got 5",
      ".spec.clusters[1].sizing.minimum: must be no greater than the maximum 2, got 4",
      ".spec.clusters[2].sizing.initial: must be no less than the minimum 2, got 1"},
     {".spec.clusters[3].sizing.minimum: cannot be blank",
      ".spec.clusters[3].sizing.maximum: cannot be blank",
      ".spec.clusters[0].sizing.initial: must be no greater than the maximum 3, got 5",
      ".spec.clusters[1].sizing.minimum: must be no greater than the maximum 2, got 4",
      ".spec.clusters[2].sizing.initial: must be no less than the minimum 2, got 1"}},
    {"the sizing of an onlyinclude definition is the includer's to complete",
     R"({"name": "a", "version": "1.0.0", "onlyinclude": true, "clusters": [
         {"name": "a", "sizing": {"initial": 5, "minimum": 4, "maximum": 3}}]})",
     {},
     {}},
    {"user settings named like a provision's reserved members",
     R"({"name": "a", "version": "1.0.0", "settings": [
         {"name": "clusters", "from": ["user"], "schema": {}},
         {"name": "dependencies", "from": ["env", "user"], "schema": {}},
         {"name": "dependencies_", "from": ["user"], "schema": {}}, {"name": "x", "from": ["env"], "schema": {}}],
         "clusters": [{"name": "c", "sizing": {"initial": 1, "minimum": 1, "maximum": 1},
           "settings": [{"name": "clusters", "from": ["user"], "schema": {}}]}]})",
     {".spec.settings[0].name: must not be 'clusters', which holds a provision's cluster settings",
      ".spec.settings[1].name: must not be 'dependencies', which holds a provision's dependency "
      "settings"},
     {".spec.settings[0].name: must not be 'clusters', which holds a provision's cluster settings",
      ".spec.settings[1].name: must not be 'dependencies', which holds a provision's dependency "
      "settings"}},
    {"a reserved name from another source only",
     R"({"name": "a", "version": "1.0.0", "settings": [{"name": "clusters", "from": ["env"]}]})",
     {},
     {".spec.settings[0].schema: cannot be blank", ".spec.clusters[]: cannot be blank"}},
};

// Runs each spec twice, once per mode, and compares the whole list of failures, so an extra
// failure, a lost one or a changed order breaks the case. The case's label and the mode are
// printed with a mismatch, since the loops give no other hint of which entry failed.
TEST(DefinitionSpecTest, TableOfCases) {
  for (const Case& c : kCases) {
    for (const bool partial : {true, false}) {
      // Parsed inside the mode loop, because DefinitionSpec takes a pointer and may migrate the
      // spec in place; the complete run must not start from what the partial run left behind.
      v1::DefinitionSpec spec = Spec(c.spec);
      const Error err = DefinitionSpec(&spec, {"spec"}, partial);
      const Texts& want = partial ? c.partial : c.complete;
      EXPECT_EQ(Failures(err), want) << c.what << (partial ? " (partial)" : " (complete)");
      // One failure stands alone, several are counted.
      if (want.size() == 1) EXPECT_EQ(Text(err), want[0]) << c.what;
      // Only the head of a joined text is checked here: the count, then the first failure and a
      // comma. With two failures the text begins "2 errors: .spec.name: cannot be blank, ". The
      // remaining members were already compared through Failures.
      if (want.size() > 1) {
        EXPECT_TRUE(
            Text(err).starts_with(std::to_string(want.size()) + " errors: " + want[0] + ", "))
            << c.what << ": " << Text(err);
      }
    }
  }
}

// Pins what callers outside the validation can observe: the full joined text, the machine-readable
// code of a failure, and the sentinel that Is can match. Changing a rule's wording or code breaks
// this test even if the same specs are still refused.
TEST(DefinitionSpecTest, ExactTextsAndCodes) {
  v1::DefinitionSpec empty;
  EXPECT_EQ(Text(DefinitionSpec(&empty, {"spec"}, true)),
            "2 errors: .spec.name: cannot be blank, .spec.version: cannot be blank");
  // A null spec is an error of its own under the given path, in both modes, and is not treated as
  // an empty spec, which would report a blank name and version instead.
  EXPECT_EQ(Text(DefinitionSpec(nullptr, {"spec"}, false)), ".spec: is required");

  // Each spec is built to break a single rule in partial mode, so CodeOf is asked about a lone
  // failure and not a list. Partial mode still compares the sizing numbers that are set: minimum 2
  // with maximum 1 gives the "max" code although initial is absent, and initial 1 with minimum 2
  // gives the "min" code although maximum is absent. A new entry needs a name and a valid version,
  // or those failures would join the one under test.
  const struct {
    const char* spec;
    const char* code;
  } codes[] = {
      {R"({"version": "1.0.0"})", "validation_required"},
      {R"({"name": "a", "version": "x"})", "validation_is_semver"},
      {R"({"name": "a", "version": "1.0.0", "onlyinclude": true, "extends": [{"name": "b"}]})",
       "validation_empty"},
      {R"({"name": "a", "version": "1.0.0", "flags": [{"key": "k", "to": "x"}]})",
       "validation_in_invalid"},
      {R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c"}, {"name": "c"}]})",
       "validation_is_unique"},
      {R"({"name": "a", "version": "1.0.0", "clusters": [{"sizing": {"minimum": 2, "maximum": 1}}]})",
       "validation_max_less_equal_than_required"},
      {R"({"name": "a", "version": "1.0.0", "clusters": [{"sizing": {"initial": 1, "minimum": 2}}]})",
       "validation_min_greater_equal_than_required"},
      {R"({"name": "a", "version": "1.0.0", "settings": [{"name": "clusters", "from": ["user"]}]})",
       "validation_not_in_invalid"},
  };
  for (const auto& c : codes) {
    v1::DefinitionSpec spec = Spec(c.spec);
    const Error err = DefinitionSpec(&spec, {"spec"}, true);
    EXPECT_EQ(CodeOf(err), c.code) << c.spec << ": " << Text(err);
  }
  EXPECT_EQ(CodeOf(DefinitionSpec(nullptr, {"spec"}, true)), "validation_not_nil_required");
  v1::DefinitionSpec twice =
      Spec(R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c"}, {"name": "c"}]})");
  // A duplicate has to match the sentinel ErrAlreadyDefined besides carrying its code, so code
  // that tests with Is keeps working when the message is given a path.
  EXPECT_TRUE(Is(DefinitionSpec(&twice, {"spec"}, true), ErrAlreadyDefined));
}

// A setting "deep" whose schema is `levels` definitions, each an allOf of two references to the
// next: validating one value doubles with each level.
std::string DoublingSchema(int levels) {
  // The text grows by one definition per level while the work doubles. With 1 level, d0 refers
  // twice to d1 and d1 is a plain string type, so 2 leaf checks result. With 10 levels there are
  // 2^10 = 1024, which is accepted; with 40 there are about 1.1e12, far past the limit of 1000000
  // steps named in the expected failure.
  std::string defs;
  for (int i = 0; i < levels; ++i) {
    // References are resolved from the root of the settings schema, where a setting's own schema
    // sits under #/properties/<name>. The path spells out "deep", so the result works only as the
    // schema of a setting with that name.
    const std::string next =
        R"({"$ref":"#/properties/deep/definitions/d)" + std::to_string(i + 1) + R"("})";
    defs += R"("d)" + std::to_string(i) + R"(":{"allOf":[)" + next + "," + next + "]},";
  }
  // The last definition refers to nothing further and ends the chain. It also follows the comma
  // that each loop step leaves behind, so the object stays valid JSON, even for zero levels.
  defs += R"("d)" + std::to_string(levels) + R"(":{"type":"string"})";
  return R"({"definitions":{)" + defs + R"(},"$ref":"#/properties/deep/definitions/d0"})";
}

// These schemas are refused in partial mode too: a merge with another definition does not make a
// pattern supported, a schema shallower or its validation cheaper. That sets them apart from
// faults such as a misspelt type, which partial mode lets through.
TEST(DefinitionSpecTest, SettingSchemasNoProvisionCouldUse) {
  // Builds an otherwise valid definition with the setting "deep" declared at the service, the
  // cluster and the endpoint, each with its own schema. The service also declares "ok" first, so
  // its "deep" is settings[1] in the expected paths while the other two are settings[0]. The
  // arguments are spliced in as raw JSON and must be complete schemas.
  const auto with = [](const std::string& service, const std::string& cluster,
                       const std::string& endpoint) {
    return R"({"name":"a","version":"1.0.0",
      "settings":[{"name":"ok","from":["user"],"schema":{"type":"string"}},
                  {"name":"deep","from":["user"],"schema":)" +
           service + R"(}],
      "clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1},
        "settings":[{"name":"deep","from":["user"],"schema":)" +
           cluster + R"(}],
        "provides":[{"name":"e","network":"direct","servicespec":{},
          "settings":[{"name":"deep","from":["user"],"schema":)" +
           endpoint + R"(}]}]}]})";
  };
  std::string deep = R"({"type":"string"})";
  // Wraps the innermost object 98 times, giving 99 nested objects: one more than the 98 levels
  // named in the expected failure. The loop count and that text have to change together.
  for (int i = 0; i < 98; ++i) deep = R"({"not":)" + deep + "}";
  struct Refusal {
    std::string what, service, cluster, endpoint;
    Texts want;
  };
  const std::string fine = R"({"type":"string"})";
  // The first case shows what must stay allowed: a reference to #/properties/other passes although
  // no level here declares "other". In the pattern case the cluster's failure precedes the
  // endpoint's, and the pattern is quoted in the message with its backslash doubled. The raw
  // string there uses the delimiter j because the pattern contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const std::vector<Refusal> cases = {
      {"usable schemas, a reference into a sibling left to the merged settings",
       DoublingSchema(10),
       R"({"$ref":"#/properties/other"})",
       fine,
       {}},
      {"40 doubling levels",
       DoublingSchema(40),
       fine,
       fine,
       {".spec.settings[1].schema: invalid schema: schema at #/properties/deep is too complex: "
        "validating one value takes more than 1000000 steps"}},
      {"a backreference and a look-around",
       fine,
       R"({"pattern":"(a)\\1"})",
       R"j({"patternProperties":{"^(?!x)":{}}})j",
       {".spec.clusters[0].settings[0].schema: invalid schema: schema at #/properties/deep: "
        "pattern \"(a)\\\\1\" is not supported: invalid escape sequence: \\1",
        ".spec.clusters[0].provides[0].settings[0].schema: invalid schema: schema at "
        "#/properties/deep/patternProperties: pattern \"^(?!x)\" is not supported: invalid "
        "perl operator: (?!"}},
      {"nested deeper than the validator decodes",
       deep,
       fine,
       fine,
       {".spec.settings[1].schema: nests deeper than 98 levels"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool partial : {true, false}) {
      v1::DefinitionSpec spec = Spec(with(c.service, c.cluster, c.endpoint));
      EXPECT_EQ(Failures(DefinitionSpec(&spec, {"spec"}, partial)), c.want);
    }
  }
}

// What no Provision of a complete definition could ever use is refused in complete mode, and by
// the webhook when the definition includes and extends nothing; a definition that includes
// another may still get what it lacks from the merge and is not refused for it.
TEST(DefinitionSpecTest, WhatCouldNeverWorkIsRefusedOnceComplete) {
  // An edit is applied to a fresh copy of kValid, which has no failures in either mode, so
  // whatever is reported comes from the edit alone. If kValid stopped being valid, the cases here
  // would fail along with the table's first entry.
  struct Refusal {
    const char* what;
    std::function<void(nlohmann::json&)> edit;  // applied to kValid
    Texts want;
  };
  const std::vector<Refusal> cases = {
      {"a misspelt type in a service setting",
       [](nlohmann::json& s) {
         s["settings"][0]["schema"] = {{"type", "integr"}};
       },
       {".spec.settings[0].schema: invalid schema: schema at #/properties/size: unknown type "
        "\"integr\""}},
      {"a node template's setting, beside a reference left to the merged settings",
       [](nlohmann::json& s) {
         // In nlohmann::json a braced list becomes an object when its elements are all pairs
         // starting with a string, and an array otherwise. That is why the braces nest so deep:
         // nodes is an object, its settings an array of two objects, and each schema an object
         // again. Dropping one pair of braces changes the JSON type without a compile error.
         s["clusters"][0]["nodes"] = {
             {"settings",
              {{{"name", "a"}, {"from", {"user"}}, {"schema", {{"$ref", "#/properties/x"}}}},
               {{"name", "b"}, {"from", {"user"}}, {"schema", {{"minimum", "one"}}}}}}};
       },
       {".spec.clusters[0].nodes.settings[1].schema: invalid schema: schema at "
        "#/properties/b: minimum must be a number"}},
      {"flags from settings their level does not declare",
       [](nlohmann::json& s) {
         // Covers which setting a flag refers to. With "setting" given, that name is looked up and
         // the failure points at .setting; without it the flag's key serves as the name and the
         // failure points at .key.
         s["flags"].push_back({{"key", "p"}, {"from", "setting"}, {"setting", "port"}});
         // This flag is expected to pass: its key "size" is a setting of the service level. The
         // same key on the cluster two lines below is refused, because a lookup stays within the
         // flag's own level and does not climb to the service.
         s["flags"].push_back({{"key", "size"}, {"from", "setting"}});
         s["clusters"][0]["flags"] = {{{"key", "size"}, {"from", "setting"}}};
         s["clusters"][0]["provides"][0]["flags"] = {
             {{"key", "e"}, {"from", "setting"}, {"setting", "size"}}};
       },
       {".spec.flags[1].setting: must name a setting of its level, got 'port'",
        ".spec.clusters[0].flags[0].key: must name a setting of its level, got 'size'",
        ".spec.clusters[0].provides[0].flags[0].setting: must name a setting of its level, got "
        "'size'"}},
      {"an endpoint consumed of a dependency the definition lacks",
       [](nlohmann::json& s) {
         // Appended after the valid entry for "cache", hence index 1 in the expected path. It
         // names a dependency other than "cache", so it does not also trip the rule of one
         // endpoint per dependency.
         s["clusters"][0]["consumes"].push_back({{"dependency", "queue"}, {"endpoint", "amqp"}});
       },
       {".spec.clusters[0].consumes[1].dependency: must name a dependency of the definition, "
        "got 'queue'"}},
  };
  DefinitionValidator validator;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json doc = nlohmann::json::parse(kValid);
    c.edit(doc);
    v1::DefinitionSpec complete = Spec(doc.dump());
    // The same list is expected from complete mode and from the webhook. The webhook is still not
    // simply complete mode: Create accepts a definition without clusters, as the test of Create,
    // Update and Delete shows, but refuses these faults when nothing is left to be merged in.
    EXPECT_EQ(Failures(DefinitionSpec(&complete, {"spec"}, false)), c.want);
    v1::Definition definition;
    definition.spec = Spec(doc.dump());
    EXPECT_EQ(Failures(validator.Create(definition)), c.want) << "the webhook";

    // From here the same faulty document counts as unfinished, and both the partial run and the
    // webhook must accept it. This guards against refusing a definition whose missing setting or
    // dependency the included one may supply.
    doc["includes"] = {{{"name", "base"}}};
    v1::DefinitionSpec part = Spec(doc.dump());
    EXPECT_EQ(Failures(DefinitionSpec(&part, {"spec"}, true)), Texts{});
    definition.spec = Spec(doc.dump());
    EXPECT_EQ(Failures(validator.Create(definition)), Texts{}) << "the webhook, partial";
    // Removes includes before setting onlyinclude, so that onlyinclude alone has to account for
    // the acceptance and the previous step cannot mask it.
    doc.erase("includes");
    doc["onlyinclude"] = true;
    definition.spec = Spec(doc.dump());
    EXPECT_EQ(Failures(validator.Create(definition)), Texts{}) << "the webhook, onlyinclude";
  }
}

TEST(DefinitionSpecTest, OlderSizingIsMigratedFirst) {
  // A node definition whose flag cannot become a preset: the migration's error alone, unprefixed.
  v1::DefinitionSpec bad = Spec(R"({"clusters": [{"sizing": {"specific": {"initial": [
      {"flags": [{"key": "k", "from": "setting", "setting": "s"}]}]}}}]})");
  // The spec also lacks a name and a version, which partial mode would normally report. Getting
  // just the migration error shows that migration runs before the rules and that its failure ends
  // the validation.
  const Error err = DefinitionSpec(&bad, {"spec"}, true);
  EXPECT_TRUE(Is(err, v1::ErrMigrate)) << Text(err);
  EXPECT_TRUE(errlist::Errors(err).empty());

  // A migrated one is checked in its new place.
  v1::DefinitionSpec old = Spec(R"({"name": "a", "version": "1.0.0", "clusters": [{"name": "c",
      "sizing": {"initial": 1, "minimum": 1, "maximum": 1, "specific": {"initial": [{"flags": [{"value": 1}]}]}}}]})");
  // The flag was written under sizing.specific but is reported under sizing.setup: paths in
  // failures describe the migrated spec, not the input.
  EXPECT_EQ(Text(DefinitionSpec(&old, {"spec"}, false)),
            ".spec.clusters[0].sizing.setup.initial[0].flags[0].key: cannot be blank");
  // Migration works on the caller's object, so the spec holds setup and no longer specific after
  // the call, even though validation reported a failure.
  ASSERT_TRUE(old.clusters[0]->sizing->setup.has_value());
  EXPECT_FALSE(old.clusters[0]->sizing->specific.has_value());
}

// Tests the building blocks directly, where the edge cases are easier to pin than through a whole
// spec: an empty path, brackets without an index, zero against null, and names seen more than
// once.
TEST(SharedFunctionsTest, PathsRulesAndUniqueness) {
  EXPECT_EQ(join({"spec", "clusters[0]", "name"}), ".spec.clusters[0].name");
  EXPECT_EQ(join({}), "");
  EXPECT_EQ(localpath({"spec", "clusters[]"}, 2), (Path{"spec", "clusters[2]"}));
  EXPECT_EQ(localpath({"spec[]", "name"}, 2), (Path{"spec[]", "name"})) << "the last element only";
  EXPECT_EQ(localpath({"a[][]"}, 10), (Path{"a[10][]"})) << "the first brackets only";
  EXPECT_EQ(localpath({}, 1), Path{});

  const Path p{"spec", "x"};
  EXPECT_FALSE(inPath(p, Value::Text(""), {RequiredWhen(false)}));
  EXPECT_EQ(Text(inPath(p, Value::Text(""), {RequiredWhen(true)})), ".spec.x: cannot be blank");
  // Zero counts as blank for a number, so Required refuses it just as it refuses an empty text.
  EXPECT_EQ(Text(inPath(p, Value::Number(0), {Required()})), ".spec.x: cannot be blank");
  // An explicit JSON null satisfies Required, while a default-made RawJson does not. This keeps a
  // flag with "value": null apart from one that has no value at all.
  const record::RawJson null = record::RawJson::Null();
  EXPECT_FALSE(inPath(p, Value::Raw(null), {Required()})) << "null is a value";
  EXPECT_EQ(Text(inPath(p, Value::Raw(record::RawJson()), {Required()})),
            ".spec.x: cannot be blank");
  // A reference is judged by its address and not by what it points to: the int is zero, which
  // would be blank as a Number, yet the non-null pointer passes both rules.
  const int object = 0;
  EXPECT_FALSE(inPath(p, Value::Reference(&object), {Required(), Present()}));
  EXPECT_FALSE(inPath(p, Value::List(std::vector<int>{}), {Blank()}));
  // The first failing rule gives the error.
  EXPECT_EQ(Text(inPath(p, Value::Text(""), {Required(), SemanticVersion()})),
            ".spec.x: cannot be blank");

  // The allowed values keep the order of NetworkModeValues, and the message lists them in that
  // order. The rule accepts an empty text, which leaves absence to the required rules and avoids
  // two failures for one missing field. Matching is case-sensitive, so "Direct" is refused.
  const InRuleStr in{mustTypedToStrings(v1::NetworkModeValues)};
  EXPECT_EQ(in.elements, (std::vector<std::string>{"loadbalanced", "direct"}));
  EXPECT_FALSE(in.Validate(Value::Text("")));
  EXPECT_FALSE(in.Validate(Value::Text("direct")));
  EXPECT_EQ(Text(in.Validate(Value::Text("Direct"))),
            "must be a valid value (one of loadbalanced, direct), got 'Direct'");

  // Traces five calls: "" is entry 0 and "x" entry 1, then "" repeats and reports 0, and "x"
  // repeats twice and reports 1 both times, since a repeat does not replace the first index. The
  // blank name takes part like the others. Repeats count as entries too, so the total ends at 5.
  SeenNames seen;
  EXPECT_FALSE(validate::unique({"spec", "a[0]"}, seen, ""));
  EXPECT_FALSE(validate::unique({"spec", "a[1]"}, seen, "x"));
  EXPECT_EQ(Text(validate::unique({"spec", "a[2]"}, seen, "")),
            ".spec.a[2] '' already defined at index 0");
  EXPECT_EQ(Text(validate::unique({"spec", "a[3]"}, seen, "x")),
            ".spec.a[3] 'x' already defined at index 1");
  EXPECT_EQ(Text(validate::unique({"spec", "a[4]"}, seen, "x")),
            ".spec.a[4] 'x' already defined at index 1")
      << "the first entry of the name";
  EXPECT_EQ(seen.entries, 5u);
}

// Walks a definition through the three webhook operations. A definition without a spec is refused
// on Create, while Delete accepts both that one and an invalid one, so a broken definition can
// still be removed.
TEST(DefinitionValidatorTest, CreateUpdateDelete) {
  DefinitionValidator validator;
  v1::Definition none;
  EXPECT_EQ(Text(validator.Create(none)), ".spec: is required");
  v1::Definition incomplete;
  incomplete.spec = Spec(R"({"name": "a", "version": "1.0.0"})");
  EXPECT_FALSE(validator.Create(incomplete)) << "partial mode: no clusters needed";
  v1::Definition invalid;
  // The leading zero in "01.0.0" breaks semantic versioning, although the text has three numeric
  // parts.
  invalid.spec = Spec(R"({"name": "a", "version": "01.0.0"})");
  EXPECT_EQ(Text(validator.Create(invalid)), ".spec.version: must be a valid semantic version");
  // Update judges the new definition alone, whatever the old object.
  EXPECT_EQ(Text(validator.Update(invalid, incomplete)), Text(validator.Create(invalid)));
  // The first argument is the new definition and the second the old one. An old object without a
  // spec, which Create would refuse, does not stop the update.
  EXPECT_FALSE(validator.Update(incomplete, none));
  EXPECT_FALSE(validator.Delete(none));
  EXPECT_FALSE(validator.Delete(invalid));

  // The installed validator is a global pointer. It is saved first and put back at the end so that
  // this test leaves no trace for those that run after it.
  v1::DefinitionValidator* before = v1::DefinitionValidatorInstance;
  InstallDefinitionValidator();
  EXPECT_NE(dynamic_cast<DefinitionValidator*>(v1::DefinitionValidatorInstance), nullptr);
  v1::DefinitionValidatorInstance = before;
}

// A definition of `clusters` clusters, every one named "c" and with a blank sizing setup flag key:
// each fails the partial validation twice over.
std::string ClustersJson(std::size_t clusters) {
  // Gives the clusters one shared name, which yields a duplicate from the second cluster on, and a
  // blank flag key, which yields a failure in each. A definition checked cluster by cluster
  // therefore produces long lists of failures, easy to tell from the single one of the bound.
  std::string list;
  for (std::size_t i = 0; i < clusters; ++i) {
    if (i > 0) list += ",";
    list += R"({"name":"c","sizing":{"setup":{"additional":{"flags":[{"key":""}]}}}})";
  }
  return R"({"name":"wide","version":"1.0.0","clusters":[)" + list + "]}";
}

// Past the bound of clusters a definition is refused with the bound alone, before any of its
// clusters is looked at; within it the clusters are validated as ever. Through the webhook's
// handler the refusal is the answer's reason.
TEST(DefinitionValidatorTest, PastTheBoundOfClustersOnlyTheBoundIsTold) {
  DefinitionValidator validator;
  // Tests the limit from both sides: exactly kMaxClusters is still validated in full, one more is
  // refused outright. The expected text spells out 101 and 100, so a change of the constant means
  // changing the text as well.
  const struct Case {
    std::size_t clusters;
    Texts want;  // the first failures
  } cases[] = {
      {kMaxClusters,
       {".spec.clusters[0].sizing.setup.additional.flags[0].key: cannot be blank",
        ".spec.clusters[1].name 'c' already defined at index 0"}},
      {kMaxClusters + 1,
       {".spec.clusters: 101 cluster entries exceed the limit of 100 cluster entries"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    v1::Definition def;
    def.spec = Spec(ClustersJson(c.clusters));
    Texts got = Failures(validator.Create(def));
    // Cuts the result to the length of the expected head, since 100 failing clusters give far more
    // failures than are worth listing. The two that remain show the order: the flag key of cluster
    // 0, then the name of cluster 1, which is told ahead of that cluster's own flag key.
    if (got.size() > c.want.size()) got.resize(c.want.size());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Failures(validator.Update(def, def)).front(), c.want.front());
    if (c.clusters > kMaxClusters)
      EXPECT_EQ(CodeOf(validator.Create(def)), "validation_length_too_long");
  }

  // The global pointer is about to refer to a validator on this function's stack, so it has to be
  // restored before the test returns or it would dangle. The enabled flag is saved for the same
  // reason of leaving later tests undisturbed.
  v1::DefinitionValidator* installed = v1::DefinitionValidatorInstance;
  const bool enabled = v1::ValidationEnabled;
  v1::DefinitionValidatorInstance = &validator;
  v1::ValidationEnabled = true;
  // Hand-builds an admission request with 10000 clusters, a hundred times the limit. The three
  // closing braces end the object, the request and the review, in that order; the spec from
  // ClustersJson closes itself.
  const std::string review =
      R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":{"uid":"u-1",)"
      R"("operation":"CREATE","object":{"apiVersion":"service.qel.vorn/v1","kind":"Definition",)"
      R"("metadata":{"name":"wide-1.0.0"},"spec":)" +
      ClustersJson(10000) + "}}}";
  const std::string answer = v1::HandleDefinitionAdmission(review);
  // Both globals are restored straight after the call and before the answer is parsed, because
  // parsing throws on malformed JSON and would otherwise leave them changed.
  v1::DefinitionValidatorInstance = installed;
  v1::ValidationEnabled = enabled;
  const nlohmann::json response = nlohmann::json::parse(answer)["response"];
  // A missing "allowed" reads as false and would pass this check, so the status code and the
  // reason below are what prove that an actual refusal was answered. The reason is the bare
  // validation text, without a count or prefix, since the bound is the sole failure.
  EXPECT_FALSE(response.value("allowed", false)) << answer;
  EXPECT_EQ(response["status"]["code"], 403) << answer;
  EXPECT_EQ(response["status"]["reason"],
            ".spec.clusters: 10000 cluster entries exceed the limit of 100 cluster entries")
      << answer;
}

}  // namespace
}  // namespace tessaly::validate
