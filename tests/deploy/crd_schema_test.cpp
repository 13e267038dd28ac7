// The schemas of deploy/crds: what the generator makes of the field tables, structural as an API
// server requires, and holding every member a kind's JSON has (a member missing there is data a
// cluster drops without a word).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/definition_test_util.h"
#include "apis/service/v1/runtime_test_util.h"
#include "apis/upod/v1/upod.h"
#include "tests/deploy/crd_files.h"
#include "tests/support/process.h"

namespace tessaly {
namespace {

using testing::At;
using testing::Flag;
using testing::Text;

// "line N: <shipped line> | <made line>" of the first line that differs; "" when none does.
std::string FirstDifference(const std::string& shipped, const std::string& made) {
  std::istringstream a(shipped);
  std::istringstream b(made);
  std::string x;
  std::string y;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, x));
    const bool more_b = static_cast<bool>(std::getline(b, y));
    if (!more_a && !more_b) return "";
    // The flags are tested before x != y because a read past the end brings no new line: x or y
    // may still hold the previous one.
    if (!more_a || !more_b || x != y) {
      return "line " + std::to_string(line) + ": \"" + (more_a ? x : "<end>") + "\", made \"" +
             (more_b ? y : "<end>") + "\"";
    }
  }
}

TEST(CrdSchemas, SameAsTheGeneratorWrites) {
  // The generator writes into a folder of its own, which LoadCrdFiles then reads just as it reads
  // the shipped one, so both sides get the same relative names. The exit code is asserted first,
  // since the output of a failed run would put the blame on the shipped files.
  const testing::TempDir dir;
  Result<testing::ProcessResult> run =
      testing::RunProcess({.program = TESSALY_CRDGEN, .args = {dir.path()}});
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ(run->exit_code, 0) << run->err;

  const std::string regenerate = "; regenerate them with `make crds`";
  std::map<std::string, std::string> made;  // path below the folder -> text
  for (const testing::CrdFile& f : testing::LoadCrdFiles(dir.path())) {
    made[f.folder.empty() ? f.name : f.folder + "/" + f.name] = testing::ReadWholeFile(f.path);
  }
  // Without this, a generator that wrote nothing and an empty shipped folder would agree, and both
  // loops below would pass.
  ASSERT_FALSE(made.empty());
  std::set<std::string> shipped;
  for (const testing::CrdFile& f : testing::LoadCrdFiles(TESSALY_CRD_DIR)) {
    const std::string rel = f.folder.empty() ? f.name : f.folder + "/" + f.name;
    shipped.insert(rel);
    if (!made.contains(rel)) {
      ADD_FAILURE() << "deploy/crds/" << rel << " is no kind's definition" << regenerate;
      continue;
    }
    const std::string difference = FirstDifference(testing::ReadWholeFile(f.path), made[rel]);
    EXPECT_EQ(difference, "") << "deploy/crds/" << rel << " differs from the records' tables"
                              << regenerate;
  }
  // The other direction: the loop above sees shipped files only, so a generated file that was not
  // shipped shows up here.
  for (const auto& [rel, text] : made) {
    EXPECT_TRUE(shipped.contains(rel)) << "deploy/crds/" << rel << " is missing" << regenerate;
  }
}

// ---- structure ----------------------------------------------------------------------------------

// What a real API server refuses in a schema, or takes as other than meant.
void CheckStructural(const YAML::Node& s, const std::string& path, std::vector<std::string>& out) {
  static const std::set<std::string> kTypes = {"object",  "array",  "string",
                                               "integer", "number", "boolean"};
  const std::string type = Text(At(s, "type"));
  // A node may go without a type only when one of these two flags is set. A type that is present
  // must be in kTypes, flag or not. An undefined schema, which SchemaOf returns unless there is
  // exactly one version, has neither and is reported as having no type.
  const bool any =
      Flag(s, "x-kubernetes-preserve-unknown-fields") || Flag(s, "x-kubernetes-int-or-string");
  if (type == "<missing>") {
    if (!any) out.push_back(path + ": no type");
  } else if (!kTypes.contains(type)) {
    out.push_back(path + ": type " + type);
  }
  const YAML::Node items = At(s, "items");
  const YAML::Node properties = At(s, "properties");
  const YAML::Node values = At(s, "additionalProperties");
  // Comparing the two booleans catches both cases: an array without items, and items on another
  // type.
  if ((type == "array") != items.IsDefined()) out.push_back(path + ": items only for an array");
  if ((properties.IsDefined() || values.IsDefined()) && type != "object") {
    out.push_back(path + ": members of a " + type);
  }
  if (properties.IsDefined() && values.IsDefined()) {
    out.push_back(path + ": properties and additionalProperties together");
  }
  // The path grows with the recursion from an empty root: `[]` for list elements, `{}` for map
  // values, `.name` for a property. The name of a cluster in a list is thus
  // `.spec.clusters[].name`.
  if (items.IsDefined()) CheckStructural(items, path + "[]", out);
  if (values.IsDefined()) CheckStructural(values, path + "{}", out);
  if (properties.IsDefined()) {
    for (const auto& p : properties) {
      CheckStructural(p.second, path + "." + p.first.as<std::string>(), out);
    }
  }
}

