#include "apis/service/v1/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "apis/service/v1/definition_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers
using nlohmann::json;

TEST(Config, JsonShapes) {
  ConfigMeta null_entry;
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
  for (const auto& [got, want] : cases) EXPECT_EQ(json::parse(got), json::parse(want)) << got;

  // A null value reads back as a null entry under its key.
  const ConfigMeta back = FromJson<ConfigMeta>(R"({"labels":{"k":null},"flags":{"f":{}}})");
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
  EXPECT_EQ(Json(FromJson<Config>(text)), text);
  EXPECT_EQ(*FromJson<Config>(text).data, *sample.data);
}

TEST(Config, ProtobufByteForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Wire(NodeConfig{}), "0a 02 0a 00"},
      {Wire(ClusterConfig{}), "0a 02 0a 00"},
      {Wire(EndpointConfig{}), "0a 00"},
      {Wire(InstanceConfig{}), "0a 02 0a 00"},
      {Wire(ConfigRuntimeMeta{}), "0a 00"},
      {Wire(ConfigMeta{}), ""},
      {Wire(ConfigStatus{}), "0a 00"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A null entry is written with its key only and reads back null; a missing key is the empty one.
  ConfigMeta null_entry;
  null_entry.labels["k"];
  EXPECT_EQ(Wire(null_entry), "12 03 0a 01 6b");
  const ConfigMeta back = FromWire<ConfigMeta>(Bin("12 03 0a 01 6b"));
  ASSERT_EQ(back.labels.count("k"), 1U);
  EXPECT_FALSE(back.labels.at("k").has_value());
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
  EXPECT_EQ(Wire(FromWire<Config>(Bin(Wire(sample_back)))), Wire(sample_back));
}

TEST(Config, DecodingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {WireError<InstanceConfig>(Bin("08 00")), "proto: wrong wireType = 0 for field ConfigRuntimeMeta"},
      {WireError<InstanceConfig>(Bin("18 00")), "proto: wrong wireType = 0 for field Credentials"},
      {WireError<ConfigRuntimeMeta>(Bin("08 00")), "proto: wrong wireType = 0 for field ConfigMeta"},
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
  EXPECT_TRUE(Is(proto::Unmarshal(Bin("12 01 1c"), m), ProtoErrors(kConfigProto)->ErrUnexpectedGroupEnd));
}

TEST(Config, CredentialsAreMaskedInDiagnostics) {
  const Config sample = SampleConfig();
  EXPECT_EQ(Sprintf("%v", *sample.data).find("s3cret"), std::string::npos);
  EXPECT_EQ(textform::MaskedString(sample).find("s3cret"), std::string::npos);
  EXPECT_NE(textform::MaskedString(*sample.data).find("Credentials:map[string]*OwnedValue{password: <masked>,}"),
            std::string::npos);
  Config changed = sample;
  changed.data->credentials["password"] = Owned(R"("other")", "vault");
  const std::vector<std::string> diff = compare::Diff(changed, sample);
  ASSERT_EQ(diff.size(), 1U);
  EXPECT_EQ(diff[0].find("other"), std::string::npos) << diff[0];
  EXPECT_EQ(diff[0].find("s3cret"), std::string::npos) << diff[0];
  // The text form itself keeps the value for whoever asks for it unmasked.
  EXPECT_NE(textform::String(sample).find("Credentials:"), std::string::npos);
}

// A map of owned values from "key=value@owner" items (value raw JSON; "key" alone: a null entry;
// "key=@" an entry with every field empty).
OwnedValueMap Map(std::vector<std::string> items) {
  OwnedValueMap map;
  for (const std::string& item : items) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      map[item];
      continue;
    }
    const std::size_t at = item.rfind('@');
    map[item.substr(0, eq)] = Owned(item.substr(eq + 1, at - eq - 1), item.substr(at + 1));
  }
  return map;
}

ComputedValues Computed(std::vector<std::pair<std::string, std::string>> items) {
  ComputedValues out;
  for (auto& [key, value] : items) out[key] = value.empty() ? RawJson() : Raw(value);
  return out;
}

