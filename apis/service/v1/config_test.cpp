/*
 * Checks the config records and the Environment kind in two encodings, JSON and protobuf bytes
 * written as hex text, plus their printed form. Most cases pair the result of a helper with its
 * expected text, then decode that output again and compare. The two encodings treat null
 * differently: JSON keeps a null list element, while the byte form turns it into an empty record,
 * so the round-trip checks differ between the tests. Decoding failures are matched both by message
 * and by error identity.
 */
#include "apis/service/v1/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/service/v1/common_status.h"
#include "apis/service/v1/definition_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers
using nlohmann::json;

TEST(Config, JsonShapes) {
  ConfigMeta null_entry;
  // Indexing the map is enough to insert the key with an empty optional, which is the null entry
  // wanted here.
  null_entry.labels["k"];
  null_entry.extensions["e"];
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Json(NodeConfig{}), "{}"},
      {Json(EndpointConfig{}), "{}"},
      {Json(ClusterConfig{}), "{}"},
      {Json(InstanceConfig{}), "{}"},
      {Json(ConfigStatus{}), "{}"},
      {Json(null_entry), R"({"labels":{"k":null},"extensions":{"e":null}})"},
      {Json(Config{}), R"({"metadata":{"creationTimestamp":null}})"},
  };
  // Both sides are parsed before comparing, so key order and spacing do not matter; the raw text
  // is printed on a mismatch.
  for (const auto& [got, want] : cases) EXPECT_EQ(json::parse(got), json::parse(want)) << got;

  // A null value reads back as a null entry under its key.
  const ConfigMeta back = FromJson<ConfigMeta>(R"({"labels":{"k":null},"flags":{"f":{}}})");
  // The key must exist before `at` is used, since `at` throws on a missing key; a null entry
  // differs from an absent one.
  ASSERT_EQ(back.labels.count("k"), 1U);
  EXPECT_FALSE(back.labels.at("k").has_value());
  ASSERT_TRUE(back.flags.at("f").has_value());

  const Config sample = SampleConfig();
  const std::string text = Json(sample);
  const json doc = json::parse(text);
  EXPECT_EQ(doc["data"]["mode"], "replace");
  EXPECT_EQ(doc["data"]["credentials"]["password"]["value"], "s3cret");
  EXPECT_EQ(doc["data"]["clusters"][0]["nodes"][1], nullptr);
  EXPECT_EQ(doc["data"]["extensions"]["backup"]["values"]["window"]["reason"], "cGlubmVk");
  // Compared as text, so reading and writing again must reproduce the same bytes, key order
  // included.
  EXPECT_EQ(Json(FromJson<Config>(text)), text);
  EXPECT_EQ(*FromJson<Config>(text).data, *sample.data);
}

