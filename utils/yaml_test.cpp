/*
 * Checks the YAML writer in two ways: one large document is parsed again with yaml-cpp and
 * compared as a JSON tree, and smaller ones are compared as exact text. Back rebuilds JSON from
 * the parsed nodes, while AsDoubles turns the source's numbers into doubles as well, so both sides
 * of the comparison hold the same number type. Exact text is used where the tree would hide a
 * difference, such as key order or indentation.
 */
#include "utils/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/service/v1/common.h"
#include "apis/service/v1/state.h"

namespace tessaly::utils {
namespace {

using nlohmann::json;
using service::v1::Opt;

// The YAML read back as JSON the way a YAML 1.2 reader types plain scalars; quoted scalars stay
// texts.
json Back(const YAML::Node& node) {
  if (node.IsMap()) {
    json out = json::object();
    // Keys are taken as plain text and not typed, so "null" and "123" come back as member names.
    for (const auto& entry : node) out[entry.first.as<std::string>()] = Back(entry.second);
    return out;
  }
  if (node.IsSequence()) {
    json out = json::array();
    for (const auto& element : node) out.push_back(Back(element));
    return out;
  }
  if (node.IsNull()) return nullptr;
  const std::string s = node.Scalar();
  // Has to run before the typing below, or a quoted "53" would come back as a number. yaml-cpp
  // gives quoted scalars without a tag of their own the tag "!".
  if (node.Tag() == "!") return s;  // quoted
  if (s == "true" || s == "false") return s == "true";
  if (s == "null" || s == "~") return nullptr;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // Only a text that strtod consumes to its end counts as a number: for 12:30 it stops after 12.
  // An empty text would also satisfy the end test, hence the first condition.
  if (!s.empty() && end == s.c_str() + s.size()) return d;
  return s;
}

// The JSON with every number as a double, as the YAML writer sees it.
json AsDoubles(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_structured()) {
    // Starting from a copy keeps the keys, and the iterator visits object members and list
    // elements alike, so one loop serves both.
    json out = v;
    for (auto it = out.begin(); it != out.end(); ++it) *it = AsDoubles(*it);
    return out;
  }
  return v;
}

TEST(K8sYAMLMarshal, ReadsBackAsTheSameTreeWithAmbiguousTextsQuoted) {
  const std::vector<std::string> ambiguous = {
      "true",   "False",     "yes",   "no",  "on",    "off",  "y",         "null", "Null",
      "~",      "",          "53",    "-7",  "1e3",   "0x1F", "0o17",      ".5",   "1_000",
      ".inf",   "-.Inf",     ".NaN",  "nan", "12:30", "- x",  "a: b",      "#c",   " lead",
      "trail ", "new\nline", "\"q\"", "'s'", "{a}",   "[1]",  "&anchor",   "*ref", "!tag",
      "%dir",   "@at",       "`tick", "|",   ">",     "ü",    "2001-12-14"};
  json doc = json::object();
  json list = json::array();
  // Each text is stored as a mapping value and as a list element, because the writer has to quote
  // it in both positions.
  for (std::size_t i = 0; i < ambiguous.size(); ++i) {
    doc["k" + std::to_string(i)] = ambiguous[i];
    list.push_back(ambiguous[i]);
  }
  doc["list"] = list;
  doc["numbers"] = {0, 1, -3, 999999, 1000000, 2.5, 1e21, 123456789};
  doc["flags"] = {true, false};
  doc["nothing"] = nullptr;
  doc["empty"] = {{"o", json::object()}, {"l", json::array()}};
  doc["nested"] = {{"a", {{"b", {{"c", json::array({json::object({{"d", 1}, {"e", {1, 2}}})})}}}}}};
  doc["null"] = "key that reads as null";
  doc["123"] = "numeric key";

  Result<std::string> yaml = K8sYAMLMarshalJSON(doc.dump());
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  const YAML::Node node = YAML::Load(*yaml);
  EXPECT_EQ(Back(node), AsDoubles(doc)) << *yaml;
  // The tree comparison alone would miss an unquoted "yes", since Back returns it as the same
  // text. The tag shows that it really was quoted.
  for (std::size_t i = 0; i < ambiguous.size(); ++i) {
    EXPECT_EQ(node["k" + std::to_string(i)].Tag(), "!") << ambiguous[i];
  }
  EXPECT_NE(yaml->find("\n    - 1e+06\n"), std::string::npos) << *yaml;  // numbers as doubles
  EXPECT_NE(yaml->find("\n    - 999999\n"), std::string::npos) << *yaml;
  EXPECT_NE(yaml->find("nested:\n    a:\n        b:\n"), std::string::npos) << *yaml;  // 4 blanks
}

TEST(K8sYAMLMarshal, KeysInNaturalOrder) {
  // The JSON object sorts its keys by bytes, which gives B, a, dep09x, dep1, dep10, dep9. The
  // expected text differs from that, so the order must come from the encoder: 9 sorts before 10,
  // and dep09x follows dep9 because both numbers are 9 and only then does the x count.
  const json doc = {{"dep10", 1}, {"dep9", 2}, {"dep1", 3}, {"a", 4}, {"dep09x", 5}, {"B", 6}};
  Result<std::string> yaml = K8sYAMLMarshalJSON(doc.dump());
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml, "B: 6\na: 4\ndep1: 3\ndep9: 2\ndep09x: 5\ndep10: 1\n");
}

TEST(K8sYAMLMarshal, RecordsListsNullAndScalars) {
  service::v1::InstanceState state;
  state.actual = "inst";
  state.phase = "ok";
  auto& cluster = state.clusters.emplace_back(service::v1::ClusterState{}).Ensure();
  cluster.name = "c1";
  // An entry whose record has nothing to write must still keep its key, as "dep: {}".
  state.dependencies["dep"] = service::v1::DependencyState{};
  Result<std::string> yaml = K8sYAMLMarshal(state);
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  EXPECT_EQ(*yaml,
            "actual: inst\n"
            "clusters:\n"
            "    - name: c1\n"
            "dependencies:\n"
            "    dep: {}\n"
            "phase: ok\n");

  // The second port has no name, so its item starts directly with port. Items of a root list begin
  // at column 0, and later keys of an item line up with its first key.
  std::vector<service::v1::ProtoPort> ports(2);
  ports[0].name = "http";
  ports[0].port = 80;
  ports[1].port = 1000000;
  yaml = K8sYAMLMarshal(ports);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml, "- name: http\n  port: 80\n- port: 1e+06\n");

  // The fallback "?" turns an unexpected failure into a readable mismatch.
  EXPECT_EQ(K8sYAMLMarshalJSON("null").value_or("?"), "{}\n");
  EXPECT_EQ(K8sYAMLMarshalJSON("[]").value_or("?"), "[]\n");
  for (const char* scalar : {"\"text\"", "5", "true"}) {
    EXPECT_FALSE(K8sYAMLMarshalJSON(scalar).has_value()) << scalar;
  }
  // This one fails in the parser, before the root's type is looked at.
  EXPECT_FALSE(K8sYAMLMarshalJSON("{broken").has_value());
}

}  // namespace
}  // namespace tessaly::utils
