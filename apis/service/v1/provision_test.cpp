/*
 * Checks how Provision and its nested records are written as JSON, protobuf bytes and text, how
 * they are read back, and that a copy shares nothing with its source. The tests build records by
 * hand or take the filled SampleProvision, pass them through helpers such as Json, Wire and
 * FromWire, and compare exact output or values. Decoding also depends on a thread-local nesting
 * count that must return to its old value after each read, failed reads included. The nesting test
 * shapes its input around kMaxDependencyNesting with Nested and Delimited.
 */
#include "apis/service/v1/provision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

// Keys of a JSON object in document order.
std::vector<std::string> KeysOf(std::string_view object_text) {
  std::vector<std::string> keys;
  // Plain nlohmann::json would sort the keys and hide a wrong field order. The document needs a
  // name because items() only refers to it, and a temporary could be gone before the loop runs.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(object_text);
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  return keys;
}

// CommonStatus() creates the status on first use and returns a pointer into it, so a write through
// the pointer must show up in p.status and a second call must not replace what was written.
TEST(Provision, CommonStatusAndInstanceNamespace) {
  Provision p;
  p.namespace_ = "a";
  ASSERT_FALSE(p.status.has_value());
  CommonStatus* common = p.CommonStatus();
  ASSERT_TRUE(p.status.has_value());
  EXPECT_EQ(*p.status, ProvisionStatus{});
  common->phase = StatusPhaseError;
  EXPECT_EQ(p.status->phase, "error");
  EXPECT_EQ(p.CommonStatus(), common);  // the same status, not a new one
  // Starting from the kube::Object base must lead to the very same status object, so addresses are
  // compared here and not contents.
  EXPECT_EQ(CommonStatusOf(static_cast<kube::Object&>(p)), common);

  EXPECT_EQ(p.GetInstanceNamespace(), "a");
  EXPECT_EQ(GetInstanceNamespace(&p), "a");
  EXPECT_EQ(GetInstanceNamespace(nullptr), "");
  // A null record reads as one whose fields are all empty: the optional spec has no value and the
  // string is "". Callers can thus read a field without a null check of their own.
  EXPECT_FALSE(record::Get(static_cast<const Provision*>(nullptr), &Provision::spec).has_value());
  EXPECT_EQ(record::Get(static_cast<const ProvisionStatus*>(nullptr), &ProvisionStatus::progress),
            "");
}

