/*
 * Pins the exact text that String, Plain and MaskedString give for the sample records and for one
 * Kubernetes-shaped object declared here. String writes named, typed fields, Plain writes bare
 * values in braces, and both switch to other rules for optional records, raw JSON and records of
 * another file. Expected strings are spelled out in full or searched for a telling part, so a
 * moved blank, comma or nil fails a test. Object's field list is specialized between two openings
 * of the namespace, because it has to be known before the first test that prints an Object.
 */
#include "apis/textform/textform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/meta/v1/time.h"
#include "apis/proto/test_records.h"
#include "apis/textform/textform_impl.h"

namespace tessaly::textform {

// The name written in front of a JSON-held spec, as in Spec:&v11.PodSpec{"containers":[]} below.
// The specialization has to come before the first use that would instantiate the general template
// for PodSpec.
template <>
inline constexpr std::string_view kJsonTypeName<testrec::PodSpec> = "v11.PodSpec";

namespace {

// An object in the shape of the kinds: TypeMeta flattened, ObjectMeta under "metadata".
struct Object : meta::v1::TypeMeta, meta::v1::ObjectMeta {
  // Prints as nil until it is emplaced; KubernetesMetadata checks both states.
  record::Opt<testrec::CommonStatus> status;
};

}  // namespace
}  // namespace tessaly::textform

// A specialization must be declared in a namespace enclosing its template, so it cannot sit inside
// textform. Object is in an unnamed namespace, yet its qualified name still finds it within this
// translation unit.
template <>
struct tessaly::record::Reflect<tessaly::textform::Object> {
  using T = tessaly::textform::Object;
  static constexpr std::string_view kName = "Object";
  static constexpr std::string_view kFile = "test/object.proto";
  // The order of the entries is the order of the printed fields, and the text uses .name, not
  // .json: the metadata prints under "ObjectMeta".
  static constexpr auto kFields = std::tuple{
      Embed<meta::v1::TypeMeta>{{.name = "TypeMeta", .number = 1}},
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 2}},
      Field{&T::status, {.name = "Status", .json = "status", .number = 3}}};
};