TEST(Config, OwnedValueRule) {
  const std::string sys = "@service.qel.vorn";
  struct Case {
    std::string name;
    OwnedValueMap before;
    ComputedValues computed;
    OwnedValueMap after;
  };
  const std::vector<Case> cases = {
      {"new keys get the system's owner", {}, Computed({{"a", "1"}}), Map({"a=1" + sys})},
      {"an entry without owner becomes the system's", Map({"a=1@"}), Computed({{"a", "2"}}),
       Map({"a=2" + sys})},
      {"a null or empty entry takes the computed value", Map({"a", "b=@"}),
       Computed({{"a", "1"}, {"b", "2"}}), Map({"a=1" + sys, "b=2" + sys})},
      {"another owner's entry stays and so does one not computed", Map({"a=9@ops", "b=8@ops"}),
       Computed({{"a", "1"}}), Map({"a=9@ops", "b=8@ops"})},
      {"a system entry no longer computed goes, with null and empty ones", Map({"a=1" + sys, "b", "c=@"}),
       Computed({}), Map({})},
      {"a computed value without JSON keeps the old one", Map({"a=1" + sys}), Computed({{"a", ""}}),
       Map({"a=1" + sys})},
  };
  for (const Case& c : cases) {
    OwnedValueMap map = c.before;
    ApplyOwnedValues(map, c.computed);
    EXPECT_EQ(map, c.after) << c.name;
  }
  // The reason of a system entry stays as it was.
  OwnedValueMap reasoned = Map({"a=1@"});
  reasoned["a"]->reason = Bytes(std::string_view("why"));
  ApplyOwnedValues(reasoned, Computed({{"a", "2"}}));
  EXPECT_EQ(reasoned["a"]->reason, Bytes(std::string_view("why")));
  EXPECT_EQ(reasoned["a"]->owner, "service.qel.vorn");
  EXPECT_TRUE(OwnedBySystem(OwnedValue{}));
  EXPECT_FALSE(OwnedBySystem(Owned("1", "ops")));
}

TEST(Config, OwnedExtensions) {
  std::map<std::string, Opt<ConfigExtension>> extensions;
  extensions["old"].Ensure().values = Map({"x=1@service.qel.vorn", "y=2@ops"});
  extensions["gone"].Ensure().values = Map({"x=1@service.qel.vorn"});
  extensions["null"];
  ApplyOwnedExtensions(extensions, {{"null", Computed({{"k", "1"}})}, {"new", Computed({{"k", "2"}})}});
  // Names no longer computed stay, with the other owners' entries or none.
  EXPECT_EQ(extensions.at("old")->values, Map({"y=2@ops"}));
  EXPECT_EQ(extensions.at("gone")->values, Map({}));
  EXPECT_EQ(extensions.at("null")->values, Map({"k=1@service.qel.vorn"}));
  EXPECT_EQ(extensions.at("new")->values, Map({"k=2@service.qel.vorn"}));
}

TEST(Config, OwnedValueTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("web")", "web"}, {"3", "3"}, {"1.5", "1.5"}, {"true", "true"}, {R"({"a":1})", ""},
      {"[1]", ""},         {"null", ""}, {"", ""},     {"not json", ""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(OwnedValueText(Owned(value, "ops")), want) << value;
  }
  EXPECT_EQ(OwnedValueText(Opt<OwnedValue>()), "");
}

TEST(Config, StatusAndCopies) {
  Config c;
  CommonStatus* first = c.CommonStatus();
  EXPECT_EQ(c.CommonStatus(), first);
  ExpectDeepCopy(SampleConfig());
  ConfigList list;
  list.items = {SampleConfig(), Config{}};
  ExpectDeepCopy(list);
  EXPECT_EQ(DeepCopyClientObject(static_cast<const Config*>(nullptr)), nullptr);
}

TEST(Config, BadInputNeverCrashes) { ExpectBadInputHandled(SampleConfig()); }

TEST(Environment, DataForms) {
  Environment env;
  Frame(env, "Environment");
  env.data = Raw(R"({"a":1,"b":{"x":1}})");
  const std::string text = Json(env);
  EXPECT_EQ(json::parse(text)["data"], json::parse(R"({"a":1,"b":{"x":1}})"));
  EXPECT_EQ(Json(FromJson<Environment>(text)), text);
  EXPECT_EQ(env.CommonStatus(), nullptr);  // no status
  // A field 3 of length 0: present, empty data, left out again.
  const Environment empty = FromWire<Environment>(Bin("1a 00"));
  EXPECT_TRUE(empty.data.present());
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(json::parse(Json(empty)).count("data"), 0U);
  EXPECT_EQ(TopLevelFields(Bin(Wire(empty))), (std::vector<int>{1, 2}));
  // A JSON null is held as null and written back.
  EXPECT_EQ(json::parse(Json(FromJson<Environment>(R"({"data":null})")))["data"], nullptr);
  EXPECT_EQ(textform::String(Environment{}).rfind("&Environment{TypeMeta:{ },ObjectMeta:{", 0), 0U);
  EXPECT_NE(textform::String(env).find("Data:[123 34 97 34"), std::string::npos);
  EXPECT_EQ(WireError<Environment>(Bin("18 00")), "proto: wrong wireType = 0 for field Data");
  Environment e;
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