TEST(Provision, JsonShapes) {
  // Spec and status are left out when absent, while metadata is written even for an empty object,
  // with a null creationTimestamp.
  EXPECT_EQ(Json(Provision{}), R"({"metadata":{"creationTimestamp":null}})");
  EXPECT_EQ(Json(ProvisionSpec{}), "{}");
  EXPECT_EQ(Json(ProvisionStatus{}), "{}");

  const Provision p = SampleProvision();
  // This parse serves the comparisons of values further down, where key order plays no part; order
  // is checked through KeysOf.
  const nlohmann::json doc = nlohmann::json::parse(Json(p));
  // Keys of every level in field order, flattened parts at their place.
  EXPECT_EQ(KeysOf(nlohmann::ordered_json::parse(Json(p))["spec"].dump()),
            (std::vector<std::string>{"actual", "labels", "annotations", "flags", "settings",
                                      "extensions", "limits", "vendor", "name", "version",
                                      "clusters", "dependencies"}));
  // Every level with all its values set.
  auto fill = [](ProvisionMeta& m) {
    // Taking the common base lets one lambda fill cluster, node and endpoint alike. The values
    // only have to be non-empty for their keys to be written: one absent flag and one extension
    // key without a value are enough.
    m.actual = "a";
    m.labels["l"] = "v";
    m.annotations["a"] = "v";
    m.flags.emplace_back();
    m.settings = Raw("1");
    m.extensions["e"];
  };
  ClusterProvision cluster;
  fill(cluster);
  // Limits belong to RuntimeProvisionMeta, out of reach of the lambda. An empty but present Limits
  // is enough to get the key written; EndpointProvision derives from ProvisionMeta directly and
  // has no such key. The cluster's nodes and endpoints stay empty and so are missing from its
  // expected keys.
  cluster.limits.Ensure();
  cluster.name = "n";
  cluster.target = "t";
  NodeProvision node;
  fill(node);
  node.limits.Ensure();
  node.dns_name = "d";
  node.minion = "m";
  EndpointProvision endpoint;
  fill(endpoint);
  endpoint.name = "n";
  endpoint.dns_name = "d";
  PrimaryDependencyProvision dependency;
  dependency.settings = Raw("1");
  dependency.dependencies["x"];
  dependency.namespace_ = "n";
  dependency.actual = "a";
  const std::vector<std::pair<std::string, std::vector<std::string>>> shapes = {
      {Json(cluster),
       {"actual", "labels", "annotations", "flags", "settings", "extensions", "limits", "name",
        "target"}},
      {Json(node),
       {"actual", "labels", "annotations", "flags", "settings", "extensions", "limits", "dnsName",
        "minion"}},
      {Json(endpoint),
       {"actual", "labels", "annotations", "flags", "settings", "extensions", "name", "dnsName"}},
      {Json(dependency), {"settings", "dependencies", "namespace", "actual"}},
      {Json(MetaDependencyProvision{.settings = Raw("1"), .dependencies = {{"x", {}}}}),
       {"settings", "dependencies"}},
      {Json(ProvisionStatus{{"ok", "r"}, true, "p"}),
       {"phase", "reason", "initComplete", "progress"}},
  };
  for (const auto& [text, keys] : shapes) EXPECT_EQ(KeysOf(text), keys) << text;

  // Values: quantities as text, raw values as they are, absent map values and elements as null.
  EXPECT_EQ(doc["spec"]["limits"], nlohmann::json::parse(R"({"cpu":"500m"})"));
  // The settings must appear as a JSON value inside the document, not as a quoted string holding
  // JSON.
  EXPECT_EQ(doc["spec"]["settings"], nlohmann::json::parse(R"({"replicas":2})"));
  EXPECT_TRUE(doc["spec"]["flags"][1].is_null());
  EXPECT_TRUE(doc["spec"]["extensions"]["gone"].is_null());
  EXPECT_TRUE(doc["spec"]["dependencies"]["later"].is_null());
  EXPECT_TRUE(doc["spec"]["dependencies"]["cache"]["dependencies"]["store"]["dependencies"]["none"]
                  .is_null());
  EXPECT_EQ(doc["spec"]["name"], "web");  // the definition's name
  EXPECT_EQ(doc["status"], nlohmann::json::parse(
                               R"({"phase":"waiting","reason":"for definition","initComplete":true,
                                   "progress":"40%"})"));
}

TEST(Provision, JsonRoundTripKeepsEveryPart) {
  const Provision p = SampleProvision();
  const std::string text = Json(p);
  Provision back;
  // UnmarshalJson returns an error that tests as true on failure, so false means the text was
  // read.
  ASSERT_FALSE(back.UnmarshalJson(text));
  EXPECT_EQ(*back.status, *p.status);
  // Comparing the text again also covers the parts that are not compared as values here, such as
  // the metadata.
  EXPECT_EQ(Json(back), text);
  EXPECT_EQ(back.spec->clusters, p.spec->clusters);
  EXPECT_EQ(back.spec->dependencies, p.spec->dependencies);
  // A null dependency value reads back as an entry without a value; a present empty raw value
  // is written, an empty one left out.
  EXPECT_FALSE(back.spec->dependencies.at("later").has_value());
  ClusterProvision c;
  c.settings = Raw("{}");
  EXPECT_EQ(Json(c), R"({"settings":{}})");
  c.settings = Raw("");
  EXPECT_EQ(Json(c), "{}");
}

