#include "apis/service/v1/definition.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/service/v1/definition_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers
using nlohmann::json;

json Parsed(std::string_view text) { return json::parse(text); }

TEST(Definition, JsonShapes) {
  Definition no_dependencies;
  no_dependencies.spec.Ensure();
  Definition with_empty;
  with_empty.spec.Ensure().dependencies["d"];
  SettingDefinition setting = Setting("a", true, {SettingFromUser}, "{}");
  RunDependency wait_only;
  wait_only.wait = true;
  DefinitionMeta empty_value;
  empty_value.labels["k"] = "";
  empty_value.extensions["x"];
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Only `dependencies` of a spec is written when empty, as null.
      {Json(no_dependencies),
       R"({"metadata":{"creationTimestamp":null},"spec":{"dependencies":null}})"},
      {Json(with_empty),
       R"({"metadata":{"creationTimestamp":null},"spec":{"dependencies":{"d":{}}}})"},
      // No spec, no status: neither key.
      {Json(Definition{}), R"({"metadata":{"creationTimestamp":null}})"},
      {Json(setting), R"({"name":"a","required":true,"from":["user"],"schema":{}})"},
      {Json(wait_only), R"({"wait":true})"},
      {Json(RuntimeDefinitionMeta{}), "{}"},
      {Json(ClusterDefinition{}), "{}"},
      {Json(NodeDefinition{}), "{}"},
      {Json(ClusterSizing{}), "{}"},
      {Json(EndpointDefinition{}), "{}"},
      {Json(DefinitionStatus{}), "{}"},
      // A label with an empty value stays; an absent extension record is written as null.
      {Json(empty_value), R"({"labels":{"k":""},"extensions":{"x":null}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(Parsed(got), Parsed(want)) << got;

  const std::string full = Json(SampleDefinition(true));
  const nlohmann::ordered_json spec = nlohmann::ordered_json::parse(full)["spec"];
  std::vector<std::string> keys;
  for (const auto& item : spec.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "labels", "annotations", "flags", "settings",
                                            "extensions", "limits", "podspec", "version",
                                            "dependencies", "clusters", "extends", "includes",
                                            "operator", "onlyinclude"}));
  const nlohmann::ordered_json cluster = spec["clusters"][0];
  EXPECT_EQ(cluster["sizing"]["initial"], 1);
  EXPECT_EQ(cluster["sizing"]["specific"]["initial"][0]["name"], "old");
  EXPECT_EQ(cluster["topologyqueries"][1], nullptr);
  EXPECT_EQ(cluster["provides"][0]["servicespec"]["ports"][0]["port"], 5432);
  EXPECT_EQ(spec["clusters"][1], nullptr);
  EXPECT_EQ(json(spec["dependencies"]["storage"]),
            Parsed(R"({"vendor":"acme","name":"disk","version":"2.0.0","wait":true,)"
                   R"("settings":[{"name":"size","from":"value","value":10},null]})"));
}

TEST(Definition, JsonReadsBackEveryPart) {
  const Definition d = SampleDefinition(true);
  const std::string text = Json(d);
  const Definition back = FromJson<Definition>(text);
  EXPECT_EQ(Json(back), text);
  EXPECT_EQ(*back.spec, *d.spec);
  EXPECT_EQ(*back.status, *d.status);
  // Null elements and values stay null; a null `dependencies` reads as no map.
  EXPECT_FALSE(back.spec->clusters[1].has_value());
  EXPECT_FALSE(back.spec->extensions.at("none").has_value());
  const Definition nulls =
      FromJson<Definition>(R"({"spec":{"dependencies":null,"onlyinclude":null,"clusters":null}})");
  EXPECT_TRUE(nulls.spec->dependencies.absent());
  EXPECT_FALSE(nulls.spec->only_include);
  // An empty map read stays an empty map when written, apart from an absent one (null).
  EXPECT_EQ(Json(*FromJson<Definition>(R"({"spec":{"dependencies":{}}})").spec),
            R"({"dependencies":{}})");
  EXPECT_EQ(Json(*nulls.spec), R"({"dependencies":null})");
  // `sizing.initial` is a number while `sizing.specific.initial` is a list of node definitions.
  const ClusterSizing sizing =
      FromJson<ClusterSizing>(R"({"initial":3,"specific":{"initial":[{"name":"a"},null]}})");
  EXPECT_EQ(sizing.initial, 3U);
  ASSERT_EQ(sizing.specific->initial.size(), 2U);
  EXPECT_EQ(sizing.specific->initial[0]->name, "a");
  EXPECT_FALSE(sizing.specific->initial[1].has_value());
  // Type mismatches name the record and key.
  EXPECT_EQ(JsonError<Definition>(R"({"spec":{"onlyinclude":"yes"}})"),
            "json: cannot decode string into field DefinitionSpec.onlyinclude of type bool");
  EXPECT_EQ(JsonError<Definition>(R"({"spec":{"clusters":[{"sizing":{"initial":-1}}]}})"),
            "json: cannot decode number -1 into field ClusterSizing.initial of type uint32");
}

