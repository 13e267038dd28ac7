/*
 * Runs the merge engine over small record types and checks either the merged destination or the
 * error text. The records come first, then their field tables, which the engine's type
 * descriptions are built from, so the tables must be declared before the first Merge call that
 * uses them. Each test builds its own options, adjusts the switches or the function table, and
 * merges a source into a destination in place. A copied Options shares its function table through
 * a shared pointer, so tests that register functions do so on options they have just made.
 */
#include "structmerge/structmerge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "structmerge/describe_impl.h"

namespace tessaly::structmerge {

struct TInner {
  std::string name;
  std::int32_t n = 0;
  bool on = false;
  friend bool operator==(const TInner&, const TInner&) = default;
};
// Holds the key in a base record, so that a lookup of "Key" in TItem has to go through the
// embedded record.
struct TBase {
  std::string key;
  friend bool operator==(const TBase&, const TBase&) = default;
};
struct TItem : TBase {
  std::string v;
  friend bool operator==(const TItem&, const TItem&) = default;
};
// Has fields of the scalar, map, list, reference, hidden-member record, decoded JSON and byte
// string sorts, so one Merge call sends values down many of the dispatcher's paths. The defaulted
// equality lets a test compare whole records.
struct TOuter {
  std::string s;
  std::int32_t i = 0;
  bool b = false;
  record::Map<std::string> m;
  record::List<std::string> words;
  record::List<record::Opt<TItem>> items;
  record::List<TInner> plain;
  record::Opt<TInner> ref;
  record::Opt<meta::v1::Quantity> q;
  meta::v1::Time t;
  record::JsonObject doc;
  record::RawJson raw;
  record::Bytes bytes;
  friend bool operator==(const TOuter&, const TOuter&) = default;
};

}  // namespace tessaly::structmerge

namespace tessaly::record {
using structmerge::TBase;
using structmerge::TInner;
using structmerge::TItem;
using structmerge::TOuter;
// A specialization has to sit in the namespace of its template, hence the using declarations above
// that bring the test types in.
template <>
struct Reflect<TInner> {
  static constexpr std::string_view kName = "TInner";
  static constexpr auto kFields =
      std::tuple{Field{&TInner::name, {"Name", "name"}}, Field{&TInner::n, {"N", "n"}},
                 Field{&TInner::on, {"On", "on"}}};
};
template <>
struct Reflect<TBase> {
  static constexpr std::string_view kName = "TBase";
  static constexpr auto kFields = std::tuple{Field{&TBase::key, {"Key", "key"}}};
};
template <>
struct Reflect<TItem> {
  static constexpr std::string_view kName = "TItem";
  // The base is listed as an embedded field named after its type. This is what makes "Key" count
  // as a field of TItem as well.
  static constexpr auto kFields =
      std::tuple{Embed<TBase>{{.name = "TBase"}}, Field{&TItem::v, {"V", "v"}}};
};
template <>
struct Reflect<TOuter> {
  static constexpr std::string_view kName = "TOuter";
  // The first name of each pair is the declared one: it appears in errors such as `TOuter.Items`
  // and is the name mergeSliceByField looks for.
  static constexpr auto kFields = std::tuple{Field{&TOuter::s, {"S", "s"}},
                                             Field{&TOuter::i, {"I", "i"}},
                                             Field{&TOuter::b, {"B", "b"}},
                                             Field{&TOuter::m, {"M", "m"}},
                                             Field{&TOuter::words, {"Words", "words"}},
                                             Field{&TOuter::items, {"Items", "items"}},
                                             Field{&TOuter::plain, {"Plain", "plain"}},
                                             Field{&TOuter::ref, {"Ref", "ref"}},
                                             Field{&TOuter::q, {"Q", "q"}},
                                             Field{&TOuter::t, {"T", "t"}},
                                             Field{&TOuter::doc, {"Doc", "doc"}},
                                             Field{&TOuter::raw, {"Raw", "raw"}},
                                             Field{&TOuter::bytes, {"Bytes", "bytes"}}};
};
}  // namespace tessaly::record