TEST(Provision, ProtobufByteForms) {
  // An embedded base is a message field of its own and is written even when empty, as a tag and
  // length 0. A spec has two such bases, and the first holds another one, hence the nested empty
  // field. Plain fields at their zero value leave no bytes.
  EXPECT_EQ(Wire(ProvisionSpec{}), "0a 02 0a 00 12 00");
  EXPECT_EQ(Wire(ClusterProvision{}), "0a 02 0a 00");
  EXPECT_EQ(Wire(NodeProvision{}), "0a 02 0a 00");
  EXPECT_EQ(Wire(EndpointProvision{}), "0a 00");
  EXPECT_EQ(Wire(PrimaryDependencyProvision{}), "0a 00");
  EXPECT_EQ(Wire(ProvisionStatus{}), "0a 00");
  // A true flag adds its field after the empty base; the false one below is left out, so it
  // encodes like a default status.
  EXPECT_EQ(Wire(ProvisionStatus{{}, true, ""}), "0a 00 10 01");
  EXPECT_EQ(Wire(ProvisionStatus{{}, false, ""}), "0a 00");
  // A provision without spec and status: its type and metadata only.
  Provision empty;
  const std::string bytes = Wire(empty);
  // Six bytes printed as two digits each with five blanks between them make 17 characters. The
  // metadata that follows is checked only by its field number.
  EXPECT_EQ(bytes.substr(0, 17), "0a 04 0a 00 12 00");
  EXPECT_EQ(TopLevelFields(Bin(bytes)), (std::vector<int>{1, 2}));
  EXPECT_EQ(FromWire<Provision>(Bin(bytes)).spec.has_value(), false);
  EXPECT_EQ(Wire(FromWire<Provision>(Bin(bytes))), bytes);

  // A dependency entry without a value holds its key alone and reads back as such.
  ProvisionSpec spec;
  spec.dependencies["db"] = Opt<PrimaryDependencyProvision>();
  // The entry is field 4 of the spec: its tag is 4 << 3 | 2 = 0x22, followed by length 4 and then
  // only the key "db" as field 1. No field 2 follows, and that is how a missing value differs from
  // an empty one.
  EXPECT_EQ(Wire(spec), "0a 02 0a 00 12 00 22 04 0a 02 64 62");
  const ProvisionSpec back = FromWire<ProvisionSpec>(Bin(Wire(spec)));
  ASSERT_EQ(back.dependencies.count("db"), 1U);
  EXPECT_FALSE(back.dependencies.at("db").has_value());
  EXPECT_NE(
      textform::String(back).find("Dependencies:map[string]*PrimaryDependencyProvision{db: nil,}"),
      std::string::npos);

  // Field 2 of a dependency value is unknown: skipped and gone when encoded again.
  const PrimaryDependencyProvision skipped =
      FromWire<PrimaryDependencyProvision>(Bin("12 01 78 22 01 61"));
  EXPECT_EQ(skipped.actual, "a");
  // The input had no embedded part, yet encoding again writes it as an empty field 1.
  EXPECT_EQ(Wire(skipped), "0a 00 22 01 61");

  // Settings: present empty object written, zero-length left out of both forms.
  MetaDependencyProvision meta;
  meta.settings = Raw("{}");
  EXPECT_EQ(Wire(meta), "0a 02 7b 7d");
  meta.settings = Raw("");
  EXPECT_EQ(Wire(meta), "");
}

// Three levels are used because level 1 is a PrimaryDependencyProvision and the levels below are
// MetaDependencyProvision, which are read through different functions. Entry "d" checks that a
// missing value survives next to a filled one.
TEST(Provision, NestedDependenciesRoundTrip) {
  ProvisionSpec spec;
  PrimaryDependencyProvision& top = spec.dependencies["a"].Ensure();
  top.actual = "a-1";
  MetaDependencyProvision& second = top.dependencies["b"].Ensure();
  second.settings = Raw(R"({"x":1})");
  second.dependencies["c"].Ensure().settings = Raw("[1]");
  second.dependencies["d"];  // no value
  EXPECT_EQ(FromJson<ProvisionSpec>(Json(spec)), spec);
  EXPECT_EQ(FromWire<ProvisionSpec>(Bin(Wire(spec))), spec);
  ExpectDeepCopy(spec);
}

