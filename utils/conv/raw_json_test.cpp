/*
 * Checks JSON decoding, its depth cap, its error texts and payloads, and the label form of decoded
 * values. The tests go from the two RawMessage wrappers to DecodeJson itself and then to
 * LabelString, mostly through tables of input and wanted output. Error messages are compared in
 * full, and they include the JSON library's own words, so a library that words its errors
 * differently would fail these tests.
 */
#include "utils/conv/raw_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tessaly::conv {
namespace {

using json = nlohmann::json;

// Nested(2) gives "[[]]": valid JSON whose depth is exactly the argument.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RawMessageToIntf, DecodesOrGivesNull) {
  struct Case {
    std::optional<std::string_view> raw;
    json want;
  };
  // The table below holds string views, so these texts are named locals that outlive it; a
  // temporary would leave its view dangling.
  const std::string deep_ok = Nested(kMaxJsonDepth);
  const std::string too_deep = Nested(kMaxJsonDepth + 1);
  const std::string brackets_in_text = "\"" + std::string(2000, '[') + "\"";
  // Absent, empty, broken and too deep inputs all end as the same null as the document null, so
  // this function cannot tell them apart.
  const Case cases[] = {
      {R"({"n": 3})", json{{"n", 3}}},
      {"[1, \"a\"]", json::array({1, "a"})},
      {"\"x\"", "x"},
      {"null", nullptr},
      {"[1, 2", nullptr},  // truncated
      {"", nullptr},
      {std::nullopt, nullptr},
      {"{} x", nullptr},
      {too_deep, nullptr},
      {brackets_in_text, std::string(2000, '[')},  // brackets inside texts do not count as depth
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawMessageToIntf(c.raw), c.want) << c.raw.value_or("<absent>");
  }
  // Exactly 512 levels must pass, while too_deep with 513 gives null above; together they fix the
  // edge of the cap.
  EXPECT_TRUE(RawMessageToIntf(deep_ok).is_array());
}

TEST(RawMessageToMapStrIntf, DecodesObjectsAndTellsAbsentFromBroken) {
  // An absent value succeeds with nothing inside: the outer check is for the error, the inner one
  // for the object.
  auto absent = RawMessageToMapStrIntf(std::nullopt);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  auto null_doc = RawMessageToMapStrIntf("null");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_FALSE(null_doc->has_value());

  auto object = RawMessageToMapStrIntf(R"({"a": {"b": [1]}, "c": "d"})");
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(object->has_value());
  // The first star unwraps the Result, the second the optional.
  EXPECT_EQ(**object, json::parse(R"({"a": {"b": [1]}, "c": "d"})"));

  struct Failure {
    // Owned text rather than a view, because the last row is put together from temporaries.
    std::string raw;
    const char* want;
  };
  // Positions count bytes from 1, and running out of input counts as one more: the empty text
  // fails at byte 1 and "tru" at byte 4. In the last row the object around the 512 lists adds the
  // level that exceeds the cap.
  const Failure failures[] = {
      {"", "invalid JSON at byte 1: unexpected end of input; expected '[', '{', or a literal"},
      {"{\"a\":",
       "invalid JSON at byte 6: unexpected end of input; expected '[', '{', or a literal"},
      {"tru", "invalid JSON at byte 4: invalid literal"},
      {"\"\xff\"", "invalid JSON at byte 2: invalid string: ill-formed UTF-8 byte"},
      {"[1]", "cannot decode a JSON array into an object"},
      {"\"s\"", "cannot decode a JSON string into an object"},
      {"2", "cannot decode a JSON number into an object"},
      {"true", "cannot decode a JSON boolean into an object"},
      {"{\"a\":" + Nested(kMaxJsonDepth) + "}", "invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& f : failures) {
    auto got = RawMessageToMapStrIntf(f.raw);
    ASSERT_FALSE(got.has_value()) << f.raw;
    EXPECT_EQ(got.error().Message(), f.want);
  }
}

TEST(DecodeJson, CapsTheDepthFirstAndTellsWhyItFailed) {
  using Kind = JsonDecodeFault::Kind;
  // The object and the two lists use up exactly the three levels allowed. The brackets after the
  // escaped quote belong to a string and do not count, and white space around the document is
  // accepted.
  auto ok = DecodeJson(R"( {"a": [[1]], "s": "\"[["} )", 3);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->at("a"), json::parse("[[1]]"));

  struct Case {
    std::string text;
    int max_depth;
    std::string message;
    Kind kind;
    std::size_t position;
    std::string detail;
  };
  // The position means something different for each kind: an offset from 0 for too deep, a byte
  // count from 1 for syntax, and a plain 0 for a value out of range. The detail keeps the parser's
  // full words, while the message leaves out the line, the column and the input read last.
  const Case cases[] = {
      // Too deep is refused before parsing, even when the rest would not parse either.
      {R"({"a": [[[1]]], "b": )", 3, "invalid JSON: nested deeper than 3 levels", Kind::kTooDeep, 8,
       ""},
      {"tru", 3, "invalid JSON at byte 4: invalid literal", Kind::kSyntax, 4,
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
       "read: 'tru'"},
      {"{} 1", 3, "invalid JSON at byte 4: unexpected number literal; expected end of input",
       Kind::kSyntax, 4,
       "parse error at line 1, column 4: syntax error while parsing value - unexpected number "
       "literal; expected end of input"},
      {"[1e400]", 3, "invalid JSON: number overflow parsing '1e400'", Kind::kValue, 0,
       "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJson(c.text, c.max_depth);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
    // The pointer leads into the node that the error shares, so it is valid only while the error
    // in `got` is alive.
    const auto* fault = got.error().Payload<JsonDecodeFault>();
    ASSERT_NE(fault, nullptr) << c.text;
    EXPECT_EQ(fault->kind, c.kind) << c.text;
    EXPECT_EQ(fault->position, c.position) << c.text;
    EXPECT_EQ(fault->detail, c.detail) << c.text;
  }
}

TEST(LabelString, SortsListsAndPrintsOtherValuesPlainly) {
  struct Case {
    json v;
    const char* want;
  };
  // In the mixed list "1e+06" comes before "[2 1]" and "map[k:true]" because "1", "[" and "m" rise
  // in byte value. The object prints a before b although b was given first, since the library's
  // default object keeps its keys sorted. A null inside a list prints as "<nil>", but a null on
  // its own gives the empty text.
  const Case cases[] = {
      {json::array({"b", "a", 3}), "3 a b"},  // sorted as texts
      {json::array({10, 9}), "10 9"},
      {json::parse("[1e6, [2, 1], {\"k\": true}]"), "1e+06 [2 1] map[k:true]"},
      {json::array(), ""},
      {"text", "text"},
      {2, "2"},
      {0.5, "0.5"},
      {true, "true"},
      {json{{"b", 1}, {"a", "x"}}, "map[a:x b:1]"},
      {json::array({nullptr, "a"}), "<nil> a"},
      {nullptr, ""},               // nothing: an empty label value rather than a failure
      {json::binary({1, 2}), ""},  // a byte list is not a list of decoded values
  };
  for (const auto& c : cases) EXPECT_EQ(LabelString(c.v), c.want) << c.v.dump();
}

}  // namespace
}  // namespace tessaly::conv