TEST(CrdSchemas, StructuralWithTheMetadataLeftToTheServer) {
  for (const testing::CrdFile& f : testing::LoadCrdFiles(TESSALY_CRD_DIR)) {
    const YAML::Node schema = testing::SchemaOf(f.crd);
    std::vector<std::string> problems;
    CheckStructural(schema, "", problems);
    EXPECT_TRUE(problems.empty()) << f.name << ":\n" << ::testing::PrintToString(problems);
    const YAML::Node metadata = At(At(schema, "properties"), "metadata");
    ASSERT_TRUE(metadata.IsMap()) << f.name;
    // One key in all, which the next check requires to be `type`, so properties or a description
    // under metadata fail.
    EXPECT_EQ(metadata.size(), 1U) << f.name << ": metadata is {type: object}";
    EXPECT_EQ(Text(At(metadata, "type")), "object") << f.name;
  }
}

// ---- descriptions
// ---------------------------------------------------------------------------------

// The members below `s` (at any depth, through list elements and map values) without a
// description, as paths.
void Undescribed(const YAML::Node& s, const std::string& path, std::vector<std::string>& out) {
  // Elements and map values are walked through but need no description of their own; only entries
  // of `properties` do. For a list of clusters, `.spec.clusters` and `.spec.clusters[].name` are
  // demanded, `.spec.clusters[]` is not.
  if (const YAML::Node items = At(s, "items"); items.IsDefined()) {
    Undescribed(items, path + "[]", out);
  }
  if (const YAML::Node values = At(s, "additionalProperties"); values.IsDefined()) {
    Undescribed(values, path + "{}", out);
  }
  const YAML::Node properties = At(s, "properties");
  if (!properties.IsDefined()) return;
  for (const auto& p : properties) {
    const std::string at = path + "." + p.first.as<std::string>();
    const std::string text = Text(At(p.second, "description"));
    // An empty description counts as none. The walk goes on below the member either way, so an
    // undescribed parent does not hide its children.
    if (text == "<missing>" || text.empty()) out.push_back(at);
    Undescribed(p.second, at, out);
  }
}

// `kubectl explain` shows every member's line; the object's own metadata is the server's to
// describe.
TEST(CrdSchemas, EveryMemberIsDescribed) {
  for (const testing::CrdFile& f : testing::LoadCrdFiles(TESSALY_CRD_DIR)) {
    const YAML::Node schema = testing::SchemaOf(f.crd);
    std::vector<std::string> missing;
    Undescribed(schema, "", missing);
    // Erases this exact path only; a member called metadata further down, such as
    // `.spec.metadata`, still needs a description.
    std::erase(missing, ".metadata");
    EXPECT_TRUE(missing.empty()) << f.name << ": no description for\n"
                                 << ::testing::PrintToString(missing);
  }
}

// ---- coverage of the members --------------------------------------------------------------------