// A length-delimited protobuf field (numbers below 16).
std::string Delimited(int number, const std::string& payload) {
  // The tag is the field number shifted by three plus wire type 2. Number 15 gives 122 and fits
  // one byte; 16 would give 130, which needs a second one.
  std::string out(1, static_cast<char>(number << 3 | 2));
  // The length is written as a varint, seven bits at a time with the lowest first and the high bit
  // set on all but the last byte: 300 becomes 0xac 0x02. The loop has no end condition of its own,
  // so that length 0 still writes one byte.
  for (std::size_t n = payload.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7f) | 0x80);
  }
  return out + payload;
}

// A spec whose dependency entries nest `levels` deep (the spec's own entry is level 1).
ProvisionSpec Nested(int levels) {
  ProvisionSpec spec;
  PrimaryDependencyProvision& top = spec.dependencies["d"].Ensure();
  // The pointer is to the base type because level 1 is a PrimaryDependencyProvision and all deeper
  // entries are plain MetaDependencyProvision. With levels = 1 the loop does not run and the
  // single entry remains.
  MetaDependencyProvision* at = &top;
  for (int level = 2; level <= levels; ++level) at = &at->dependencies["d"].Ensure();
  return spec;
}

TEST(Provision, DependencyNestingIsBounded) {
  const std::string too_deep =
      "dependencies nested deeper than " + std::to_string(kMaxDependencyNesting) + " levels";
  // The spec's own entry takes no DependencyLevel, so reading level 64 holds 63 of them: 63 + 1 =
  // 64 is still allowed. Level 65 makes it 64 + 1 = 65, which is refused.
  for (int levels : {1, 2, kMaxDependencyNesting - 1, kMaxDependencyNesting}) {
    const ProvisionSpec spec = Nested(levels);
    EXPECT_EQ(JsonError<ProvisionSpec>(Json(spec)), "") << levels;
    EXPECT_EQ(WireError<ProvisionSpec>(Bin(Wire(spec))), "") << levels;
  }
  const ProvisionSpec deeper = Nested(kMaxDependencyNesting + 1);
  // The two readers word the refusal differently: JSON names the field that holds the entry,
  // protobuf only the record.
  EXPECT_EQ(JsonError<ProvisionSpec>(Json(deeper)),
            "json: cannot decode field MetaDependencyProvision.dependencies: " + too_deep);
  EXPECT_EQ(WireError<ProvisionSpec>(Bin(Wire(deeper))),
            "proto: MetaDependencyProvision: " + too_deep);
  // A null value at the level below the bound nests no deeper.
  std::string json = Json(Nested(kMaxDependencyNesting));
  // The innermost entry is empty and only closing braces follow it, so the last "{}" in the text
  // is that entry at level 64.
  const std::size_t innermost = json.rfind("{}");
  // The null stands at level 65 and passes because ReadNestedJson handles null before it takes a
  // DependencyLevel.
  json.replace(innermost, 2, R"({"dependencies":{"x":null}})");
  // Reading to the full depth right after refused documents also shows that the thread's count
  // went back down when those reads failed.
  EXPECT_EQ(JsonError<ProvisionSpec>(json), "");

  // A hostile document far deeper than any bound fails the same way, in every form it comes.
  std::string hostile;
  // The objects are never closed, so the depth message can only appear if reading stops at the
  // bound; a reader that went on to the end would report unexpected end of input.
  for (int i = 0; i < 5000; ++i) hostile += R"({"dependencies":{"d":)";
  EXPECT_EQ(JsonError<MetaDependencyProvision>(hostile),
            "json: cannot decode field MetaDependencyProvision.dependencies: " + too_deep);
  Provision p;
  EXPECT_EQ(p.UnmarshalJson(R"({"spec":{"dependencies":{"d":)" + hostile).Message(),
            "json: cannot decode field MetaDependencyProvision.dependencies: " + too_deep);
  std::string wire;  // {2: {1: "d", 2: {2: {1: "d", 2: ...}}}}
  // The message is built from the inside out, each round wrapping the last one as the value of a
  // map entry with key "d". All lengths are right, so depth is the only reason to refuse it.
  for (int i = 0; i < 5000; ++i) wire = Delimited(2, Delimited(1, "d") + Delimited(2, wire));
  EXPECT_EQ(WireError<MetaDependencyProvision>(wire),
            "proto: MetaDependencyProvision: " + too_deep);
}

