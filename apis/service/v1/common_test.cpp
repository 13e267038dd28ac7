/*
 * Checks the common records through their JSON form, their reference texts and their copies. Most
 * cases go through Encode and Decode, which report a failure and carry on; the cases for refused
 * input call Unmarshal directly and compare the whole message. Records are also read back after
 * writing, so an error in one direction is not hidden by the expected text alone.
 */
#include "apis/service/v1/common.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::service::v1 {
namespace {

namespace json = record::json;

// Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which does not
// compile in a function that returns one. After a failure the caller gets an empty text.
template <class T>
std::string Encode(const T& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out.value_or("");
}

// Starts from a fresh record, so fields missing from the text show their defaults and nothing left
// from an earlier read. T cannot be deduced and has to be named by the caller.
template <class T>
T Decode(std::string_view text) {
  T v;
  Error err = json::Unmarshal(text, v);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return v;
}

// Dereferences the parse result unchecked, so it is meant for valid literals only.
meta::v1::Quantity Q(std::string_view text) { return *meta::v1::Quantity::Parse(text); }

// Every record's output parses and matches the expected document, and reads back to the record.
TEST(CommonRecords, JsonDocuments) {
  AssignedFlag assigned;
  assigned.key = "k";
  assigned.from = FlagFromValue;
  assigned.value = RawJson(std::string_view("true"));
  assigned.to = FlagToLabel;
  NodeFlag node_flag;
  node_flag.key = "tier";
  node_flag.value = RawJson(std::string_view(R"("db")"));
  // Differs from FlagToLabel by its capital letter, to show that the text is kept exactly and not
  // matched to a constant.
  node_flag.to = "Label";
  Limits limits;
  limits.cpu = Q("0.5");
  limits.ram = Q("1024Mi");
  // The empty Opt and the empty text are there on purpose: both must keep their place in the
  // lists, as null and as an empty text.
  TopologyQuery query{.name = "db",
                      .flags = {KeyValue{"zone", RawJson(std::string_view("1"))}, Opt<KeyValue>()},
                      .format = TopologyFormatDict,
                      .group_by = {"zone", ""},
                      .scope = TopologyScopeGlobal};
  EndpointsGrouped grouped{.ports = {ProtoPort{"web", "TCP", 8080}},
                           .addresses = {EndpointAddress{"10.0.0.1", "a.example"}}};
  ExtensionEntry ext{.values = {{"b", RawJson(std::string_view("1"))},
                                {"a", RawJson(std::string_view(R"("x")"))}}};

  auto check = [](const auto& record, std::string_view expected) {
    using T = std::remove_cvref_t<decltype(record)>;
    const std::string out = Encode(record);
    // Compares parsed documents, so the order of keys and the spacing do not matter here; tests
    // that compare the text itself cover those.
    EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(expected)) << out;
    EXPECT_EQ(Decode<T>(out), record) << out;
  };
  check(DefinitionReference{"acme", "db", "1.2.0"},
        R"({"vendor":"acme","name":"db","version":"1.2.0"})");
  check(limits, R"({"cpu":"500m","ram":"1Gi"})");
  check(assigned, R"({"key":"k","from":"value","value":true,"to":"label"})");
  check(node_flag, R"({"key":"tier","value":"db","to":"Label"})");
  check(KeyValue{"k", RawJson::Null()}, R"({"key":"k","value":null})");
  check(OwnedValue{RawJson(std::string_view("{}")), "service.qel.vorn",
                   Bytes(std::string_view("why"))},
        R"({"value":{},"owner":"service.qel.vorn","reason":"d2h5"})");
  check(CommonStatus{StatusPhaseWaiting, "for agent to pick up"},
        R"({"phase":"waiting","reason":"for agent to pick up"})");
  check(query, R"({"name":"db","flags":[{"key":"zone","value":1},null],"format":"dict",)"
               R"("groupby":["zone",""],"scope":"global"})");
  check(ProtoPort{"web", "TCP", -1}, R"({"name":"web","protocol":"TCP","port":-1})");
  check(grouped, R"({"ports":[{"name":"web","protocol":"TCP","port":8080}],)"
                 R"("addresses":[{"ip":"10.0.0.1","fqdn":"a.example"}]})");
  check(SizingRange{1, 2, 1, 7}, R"({"initial":1,"increment":2,"minimum":1,"maximum":7})");
  check(ext, R"({"values":{"a":"x","b":1}})");
}

// A record with nothing set is written as {}, also when it embeds another record: the embedded
// part adds its keys to the same object and leaves no empty object behind.
TEST(CommonRecords, EmptyValuesAreLeftOut) {
  EXPECT_EQ(Encode(AssignedFlag{}), "{}");
  EXPECT_EQ(Encode(NodeFlag{}), "{}");
  EXPECT_EQ(Encode(ProtoPort{}), "{}");
  EXPECT_EQ(Encode(SizingRange{}), "{}");
  EXPECT_EQ(Encode(Limits{}), "{}");
  EXPECT_EQ(Encode(ExtensionEntry{}), "{}");
  EXPECT_EQ(Encode(OwnedValue{RawJson(std::string_view("")), "", Bytes(std::string_view(""))}),
            "{}");
  Limits only_root;
  only_root.root_fs = Q("10Gi");
  EXPECT_EQ(Encode(only_root), R"({"rootfs":"10Gi"})");
}