TEST(Definition, ProtobufByteForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Wire(Setting("a", true, {SettingFromUser}, "{}")),
       "0a 01 61 10 01 1a 04 75 73 65 72 22 02 7b 7d"},
      {Wire(Setting("a", false, {}, "")), "0a 01 61"},
      {Wire(RunDependency{{}, true, {}}), "0a 00 10 01"},
      {Wire(RunDependency{}), "0a 00"},
      {Wire(RuntimeDefinitionMeta{}), "0a 00"},
      {Wire(RuntimeDefinitionMeta{{.name = "ab"}, {}, {}}), "0a 04 0a 02 61 62"},
      {Wire(ClusterDefinition{}), "0a 02 0a 00"},
      {Wire(NodeDefinition{}), "0a 02 0a 00"},
      {Wire(ClusterSizing{}), "0a 00"},
      {Wire(DefinitionStatus{}), "0a 00"},
      {Wire(EndpointDefinition{}), "0a 00"},
      {Wire(DefinitionSpec{}), "0a 02 0a 00"},
      {Wire(Operator{}), ""},
      {Wire(SettingOverride{}), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A source given twice stays twice in every form and in a copy.
  const SettingDefinition twice = Setting("a", false, {SettingFromUser, SettingFromUser}, "");
  EXPECT_EQ(FromWire<SettingDefinition>(Bin(Wire(twice))).from.size(), 2U);
  EXPECT_EQ(FromJson<SettingDefinition>(Json(twice)).from.size(), 2U);
  EXPECT_EQ(SettingDefinition(twice).from, twice.from);

  ClusterDefinition named;
  named.name = "db";
  EXPECT_EQ(Wire(named), "0a 06 0a 04 0a 02 64 62");
  EndpointDefinition exposed;
  exposed.exposed = true;
  EXPECT_EQ(Wire(exposed), "0a 00 18 01");
  // Any non-zero varint is true.
  EXPECT_TRUE(FromWire<EndpointDefinition>(Bin("18 02")).exposed);
  EXPECT_TRUE(FromWire<SettingDefinition>(Bin("10 02")).required);
  EXPECT_TRUE(FromWire<RunDependency>(Bin("10 02")).wait);
  EXPECT_TRUE(FromWire<DefinitionSpec>(Bin("40 05")).only_include);

  // A label with an empty value is an entry with its key and an empty value.
  DefinitionMeta meta;
  meta.labels["k"] = "";
  EXPECT_EQ(Wire(meta), "12 05 0a 01 6b 12 00");
  // An absent extension record: the key alone, read back as the key with no record.
  DefinitionMeta ext;
  ext.extensions["x"];
  EXPECT_EQ(Wire(ext), "32 03 0a 01 78");
  const DefinitionMeta ext_back = FromWire<DefinitionMeta>(Bin("32 03 0a 01 78"));
  ASSERT_EQ(ext_back.extensions.count("x"), 1U);
  EXPECT_FALSE(ext_back.extensions.at("x").has_value());

  // A dependency record is held by value: always written, also when empty (its flattened
  // reference then is an empty field 1); an entry with only a key gives an empty record, one with
  // only a value the empty key.
  DefinitionSpec deps;
  deps.dependencies["d"];
  EXPECT_EQ(Wire(deps), "0a 02 0a 00 1a 07 0a 01 64 12 02 0a 00");
  const DefinitionSpec key_only = FromWire<DefinitionSpec>(Bin("1a 03 0a 01 64"));
  ASSERT_EQ(key_only.dependencies.count("d"), 1U);
  EXPECT_EQ(key_only.dependencies.at("d"), RunDependency{});
  const DefinitionSpec value_only = FromWire<DefinitionSpec>(Bin("1a 04 12 02 10 01"));
  ASSERT_EQ(value_only.dependencies.count(""), 1U);
  EXPECT_TRUE(value_only.dependencies.at("").wait);

  // Two spec occurrences merge: the later version wins, lists are appended.
  DefinitionSpec first;
  first.version = "1";
  first.extends = {DefinitionReference{"a", "x", ""}};
  DefinitionSpec second;
  second.version = "2";
  second.extends = {DefinitionReference{"a", "y", ""}};
  Definition one;
  one.spec = first;
  Definition two;
  two.spec = second;
  const std::string one_bytes = Bin(Wire(one));
  const std::string two_bytes = Bin(Wire(two));
  const Definition merged = FromWire<Definition>(one_bytes + two_bytes);
  EXPECT_EQ(merged.spec->version, "2");
  ASSERT_EQ(merged.spec->extends.size(), 2U);
  EXPECT_EQ(merged.spec->extends[1]->name, "y");

  // A Definition without spec and status: type and metadata only.
  EXPECT_EQ(TopLevelFields(Bin(Wire(Definition{}))), (std::vector<int>{1, 2}));
  // A list encodes its items in order.
  DefinitionList list;
  list.items.resize(2);
  list.items[0].name = "a";
  list.items[1].name = "b";
  EXPECT_EQ(TopLevelFields(Bin(Wire(list))), (std::vector<int>{1, 2, 3, 3}));
  const DefinitionList list_back = FromWire<DefinitionList>(Bin(Wire(list)));
  ASSERT_EQ(list_back.items.size(), 2U);
  EXPECT_EQ(list_back.items[0].name, "a");
  EXPECT_EQ(list_back.items[1].name, "b");

  // The whole sample (without the templates, which have no protobuf form) reads back with its
  // null list elements as empty records, and then stays as it is.
  const Definition sample = SampleDefinition(false);
  const Definition sample_back = FromWire<Definition>(Bin(Wire(sample)));
  EXPECT_EQ(sample_back.spec->dependencies.at("empty"), RunDependency{});
  ASSERT_EQ(sample_back.spec->dependencies.at("storage").settings.size(), 2U);
  EXPECT_EQ(*sample_back.spec->dependencies.at("storage").settings[1], SettingOverride{});
  EXPECT_TRUE(sample_back.spec->clusters[1].has_value());
  EXPECT_EQ(*sample_back.spec->clusters[1], ClusterDefinition{});
  EXPECT_EQ(sample_back.spec->clusters[0]->provides[0], sample.spec->clusters[0]->provides[0]);
  EXPECT_EQ(*sample_back.spec->operator_, *sample.spec->operator_);
  EXPECT_EQ(Wire(FromWire<Definition>(Bin(Wire(sample_back)))), Wire(sample_back));
  // A template has none, in either direction.
  EXPECT_FALSE(proto::Marshal(SampleDefinition(true)).has_value());
  EXPECT_NE(WireError<RuntimeDefinitionMeta>(Bin("1a 00")), "");
}