TEST(Provision, DecodingErrors) {
  // Each pair holds the message received and the one expected. A known field with the wrong wire
  // type is reported by name: 0x36 is field 6, Extensions, with type 6. In 0x3e the same type
  // comes with field 7, which ProvisionMeta lacks, so the error arises while skipping it. For
  // Provision, field 3 claims five bytes where two follow, which gives the unexpected end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {WireError<NodeProvision>(Bin("10 01")), "proto: wrong wireType = 0 for field DNSName"},
      {WireError<ProvisionSpec>(Bin("02")), "proto: ProvisionSpec: illegal tag 0 (wire type 2)"},
      {WireError<ProvisionSpec>(Bin("04")),
       "proto: ProvisionSpec: wiretype end group for non-group"},
      {WireError<ProvisionSpec>(Bin("08 00")),
       "proto: wrong wireType = 0 for field RuntimeProvisionMeta"},
      {WireError<ProvisionSpec>(Bin("10 00")),
       "proto: wrong wireType = 0 for field DefinitionReference"},
      {WireError<ProvisionStatus>(Bin("12 00")),
       "proto: wrong wireType = 2 for field InitComplete"},
      {WireError<PrimaryDependencyProvision>(Bin("08 00")),
       "proto: wrong wireType = 0 for field MetaDependencyProvision"},
      {WireError<Provision>(Bin("1a 05 0a 03")), "unexpected EOF"},
      {WireError<ProvisionMeta>(Bin("3a")), "unexpected EOF"},
      {WireError<ProvisionMeta>(Bin("36")), "proto: wrong wireType = 6 for field Extensions"},
      {WireError<ProvisionMeta>(Bin("3e")), "proto: illegal wireType 6"},
      {JsonError<ProvisionSpec>(R"({"clusters":{}})"),
       "json: cannot decode object into field ProvisionSpec.clusters of type array"},
      {JsonError<ProvisionStatus>(R"({"initComplete":"yes"})"),
       "json: cannot decode string into field ProvisionStatus.initComplete of type bool"},
      {JsonError<Provision>(R"({"spec":{"dependencies":{"a":{"settings":)"),
       "json: unexpected end of JSON input"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  ProvisionMeta meta;
  // A 64-bit varint takes at most ten bytes, and each 0xff says that another follows, so eleven of
  // them overflow. The error is matched by identity, not by its text.
  EXPECT_TRUE(Is(proto::Unmarshal(std::string(11, '\xff'), meta),
                 ProtoErrors(kProvisionProto)->ErrIntegerOverflow));
}

TEST(Provision, NullElementsAndValuesFromUsers) {
  // Null list elements and map values read as absent parts; they encode as empty records (lists)
  // or keys alone (maps), never dereferenced.
  const auto spec = FromJson<ProvisionSpec>(
      R"({"flags":[null,{"key":"k"}],"extensions":{"e":null},"labels":{"l":null},
          "clusters":[null,{"nodes":[null],"endpoints":[null]}],"dependencies":{"d":null}})");
  ASSERT_EQ(spec.flags.size(), 2U);
  EXPECT_FALSE(spec.flags[0].has_value());
  // Labels hold plain strings, which have no absent state, so null becomes an empty string and the
  // key stays.
  EXPECT_EQ(spec.labels.at("l"), "");
  // A repeated field cannot mark an element as missing, so this trip turns a null flag into an
  // empty one; a map entry can leave out its value, so the null extension stays null.
  const ProvisionSpec back = FromWire<ProvisionSpec>(Bin(Wire(spec)));
  ASSERT_TRUE(back.flags[0].has_value());  // an absent element travels as an empty record
  EXPECT_EQ(*back.flags[0], KeyValue{});
  EXPECT_FALSE(back.extensions.at("e").has_value());
  // The text form is taken from the spec as read from JSON, before the protobuf trip, so its
  // absent elements still print as nil.
  EXPECT_NE(
      textform::String(spec).find(
          "Clusters:[]*ClusterProvision{nil,&ClusterProvision{RuntimeProvisionMeta:"
          "RuntimeProvisionMeta{"
          "ProvisionMeta:ProvisionMeta{Actual:,Labels:map[string]string{},Annotations:map[string]"
          "string{},Flags:[]*KeyValue{},Settings:nil,Extensions:map[string]*ExtensionEntry{},},"
          "Limits:nil,},Name:,Target:,Nodes:[]*NodeProvision{nil,},Endpoints:[]*"
          "EndpointProvision{nil,},},}"),
      std::string::npos);
  ExpectBadInputHandled(SampleProvision());
}