TEST(CommonRecords, RawValuesAndBytesRead) {
  // null is held as the JSON literal and written back; absent stays absent.
  KeyValue kv = Decode<KeyValue>(R"({"key":"k","value":null})");
  EXPECT_EQ(kv.value.view(), "null");
  EXPECT_EQ(Encode(kv), R"({"key":"k","value":null})");
  kv = Decode<KeyValue>(R"({"key":"k"})");
  EXPECT_TRUE(kv.value.absent());

  OwnedValue owned = Decode<OwnedValue>(R"({"reason":"AAEC/w=="})");
  // The length 4 is needed: the first byte is zero, and without it the view would end there and be
  // empty. The four bytes make one full group of three and one byte over, hence the two padding
  // signs in AAEC/w==.
  EXPECT_EQ(owned.reason.view(), std::string_view("\x00\x01\x02\xff", 4));
  EXPECT_EQ(Encode(owned), R"({"reason":"AAEC/w=="})");

  // Texts of an enumerated type outside its list are kept as they are.
  Flag flag = Decode<Flag>(R"({"key":"k","from":"Somewhere"})");
  EXPECT_EQ(flag.from, "Somewhere");
  // Unmarshal fills a record passed by reference. Dereferencing the temporary pointer gives it one
  // inside a single expression, and the record lives until that expression ends.
  EXPECT_EQ(json::Unmarshal(R"({"port":"80"})", *std::make_unique<ProtoPort>()).Message(),
            "json: cannot decode string into field ProtoPort.port of type int32");
  EXPECT_EQ(json::Unmarshal(R"({"maximum":-1})", *std::make_unique<SizingRange>()).Message(),
            "json: cannot decode number -1 into field SizingRange.maximum of type uint32");
  EXPECT_EQ(json::Unmarshal(R"({"cpu":"lots"})", *std::make_unique<Limits>()).Message(),
            "json: cannot decode field Limits.cpu: quantities must be a number with an optional "
            "suffix, such as 500m, 2, 1.5Gi or 1e3");
}

TEST(CommonRecords, ReferenceTextsAndNullGetters) {
  EXPECT_EQ((DefinitionReference{"acme", "db", ""}).Pretty(), "acme/db@");
  EXPECT_EQ((DefinitionReference{"acme", "db", "1"}).Self(), "acme/db");
  EXPECT_EQ(DefinitionReference{}.Pretty(), "/@");
  EXPECT_EQ(DefinitionReference{}.Self(), "/");

  Opt<DefinitionReference> none;
  // Reading through an empty Opt must give the field's empty value instead of dereferencing null.
  EXPECT_EQ(record::Get(none.get(), &DefinitionReference::vendor), "");
  Opt<TopologyQuery> no_query;
  EXPECT_TRUE(record::Get(no_query.get(), &TopologyQuery::group_by).empty());
  Opt<AssignedFlag> no_flag;
  EXPECT_EQ(record::Get(no_flag.get(), &Flag::key), "");
  AssignedFlag flag;
  flag.key = "k";
  EXPECT_EQ(flag.GetFlag()->key, "k");
  // A member of the base Flag can be named for a pointer to the derived AssignedFlag.
  EXPECT_EQ(record::Get(&flag, &Flag::key), "k");
}

TEST(CommonRecords, CopiesAreIndependent) {
  TopologyQuery q{.name = "q", .flags = {KeyValue{"a", RawJson(std::string_view("1"))}}};
  TopologyQuery copy = q;
  // Changes the value inside the Opt, not the list, so an element shared between the two queries
  // would be caught below.
  copy.flags[0]->value.Assign("2");
  copy.flags.emplace_back();
  EXPECT_EQ(q.flags.size(), 1u);
  EXPECT_EQ(q.flags[0]->value.view(), "1");

  ExtensionEntry e{.values = {{"a", RawJson(std::string_view("1"))}}};
  ExtensionEntry e2 = e;
  e2.values["a"].Assign("3");
  e2.values["b"] = RawJson::Null();
  EXPECT_EQ(e.values.size(), 1u);
  // The index operator would insert a missing key, so the size is checked first.
  EXPECT_EQ(e.values["a"].view(), "1");

  Limits l;
  l.cpu = Q("1");
  Limits l2 = l;
  l2.cpu = Q("2");
  l2.ram = Q("1Gi");
  EXPECT_EQ(l.cpu->String(), "1");
  EXPECT_FALSE(l.ram.has_value());
}

}  // namespace
}  // namespace tessaly::service::v1