namespace tessaly::structmerge {
namespace {

using nlohmann::json;
using record::List;
using record::Opt;

// NewOptions already has Overwrite on, so under these options a non-zero source scalar wins and a
// zero one is ignored.
Options Ignoring() {
  Options o = NewOptions();
  o.IgnoreEmpty = true;
  return o;
}

TItem Item(std::string key, std::string v) {
  TItem it;
  it.key = std::move(key);
  it.v = std::move(v);
  return it;
}

TEST(Merge, ScalarRuleWithTheSwitches) {
  struct Case {
    bool overwrite;
    bool ignore_empty;
    TOuter dst;
    TOuter src;
    std::string s;
    std::int32_t i;
    bool b;
  };
  TOuter full;
  full.s = "d";
  full.i = 5;
  full.b = true;
  TOuter zero;
  TOuter other;
  other.s = "s";
  other.i = 7;
  // Columns: Overwrite, IgnoreEmpty, destination, source, then the expected s, i and b. In the
  // second row "s" and 7 replace "d" and 5, but the source's false counts as empty, so b stays
  // true.
  const Case cases[] = {
      {true, true, full, zero, "d", 5, true},     // zeros never override
      {true, true, full, other, "s", 7, true},    // values do; false does not clear true
      {true, false, full, zero, "", 0, false},    // without IgnoreEmpty the zeros win
      {false, false, full, other, "d", 5, true},  // without Overwrite the destination stays
      {false, false, zero, other, "", 0, false},  // ...also a zero one: scalars are never absent
  };
  for (const Case& c : cases) {
    Options o = NewOptions();
    o.Overwrite = c.overwrite;
    o.IgnoreEmpty = c.ignore_empty;
    // Merging works in place, so each case merges into a copy and leaves the table's own records
    // alone.
    TOuter dst = c.dst;
    ASSERT_FALSE(Merge(&dst, c.src, &o));
    EXPECT_EQ(dst.s, c.s);
    EXPECT_EQ(dst.i, c.i);
    EXPECT_EQ(dst.b, c.b);
  }
  // Without Overwrite an absent destination still takes the source.
  Options keep = NewOptions();
  keep.Overwrite = false;
  TOuter dst;
  TOuter src;
  src.ref = TInner{"r", 1, true};
  src.words = {"w"};
  ASSERT_FALSE(Merge(&dst, src, &keep));
  EXPECT_EQ(dst.ref->name, "r");
  EXPECT_EQ(dst.words, List<std::string>{"w"});
}

TEST(Merge, MapsListsAndAbsence) {
  TOuter dst;
  dst.m = {{"only-dst", "1"}, {"both", "d"}};
  dst.words = {"a", "b"};
  TOuter src;
  // The empty text under "only-src" is taken over even with IgnoreEmpty, because a missing map
  // entry is absent and takes the source before the scalar rule is asked.
  src.m = {{"both", "s"}, {"only-src", ""}};
  src.words = {"b", "c"};
  const Options o = Ignoring();
  ASSERT_FALSE(Merge(&dst, src, &o));
  EXPECT_EQ(dst.m, (record::Map<std::string>{{"only-dst", "1"}, {"both", "s"}, {"only-src", ""}}));
  EXPECT_EQ(dst.words, (List<std::string>{"a", "b", "b", "c"}));  // concatenated by default

  // A present empty list is a value for an absent destination; an absent one changes nothing.
  TOuter d2;
  TOuter s2;
  s2.words.MarkPresent();
  ASSERT_FALSE(Merge(&d2, s2, &o));
  EXPECT_TRUE(d2.words.present());
  TOuter d3;
  d3.words = {"keep"};
  ASSERT_FALSE(Merge(&d3, TOuter{}, &o));
  EXPECT_EQ(d3.words, List<std::string>{"keep"});

  // The type is spelled out because T cannot be deduced from a bare nullptr.
  EXPECT_EQ(Merge<TOuter>(nullptr, TOuter{}, &o).Message(), "target can not be zero value");
  TOuter unchanged = d3;
  // The typed null pointer picks the overload that takes the source by pointer.
  ASSERT_FALSE(Merge<TOuter>(&unchanged, static_cast<const TOuter*>(nullptr), &o));
  EXPECT_EQ(unchanged, d3);
  // Default-constructed options have no function table, which the engine reports as an error.
  Options broken;
  EXPECT_EQ(Merge(&unchanged, d3, &broken).Message(),
            "invalid options, use NewOptions() to generate and then modify as needed");
}

TEST(Merge, KeyedListsByIndexAndTheirErrors) {
  Options o = Ignoring();
  // Functions are registered under the exact list type, so List<Opt<TItem>> and List<TInner> can
  // follow different rules within one merge.
  o.mergeFuncs->typeFuncs[typeid(List<Opt<TItem>>)] = mergeSliceByField("Key");  // through TBase
  o.mergeFuncs->typeFuncs[typeid(List<TInner>)] = mergeSliceByIndex;
  TOuter dst;
  dst.items = {Opt<TItem>(), Item("a", "1"), Item("b", "2")};
  TOuter src;
  // The null entry is skipped, "c" matches nothing and is appended with "3", "a" changes from "1"
  // to "x", and the second "c" finds the appended entry and turns "3" into "4". That gives four
  // entries, not five.
  src.items = {Opt<TItem>(), Item("c", "3"), Item("a", "x"), Item("c", "4")};
  dst.plain = {TInner{"p0", 1, false}, TInner{"p1", 2, false}};
  // By index, the first pair gives "p0", 9, true since the empty name is ignored; the all-zero
  // second element changes nothing; the third has no counterpart and is appended.
  src.plain = {TInner{"", 9, true}, TInner{}, TInner{"p2", 3, false}};
  ASSERT_FALSE(Merge(&dst, src, &o));
  ASSERT_EQ(dst.items.size(), 4U);
  EXPECT_FALSE(dst.items[0].has_value());  // a null element stays and matches nothing
  EXPECT_EQ(*dst.items[1], Item("a", "x"));
  EXPECT_EQ(*dst.items[2], Item("b", "2"));
  EXPECT_EQ(*dst.items[3], Item("c", "4"));  // appended, then the second "c" merged into it
  EXPECT_EQ(dst.plain,
            (List<TInner>{TInner{"p0", 9, true}, TInner{"p1", 2, false}, TInner{"p2", 3, false}}));

  Options wrong = Ignoring();
  wrong.mergeFuncs->typeFuncs[typeid(List<Opt<TItem>>)] = mergeSliceByField("Missing");
  wrong.mergeFuncs->typeFuncs[typeid(List<std::string>)] = mergeSliceByField("Key");
  TOuter empty_src;
  empty_src.items.MarkPresent();  // present and empty: the field check comes first
  // The copy has a present items list. Were it absent, the dispatcher would take the source list
  // without calling the keyed function, and no error would arise.
  TOuter d = dst;
  EXPECT_EQ(Merge(&d, empty_src, &wrong).Message(),
            "failed to merge field `TOuter.Items`: field Missing of element type TItem does not "
            "exist");
  EXPECT_FALSE(Merge(&d, TOuter{}, &wrong));  // an absent source list is never looked at
  TOuter words;
  words.words = {"x"};
  // Both sides need a present words list for the same reason: an absent destination would take
  // {"x"} without reaching the check of the element kind.
  d.words = {"y"};
  EXPECT_EQ(Merge(&d, words, &wrong).Message(),
            "failed to merge field `TOuter.Words`: element kind scalar is not a struct");
}

TEST(Merge, IndivisibleValuesBytesAndRawJson) {
  const Options o = Ignoring();
  TOuter dst;
  dst.q = *meta::v1::Quantity::Parse("2Gi");
  dst.t = meta::v1::Time::Unix(100);
  dst.bytes = record::Bytes(std::string_view("old"));
  dst.raw = record::RawJson(std::string_view("{\"a\":1}"));
  // The null quantity is absent, while the zero time is a value that loses only because
  // IgnoreEmpty is on.
  TOuter zero_src;  // the zero time, no quantity
  TOuter keep = dst;
  ASSERT_FALSE(Merge(&keep, zero_src, &o));
  EXPECT_EQ(keep, dst);

  TOuter src;
  // Indivisible records are replaced whole, so "2Gi" becomes "0" rather than being merged member
  // by member.
  src.q = *meta::v1::Quantity::Parse("0");  // a parsed zero is a value
  src.t = meta::v1::Time::Unix(200);
  src.bytes = record::Bytes(std::string_view(""));  // no bytes: kept
  src.raw = record::RawJson::Null();                // a present raw value replaces
  ASSERT_FALSE(Merge(&dst, src, &o));
  EXPECT_EQ(dst.q->String(), "0");
  EXPECT_EQ(dst.t, meta::v1::Time::Unix(200));
  EXPECT_EQ(dst.bytes.view(), "old");
  EXPECT_EQ(dst.raw.view(), "null");

  Options strict = Ignoring();
  // With this switch a record with hidden members gives an error instead of being treated as one
  // value.
  strict.ErrorOnUnexported = true;
  EXPECT_NE(Merge(&dst, src, &strict).Message().find("has unexported field"), std::string::npos);
}

TEST(Merge, DecodedJsonMergesAsDynamicValues) {
  const Options o = Ignoring();
  TOuter dst;
  dst.doc.Set(json::parse(R"({"a":1,"l":["x"],"o":{"k":"d","z":1},"keep":true})"));
  TOuter src;
  // With IgnoreEmpty the empty "k" leaves "d" in place. The null "n" is absent, so no such key is
  // created, while "new" is missing in the destination and therefore takes 0. The lists are
  // joined, and 1 gives way to 2.5 because whole and fractional numbers are one type.
  src.doc.Set(json::parse(R"({"a":2.5,"l":["y"],"o":{"k":"","n":null},"new":0})"));
  ASSERT_FALSE(Merge(&dst, src, &o));
  EXPECT_EQ(dst.doc.Get(),
            json::parse(R"({"a":2.5,"l":["x","y"],"o":{"k":"d","z":1},"keep":true,"new":0})"));

  // The destination's "o" is an object and the source's a list. The error names the record field
  // first, then the JSON key inside it.
  src.doc.Set(json::parse(R"({"o":[1]})"));
  EXPECT_EQ(Merge(&dst, src, &o).Message(),
            "failed to merge field `TOuter.Doc`: key 'o': Types do not match: "
            "map[string]interface {}, []interface {}");
}

TEST(Merge, ShapedTemplatesKeyedIntOrStringAndQuantities) {
  auto port = std::make_shared<JsonShape>();
  port->rule = JsonShape::Rule::kIntOrString;
  auto quantity = std::make_shared<JsonShape>();
  quantity->rule = JsonShape::Rule::kQuantity;
  auto limits = std::make_shared<JsonShape>();
  // Resource names are free keys, so the quantity shape is given for every member instead of under
  // fixed names.
  limits->values = quantity;
  auto items = std::make_shared<JsonShape>();
  items->rule = JsonShape::Rule::kKeyed;
  items->key = "name";
  // In a keyed list's shape the members describe each element, not the list itself.
  items->members["port"] = port;
  items->members["limits"] = limits;
  auto root = std::make_shared<JsonShape>();
  root->members["items"] = items;
  Options o = Ignoring();
  // The shape is tied to the type, so it would apply to every JsonObject field merged with these
  // options, here only doc.
  o.mergeFuncs->typeFuncs[typeid(record::JsonObject)] = MergeJsonShaped(root);

  TOuter dst;
  dst.doc.Set(json::parse(R"({"items":[{"name":"a","port":"http","limits":{"cpu":"1"}},
                                      {"port":1},null,{"name":"b"}]})"));
  TOuter src;
  // The text port "http" holds against the number 8080, while the quantity 0 replaces "1" although
  // IgnoreEmpty is on. An element without a name matches one whose name is empty, so port 1
  // becomes 2 and the empty name is added. The source null is skipped, the destination's null
  // stays in its place, and "c" is appended after "b".
  src.doc.Set(json::parse(R"({"items":[{"name":"a","port":8080,"limits":{"cpu":0}},
                                      {"name":"","port":2},null,{"name":"c"}]})"));
  ASSERT_FALSE(Merge(&dst, src, &o));
  EXPECT_EQ(dst.doc.Get(), json::parse(R"({"items":[
      {"name":"a","port":"http","limits":{"cpu":0}},
      {"name":"","port":2},null,{"name":"b"},{"name":"c"}]})"));
}

}  // namespace
}  // namespace tessaly::structmerge