// The key paths of `value` that `schema` does not hold (a server prunes them) or holds with another
// type; the object's own metadata is the server's.
void Cover(const nlohmann::json& value, const YAML::Node& schema, const std::string& path,
           std::vector<std::string>& out) {
  // Null is settled before the other rules, so even a node that preserves unknown fields or takes
  // an int or string must be nullable to hold one.
  if (value.is_null()) {
    if (!Flag(schema, "nullable")) out.push_back(path + ": null, and the schema is not nullable");
    return;
  }
  // Comes before the type is read, so such a node is judged by this flag alone, whether or not it
  // has a type: 2 and "500m" pass, 0.5 does not.
  if (Flag(schema, "x-kubernetes-int-or-string")) {
    if (!value.is_string() && !value.is_number_integer())
      out.push_back(path + ": no int or string");
    return;
  }
  const bool preserve = Flag(schema, "x-kubernetes-preserve-unknown-fields");
  const std::string type = Text(At(schema, "type"));
  // Nothing below a preserved node without a type is looked at, so nested nulls pass there. An
  // undefined schema has neither type nor flag and is reported here.
  if (type == "<missing>") {
    if (!preserve) out.push_back(path + ": no schema");
    return;
  }
  // `number` takes whole numbers too, while `integer` refuses 1.0, which the JSON library holds as
  // a float. After a mismatch the walk stops, as the schema's children do not apply to such a
  // value.
  const bool fits =
      (type == "object" && value.is_object()) || (type == "array" && value.is_array()) ||
      (type == "string" && value.is_string()) || (type == "integer" && value.is_number_integer()) ||
      (type == "number" && value.is_number()) || (type == "boolean" && value.is_boolean());
  if (!fits) {
    out.push_back(path + ": " + value.type_name() + " where the schema says " + type);
    return;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      Cover(value[i], At(schema, "items"), path + "[" + std::to_string(i) + "]", out);
    }
  } else if (value.is_object()) {
    const YAML::Node properties = At(schema, "properties");
    const YAML::Node values = At(schema, "additionalProperties");
    // A named property wins over additionalProperties, and preserving unknown fields counts only
    // when both fail. An unknown member is reported once and not entered, so a whole lost subtree
    // gives one line.
    for (const auto& [key, member] : value.items()) {
      // Only the root object has an empty path, so metadata further down is checked like other
      // members.
      if (path.empty() && key == "metadata") continue;
      const YAML::Node known = At(properties, key.c_str());
      if (known.IsDefined()) {
        Cover(member, known, path + "." + key, out);
      } else if (values.IsDefined()) {
        Cover(member, values, path + "." + key, out);
      } else if (!preserve) {
        out.push_back(path + "." + key + ": not in the schema");
      }
    }
  }
}

template <class T>
nlohmann::json JsonOf(const T& object) {
  // Cover gets the key names that Marshal writes, not those of a hand-written text. If encoding
  // fails, the failure is recorded and JSON null is returned, so the caller still has a value to
  // go on with.
  Result<std::string> text = record::json::Marshal(object);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return nlohmann::json::parse(text.value_or("null"));
}

template <class T>
T Decoded(std::string_view text) {
  // A sample's text passes through the type here and back to JSON in JsonOf, so a key the type
  // does not keep never reaches Cover. After a failed decode, v is returned as Unmarshal left it.
  T v;
  const Error err = record::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

// Filled samples of the kinds whose packages have none: every member set.
service::v1::Environment SampleEnvironment() {
  // Cover walks the JSON and not the schema, so a member left out of a sample goes unchecked; one
  // added to the type needs a value here as well.
  return Decoded<service::v1::Environment>(
      R"({"apiVersion":"service.qel.vorn/v1","kind":"Environment","metadata":{"name":"e"},
          "data":{"region":"eu","sizes":[1,2],"nested":{"a":null}}})");
}

upod::v1::UpdatablePod SampleUpdatablePod() {
  return Decoded<upod::v1::UpdatablePod>(
      R"({"apiVersion":"qel.vorn/v1","kind":"UpdatablePod","metadata":{"name":"p"},
          "spec":{"containers":[{"name":"c","image":"i","ports":[{"containerPort":80}]}],
                  "nodeName":"n1"},
          "status":{"phase":"Running","podIP":"10.0.0.1","upodreason":"moved",
                    "conditions":[{"type":"Ready","status":"True"}]}})");
}