TEST(Provision, TextForm) {
  ProvisionSpec spec;
  // The labels are given with b first and expected with a first: the text form lists map entries
  // in key order.
  spec.labels = {{"b", "2"}, {"a", "1"}};
  spec.settings = Raw("{}");
  spec.vendor = "acme";
  spec.name = "db";
  const std::string text = textform::String(spec);
  // DefinitionReference prints its bare values with blanks between them, so the empty version
  // leaves a blank before the closing brace. CommonStatus below does the same with its empty
  // reason.
  EXPECT_EQ(text,
            "&ProvisionSpec{RuntimeProvisionMeta:RuntimeProvisionMeta{ProvisionMeta:ProvisionMeta{"
            "Actual:,Labels:map[string]string{a: 1,b: 2,},Annotations:map[string]string{},"
            "Flags:[]*KeyValue{},Settings:{},Extensions:map[string]*ExtensionEntry{},},"
            "Limits:nil,},DefinitionReference:{acme db },Clusters:[]*ClusterProvision{},"
            "Dependencies:map[string]*PrimaryDependencyProvision{},}");
  EXPECT_EQ(textform::String(ProvisionStatus{{"ok", ""}, true, "p"}),
            "&ProvisionStatus{CommonStatus:{ok },InitComplete:true,Progress:p,}");
}

TEST(Provision, DeepCopy) {
  ExpectDeepCopy(SampleProvision());
  ExpectDeepCopy(Provision{});  // no spec, no status: still none
  Provision source = SampleProvision();
  Provision copy(source);
  // The changes reach through optional values, maps and lists at several depths; if the copy
  // shared any of these parts, the change would show in the source.
  copy.spec->dependencies.at("cache")->dependencies.at("store")->dependencies.at("disk")->settings =
      Raw("false");
  copy.spec->limits->cpu = Q("2");
  copy.labels["app"] = "other";
  copy.spec->clusters[0]->nodes[0]->minion = "host-b";
  // The source is compared with a freshly built sample, which works because SampleProvision gives
  // the same content on each call.
  EXPECT_EQ(Json(source), Json(SampleProvision()));
  // Assigning a copy replaces every part of the target.
  Provision target = SampleProvision();
  target = Provision();
  EXPECT_FALSE(target.spec.has_value());
  EXPECT_TRUE(target.labels.empty());
  ProvisionList list;
  list.items.push_back(SampleProvision());
  list.remaining_item_count = 3;
  ExpectDeepCopy(list);
  auto clone = list.Clone();
  EXPECT_EQ(clone->Len(), 1U);
  // The clone must carry the list's own metadata as well as its items.
  EXPECT_EQ(clone->GetListMeta().remaining_item_count, 3);
}

}  // namespace
}  // namespace tessaly::service::v1