namespace tessaly::textform {
namespace {

using record::Bytes;
using record::Opt;
using record::RawJson;
using testrec::CommonStatus;
using testrec::EndpointsGrouped;
using testrec::ExtensionEntry;
using testrec::KeyValue;
using testrec::NodeFlag;
using testrec::OwnedValue;
using testrec::ProtoPort;
using testrec::TopologyQuery;
using testrec::Wide;

RawJson Raw(std::string_view text) { return RawJson(text); }

// Shared by several tests, whose expected strings repeat its values; changing one here changes
// them all.
const ProtoPort kWeb{.name = "web", .protocol = "TCP", .port = 8080};

TEST(TextForm, Records) {
  EXPECT_EQ(String(kWeb), "&ProtoPort{Name:web,Protocol:TCP,Port:8080,}");
  EXPECT_EQ(String(ProtoPort{}), "&ProtoPort{Name:,Protocol:,Port:0,}");
  // The cast gives the null pointer a record type to select the overload with; the result carries
  // no type name.
  EXPECT_EQ(String(static_cast<const ProtoPort*>(nullptr)), "nil");
  EXPECT_EQ(String(ProtoPort{.port = -3}), "&ProtoPort{Name:,Protocol:,Port:-3,}");

  EndpointsGrouped g;
  // The list holds optional records, which is why its type prints as []*ProtoPort and each present
  // element starts with "&".
  g.ports.emplace_back(kWeb);
  EXPECT_EQ(String(g),
            "&EndpointsGrouped{Ports:[]*ProtoPort{&ProtoPort{Name:web,Protocol:TCP,Port:8080,},},"
            "Addresses:[]*EndpointAddress{},}");
  EXPECT_EQ(Plain(g), "{[&ProtoPort{Name:web,Protocol:TCP,Port:8080,}] []}");
  // Adds an element without a value. It keeps its place in the list and prints as nil.
  g.ports.emplace_back();
  EXPECT_EQ(
      String(g),
      "&EndpointsGrouped{Ports:[]*ProtoPort{&ProtoPort{Name:web,Protocol:TCP,Port:8080,},nil,},"
      "Addresses:[]*EndpointAddress{},}");

  ExtensionEntry e;
  EXPECT_EQ(String(e), "&ExtensionEntry{Values:map[string]RawJson{},}");
  // Inserted as b, then a, but expected as a, then b: map entries print in key order.
  e.values["b"] = Raw("1");
  e.values["a"] = Raw("\"x\"");
  EXPECT_EQ(String(e), "&ExtensionEntry{Values:map[string]RawJson{a: \"x\",b: 1,},}");

  // A list of strings prints as its bare values with blanks between, [zone rack], while the empty
  // list of records still shows its type.
  TopologyQuery q{.name = "db", .format = "dict", .group_by = {"zone", "rack"}};
  EXPECT_EQ(String(q),
            "&TopologyQuery{Name:db,Flags:[]*KeyValue{},Format:dict,GroupBy:[zone rack],Scope:,}");

  // An embedded record of the same file: its text form without the first "&".
  NodeFlag f;
  f.key = "k";
  f.value = Raw("true");
  f.to = "label";
  EXPECT_EQ(String(f), "&NodeFlag{KeyValue:KeyValue{Key:k,Value:true,},To:label,}");
}

// Raw JSON prints as the JSON it holds wherever it sits: compacted as it is written out, member
// order and number spelling kept, an empty value as an absent one, text that is not JSON as bytes.
TEST(TextForm, RawJsonShowsAsJson) {
  // The expected text is kept apart from any holder, so each check below splices the same string
  // into a different surrounding. The last case falls back to byte values: "{" is byte 123 and
  // gives [123].
  struct Case {
    RawJson raw;
    std::string want;
  } cases[] = {
      {Raw("1"), "1"},
      {Raw("-1.50e3"), "-1.50e3"},
      {Raw(R"("x y")"), R"("x y")"},
      {Raw(R"( { "tier" : "gold", "size" : [1, 2] } )"), R"({"tier":"gold","size":[1,2]})"},
      {Raw("[\n  \"a\",\n  null\n]"), R"(["a",null])"},
      {Raw(R"("a<b&c")"), R"("a\u003cb\u0026c")"},
      {Raw("null"), "null"},
      {Raw(""), "nil"},
      {RawJson(), "nil"},
      {Raw("{"), "[123]"},
  };
  for (const Case& c : cases) {
    const std::string& w = c.want;
    // All cases run through the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(w);
    const KeyValue kv{.key = "k", .value = c.raw};
    EXPECT_EQ(String(kv), "&KeyValue{Key:k,Value:" + w + ",}");
    EXPECT_EQ(Plain(kv), "{k " + w + "}");

    NodeFlag f;
    f.key = "k";
    f.value = c.raw;
    EXPECT_EQ(String(f), "&NodeFlag{KeyValue:KeyValue{Key:k,Value:" + w + ",},To:,}");
    // The embedded record becomes a nested pair of braces without its name, and the empty last
    // field leaves the blank before the closing brace.
    EXPECT_EQ(Plain(f), "{{k " + w + "} }");

    ExtensionEntry e;
    e.values["a"] = c.raw;
    EXPECT_EQ(String(e), "&ExtensionEntry{Values:map[string]RawJson{a: " + w + ",},}");
    EXPECT_EQ(Plain(e), "{map[a:" + w + "]}");

    Wide optional;
    // Wide has many other fields, so only the part around this map entry is searched for.
    optional.owned["p"] = OwnedValue{.value = c.raw};
    EXPECT_NE(String(optional).find(",Owned:map[string]*OwnedValue{p: &OwnedValue{Value:" + w +
                                    ",Owner:,Reason:[],},},"),
              std::string::npos)
        << String(optional);
    // An optional record keeps its named form even inside a plain value, hence
    // "&OwnedValue{Value:" here.
    EXPECT_NE(Plain(optional).find(" map[p:&OwnedValue{Value:" + w + ",Owner:,Reason:[],}] "),
              std::string::npos)
        << Plain(optional);

    const TopologyQuery q{.flags = {kv, Opt<KeyValue>()}};
    EXPECT_EQ(String(q), "&TopologyQuery{Name:,Flags:[]*KeyValue{&KeyValue{Key:k,Value:" + w +
                             ",},nil,},Format:,GroupBy:[],Scope:,}");
    // Values are joined with one blank even when they are empty: the empty Format accounts for the
    // two blanks after "nil]".
    EXPECT_EQ(Plain(q), "{ [&KeyValue{Key:k,Value:" + w + ",} nil]  [] }");

    std::string list;
    // A bare list belongs to no record here, so the test calls the function that appends a single
    // value.
    impl::AppendPlainValue(list, std::vector<RawJson>{c.raw, Raw("2")}, Options{});
    EXPECT_EQ(list, "[" + w + " 2]");
  }
}

TEST(TextForm, RecordsOfAnotherFile) {
  // Records of another file print in their plain value form with the first "&" removed.
  Wide w;
  w.phase = "error";
  // The "&" is bait: the plain form {error a & b} has no other one, so the removal takes it and
  // leaves two blanks.
  w.reason = "a & b";
  w.meta = {.kind = "K", .api_version = "v1"};
  const std::string s = String(w);
  // 38 is the length of the expected prefix, which ends at the f of "false".
  EXPECT_EQ(s.substr(0, 38), "&Wide{CommonStatus:{error a  b},Flag:f");
  EXPECT_NE(s.find(",TypeMeta:{K v1},"), std::string::npos) << s;
  // The qualified name replaces the first occurrence of the type's name.
  w.meta.kind = "TypeMeta";
  // The replacement works on the printed text, so a kind that happens to equal the type's name is
  // what gets qualified: {TypeMeta v1} becomes {v1.TypeMeta v1}.
  EXPECT_NE(String(w).find(",TypeMeta:{v1.TypeMeta v1},"), std::string::npos);
  // The "&" removed is the first in the plain form, wherever it is.
  Wide ports;
  ports.ports = {kWeb, ProtoPort{.name = "x&y"}};
  EXPECT_NE(String(ports).find(",Ports:[]ProtoPort{{web TCP 8080},{x&y  0},},"), std::string::npos);
  Wide nested;
  nested.groups["g"].ports = {kWeb, kWeb};
  EXPECT_NE(
      String(nested).find(
          "Groups:map[string]EndpointsGrouped{g: {[&ProtoPort{Name:web,Protocol:TCP,Port:8080,} "
          "&ProtoPort{Name:web,Protocol:TCP,Port:8080,}] []},},"),
      std::string::npos);
}

// The outer record has most fields set and its child has none, so one string pins both the filled
// and the empty form of a field.
TEST(TextForm, EveryKindOfField) {
  Wide w;
  w.flag = true;
  w.big = -7;
  // The largest unsigned 64-bit value, 2^64 - 1; passing it through a signed type would print -1.
  w.huge = 18446744073709551615ULL;
  // A set optional number prints with a star, *5; the child shows the unset one as nil.
  w.maybe = 5;
  w.owned["n"] = Opt<OwnedValue>();
  w.owned["p"] =
      OwnedValue{.value = Raw("1"), .owner = "o", .reason = Bytes(std::string_view("r"))};
  w.labels = {{"b", "2"}, {"a", ""}};
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string. Bytes print as numbers, [0 255].
  w.blob = Bytes(std::string("\0\xff", 2));
  // The two fields left out still print, so the set values stand first and last in {1 0 0 3}.
  w.range = {.initial = 1, .maximum = 3};
  w.amount = testrec::Amount{"500m"};
  w.spec.emplace().MutableObject()["containers"] = nlohmann::json::array();
  w.child.emplace();
  EXPECT_EQ(String(w),
            "&Wide{CommonStatus:{ },Flag:true,Big:-7,Huge:18446744073709551615,Maybe:*5,"
            "Owned:map[string]*OwnedValue{n: nil,p: &OwnedValue{Value:1,Owner:o,Reason:[114],},},"
            "Labels:map[string]string{a: ,b: 2,},Groups:map[string]EndpointsGrouped{},Blob:[0 255],"
            "Range:{1 0 0 3},Amount:500m,Spec:&v11.PodSpec{\"containers\":[]},Ports:[]ProtoPort{},"
            "Children:map[string]*Wide{},"
            "Child:&Wide{CommonStatus:{ },Flag:false,Big:0,Huge:0,Maybe:nil,"
            "Owned:map[string]*OwnedValue{},Labels:map[string]string{},"
            "Groups:map[string]EndpointsGrouped{},Blob:[],Range:{0 0 0 0},Amount:<nil>,Spec:nil,"
            "Ports:[]ProtoPort{},Children:map[string]*Wide{},Child:nil,TypeMeta:{ },"
            "Credentials:map[string]*OwnedValue{},},"
            "TypeMeta:{ },Credentials:map[string]*OwnedValue{},}");
  EXPECT_EQ(Plain(w.range), "{1 0 0 3}");
  EXPECT_EQ(Plain(testrec::CommonStatus{.phase = "ok"}), "{ok }");
}

TEST(TextForm, KubernetesMetadata) {
  Object o;
  o.kind = "Object";
  o.api_version = "x/v1";
  o.name = "a";
  o.namespace_ = "ns";
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20 in UTC, the time expected below.
  o.creation_timestamp = meta::v1::Time::Unix(1700000000);
  o.labels = {{"k", "v"}};
  o.owner_references.push_back(
      {.api_version = "v1", .kind = "K", .name = "o", .uid = "u", .controller = true});
  EXPECT_EQ(String(o),
            "&Object{TypeMeta:{Object x/v1},"
            "ObjectMeta:{a  ns    0 2023-11-14T22:13:20Z <nil> <nil> map[k:v] map[] [{v1 K o u "
            "true <nil>}] []},"
            "Status:nil,}");
  o.status.emplace().phase = "ok";
  EXPECT_NE(String(o).find(",Status:&CommonStatus{Phase:ok,Reason:,},}"), std::string::npos);
}

TEST(TextForm, SecretsMaskedUnlessAskedForInTheClear) {
  Wide w;
  // Masking goes by the field, not by the value's type: owned holds the same OwnedValue and prints
  // in full in the tests above.
  w.credentials["password"] = OwnedValue{.value = Raw("\"hunter2\"")};
  // An entry without a value is masked as well, so the text does not tell a set credential from an
  // unset one.
  w.credentials["token"] = Opt<OwnedValue>();
  EXPECT_EQ(String(w), MaskedString(w));
  const std::string clear = String(w, {.mask_secrets = false});
  EXPECT_NE(
      clear.find("Credentials:map[string]*OwnedValue{password: &OwnedValue{Value:\"hunter2\","),
      std::string::npos);
  const std::string masked = MaskedString(w);
  EXPECT_NE(masked.find("Credentials:map[string]*OwnedValue{password: <masked>,token: <masked>,},"),
            std::string::npos)
      << masked;
  // Searching for the value itself catches it in whatever form or field it might appear.
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  // Nested records are masked too, in the plain form as well.
  Wide outer;
  outer.child = w;
  EXPECT_EQ(MaskedString(outer).find("hunter2"), std::string::npos);
  EXPECT_NE(Plain(w, {.mask_secrets = true}).find("map[password:<masked> token:<masked>]"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaly::textform