TEST(Config, ProtobufByteForms) {
  // An embedded layer is written even when it is empty: "0a 02 0a 00" is field 1 with length 2,
  // holding another field 1 with length 0. ConfigMeta has no such layer, so its empty form has no
  // bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Wire(NodeConfig{}), "0a 02 0a 00"},  {Wire(ClusterConfig{}), "0a 02 0a 00"},
      {Wire(EndpointConfig{}), "0a 00"},    {Wire(InstanceConfig{}), "0a 02 0a 00"},
      {Wire(ConfigRuntimeMeta{}), "0a 00"}, {Wire(ConfigMeta{}), ""},
      {Wire(ConfigStatus{}), "0a 00"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A null entry is written with its key only and reads back null; a missing key is the empty one.
  ConfigMeta null_entry;
  null_entry.labels["k"];
  // Field 2 with length 3 holds the map entry, whose own field 1 is the one-byte key 6b, "k"; the
  // entry's value field is left out.
  EXPECT_EQ(Wire(null_entry), "12 03 0a 01 6b");
  const ConfigMeta back = FromWire<ConfigMeta>(Bin("12 03 0a 01 6b"));
  ASSERT_EQ(back.labels.count("k"), 1U);
  EXPECT_FALSE(back.labels.at("k").has_value());
  // Field 4 holds a 4-byte entry with only field 2, the value, so the flag is present but its key
  // falls back to the empty string.
  const ConfigMeta no_key = FromWire<ConfigMeta>(Bin("22 04 12 02 12 00"));
  ASSERT_EQ(no_key.flags.count(""), 1U);
  ASSERT_TRUE(no_key.flags.at("").has_value());

  // The sample reads back with its null list elements as empty records, and then stays as it is.
  const Config sample = SampleConfig();
  const Config sample_back = FromWire<Config>(Bin(Wire(sample)));
  EXPECT_EQ(sample_back.data->credentials, sample.data->credentials);
  EXPECT_EQ(sample_back.data->extensions, sample.data->extensions);
  EXPECT_EQ(*sample_back.data->clusters[1], ClusterConfig{});
  EXPECT_EQ(*sample_back.data->clusters[0]->nodes[1], NodeConfig{});
  EXPECT_EQ(sample_back.data->clusters[0]->endpoints, sample.data->clusters[0]->endpoints);
  // The first decoding already replaced the nulls, so the comparison starts from `sample_back` and
  // a further round trip must not change the bytes.
  EXPECT_EQ(Wire(FromWire<Config>(Bin(Wire(sample_back)))), Wire(sample_back));
}

TEST(Config, DecodingErrors) {
  // A tag is the field number times 8 plus the wire type, so "18 00" is field 3 sent as a varint
  // where a length-delimited value is expected. In "12 02 0a 05" the key claims 5 bytes with none
  // left, and in "12 01 1c" the byte 1c is field 3 with wire type 4, an end of group that was
  // never opened.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {WireError<InstanceConfig>(Bin("08 00")),
       "proto: wrong wireType = 0 for field ConfigRuntimeMeta"},
      {WireError<InstanceConfig>(Bin("18 00")), "proto: wrong wireType = 0 for field Credentials"},
      {WireError<ConfigRuntimeMeta>(Bin("08 00")),
       "proto: wrong wireType = 0 for field ConfigMeta"},
      {WireError<ConfigRuntimeMeta>(Bin("10 00")), "proto: wrong wireType = 0 for field Limits"},
      {WireError<ConfigMeta>(Bin("30 00")), "proto: wrong wireType = 0 for field Extensions"},
      {WireError<ConfigExtension>(Bin("08 00")), "proto: wrong wireType = 0 for field Values"},
      {WireError<EndpointConfig>(Bin("08 00")), "proto: wrong wireType = 0 for field ConfigMeta"},
      {WireError<Config>(Bin("18 00")), "proto: wrong wireType = 0 for field Data"},
      {WireError<ConfigList>(Bin("02")), "proto: ConfigList: illegal tag 0 (wire type 2)"},
      {WireError<ConfigMeta>(Bin("12 02 0a 05")), "unexpected EOF"},
      {WireError<ConfigMeta>(Bin("12 01 1c")), "proto: unexpected end of group"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  ConfigMeta m;
  // Matches the error value itself, which must stay reachable through `Is` and not just produce
  // the right text.
  EXPECT_TRUE(
      Is(proto::Unmarshal(Bin("12 01 1c"), m), ProtoErrors(kConfigProto)->ErrUnexpectedGroupEnd));
}

TEST(Environment, DataForms) {
  Environment env;
  Frame(env, "Environment");
  env.data = Raw(R"({"a":1,"b":{"x":1}})");
  const std::string text = Json(env);
  EXPECT_EQ(json::parse(text)["data"], json::parse(R"({"a":1,"b":{"x":1}})"));
  EXPECT_EQ(Json(FromJson<Environment>(text)), text);
  EXPECT_EQ(CommonStatusOf(env), nullptr);  // no status
  // A field 3 of length 0: present, empty data, left out again.
  const Environment empty = FromWire<Environment>(Bin("1a 00"));
  EXPECT_TRUE(empty.data.present());
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(json::parse(Json(empty)).count("data"), 0U);
  EXPECT_EQ(TopLevelFields(Bin(Wire(empty))), (std::vector<int>{1, 2}));
  // A JSON null is held as null and written back.
  EXPECT_EQ(json::parse(Json(FromJson<Environment>(R"({"data":null})")))["data"], nullptr);
  // `rfind` with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(textform::String(Environment{}).rfind("&Environment{TypeMeta:{ },ObjectMeta:{", 0), 0U);
  EXPECT_NE(textform::String(env).find(R"(,Data:{"a":1,"b":{"x":1}},)"), std::string::npos);
  EXPECT_EQ(WireError<Environment>(Bin("18 00")), "proto: wrong wireType = 0 for field Data");
  Environment e;
  // Every byte has its continuation bit set, so the tag varint does not end within the ten bytes a
  // 64-bit value can take.
  EXPECT_TRUE(Is(proto::Unmarshal(std::string(10, '\xff'), e),
                 ProtoErrors(kEnvironmentProto)->ErrIntegerOverflow));
  EnvironmentList list;
  list.items = {env, Environment{}};
  ExpectDeepCopy(list);
  const EnvironmentList list_back = FromWire<EnvironmentList>(Bin(Wire(list)));
  ASSERT_EQ(list_back.items.size(), 2U);
  EXPECT_EQ(list_back.items[0].data, env.data);
  EXPECT_NE(textform::String(list).find("Items:[]Environment{Environment{"), std::string::npos);
  ExpectBadInputHandled(env);
}

}  // namespace
}  // namespace tessaly::service::v1
