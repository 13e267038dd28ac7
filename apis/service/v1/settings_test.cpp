/*
 * Pins down how the Settings records look as JSON, protobuf bytes and text, and how they behave
 * when read back, copied or compared. Most tests build a small record, pass it through a helper
 * such as Json or Wire and compare the result with a literal; the larger checks start from
 * SampleSettings and go out and back. Null, empty and absent values get separate cases because the
 * forms tell them apart.
 */
#include "apis/service/v1/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/service/v1/definition_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers
using nlohmann::json;

TEST(Settings, JsonShapes) {
  SettingsSpec null_dependency;
  // Indexing alone creates the key with an unset value, which is how a null entry is made here and
  // in the tests below.
  null_dependency.dependencies["gone"];
  SettingsSpec empty_operator;
  // Ensure makes the record present though empty, so it is written as {} where an unset one would
  // be left out.
  empty_operator.operator_.Ensure();
  EndpointSettings no_ports;
  no_ports.name = "api";
  EndpointSettings with_ports;
  with_ports.ports = {ProtoPort{"api", "TCP", 8080}, ProtoPort{}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      // An empty dependencies map is left out (unlike a definition spec's).
      {Json(SettingsSpec{}), "{}"},
      {Json(null_dependency), R"({"dependencies":{"gone":null}})"},
      {Json(empty_operator), R"({"operator":{}})"},
      // The sizing of a cluster is always written, ports of an endpoint always (null for none).
      {Json(ClusterSettings{}), R"({"sizing":{}})"},
      {Json(no_ports), R"({"name":"api","ports":null})"},
      {Json(with_ports), R"({"ports":[{"name":"api","protocol":"TCP","port":8080},{}]})"},
      {Json(SettingsMeta{Raw("")}), "{}"},
      {Json(Settings{}), R"({"metadata":{"creationTimestamp":null}})"},
  };
  // Both sides are parsed first, so neither member order nor spacing decides these cases.
  for (const auto& [got, want] : cases) EXPECT_EQ(json::parse(got), json::parse(want)) << got;

  // Reading: no sizing gives zeros, ports null or [] give no ports, a null entry stays null.
  const ClusterSettings no_sizing = FromJson<ClusterSettings>(R"({"name":"c"})");
  EXPECT_EQ(no_sizing.sizing, SizingSettings{});
  EXPECT_TRUE(FromJson<EndpointSettings>(R"({"ports":null})").ports.empty());
  EXPECT_TRUE(FromJson<EndpointSettings>(R"({"ports":[]})").ports.empty());
  // ... and write back as they were read: [] stays [], null stays null.
  EXPECT_EQ(Json(FromJson<EndpointSettings>(R"({"ports":[]})")), R"({"ports":[]})");
  EXPECT_EQ(Json(FromJson<EndpointSettings>(R"({"ports":null})")), R"({"ports":null})");
  const SettingsSpec back = FromJson<SettingsSpec>(R"({"dependencies":{"gone":null}})");
  // The ASSERT ends the test if the key was lost, before the next line looks it up. A null entry
  // must keep its key and yet hold no value.
  ASSERT_EQ(back.dependencies.count("gone"), 1U);
  EXPECT_FALSE(back.dependencies.at("gone").has_value());

  const Settings sample = SampleSettings();
  const std::string text = Json(sample);
  // Here the raw text is compared, so member order has to survive the round trip too.
  EXPECT_EQ(Json(FromJson<Settings>(text)), text);
  EXPECT_EQ(*FromJson<Settings>(text).spec, *sample.spec);
  // The key and the version are spelled out instead of taken from the header's constants, so a
  // change to either constant shows up here.
  EXPECT_EQ(json::parse(text)["metadata"]["annotations"]["service.qel.vorn/dravel"], "v1.2.8");
}

