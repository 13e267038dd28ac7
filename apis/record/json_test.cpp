/*
 * Checks the record JSON engine from outside, by the exact text it writes, the fields it fills and
 * the messages it gives. Sample records are declared first and then described by Reflect
 * specializations, which must stand before the first test that encodes or decodes them. Most tests
 * go through two small helpers, Encode and Decode, around Marshal and Unmarshal. An Error is true
 * when something failed, so ASSERT_FALSE around a decode means that it succeeded. The tests share
 * no state: records are built inside the test that uses them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apis/record/json_impl.h"

namespace tessaly::record {
namespace {

// A string type with a name of its own. The name shows in messages, as in "of type Color".
TESSALY_NAMED_STRING(Color);

struct Inner {
  std::string name;
  std::int32_t port = 0;
};
// Embedded in Sample, where its keys stand beside Sample's own and errors name Sample.key. Decoded
// or encoded alone, it appears in messages as Base.
struct Base {
  std::string key;
  RawJson value;
};
struct Sample : Base {
  std::string text;
  bool flag = false;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  // An optional holding false is written, whereas the plain flag above is left out when false.
  std::optional<bool> maybe;
  Bytes data;
  // Marked kAlways in Reflect, so an absent value is written as null and not dropped.
  RawJson raw_always;
  Color color;
  Inner inner;
  Opt<Inner> opt;
  std::vector<std::string> names;
  // An element without a value stands for null in the text, in both directions.
  std::vector<Opt<Inner>> items;
  std::map<std::string, std::string> labels;
  std::map<std::string, Opt<Inner>> deps;
  // A plain vector cannot tell absent from empty, so this always-written field gives null when it
  // has no elements. Presence below uses List for that difference.
  std::vector<Inner> always_list;
  JsonValue any;
};
// A record that keeps the keys it does not know.
struct Open {
  std::string name;
  // Takes the exact text of the values whose keys match no field. Reflect names this member in
  // kUnknownKeys.
  std::map<std::string, RawJson> unknown;
};
// Lists and maps that tell absent from present and empty.
struct Presence {
  List<std::string> always_list;
  Map<std::string> always_map;
  List<Inner> list;
  Map<List<std::string>> nested;
};
// Recursion through Opt.
struct Tree {
  std::string name;
  std::vector<Opt<Tree>> children;
};

}  // namespace

// A specialization has to be made in the namespace of its template or one around it, so the
// unnamed namespace is closed here and opened again after the last one. The second string of an
// entry is the key in the JSON text, and it is also the field name in messages.
template <>
struct Reflect<Inner> {
  // Error messages use this name, both as a type ("of type Inner") and before a field
  // ("Inner.port").
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = std::tuple{Field{&Inner::name, {"Name", "name", 1}},
                                             Field{&Inner::port, {"Port", "port", 2}}};
};
template <>
struct Reflect<Presence> {
  static constexpr std::string_view kName = "Presence";
  // The first two fields are written even when absent, as null. The other two are left out when
  // empty, even if they were present in the text that was read.
  static constexpr auto kFields = std::tuple{
      Field{&Presence::always_list, {"AlwaysList", "al", 1, JsonWhen::kAlways}},
      Field{&Presence::always_map, {"AlwaysMap", "am", 2, JsonWhen::kAlways}},
      Field{&Presence::list, {"List", "l", 3}}, Field{&Presence::nested, {"Nested", "n", 4}}};
};
template <>
struct Reflect<Base> {
  static constexpr std::string_view kName = "Base";
  static constexpr auto kFields =
      std::tuple{Field{&Base::key, {"Key", "key", 1}}, Field{&Base::value, {"Value", "value", 2}}};
};
template <>
struct Reflect<Sample> {
  static constexpr std::string_view kName = "Sample";
  // The order of the tuple is the order of writing. With the embedded record first, "key" and
  // "value" come before "text".
  static constexpr auto kFields =
      std::tuple{Embed<Base>{{.number = 1}},
                 Field{&Sample::text, {"Text", "text", 2}},
                 Field{&Sample::flag, {"Flag", "flag", 3}},
                 Field{&Sample::i32, {"I32", "i32", 4}},
                 Field{&Sample::u32, {"U32", "u32", 5}},
                 Field{&Sample::i64, {"I64", "i64", 6}},
                 Field{&Sample::maybe, {"Maybe", "maybe", 7}},
                 Field{&Sample::data, {"Data", "data", 8}},
                 Field{&Sample::raw_always, {"RawAlways", "rawAlways", 9, JsonWhen::kAlways}},
                 Field{&Sample::color, {"Color", "color", 10}},
                 Field{&Sample::inner, {"Inner", "inner", 11}},
                 Field{&Sample::opt, {"Opt", "opt", 12}},
                 Field{&Sample::names, {"Names", "names", 13}},
                 Field{&Sample::items, {"Items", "items", 14}},
                 Field{&Sample::labels, {"Labels", "labels", 15}},
                 Field{&Sample::deps, {"Deps", "deps", 16}},
                 Field{&Sample::always_list, {"AlwaysList", "alwaysList", 17, JsonWhen::kAlways}},
                 Field{&Sample::any, {"Any", "any", 0}}};
};
template <>
struct Reflect<Open> {
  static constexpr std::string_view kName = "Open";
  static constexpr auto kFields = std::tuple{Field{&Open::name, {"Name", "name", 1}}};
  // Points the engine at the map for unmatched keys. When writing, its entries follow the known
  // fields in the order of the map.
  static constexpr auto kUnknownKeys = &Open::unknown;
};
template <>
struct Reflect<Tree> {
  static constexpr std::string_view kName = "Tree";
  static constexpr auto kFields = std::tuple{Field{&Tree::name, {"Name", "name", 1}},
                                             Field{&Tree::children, {"Children", "children", 2}}};
};

namespace {

// Uses EXPECT because ASSERT works only in functions that return void. After a failure the result
// is "", so the caller's comparison normally fails as well.
std::string Encode(const auto& v) {
  auto out = json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out.value_or("");
}

// An empty record writes only its records held by value and the always-written fields.
TEST(RecordJson, EmptyRecordWritesOnlyAlwaysFields) {
  EXPECT_EQ(Encode(Sample{}), R"({"rawAlways":null,"inner":{},"alwaysList":null})");
}

TEST(RecordJson, WritesDeclarationOrderSortedMapsAndBase64) {
  Sample s;
  s.key = "k";
  // White space around and inside the raw value is expected to disappear on writing.
  s.value = RawJson(std::string_view(R"( { "a" : [1, 2] } )"));
  s.text = "t";
  s.flag = true;
  s.i32 = -5;
  // Above the largest int32, so a detour through a signed 32-bit value would show. The next line
  // does the same for i64, below the smallest int32.
  s.u32 = 4000000000u;
  s.i64 = -9000000000;
  s.maybe = false;
  // The length is given because the first byte is zero; without it the view would end there and be
  // empty.
  s.data = Bytes(std::string_view("\x00\xff\x10", 3));
  s.color = "red";
  s.inner.port = 80;
  // An Opt that holds an empty record is written as {}, whereas one without a value would be left
  // out.
  s.opt.emplace();
  s.names = {"", "b"};
  s.items = {Inner{"x", 1}, Opt<Inner>()};
  s.labels = {{"z", "1"}, {"a", "2"}};
  s.deps["n"] = Opt<Inner>();
  s.always_list = {Inner{}};
  // Keys come out sorted here too: "a" is expected before "b" although the source text has them
  // the other way round.
  s.any.Set(nlohmann::json::parse(R"({"b":1.5,"a":[true,null,"x"]})"));
  EXPECT_EQ(Encode(s),
            R"({"key":"k","value":{"a":[1,2]},"text":"t","flag":true,"i32":-5,"u32":4000000000,)"
            R"("i64":-9000000000,"maybe":false,"data":"AP8Q","rawAlways":null,"color":"red",)"
            R"("inner":{"port":80},"opt":{},"names":["","b"],"items":[{"name":"x","port":1},null],)"
            R"("labels":{"a":"2","z":"1"},"deps":{"n":null},"alwaysList":[{}],)"
            R"("any":{"a":[true,null,"x"],"b":1.5}})");
}

TEST(RecordJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut sequence
  };
  for (const Case& c : cases) {
    // The port stays 0 and is left out, so the expected text holds the name alone.
    Inner v{.name = c.in};
    EXPECT_EQ(Encode(v), R"({"name":)" + c.out + "}") << c.in;
  }
}

TEST(RecordJson, RawValuesAreValidatedAndCompacted) {
  Base b;
  // White space goes between tokens but stays inside strings, so "a b" keeps its space. The
  // characters escaped in ordinary strings are escaped in raw values as well.
  b.value = RawJson(std::string_view(" [ \"<&>\" , \"\xe2\x80\xa8\", {\"k\" : \"a b\"} ] "));
  EXPECT_EQ(Encode(b), R"({"value":["\u003c\u0026\u003e","\u2028",{"k":"a b"}]})");

  // Covers an unclosed object, a cut literal, a trailing comma, two values in a row, wrong quotes,
  // a missing colon and a raw control character.
  for (std::string_view bad : {"{", "nul", "[1,]", "1 2", "'x'", "{\"a\" 1}", "\"\x01\""}) {
    std::string out = "kept";
    b.value = RawJson(bad);
    Error err = json::MarshalTo(out, b);
    ASSERT_TRUE(err) << bad;
    // Just the start is compared, since the rest depends on what is wrong with the value.
    EXPECT_TRUE(err.Message().starts_with("json: invalid raw value in field Base.value: "))
        << err.Message();
    // MarshalTo must leave the output as it was when it fails.
    EXPECT_EQ(out, "kept");
  }
  // Absent and empty raw values are left out; null is written back as null.
  b.value = RawJson();
  EXPECT_EQ(Encode(b), "{}");
  b.value = RawJson(std::string_view(""));
  EXPECT_EQ(Encode(b), "{}");
  b.value = RawJson::Null();
  EXPECT_EQ(Encode(b), R"({"value":null})");
}

Error Decode(std::string_view text, auto& v) { return json::Unmarshal(text, v); }

TEST(RecordJson, ReadsEveryKind) {
  Sample s;
  // The number 1e400e is wrong on purpose: the first read must fail, and the text is then repaired
  // for the second.
  const std::string text =
      R"({"key":"k","value": {"a" : 1} ,"text":"t","flag":true,"i32":-2147483648,)"
      R"("u32":4294967295,"i64":-9223372036854775808,"maybe":true,"data":"AP8Q",)"
      R"("rawAlways":null,"color":"blue","inner":{"name":"n","port":7},"opt":{},)"
      R"("names":["a",""],"items":[null,{"port":2}],"labels":{"b":"x","a":"y"},)"
      R"("deps":{"d":null,"e":{"name":"e"}},"alwaysList":[{}],"any":{"n":[1,-2,3.25,1e400e]}})";
  Error err = Decode(text, s);
  ASSERT_TRUE(err);  // the exponent form above is not a number
  // The failed read may already have filled some fields, so the second one starts from a fresh
  // record.
  s = Sample{};
  std::string fixed = text;
  // The six characters of the bad number give way to the largest uint64, which also checks that it
  // is not rounded through a double.
  fixed.replace(fixed.find("1e400e"), 6, "18446744073709551615");
  // The streamed part is evaluated only when the assertion fails, so the second decode costs
  // nothing on success.
  ASSERT_FALSE(Decode(fixed, s)) << Decode(fixed, s).Message();
  EXPECT_EQ(s.key, "k");
  EXPECT_EQ(s.value.view(), R"({"a" : 1})");  // the exact span
  // The next three lines check the outer limits of the integer types, where a range check that is
  // off by one would fail.
  EXPECT_EQ(s.i32, INT32_MIN);
  EXPECT_EQ(s.u32, UINT32_MAX);
  EXPECT_EQ(s.i64, INT64_MIN);
  EXPECT_EQ(s.maybe, std::optional<bool>(true));
  EXPECT_EQ(s.data.view(), std::string_view("\x00\xff\x10", 3));
  EXPECT_TRUE(s.raw_always.IsNull());
  EXPECT_EQ(s.color, "blue");
  EXPECT_EQ(s.inner.port, 7);
  ASSERT_TRUE(s.opt.has_value());
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_FALSE(s.items[0].has_value());
  EXPECT_EQ(s.items[1]->port, 2);
  EXPECT_EQ(s.labels.at("a"), "y");
  EXPECT_FALSE(s.deps.at("d").has_value());
  EXPECT_EQ(s.deps.at("e")->name, "e");
  EXPECT_EQ(s.any.Get().at("n").at(3).get<std::uint64_t>(), UINT64_MAX);
  // What was read writes back the same (up to whitespace, raw compaction and key order).
  EXPECT_EQ(nlohmann::json::parse(Encode(s)), nlohmann::json::parse(fixed));
}

TEST(RecordJson, ReadErrors) {
  struct Case {
    std::string in;
    std::string error;  // empty: decodes
  };
  // Messages are compared in full. Offsets count bytes from 0: in {"text":"a"} x the object takes
  // bytes 0 to 11, the space is 12 and the x is 13. The case with "unknown" shows that a value is
  // still validated when its key matches no field. For a wrong element inside a list or map, the
  // message names the field that holds the container.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"{", "json: unexpected end of JSON input"},
      {R"({"text")", "json: unexpected end of JSON input"},
      {R"({"text":)", "json: unexpected end of JSON input"},
      {R"({"text":"abc)", "json: unexpected end of JSON input"},
      {R"({"i32":12)", "json: unexpected end of JSON input"},
      {R"({"text":"a"} x)", "json: invalid character 'x' after top-level value at offset 13"},
      {R"({"text" "a"})", "json: invalid character '\"' after object key at offset 8"},
      {R"({"text":"a",})",
       "json: invalid character '}' looking for beginning of object key string at offset 12"},
      {R"({"names":["a",]})",
       "json: invalid character ']' looking for beginning of value at offset 14"},
      {R"({"names":["a" "b"]})", "json: invalid character '\"' after array element at offset 14"},
      {R"({"text":"a\x"})", "json: invalid character 'x' in string escape code at offset 11"},
      {R"({"text":"\u12g4"})",
       "json: invalid character 'g' in \\u hexadecimal character escape at offset 13"},
      {"{\"text\":\"a\nb\"}", "json: invalid character '\\x0a' in string literal at offset 10"},
      {R"({"flag":tru})", "json: invalid character '}' in literal true at offset 11"},
      {R"({"i32":01})", "json: invalid character '1' after object key:value pair at offset 8"},
      {R"({"i32":-})", "json: invalid character '}' in numeric literal at offset 8"},
      {R"({"i32":2147483648})",
       "json: cannot decode number 2147483648 into field Sample.i32 of type int32"},
      {R"({"i32":-2147483649})",
       "json: cannot decode number -2147483649 into field Sample.i32 of type int32"},
      {R"({"i32":1.5})", "json: cannot decode number 1.5 into field Sample.i32 of type int32"},
      {R"({"i32":1e3})", "json: cannot decode number 1e3 into field Sample.i32 of type int32"},
      {R"({"u32":-1})", "json: cannot decode number -1 into field Sample.u32 of type uint32"},
      {R"({"i64":99999999999999999999999})",
       "json: cannot decode number 99999999999999999999999 into field Sample.i64 of type int64"},
      {R"({"i32":"1"})", "json: cannot decode string into field Sample.i32 of type int32"},
      {R"({"text":1})", "json: cannot decode number 1 into field Sample.text of type string"},
      {R"({"color":true})", "json: cannot decode bool into field Sample.color of type Color"},
      {R"({"key":{}})", "json: cannot decode object into field Sample.key of type string"},
      {R"({"inner":[]})", "json: cannot decode array into field Sample.inner of type Inner"},
      {R"({"inner":{"port":"x"}})",
       "json: cannot decode string into field Inner.port of type int32"},
      {R"({"names":{}})", "json: cannot decode object into field Sample.names of type array"},
      {R"({"labels":{"a":1}})",
       "json: cannot decode number 1 into field Sample.labels of type string"},
      {R"({"items":[{"name":"a"},"x"]})",
       "json: cannot decode string into field Sample.items of type Inner"},
      {R"({"data":"A"})",
       "json: cannot decode field Sample.data: illegal base64 data at input byte 0"},
      {R"({"data":"AP8*"})",
       "json: cannot decode field Sample.data: illegal base64 data at input byte 3"},
      {R"({"unknown":[1,{"a":tru]}})", "json: invalid character ']' in literal true at offset 22"},
      {R"([])", "json: cannot decode array into value of type Sample"},
      // Accepted forms.
      {R"(null)", ""},
      {R"( {"unknown":{"deep":[1,"x",null]},"text":null,"i32":null,"inner":null} )", ""},
      {R"({"data":"AP\n8Q"})", ""},
      {R"({"i32":-0,"u32":0})", ""},
  };
  for (const Case& c : cases) {
    Sample s;
    Error err = Decode(c.in, s);
    // A successful decode has an empty message, so accepted and refused input share this one
    // comparison.
    EXPECT_EQ(err.Message(), c.error) << c.in;
  }
}

TEST(RecordJson, StringsAreUnescapedWithReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Inputs are JSON strings with their quotes, and the raw literals leave the escapes for the
  // reader to resolve. Some expected values are split in two because a C++ hex escape takes in all
  // hex digits that follow: "\xbd" directly followed by A would be read as one longer escape.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                            // lone high surrogate
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // lone low, then a pair
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high followed by a non-low escape
      {"\"a\xff\xfe"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\"\xf4\x90\x80\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    Inner v;
    ASSERT_FALSE(Decode(R"({"name":)" + c.in + "}", v)) << c.in;
    EXPECT_EQ(v.name, c.out) << c.in;
  }
  // Escaped keys match like plain ones.
  Inner v;
  ASSERT_FALSE(Decode(R"({"n\u0061me":"x"})", v));
  EXPECT_EQ(v.name, "x");
}

TEST(RecordJson, NestingDepthIsCapped) {
  // The object around the arrays counts as a level too, so the text nests one deeper than the
  // argument.
  auto nested = [](int depth) {
    return R"({"unknown":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  Sample s;
  // kMaxDepth - 1 arrays inside the object reach the limit exactly and pass. One more array fails
  // on the next line.
  EXPECT_FALSE(Decode(nested(json::kMaxDepth - 1), s));
  EXPECT_EQ(Decode(nested(json::kMaxDepth), s).Message(), "json: exceeded max depth");
  EXPECT_EQ(Decode(nested(100000), s).Message(), "json: exceeded max depth");

  // Recursive records are capped the same way.
  std::string deep;
  // Each round opens an object and an array, two levels, and nothing is closed. The depth error
  // must therefore come before the end of the text is reached.
  for (int i = 0; i < 5000; ++i) deep += R"({"children":[)";
  Tree t;
  EXPECT_EQ(Decode(deep, t).Message(), "json: exceeded max depth");
  // The same limit holds for a field that takes arbitrary JSON.
  std::string any = R"({"any":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(Decode(any, s).Message(), "json: exceeded max depth");
}

TEST(RecordJson, NullAndRepeatedKeys) {
  Sample s;
  // Fields are filled beforehand so that the effect of a null on each kind can be seen.
  s.text = "keep";
  s.i32 = 3;
  s.names = {"x"};
  s.labels = {{"a", "1"}};
  s.opt.emplace().name = "o";
  s.data = Bytes(std::string_view("d"));
  s.inner.name = "in";
  ASSERT_FALSE(Decode(
      R"({"text":null,"i32":null,"names":null,"labels":null,"opt":null,"data":null,"inner":null,"value":null})",
      s));
  // A null leaves strings, numbers and records held by value unchanged. It empties lists, maps,
  // Opt and Bytes, and a raw field stores the null itself.
  EXPECT_EQ(s.text, "keep");
  EXPECT_EQ(s.i32, 3);
  EXPECT_TRUE(s.names.empty());
  EXPECT_TRUE(s.labels.empty());
  EXPECT_FALSE(s.opt.has_value());
  EXPECT_TRUE(s.data.absent());
  EXPECT_EQ(s.inner.name, "in");
  EXPECT_TRUE(s.value.IsNull());

  // Later keys win: records merge, lists are replaced, maps gain entries.
  ASSERT_FALSE(Decode(R"({"inner":{"name":"a"},"inner":{"port":1},"names":["a"],"names":["b"],)"
                      R"("labels":{"x":"1"},"labels":{"y":"2"},"text":"1","text":"2"})",
                      s));
  // The name comes from the first "inner" and the port from the second, as the second object is
  // read into the same record.
  EXPECT_EQ(s.inner.name, "a");
  EXPECT_EQ(s.inner.port, 1);
  EXPECT_EQ(s.names, std::vector<std::string>{"b"});
  // The null above emptied the map, so the two entries are "x" and "y", one from each occurrence
  // of the key.
  EXPECT_EQ(s.labels.size(), 2u);
  EXPECT_EQ(s.text, "2");
}

TEST(RecordJson, RawValueStatesSurviveReading) {
  Base b;
  ASSERT_FALSE(Decode(R"({"key":"k"})", b));
  // Absent and null are different states: a key that does not occur leaves the value absent, while
  // an explicit null is kept as text.
  EXPECT_TRUE(b.value.absent());
  ASSERT_FALSE(Decode(R"({"value":null})", b));
  EXPECT_EQ(b.value.view(), "null");
  ASSERT_FALSE(Decode(R"({"value":"  "})", b));
  // The spaces are inside the string and belong to the value.
  EXPECT_EQ(b.value.view(), R"("  ")");
  ASSERT_FALSE(Decode(R"({"value":[ 1 , {"a" :2} ]})", b));
  EXPECT_EQ(b.value.view(), R"([ 1 , {"a" :2} ])");
}

TEST(RecordJson, UnknownKeysAreKeptWhenTheRecordAsksForThem) {
  Open o;
  ASSERT_FALSE(Decode(R"({"zeta": {"a" : 1},"name":"n","alpha":[true]})", o));
  EXPECT_EQ(o.unknown.size(), 2u);
  // Reading keeps the inner spacing; the space between the colon and the value is not part of the
  // span.
  EXPECT_EQ(o.unknown.at("zeta").view(), R"({"a" : 1})");
  o.name = "changed";
  // The changed name comes first, then the kept keys in map order, "alpha" before "zeta". The
  // value of "zeta" is compacted when written.
  EXPECT_EQ(Encode(o), R"({"name":"changed","alpha":[true],"zeta":{"a":1}})");
}

TEST(RecordJson, CopiesAreIndependent) {
  Tree t{.name = "root"};
  t.children.emplace_back(Tree{.name = "a"});
  t.children[0]->children.emplace_back(Tree{.name = "b"});
  Tree copy = t;
  // Changes a node two levels down, which would show in the original if the copy shared its
  // children.
  copy.children[0]->children[0]->name = "changed";
  copy.children[0]->children.emplace_back();
  EXPECT_EQ(t.children[0]->children.size(), 1u);
  EXPECT_EQ(t.children[0]->children[0]->name, "b");

  Sample s;
  // nlohmann reads a braced list of pairs that start with strings as an object, here {"a":1}.
  s.any.Set(nlohmann::json{{"a", 1}});
  s.deps["d"] = Inner{.name = "x"};
  s.value = RawJson(std::string_view("1"));
  Sample c = s;
  c.any.Mutable()["a"] = 2;
  c.deps["d"]->name = "y";
  // Appends to the raw text of the copy, so a shared buffer would make the original "12".
  c.value.Mutable() += "2";
  EXPECT_EQ(s.any.Get()["a"], 1);
  EXPECT_EQ(s.deps["d"]->name, "x");
  EXPECT_EQ(s.value.view(), "1");
}

TEST(RecordJson, JsonValueBridge) {
  nlohmann::json v;
  ASSERT_FALSE(
      json::ParseJsonValue(R"({"b":[1,-1,18446744073709551615,0.5,1e-7,1e21],"a":"\ud800"})", v));
  EXPECT_TRUE(v["b"][0].is_number_integer());
  // 18446744073709551615 does not fit a signed 64-bit integer, so it has to be kept as unsigned.
  EXPECT_TRUE(v["b"][2].is_number_unsigned());
  EXPECT_EQ(v["a"], "\xef\xbf\xbd");
  // The lone surrogate was already replaced on reading, so the writer sees valid UTF-8 and does
  // not escape it. The number 1e21 comes back with an explicit plus sign in its exponent.
  EXPECT_EQ(json::WriteJsonValue(v).value_or(""),
            R"({"a":"�","b":[1,-1,18446744073709551615,0.5,1e-7,1e+21]})");
  // The number is well formed but too large for a double. No record is being read, so the message
  // names no field.
  EXPECT_EQ(json::ParseJsonValue("[1e400]", v).Message(),
            "json: cannot decode value: number 1e400 out of range");
}

// A state-file sized document of many short strings, escapes and numbers is written and read back
// whole. Appending through a pair of pointers copied the whole output again on every string with
// the toolchain of the test build, so a document like this one took minutes instead of
// milliseconds; the writer and reader append with pointer and length.
TEST(RecordJson, ALargeDocumentOfManyStringsRoundTrips) {
  nlohmann::json doc = nlohmann::json::object();
  for (int i = 0; i < 20000; ++i) {
    // A list of three elements becomes an array. The line feed and quotes make the writer and the
    // reader interrupt their plain runs in each string.
    doc["key-" + std::to_string(i)] = {"value\n\"" + std::to_string(i) + "\"", i, -i};
  }
  Result<std::string> text = json::WriteJsonValue(doc);
  ASSERT_TRUE(text.has_value());
  // An entry with a five-digit number takes 46 bytes and one with four digits 42, so those two
  // groups alone come to 460000 + 378000 bytes.
  EXPECT_GT(text->size(), std::size_t{600000});
  // "key-0" sorts first, and -0 as an integer is written 0. The 32 characters end just inside the
  // next key.
  EXPECT_EQ(text->substr(0, 32), R"({"key-0":["value\n\"0\"",0,0],"k)");
  nlohmann::json back;
  ASSERT_FALSE(json::ParseJsonValue(*text, back));
  EXPECT_EQ(back, doc);
}

// A decoded value is built from its text on first use: failures still come with the read, copies
// and changes are independent, and threads may build it at once.
TEST(RecordJson, JsonValueBuiltOnFirstUse) {
  struct Case {
    std::string in;
    std::string error;  // empty: decodes
  };
  // Only the first case decodes, and the code after the error branch relies on its shape: an
  // object with "z" and "a".
  for (const Case& c : std::vector<Case>{
           {R"({"any": {"z":[1,{"y":"\u00e9"}],"a":true} })", ""},
           {R"({"any":[1e400]})", "number 1e400 out of range"},
           {R"({"any":{"a":[1,]}})", "invalid character"},
           {R"({"any":)" + std::string(20000, '[') + std::string(20000, ']') + "}", "max depth"},
       }) {
    Sample s;
    const Error err = Decode(c.in, s);
    if (!c.error.empty()) {
      // The bad content must be reported by the decode itself, before anything asks for the value.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.in << ": " << err.Message();
      EXPECT_TRUE(s.any.IsNull()) << c.in;  // left as it was
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    Sample copy = s;
    EXPECT_TRUE(copy.any == s.any);
    std::vector<std::jthread> readers;
    std::vector<std::string> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value and each thread writes its own element of seen, so the
      // threads need no lock between them.
      readers.emplace_back([&, i] { seen[i] = s.any.Get()["z"][1]["y"].get<std::string>(); });
    }
    // Destroying a jthread joins it. The results may be read only after this line.
    readers.clear();
    for (const std::string& y : seen) EXPECT_EQ(y, "\xc3\xa9");
    copy.any.Mutable()["a"] = false;
    // The change goes to the copy alone; the next line checks that the original still has true.
    EXPECT_FALSE(copy.any == s.any);
    EXPECT_EQ(s.any.Get()["a"], true);
    EXPECT_EQ(json::WriteJsonValue(s.any.Get()).value_or(""), R"({"a":true,"z":[1,{"y":"é"}]})");
    EXPECT_NE(Encode(copy).find(R"("any":{"a":false,"z":[1,{"y":"é"}]})"), std::string::npos)
        << Encode(copy);
  }
}

// A value whose text is already what the writer writes is written by copying the text; any other
// is written from its built value. Either way the output is the same.
TEST(RecordJson, DecodedValuesAreWrittenAsFromTheirBuiltValue) {
  struct Case {
    std::string any;
    bool copied;  // written by copying its text
  };
  // Text counts as already written when it has no white space between tokens, unique keys in byte
  // order, no escapes and numbers in the writer's own form. "\xc3\xa9" sorts after "z" because its
  // first byte, 0xC3, is larger. In the object with "a" twice the later value wins, so copying the
  // text would write a key too many.
  for (const Case& c : std::vector<Case>{
           {"{\"a\":[1,-2,0,\"x\",true,false,null,{},[]],\"b\":{\"c\":\"\xc3\xa9\"}}", true},
           {"{\"a\":1,\"ab\":2,\"b\":3,\"z\":4,\"\xc3\xa9\":5}", true},  // byte order
           {R"(["",{"":1,"a":2}])", true},
           {R"(18446744073709551615)", true},
           {R"("plain")", true},
           {R"({"a": 1})", false},  // whitespace
           {"[1,\n2]", false},
           {R"({"b":1,"a":2})", false},  // out of order
           {R"({"ab":1,"a":2})", false},
           {R"({"a":1,"a":2})", false},  // twice: the later wins
           {R"(["\n"])", false},         // escapes
           {R"(["\/"])", false},
           {R"(["\u00e9"])", false},
           {R"(["<&>"])", false},  // written as \u escapes
           {"[\"\xe2\x80\xa8\"]", false},
           {"[\"\xff\"]", false},  // invalid UTF-8
           {R"([1.5])", false},    // numbers in another form
           {R"([1e2])", false},
           {R"([-0])", false},
           {R"([18446744073709551616])", false},  // beyond 64 bits: a double
           {R"([-9223372036854775808,9223372036854775807])", true},
       }) {
    Sample read;
    ASSERT_FALSE(Decode(R"({"any":)" + c.any + "}", read)) << c.any;
    EXPECT_EQ(read.any.WrittenText() != nullptr, c.copied) << c.any;
    Sample built;
    // Set from a value, this record has no source text, so its output serves as the reference for
    // both ways of writing.
    built.any.Set(read.any.Get());
    EXPECT_EQ(Encode(read), Encode(built)) << c.any;
    // A copy keeps the text; a change drops it.
    Sample copy = read;
    // read has been built by Get above and still gives its text to the copy.
    EXPECT_EQ(copy.any.WrittenText() != nullptr, c.copied) << c.any;
    // Asking for write access is enough to drop the text, even though nothing is changed here.
    copy.any.Mutable();
    EXPECT_EQ(copy.any.WrittenText(), nullptr) << c.any;
    EXPECT_EQ(Encode(copy), Encode(built)) << c.any;
  }
}

}  // namespace
namespace {

TEST(RecordJson, ListsAndMapsTellAbsentFromEmpty) {
  // Reads the text into a fresh record and writes it back. The "?" makes a failed write differ
  // from the expected texts.
  const auto round = [](std::string_view text) {
    Presence p;
    EXPECT_FALSE(json::Unmarshal(text, p));
    return json::Marshal(p).value_or("?");
  };
  EXPECT_EQ(round("{}"), R"({"al":null,"am":null})");
  EXPECT_EQ(round(R"({"al":[],"am":{},"l":[]})"), R"({"al":[],"am":{}})");  // omit-empty: left out
  EXPECT_EQ(round(R"({"al":[],"am":{}})"), R"({"al":[],"am":{}})");
  // Feeding the output back in must give the same output again.
  EXPECT_EQ(round(R"({"al":[],"am":{}})"), round(round(R"({"al":[],"am":{}})")));
  EXPECT_EQ(round(R"({"al":null,"am":null})"), R"({"al":null,"am":null})");
  // Presence also holds for lists inside a map: "a" stays an empty list and "b" stays null.
  EXPECT_EQ(round(R"({"n":{"a":[],"b":null}})"), R"({"al":null,"am":null,"n":{"a":[],"b":null}})");

  Presence p;
  EXPECT_TRUE(p.always_list.absent());
  p.always_list.push_back("x");  // any element makes it present
  EXPECT_TRUE(p.always_list.present());
  p.always_list.clear();
  // Clearing takes presence away with the elements, so an empty list that should be written as []
  // needs MarkPresent afterwards.
  EXPECT_TRUE(p.always_list.absent());
  p.always_list.MarkPresent();
  EXPECT_EQ(json::Marshal(p).value_or("?"), R"({"al":[],"am":null})");
  Presence copy = p;
  EXPECT_TRUE(copy.always_list.present());
  EXPECT_TRUE(p.always_list == List<std::string>{});  // == ignores presence
  // SameAs also compares presence, so a present empty list differs from an absent one.
  EXPECT_FALSE(p.always_list.SameAs(List<std::string>{}));
  p.always_list.Reset();
  EXPECT_TRUE(p.always_list.absent());
  const std::vector<std::string>& as_vector = p.always_list;  // reads as the standard container
  EXPECT_TRUE(as_vector.empty());
}

// Strings are passed over a word at a time: whatever needs attention (the closing quote, an
// escape, a multi-byte or invalid sequence, a control character) is found at every place in and
// across words, in values and in keys alike.
TEST(RecordJson, EveryByteThatNeedsAttentionIsFoundWhereverItStands) {
  struct Kind {
    std::string in;   // stands at the place
    std::string out;  // what it reads as; empty: the string is refused
  };
  const Kind kinds[] = {
      {"", ""},  // the closing quote right there
      {"\\n", "\n"},
      {"\\u00e9", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x01", ""},
      {"\x7f", "\x7f"},
  };
  const std::string tail = "bcdefghijk";
  // Eighteen places cover two whole words of eight bytes and two places beyond them.
  for (std::size_t at = 0; at < 18; ++at) {
    const std::string head(at, 'a');
    for (const Kind& k : kinds) {
      const std::string text = head + k.in + tail;
      Inner v;
      Open o;
      const Error value_err = Decode(R"({"name":")" + text + R"("})", v);
      // The same text is used as a key that matches no field, and Open keeps it, so the key as
      // read can be compared below.
      const Error key_err = Decode(R"({")" + text + R"(":1})", o);
      // The first kind has both strings empty and is valid. An empty out means refusal only when
      // in holds something.
      if (k.out.empty() && !k.in.empty()) {
        EXPECT_NE(value_err.Message().find("in string literal"), std::string::npos) << at << k.in;
        EXPECT_TRUE(key_err) << at << k.in;
        continue;
      }
      ASSERT_FALSE(value_err) << at << k.in << ": " << value_err.Message();
      EXPECT_EQ(v.name, head + k.out + tail) << at << k.in;
      ASSERT_FALSE(key_err) << at << k.in << ": " << key_err.Message();
      ASSERT_EQ(o.unknown.size(), 1u);
      EXPECT_EQ(o.unknown.begin()->first, head + k.out + tail) << at << k.in;
    }
  }
}

// The trusted skip ends where the validating one does on valid text and never reads past the end
// of any text; a member is found by its unescaped key, the later one of a key given twice.
TEST(RecordJson, TrustedSkipAndMemberLookup) {
  struct Skip {
    std::string in;
    std::size_t end;  // 0: no end found
  };
  // The end is the offset just past the value, leading space included: "a\"b" takes six bytes, and
  // two spaces before a string of five give 7. Brackets and quotes inside strings must not count,
  // and texts without an end include one cut right after a backslash.
  const Skip skips[] = {
      {R"("a\"b" ,)", 6},
      {R"(  "x\\" ])", 7},
      {R"({"a":[1,"]",{"b":"}"}],"c":{}} x)", 30},
      {R"([[],{},"[",-1.5e3,null,true] ,)", 28},
      {"123,", 3},
      {"true]", 4},
      {"-7}", 2},
      {R"("abc)", 0},
      {R"("ab\)", 0},
      {R"({"a":[1,2)", 0},
      {"", 0},
  };
  for (const Skip& c : skips) {
    json::Reader trusted(c.in);
    const bool ok = trusted.SkipTrusted();
    EXPECT_EQ(ok, c.end != 0) << c.in;
    if (c.end == 0) {
      // When no end is found, the reader stands at the end of the input.
      EXPECT_EQ(trusted.Offset(), c.in.size()) << c.in;
      continue;
    }
    EXPECT_EQ(trusted.Offset(), c.end) << c.in;
    json::Reader checked(c.in);
    // The validating skip must stop at the same offset on the same text.
    ASSERT_TRUE(checked.Skip()) << c.in;
    EXPECT_EQ(checked.Offset(), c.end) << c.in;
  }

  struct Member {
    std::string object;
    std::string key;
    std::string want;  // "-": none
  };
  // Lookup covers the members of the outer object and not those of nested ones, and other kinds of
  // value have no members. The value found is a span of the text, so strings keep their quotes.
  const Member members[] = {
      {R"({"a":1,"b":"x","a":{"c":2}})", "a", R"({"c":2})"},
      {R"({"a":1,"b":"x","a":{"c":2}})", "b", R"("x")"},
      {R"({ "n\u0061me" : "v" })", "name", R"("v")"},
      {"{\"a\xff\":1}", "a\xef\xbf\xbd", "1"},  // invalid UTF-8 reads as U+FFFD
      {R"({"a":{"b":1}})", "b", "-"},
      {R"({})", "a", "-"},
      {R"([{"a":1}])", "a", "-"},
      {R"("a")", "a", "-"},
  };
  for (const Member& c : members) {
    std::string_view found;
    const bool ok = json::FindMember(c.object, c.key, found);
    EXPECT_EQ(ok ? std::string(found) : "-", c.want) << c.object << " " << c.key;
  }
  std::string text;
  EXPECT_TRUE(json::ReadStringValue(R"("a\u00e9\n")", text));
  EXPECT_EQ(text, "a\xc3\xa9\n");
  // Other kinds of value are refused, with no conversion to text.
  EXPECT_FALSE(json::ReadStringValue("3", text));
  EXPECT_FALSE(json::ReadStringValue(R"({"a":"b"})", text));
}

// A decoded value holds its text until it is built, changed or set; copies hold it too.
TEST(RecordJson, HeldTextLastsWhileNothingIsBuilt) {
  Sample s;
  ASSERT_FALSE(Decode(R"({"any": {"a": [1, "x"]} })", s));
  ASSERT_NE(s.any.HeldText(), nullptr);
  // The held text starts at the value itself and keeps its inner spacing.
  EXPECT_EQ(*s.any.HeldText(), R"({"a": [1, "x"]})");
  Sample copy = s;
  EXPECT_EQ(s.any.Get()["a"][1], "x");
  EXPECT_EQ(s.any.HeldText(), nullptr);  // built: read from the value
  // The copy was made before Get built the original, and it still holds its own text.
  ASSERT_NE(copy.any.HeldText(), nullptr);
  EXPECT_EQ(*copy.any.HeldText(), R"({"a": [1, "x"]})");
  Sample again = s;  // a copy takes the text
  ASSERT_NE(again.any.HeldText(), nullptr);
  copy.any.Mutable()["a"] = 2;
  // Write access ends the held text, just as Set does below.
  EXPECT_EQ(copy.any.HeldText(), nullptr);
  again.any.Set(nlohmann::json::object());
  EXPECT_EQ(again.any.HeldText(), nullptr);
  EXPECT_EQ(JsonValue().HeldText(), nullptr);
}

}  // namespace
}  // namespace tessaly::record
