/*
 * Pins the exact texts Diff gives for test records: paths, order, markers, the limit and the
 * masking. A typical case fills two records, compares them and matches the complete list. The
 * expected lines follow the field tables and, inside maps, the key order, not the order in which a
 * test sets the members. Changing a table's order or the text form of a value therefore changes
 * the expectations here.
 */
#include "apis/compare/compare.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/compare/compare_impl.h"
#include "apis/meta/v1/meta.h"
#include "apis/proto/test_records.h"

namespace tessaly::compare {
namespace {

using record::Bytes;
using record::Opt;
using record::RawJson;
using testrec::EndpointsGrouped;
using testrec::OwnedValue;
using testrec::ProtoPort;
using testrec::TopologyQuery;
using testrec::Wide;
using Diffs = std::vector<std::string>;

RawJson Raw(std::string_view text) { return RawJson(text); }

const ProtoPort kWeb{.name = "web", .protocol = "TCP", .port = 8080};

TEST(Compare, PathsAndValues) {
  Wide a;
  Wide b;
  EXPECT_EQ(Diff(a, b), Diffs{});
  EXPECT_TRUE(Equal(a, b));
  a.phase = "ok";
  b.phase = "error";
  a.big = 1;
  a.labels = {{"a", "1"}, {"c", "3"}};
  b.labels = {{"b", "2"}, {"c", "4"}};
  a.ports = {kWeb, ProtoPort{}};
  b.ports = {kWeb};
  a.range.minimum = 2;
  // Labels shows the three ways of the map merge: a is on the left side alone, b on the right, c
  // on both with different values. Range comes before Ports because the table of Wide lists it
  // first, though the test sets it last. The lone ProtoPort prints as "{  0}": two empty strings
  // and a zero, parted by blanks.
  EXPECT_EQ(Diff(a, b), (Diffs{
                            "CommonStatus.Phase: ok != error",
                            "Big: 1 != 0",
                            "Labels.map[a]: 1 != <no value>",
                            "Labels.map[b]: <no value> != 2",
                            "Labels.map[c]: 3 != 4",
                            "Range.Minimum: 2 != 0",
                            "Ports.slice[1]: {  0} != <no value>",
                        }));
  EXPECT_FALSE(Equal(a, b));
}

TEST(Compare, OptionalValues) {
  Wide a;
  Wide b;
  b.child.emplace().big = 2;
  // A set zero is not an absent value, so this must be reported against the unset member of a.
  b.maybe = 0;
  a.amount = testrec::Amount{"5"};
  EXPECT_EQ(Diff(a, b), (Diffs{
                            "Maybe: <nil pointer> != 0",
                            "Amount: 5 != <nil pointer>",
                            "Child: <nil pointer> != " + textform::String(*b.child),
                        }));
  // Now both sides hold a child, so the comparison goes into it and names the member that differs,
  // where above it printed the record whole. The equal zeros of maybe and the two absent amounts
  // give no line.
  a.child.emplace().big = 1;
  a.maybe = 0;
  a.amount.reset();
  EXPECT_EQ(Diff(a, b), (Diffs{"Child.Big: 1 != 2"}));

  EndpointsGrouped g1;
  EndpointsGrouped g2;
  // The new element holds nothing, yet it exists: index 0 is there on both sides. The difference
  // is therefore "<nil pointer>" and not the "<no value>" of a missing element.
  g1.ports.emplace_back();
  g2.ports.emplace_back(kWeb);
  EXPECT_EQ(
      Diff(g1, g2),
      (Diffs{"Ports.slice[0]: <nil pointer> != &ProtoPort{Name:web,Protocol:TCP,Port:8080,}"}));
}

TEST(Compare, AbsentEqualsEmpty) {
  Wide a;
  Wide b;
  b.blob = Bytes(std::string_view());
  b.owned.clear();
  b.ports.clear();
  EXPECT_TRUE(Equal(a, b));
  testrec::KeyValue k1{.key = "k"};
  // An empty raw text and an unset one both have an empty view, which is what CompareValue looks
  // at.
  testrec::KeyValue k2{.key = "k", .value = Raw("")};
  EXPECT_EQ(Diff(k1, k2), Diffs{});
  k2.value = Raw("2");
  k1.value = Raw("1");
  EXPECT_EQ(Diff(k1, k2), (Diffs{"Value: 1 != 2"}));
}

// The change texts show raw JSON as the JSON it is.
TEST(Compare, RawJsonShowsAsJson) {
  // Raw members are compared by their views, not as decoded JSON. Hence null against an empty text
  // is a difference here, while in a decoded value null equals a missing key.
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {R"({"size":1})", R"({"size":2,"tier":"gold"})",
       R"(Value: {"size":1} != {"size":2,"tier":"gold"})"},
      {"", R"(["a"])", R"(Value: <no value> != ["a"])"},
      {"null", "", "Value: null != <no value>"},
  };
  for (const Case& c : cases) {
    const testrec::KeyValue a{.key = "k", .value = Raw(c.a)};
    const testrec::KeyValue b{.key = "k", .value = Raw(c.b)};
    EXPECT_EQ(Diff(a, b), (Diffs{c.want}));
  }
}

// A record printed whole in a change text (on one side only) shows its raw JSON members as JSON
// too, as a raw member compared on its own does, wherever the record sits.
TEST(Compare, RawJsonInRecordsOnOneSideShowsAsJson) {
  // Here want is the raw value as it reads inside a printed record. The empty one is "nil" there,
  // not the "<no value>" that it gets when compared on its own.
  struct Case {
    RawJson raw;
    std::string want;
  } cases[] = {
      {Raw("1"), "1"},
      {Raw(R"("x")"), R"("x")"},
      {Raw(R"({ "size": 1, "tier": "gold" })"), R"({"size":1,"tier":"gold"})"},
      {Raw("[1, 2]"), "[1,2]"},
      {Raw(""), "nil"},
  };
  for (const Case& c : cases) {
    const std::string& w = c.want;
    SCOPED_TRACE(w);
    const testrec::KeyValue kv{.key = "k", .value = c.raw};
    // A record compared with nothing.
    EXPECT_EQ(Diff(kv, nullptr), (Diffs{"&KeyValue{Key:k,Value:" + w + ",} != <nil pointer>"}));

    // A map entry present on one side.
    Wide a;
    Wide b;
    // An entry that one side lacks goes straight to PlainOf and is not compared member by member,
    // so the record appears whole.
    a.owned["p"] = OwnedValue{.value = c.raw, .owner = "o"};
    EXPECT_EQ(Diff(a, b), (Diffs{"Owned.map[p]: &OwnedValue{Value:" + w +
                                 ",Owner:o,Reason:[],} != <no value>"}));

    // An optional record present on one side.
    Wide with_child;
    // The raw value now sits deeper: in an entry of a map, inside an optional record that the
    // other side lacks.
    with_child.child.emplace().owned["p"] = OwnedValue{.value = c.raw};
    // The text form also spells out the unset members, so a new member in Wide changes this text.
    EXPECT_EQ(Diff(Wide{}, with_child),
              (Diffs{"Child: <nil pointer> != &Wide{CommonStatus:{ },Flag:false,Big:0,Huge:0,"
                     "Maybe:nil,Owned:map[string]*OwnedValue{p: &OwnedValue{Value:" +
                     w +
                     ",Owner:,Reason:[],},},Labels:map[string]string{},"
                     "Groups:map[string]EndpointsGrouped{},Blob:[],Range:{0 0 0 0},Amount:<nil>,"
                     "Spec:nil,Ports:[]ProtoPort{},Children:map[string]*Wide{},Child:nil,"
                     "TypeMeta:{ },Credentials:map[string]*OwnedValue{},}"}));

    // A list element present on one side.
    const TopologyQuery q1{.flags = {kv}};
    EXPECT_EQ(Diff(TopologyQuery{}, q1),
              (Diffs{"Flags.slice[0]: <no value> != &KeyValue{Key:k,Value:" + w + ",}"}));
  }
  // A raw member on its own is compacted the same way.
  const testrec::KeyValue spaced{.key = "k", .value = Raw(R"({ "a": [1, 2] })")};
  // The text [] is not empty as a view, so it prints as [] and not as "<no value>".
  EXPECT_EQ(Diff(spaced, testrec::KeyValue{.key = "k", .value = Raw("[]")}),
            (Diffs{R"(Value: {"a":[1,2]} != [])"}));
}

// Name gives one difference and the elements 0 to 8 of GroupBy give nine more, 1 + 9 = 10. The
// loop over the list then stops, and the elements 9 to 14 are not reported.
TEST(Compare, AtMostTenDifferences) {
  TopologyQuery a;
  TopologyQuery b;
  for (int i = 0; i < 15; ++i) a.group_by.push_back(std::to_string(i));
  b.name = "x";
  const Diffs d = Diff(a, b);
  ASSERT_EQ(d.size(), kMaxDiff);
  // The two blanks come from the ": " after the path and the " != " that follows an empty text.
  EXPECT_EQ(d.front(), "Name:  != x");
  EXPECT_EQ(d.back(), "GroupBy.slice[8]: 8 != <no value>");
}

TEST(Compare, WithNothing) {
  // A nullptr picks the overload that prints the record in one text, with no Differ and hence no
  // path.
  EXPECT_EQ(Diff(kWeb, nullptr),
            (Diffs{"&ProtoPort{Name:web,Protocol:TCP,Port:8080,} != <nil pointer>"}));
}

TEST(Compare, SecretsAreMasked) {
  Wide a;
  Wide b;
  a.credentials["password"] = OwnedValue{.value = Raw("\"hunter2\"")};
  b.credentials["password"] = OwnedValue{.value = Raw("\"swordfish\"")};
  a.credentials["token"] = OwnedValue{.value = Raw("\"t0k3n\"")};
  // The key exists on both sides, but here its optional holds nothing, while a holds an empty
  // record. This gives the marker beside a masked value.
  b.credentials["key"] = Opt<OwnedValue>();
  a.credentials["key"] = OwnedValue{};
  // The map order is key, password, token. The password entry is on both sides, so the comparison
  // reaches its Value; token is a lone entry and is masked as a whole. The secret depth is raised
  // at Credentials and still counts at the steps below it.
  EXPECT_EQ(Diff(a, b), (Diffs{
                            "Credentials.map[key]: <masked> != <nil pointer>",
                            "Credentials.map[password].Value: <masked> != <masked>",
                            "Credentials.map[token]: <masked> != <no value>",
                        }));
  // A record holding secrets, printed whole, is masked too.
  Wide outer_a;
  // Child itself is not a secret field, so Save leaves its text alone. The masking comes from the
  // text form, to which PlainOf passes mask_secrets.
  outer_a.child = a;
  const Diffs whole = Diff(outer_a, Wide{});
  ASSERT_EQ(whole.size(), 1U);
  EXPECT_EQ(whole[0].find("hunter2"), std::string::npos) << whole[0];
  EXPECT_NE(whole[0].find("password: <masked>"), std::string::npos) << whole[0];
  EXPECT_EQ(Diff(a, nullptr)[0].find("hunter2"), std::string::npos);
  // In the clear only on request.
  EXPECT_EQ(Diff(a, b, Options{.mask_secrets = false})[1],
            "Credentials.map[password].Value: \"hunter2\" != \"swordfish\"");
}

TEST(Compare, JsonHeldValues) {
  Wide a;
  Wide b;
  a.spec.emplace().Set(nlohmann::json::parse(R"({"containers":[{"name":"a","ports":[]}],"n":1})"));
  b.spec.emplace().Set(nlohmann::json::parse(
      R"({"containers":[{"name":"b"},{"name":"c"}],"n":1.0,"x":null,"y":{}})"));
  // Four differences in spelling give no line: ports is [] against missing, n is 1 against 1.0, x
  // is null and y is {} against missing. The second container exists in b alone and prints in its
  // plain form.
  EXPECT_EQ(Diff(a, b), (Diffs{
                            "Spec.map[containers].slice[0].map[name]: a != b",
                            "Spec.map[containers].slice[1]: <no value> != map[name:c]",
                        }));
}

// Values held as the text they were read from compare as the values they stand for, whether
// their texts are the same or only their values, and whether one was built before.
TEST(Compare, JsonHeldValuesReadFromText) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool build_a;
    Diffs want;
  } cases[] = {
      {"same text", R"({"n":1,"c":[{"name":"a"}]})", R"({"n":1,"c":[{"name":"a"}]})", false, {}},
      {"same text, one built", R"({"n":1})", R"({"n":1})", true, {}},
      {"same value spelt otherwise", R"({"n":1,"c":[]})", R"({ "c": [], "n": 1 })", false, {}},
      {"other value",
       R"({"n":1,"c":[{"name":"a"}]})",
       R"({"n":1,"c":[{"name":"b"}]})",
       false,
       {"Spec.map[c].slice[0].map[name]: a != b"}},
      {"other value, one built", R"({"n":1})", R"({"n":2})", true, {"Spec.map[n]: 1 != 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wide a;
    Wide b;
    a.spec.emplace().SetText(c.a);
    b.spec.emplace().SetText(c.b);
    // Get() makes a decode its text before the comparison, which must not change the result.
    if (c.build_a) (void)a.spec->Get();
    EXPECT_EQ(Diff(a, b), c.want);
    // Swapping the sides turns the texts round but must keep their number.
    EXPECT_EQ(Diff(b, a).size(), c.want.size());
  }
}

TEST(Compare, ObjectMetaWithUnknownKeys) {
  meta::v1::ObjectMeta a;
  meta::v1::ObjectMeta b;
  a.labels["app"] = "x";
  b.unknown_fields["managedFields"] = Raw("[]");
  // Unix(0) is the year 1970 and not the zero time, which prints as year 1, so it differs from the
  // unset timestamp of a.
  b.creation_timestamp = meta::v1::Time::Unix(0);
  // Unknown keys come after the fields of the table, and their path starts at "map[" because no
  // field name is pushed for them. The raw [] is a lone entry of that map, so it is reported
  // although the list is empty.
  EXPECT_EQ(Diff(a, b), (Diffs{
                            "CreationTimestamp: 0001-01-01T00:00:00Z != 1970-01-01T00:00:00Z",
                            "Labels.map[app]: x != <no value>",
                            "map[managedFields]: <no value> != []",
                        }));
}

}  // namespace
}  // namespace tessaly::compare