TEST(Definition, DecodingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {WireError<DefinitionSpec>(Bin("08 00")),
       "proto: wrong wireType = 0 for field RuntimeDefinitionMeta"},
      {WireError<DefinitionSpec>(Bin("42 00")), "proto: wrong wireType = 2 for field OnlyInclude"},
      {WireError<Definition>(Bin("08 00")), "proto: wrong wireType = 0 for field TypeMeta"},
      {WireError<Definition>(Bin("10 00")), "proto: wrong wireType = 0 for field ObjectMeta"},
      {WireError<DefinitionList>(Bin("18 00")), "proto: wrong wireType = 0 for field Items"},
      {WireError<DefinitionStatus>(Bin("08 00")),
       "proto: wrong wireType = 0 for field CommonStatus"},
      {WireError<RuntimeDefinitionMeta>(Bin("08 00")),
       "proto: wrong wireType = 0 for field DefinitionMeta"},
      {WireError<EndpointDefinition>(Bin("1a 00")), "proto: wrong wireType = 2 for field Exposed"},
      {WireError<RunDependency>(Bin("08 00")),
       "proto: wrong wireType = 0 for field DefinitionReference"},
      {WireError<ClusterSizing>(Bin("08 00")), "proto: wrong wireType = 0 for field SizingRange"},
      {WireError<ClusterDefinition>(Bin("30 00")), "proto: wrong wireType = 0 for field Nodes"},
      {WireError<SettingDefinition>(Bin("02")),
       "proto: SettingDefinition: illegal tag 0 (wire type 2)"},
      {WireError<NodePredefinition>(Bin("04")),
       "proto: NodePredefinition: wiretype end group for non-group"},
      {WireError<SetupPredefinition>(Bin("0a 05 0a")), "unexpected EOF"},
      {WireError<EndpointAssignment>(Bin("3e")), "proto: illegal wireType 6"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Unknown fields are skipped and dropped.
  EXPECT_EQ(Wire(FromWire<EndpointAssignment>(Bin("1a 01 78 0a 01 61"))), "0a 01 61");
  // The values are the definition file's.
  Operator op;
  const Error overflow = proto::Unmarshal(std::string(10, '\xff'), op);
  EXPECT_TRUE(Is(overflow, ProtoErrors(kDefinitionProto)->ErrIntegerOverflow));
  EXPECT_FALSE(Is(overflow, ProtoErrors(kCommonProto)->ErrIntegerOverflow));
  DefinitionMeta meta;
  EXPECT_TRUE(Is(proto::Unmarshal(Bin("12 01 1c"), meta),
                 ProtoErrors(kDefinitionProto)->ErrUnexpectedGroupEnd));
}

}  // namespace
}  // namespace tessaly::service::v1