TEST(Settings, ProtobufByteForms) {
  // A tag byte is the field number times 8 plus the wire type, so 0a is field 1 and 1a is field 3,
  // both length-delimited. An empty cluster thus writes its embedded base (0a, 2 bytes: 0a 00) and
  // its sizing (1a, 2 bytes: 0a 00), while the empty name, nodes and endpoints leave no bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Wire(ClusterSettings{}), "0a 02 0a 00 1a 02 0a 00"},
      {Wire(SizingSettings{}), "0a 00"},
      {Wire(EndpointSettings{}), "0a 00"},
      {Wire(NodeSettings{}), "0a 00"},
      {Wire(SettingsStatus{}), "0a 00"},
      {Wire(SettingsSpec{}), "0a 02 0a 00"},
      {Wire(DependencySettings{}), "0a 02 0a 00"},
      {Wire(SettingsMeta{Raw("")}), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // An operator without version: field 6 of length 0.
  SettingsSpec op;
  op.operator_.Ensure();
  EXPECT_EQ(Wire(op), "0a 02 0a 00 32 00");
  // A null dependency: the key alone, read back as a null entry.
  SettingsSpec null_dependency;
  null_dependency.dependencies["d"];
  // 2a is field 5 (5 * 8 + 2 = 42) with 3 bytes: 0a 01 64, the key "d" as field 1 of the map
  // entry. Field 2, the value, is missing.
  EXPECT_EQ(Wire(null_dependency), "0a 02 0a 00 2a 03 0a 01 64");
  const SettingsSpec back = FromWire<SettingsSpec>(Bin("2a 03 0a 01 64"));
  ASSERT_EQ(back.dependencies.count("d"), 1U);
  EXPECT_FALSE(back.dependencies.at("d").has_value());
  EXPECT_TRUE(FromWire<SettingsSpec>(Bin("")).dependencies.empty());
  // A schema of length 0 is present after decoding and left out again.
  const SettingsMeta empty_schema = FromWire<SettingsMeta>(Bin("0a 00"));
  EXPECT_TRUE(empty_schema.schema.present());
  EXPECT_EQ(Wire(empty_schema), "");
  EXPECT_TRUE(FromWire<SettingsMeta>(Bin("")).schema.absent());
  // Two ports, the first empty: two fields 4, the first of length 0.
  EndpointSettings ports;
  ports.ports = {ProtoPort{}, ProtoPort{"a", "", 1}};
  // The second port takes 5 bytes: 0a 01 61 is the name "a" and 18 01 is field 3 with the value 1.
  // Its empty protocol is not written.
  EXPECT_EQ(Wire(ports), "0a 00 22 00 22 05 0a 01 61 18 01");
  // Fields 1 and 2 of a node presetting belong to no field: skipped and dropped.
  const NodePresetting skipped = FromWire<NodePresetting>(Bin("0a 01 78 10 01 1a 03 0a 01 6b"));
  ASSERT_EQ(skipped.settings.size(), 1U);
  EXPECT_EQ(skipped.settings[0]->key, "k");
  EXPECT_EQ(Wire(skipped), "1a 03 0a 01 6b");

  // The sample reads back with its null list elements as empty records, and then stays as it is.
  const Settings sample = SampleSettings();
  // The whole specs are not compared, since a null cluster comes back as an empty one. Map entries
  // keep their nulls, so the dependencies can be compared directly.
  const Settings sample_back = FromWire<Settings>(Bin(Wire(sample)));
  EXPECT_EQ(sample_back.spec->dependencies, sample.spec->dependencies);
  EXPECT_EQ(*sample_back.spec->clusters[1], ClusterSettings{});
  EXPECT_EQ(sample_back.spec->clusters[0]->endpoints[0], sample.spec->clusters[0]->endpoints[0]);
  EXPECT_EQ(Wire(FromWire<Settings>(Bin(Wire(sample_back)))), Wire(sample_back));
}

TEST(Settings, DecodingErrors) {
  // Most inputs are a known field's tag with wire type 0 where a length is expected: 08 is field
  // 1, 18 field 3, 20 field 4 and 30 field 6. The inputs 04 and 02 both carry field number 0; the
  // end-group type of 04 is reported ahead of the zero number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {WireError<SettingsSpec>(Bin("08 00")),
       "proto: wrong wireType = 0 for field RuntimeSettingsMeta"},
      {WireError<SettingsSpec>(Bin("30 00")), "proto: wrong wireType = 0 for field Operator"},
      {WireError<RuntimeSettingsMeta>(Bin("08 00")),
       "proto: wrong wireType = 0 for field SettingsMeta"},
      {WireError<SettingsMeta>(Bin("08 00")), "proto: wrong wireType = 0 for field Schema"},
      {WireError<ClusterSettings>(Bin("18 00")), "proto: wrong wireType = 0 for field Sizing"},
      {WireError<SizingSettings>(Bin("08 00")), "proto: wrong wireType = 0 for field SizingRange"},
      {WireError<EndpointSettings>(Bin("20 00")), "proto: wrong wireType = 0 for field Ports"},
      {WireError<NodePresetting>(Bin("20 00")), "proto: wrong wireType = 0 for field Limits"},
      {WireError<SettingsList>(Bin("18 00")), "proto: wrong wireType = 0 for field Items"},
      {WireError<Settings>(Bin("04")), "proto: Settings: wiretype end group for non-group"},
      {WireError<OperatorSettings>(Bin("02")),
       "proto: OperatorSettings: illegal tag 0 (wire type 2)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  OperatorSettings op;
  // A 64-bit varint has at most ten bytes, and here the tenth still has its continuation bit set.
  EXPECT_TRUE(Is(proto::Unmarshal(std::string(10, '\xff'), op),
                 ProtoErrors(kSettingsProto)->ErrIntegerOverflow));
  // After the tag 0a, nine bytes of 80 supply 63 zero bits and the 01 sets bit 63, so the length
  // is negative as a signed 64-bit number.
  EXPECT_TRUE(Is(proto::Unmarshal(Bin("0a 80 80 80 80 80 80 80 80 80 01"), op),
                 ProtoErrors(kSettingsProto)->ErrNegativeLength));
}

// A spec whose dependency records nest `levels` deep (the spec's own entry is level 1).
SettingsSpec Nested(int levels) {
  SettingsSpec spec;
  DependencySettings* at = &spec.dependencies["d"].Ensure();
  // The entry made above is level 1, so the loop starts at 2 and Nested(1) skips it. Each pass
  // moves the pointer into the entry it has just created.
  for (int level = 2; level <= levels; ++level) at = &at->dependencies["d"].Ensure();
  // Only the innermost record gets a schema, so losing the deepest level changes the comparison.
  at->schema = Raw("{}");
  return spec;
}

TEST(Settings, NestedDependencies) {
  // Any depth up to the bound goes through every form and copies level by level.
  const SettingsSpec deep = Nested(kMaxDependencyNesting);
  EXPECT_EQ(FromJson<SettingsSpec>(Json(deep)), deep);
  EXPECT_EQ(FromWire<SettingsSpec>(Bin(Wire(deep))), deep);
  // Wire gives hex text, so Bin turns it back into bytes before they are counted.
  EXPECT_EQ(proto::Size(deep), Bin(Wire(deep)).size());
  ExpectDeepCopy(deep);
  SettingsSpec two = Nested(2);
  // Adds a null sibling beside the inner "d", which the text below shows as "e: nil" after it.
  two.dependencies["d"]->dependencies["e"];
  EXPECT_NE(
      textform::String(two).find(
          "Dependencies:map[string]*DependencySettings{d: &DependencySettings{"
          "RuntimeSettingsMeta:RuntimeSettingsMeta{SettingsMeta:SettingsMeta{Schema:nil,},"
          "Limits:nil,},Clusters:[]*ClusterSettings{},Dependencies:map[string]*DependencySettings{"
          "d: "
          "&DependencySettings{RuntimeSettingsMeta:RuntimeSettingsMeta{SettingsMeta:SettingsMeta{"
          "Schema:{},},Limits:nil,},Clusters:[]*ClusterSettings{},"
          "Dependencies:map[string]*DependencySettings{},},e: nil,},},}"),
      std::string::npos)
      << textform::String(two);

  // One level deeper than the bound is refused by both readers, however it comes.
  const std::string too_deep =
      "dependencies nested deeper than " + std::to_string(kMaxDependencyNesting) + " levels";
  // The writers accept this depth; the errors expected below come from reading the result.
  const SettingsSpec deeper = Nested(kMaxDependencyNesting + 1);
  EXPECT_EQ(JsonError<SettingsSpec>(Json(deeper)),
            "json: cannot decode field DependencySettings.dependencies: " + too_deep);
  EXPECT_EQ(WireError<SettingsSpec>(Bin(Wire(deeper))), "proto: DependencySettings: " + too_deep);
  std::string hostile;
  // The 5000 objects are never closed, so the expected message also shows that the bound stops the
  // reader before it reaches the end of the text.
  for (int i = 0; i < 5000; ++i) hostile += R"({"dependencies":{"d":)";
  Settings s;
  EXPECT_EQ(s.UnmarshalJson(R"({"spec":{"dependencies":{"d":)" + hostile).Message(),
            "json: cannot decode field DependencySettings.dependencies: " + too_deep);
}

TEST(Settings, TextForms) {
  SizingSettings sizing;
  sizing.initial = 1;
  sizing.increment = 1;
  sizing.minimum = 1;
  sizing.maximum = 3;
  EndpointSettings endpoint;
  endpoint.ports = {ProtoPort{"api", "TCP", 8080}};
  ClusterSettings cluster;
  cluster.sizing = sizing;
  // The outermost record has a leading &, while records held by value, such as sizing, have none.
  // SizingRange, ports and the common status appear as bare values, so an empty reason still
  // leaves its space in "{ok }".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {textform::String(sizing), "&SizingSettings{SizingRange:{1 1 1 3},Setup:nil,}"},
      {textform::String(endpoint),
       "&EndpointSettings{SettingsMeta:SettingsMeta{Schema:nil,},Name:,Network:,"
       "Ports:[]ProtoPort{{api TCP 8080},},}"},
      {textform::String(cluster),
       "&ClusterSettings{RuntimeSettingsMeta:RuntimeSettingsMeta{SettingsMeta:SettingsMeta{Schema:"
       "nil,},"
       "Limits:nil,},Name:,Sizing:SizingSettings{SizingRange:{1 1 1 3},Setup:nil,},Nodes:nil,"
       "Endpoints:[]*EndpointSettings{},}"},
      {textform::String(SettingsStatus{{StatusPhaseOk, ""}}),
       "&SettingsStatus{CommonStatus:{ok },}"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Settings, StatusAndCopies) {
  Settings s;
  CommonStatus* first = s.CommonStatus();
  // The first call creates the status and the second must return the same one, so a reason set
  // through the pointer is visible in s.status.
  EXPECT_EQ(s.CommonStatus(), first);
  first->reason = "r";
  EXPECT_EQ(s.status->reason, "r");
  const Settings sample = SampleSettings();
  auto copy = sample.DeepCopyClientObject();
  // The copy arrives as a kube::Object, and a reference cast throws if it is of another type. The
  // edit goes through two optional levels and a list, where a shared element would also change the
  // sample.
  dynamic_cast<Settings&>(*copy).spec->clusters[0]->name = "changed";
  EXPECT_EQ(sample.spec->clusters[0]->name, "primary");
  // The cast gives the null pointer its type, so the overload for Settings is the one called.
  EXPECT_EQ(DeepCopyClientObject(static_cast<const Settings*>(nullptr)), nullptr);
  ExpectDeepCopy(sample);
  SettingsSpec null_dependency;
  null_dependency.dependencies["gone"];
  // Copying must keep the null entry null and not turn it into an empty record.
  const SettingsSpec copied(null_dependency);
  ASSERT_EQ(copied.dependencies.count("gone"), 1U);
  EXPECT_FALSE(copied.dependencies.at("gone").has_value());
  SettingsList list;
  list.items = {sample, Settings{}};
  ExpectDeepCopy(list);
}

TEST(Settings, BadInputNeverCrashes) { ExpectBadInputHandled(SampleSettings()); }

}  // namespace
}  // namespace tessaly::service::v1