qel::v1alpha1::Operation SampleLegacyOperation() {
  // The second condition is null on purpose of coverage: written back as null, it passes Cover
  // only if the schema's `items` is nullable.
  return Decoded<qel::v1alpha1::Operation>(
      R"({"apiVersion":"qel.vorn/v1alpha1","kind":"Operation","metadata":{"name":"op"},
          "spec":{"agentName":"a","procedureKind":"k","procedure":"deploy",
                  "arguments":{"x":[1]},"version":"1","cancel":true},
          "status":{"conditions":[{"type":"Ready","satisfied":"True","reason":"r","message":"m"},
                                  null],
                    "phase":"done","values":[1,"two"],"closed":true}})");
}

kubefed::v1alpha1::DNSEndpoint SampleDnsEndpoint() {
  // `other` stands at the root, in spec and in status. Where it survives decoding, Cover accepts
  // it only if the schema at that level names it, has additionalProperties or preserves unknown
  // fields.
  return Decoded<kubefed::v1alpha1::DNSEndpoint>(
      R"({"apiVersion":"multiclusterdns.kubefed.io/v1alpha1","kind":"DNSEndpoint",
          "metadata":{"name":"d"},
          "spec":{"endpoints":[{"dnsName":"a.example","targets":["10.0.0.1"],"recordType":"A",
                                "recordTTL":30,"labels":{"k":"v"},"providerSpecific":[{}]},
                               null],
                  "other":1},
          "status":{"observedGeneration":3,"other":true},"other":"x"})");
}

// `file` is compared as text with the relative names built from LoadCrdFiles, so a file in a
// subfolder is written with its folder and a forward slash.
struct Sample {
  std::string file;  // below deploy/crds
  nlohmann::json json;
};

std::vector<Sample> Samples() {
  namespace t = service::v1::testing;
  const std::string s = "service.qel.vorn_";
  return {
      {s + "provisions.yaml", JsonOf(t::SampleProvision())},
      {s + "instances.yaml", JsonOf(t::SampleInstance())},
      {s + "clusters.yaml", JsonOf(t::SampleCluster())},
      {s + "nodes.yaml", JsonOf(t::SampleNode())},
      {s + "endpoints.yaml", JsonOf(t::SampleEndpoint())},
      {s + "states.yaml", JsonOf(t::SampleState())},
      {s + "operations.yaml", JsonOf(t::SampleOperation())},
      {s + "definitions.yaml", JsonOf(t::SampleDefinition(true))},
      {s + "settings.yaml", JsonOf(t::SampleSettings())},
      {s + "configs.yaml", JsonOf(t::SampleConfig())},
      {s + "environments.yaml", JsonOf(SampleEnvironment())},
      {"qel.vorn_updatablepods.yaml", JsonOf(SampleUpdatablePod())},
      {"qel.vorn_operations.yaml", JsonOf(SampleLegacyOperation())},
      {"external/multiclusterdns.kubefed.io_dnsendpoints.yaml", JsonOf(SampleDnsEndpoint())},
  };
}

YAML::Node SchemaFile(const std::string& file) {
  YAML::Node crd;
  // If loading fails, crd stays a null node, SchemaOf gives an undefined one, and the caller
  // reports that in addition to the failure here.
  EXPECT_NO_THROW(crd = YAML::LoadFile(std::string(TESSALY_CRD_DIR) + "/" + file)) << file;
  return testing::SchemaOf(crd);
}

TEST(CrdSchemas, HoldEveryMemberOfTheFilledSamples) {
  std::set<std::string> sampled;
  for (const Sample& sample : Samples()) {
    sampled.insert(sample.file);
    std::vector<std::string> missing;
    Cover(sample.json, SchemaFile(sample.file), "", missing);
    EXPECT_TRUE(missing.empty()) << sample.file << ":\n" << ::testing::PrintToString(missing);
  }
  // The other direction: a definition in the folder without a row in Samples() fails, so a new
  // kind needs a sample along with its file.
  for (const testing::CrdFile& f : testing::LoadCrdFiles(TESSALY_CRD_DIR)) {
    const std::string rel = f.folder.empty() ? f.name : f.folder + "/" + f.name;
    EXPECT_TRUE(sampled.contains(rel)) << rel << ": no sample checks its schema";
  }
}

// The check above finds a member a schema lacks, a value of another type and a null a schema
// does not allow.
TEST(CrdSchemas, CoverageNamesWhatASchemaLacks) {
  const YAML::Node schema = YAML::Load(R"(
type: object
properties:
  metadata: {type: object}
  spec:
    type: object
    properties:
      name: {type: string}
      clusters:
        type: array
        items: {type: object, nullable: true, properties: {name: {type: string}}}
      settings: {x-kubernetes-preserve-unknown-fields: true}
      labels: {type: object, additionalProperties: {type: string}}
)");
  const nlohmann::json value = nlohmann::json::parse(R"({
    "metadata": {"name": "p", "uid": "u"},
    "spec": {"name": "db", "versoin": "1", "settings": {"any": [1, {"b": null}]},
             "clusters": [null, {"name": "a", "target": "t"}, {"name": 5}],
             "labels": {"a": "b", "c": null}}})");
  std::vector<std::string> missing;
  // The result is in the order of the walk, and nlohmann::json keeps object keys sorted: clusters,
  // labels, versoin, though the text has versoin earlier. Nothing is reported for the root's uid,
  // for clusters[0], whose items are nullable, or for the null inside settings, which is preserved
  // and has no type.
  Cover(value, schema, "", missing);
  EXPECT_EQ(missing,
            (std::vector<std::string>{".spec.clusters[1].target: not in the schema",
                                      ".spec.clusters[2].name: number where the schema says string",
                                      ".spec.labels.c: null, and the schema is not nullable",
                                      ".spec.versoin: not in the schema"}));
}

// What kubectl explains and what a server refuses or drops in a few members a user writes.
TEST(CrdSchemas, MembersUsersWrite) {
  struct Case {
    std::string file;
    std::vector<std::string> path;  // through properties, "[]" for items, "{}" for values
    std::string want;               // type, or "any" for a preserved node without one
  };
  const std::string s = "service.qel.vorn_";
  const std::vector<Case> cases = {
      {s + "provisions.yaml", {"spec"}, "object"},
      {s + "provisions.yaml", {"spec", "version"}, "string"},
      {s + "provisions.yaml", {"spec", "settings"}, "any"},
      {s + "provisions.yaml", {"spec", "clusters"}, "array"},
      {s + "provisions.yaml",
       {"spec", "clusters", "[]", "nodes", "[]", "limits", "cpu"},
       "int-or-string"},
      {s + "provisions.yaml", {"spec", "dependencies", "{}", "actual"}, "string"},
      {s + "provisions.yaml", {"spec", "labels", "{}"}, "string"},
      {s + "provisions.yaml", {"status", "progress"}, "string"},
      {s + "nodes.yaml", {"spec", "podspec"}, "object, preserved"},
      {s + "definitions.yaml", {"spec", "clusters", "[]", "name"}, "string"},
  };
  for (const Case& c : cases) {
    // Loaded afresh for each case: the assignments in the loop below change the node that `node`
    // refers to, so a tree shared between cases would be altered by the first one.
    YAML::Node node = SchemaFile(c.file);
    std::string where = c.file + ":";
    for (const std::string& step : c.path) {
      where += " " + step;
      // {"spec", "labels", "{}"} goes to properties.spec, then properties.labels, then
      // additionalProperties. A step that leads nowhere leaves the node undefined for the rest,
      // and the assertion after the loop prints the full path.
      node = step == "[]"   ? At(node, "items")
             : step == "{}" ? At(node, "additionalProperties")
                            : At(At(node, "properties"), step.c_str());
    }
    ASSERT_TRUE(node.IsDefined()) << where;
    std::string got = Text(At(node, "type"));
    // Int-or-string replaces whatever type was read. A preserved node becomes "any" without a type
    // and "object, preserved" with type object, so a case that wants plain "object" also demands
    // that unknown members are not kept.
    if (Flag(node, "x-kubernetes-int-or-string")) got = "int-or-string";
    if (got == "<missing>" && Flag(node, "x-kubernetes-preserve-unknown-fields")) got = "any";
    if (got == "object" && Flag(node, "x-kubernetes-preserve-unknown-fields")) {
      got = "object, preserved";
    }
    EXPECT_EQ(got, c.want) << where;
  }
  // A misspelt member of a Provision's spec is unknown there: the spec keeps no unknown members.
  EXPECT_FALSE(Flag(At(At(SchemaFile(s + "provisions.yaml"), "properties"), "spec"),
                    "x-kubernetes-preserve-unknown-fields"));
}

}  // namespace
}  // namespace tessaly
