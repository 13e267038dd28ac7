/*
 * Drives the validator through its public functions with schema and document texts, and compares
 * the outcome with expected failure texts or error messages. Two kinds of bad outcome are kept
 * apart throughout: a list of failures means the document is invalid, an error Result means the
 * validator could not compile or finish. The small helpers fold a Result into plain strings so
 * that tables of cases can be compared with one line. One test runs the installed draft-4 suite
 * and compares validity alone; the rest pin exact wording, order, limits and error kinds. Validate
 * and Compile go through the shared cache, while CompileUncached and CompileValue are used where a
 * fresh compilation is wanted.
 */
#include "utils/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tessaly::jsonschema {
namespace {

using json = nlohmann::json;

// Keeps the order of the failures, so a comparison with an expected list also pins the order in
// which the validator reports them. The field is dropped without loss because each text begins
// with it.
std::vector<std::string> Texts(const std::vector<Failure>& failures) {
  std::vector<std::string> out;
  for (const Failure& f : failures) out.push_back(f.text);
  return out;
}

// Returns a marker when validation ends in an error, so the caller's comparison fails too and the
// Result is not dereferenced without a value. The error message is read only when the expectation
// fails, since gtest does not evaluate the streamed operands otherwise.
std::vector<std::string> Check(std::string_view schema, std::string_view document) {
  auto r = Validate(schema, document);
  EXPECT_TRUE(r.has_value()) << schema << " / " << document << ": " << r.error().Message();
  if (!r) return {"<validator failed>"};
  return Texts(*r);
}

// Gives a marker on success that holds none of the fragments the callers search for, so a schema
// that compiles against expectation makes their search fail.
std::string CompileError(std::string_view schema) {
  auto r = CompileUncached(schema);
  if (r) return "<compiled>";
  return r.error().Message();
}

// The draft-4 files of the shared suite. Groups that need another document or a base URI set by
// `id` are skipped by name: this validator never fetches a document and keeps one base, the
// schema itself.
const char* const kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft4";

// Keyed by file name and group description, both of which must equal the suite's text exactly. The
// reason is for the reader; the test looks at the keys and the size.
const std::map<std::pair<std::string, std::string>, std::string> kSkipped = {
    {{"definitions.json", "valid definition"}, "refers to the meta-schema, another document"},
    {{"definitions.json", "invalid definition"}, "refers to the meta-schema, another document"},
    {{"ref.json", "remote ref, containing refs itself"},
     "refers to the meta-schema, another document"},
    {{"ref.json", "Recursive references between schemas"}, "resolves references against `id`"},
    {{"refRemote.json", "remote ref"}, "fetches another document"},
    {{"refRemote.json", "fragment within remote ref"}, "fetches another document"},
    {{"refRemote.json", "ref within remote ref"}, "fetches another document"},
    {{"refRemote.json", "base URI change"}, "resolves references against `id`"},
    {{"refRemote.json", "base URI change - change folder"}, "resolves references against `id`"},
    {{"refRemote.json", "base URI change - change folder in subschema"},
     "resolves references against `id`"},
    {{"refRemote.json", "root ref in remote ref"}, "fetches another document"},
};

TEST(JsonSchemaSuite, Draft4Files) {
  // A machine without the suite reports this test as skipped, not as passed or failed.
  if (!std::filesystem::is_directory(kSuiteDir)) {
    GTEST_SKIP() << "json-schema-test-suite is not installed (scripts/install-deps)";
  }
  int cases = 0;
  int skipped_groups = 0;
  // A set, so that a description met twice in one file counts once and the size can be compared
  // with the size of the skip table at the end.
  std::set<std::pair<std::string, std::string>> seen_skips;
  for (const auto& entry : std::filesystem::directory_iterator(kSuiteDir)) {
    // The iterator does not descend, so test files in subdirectories are left out.
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const std::string file = entry.path().filename().string();
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    const json groups = json::parse(buf.str());
    for (const json& group : groups) {
      const std::string description = group.at("description").get<std::string>();
      if (kSkipped.contains({file, description})) {
        seen_skips.insert({file, description});
        ++skipped_groups;
        // Whatever else happens, nothing is fetched: either the schema compiles over its own
        // parts or it is refused.
        (void)CompileUncached(group.at("schema").dump());
        continue;
      }
      // The suite's schemas are already decoded, so they enter by CompileValue. A refusal here
      // ends the whole test, whereas a wrong verdict below is recorded and the run goes on.
      auto schema = CompileValue(group.at("schema"));
      ASSERT_TRUE(schema.has_value())
          << file << " / " << description << ": " << schema.error().Message();
      for (const json& test : group.at("tests")) {
        auto failures = (*schema)->Validate(test.at("data"));
        ASSERT_TRUE(failures.has_value()) << file << " / " << description;
        // The suite says just whether a document is valid, so an empty failure list is compared
        // with that flag; the texts serve the message alone.
        EXPECT_EQ(failures->empty(), test.at("valid").get<bool>())
            << file << " / " << description << " / " << test.at("description").get<std::string>()
            << ": " << ::testing::PrintToString(Texts(*failures));
        ++cases;
      }
    }
  }
  // Without this floor an empty or nearly empty directory would pass, having checked nothing.
  EXPECT_GT(cases, 200);
  // Only keys of the table enter the set, so equal sizes mean that each entry was met. A group
  // renamed in the suite shows up here as a missing one.
  EXPECT_EQ(seen_skips.size(), kSkipped.size()) << "a skipped group is no longer in the suite";
}

// Covers nullable at the root and in a member's subschema. In the last case null at "a" passes
// although it has no member "x", because null is accepted before the other keywords count.
TEST(JsonSchema, NullableAcceptsNullBesideTheType) {
  struct Case {
    std::string schema, document;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"string","nullable":true})", "null", {}},
      {R"({"type":"string","nullable":true})", R"("a")", {}},
      {R"({"type":"string","nullable":true})", "3", {"(root): expected string, found integer"}},
      {R"({"type":"string"})", "null", {"(root): expected string, found null"}},
      {R"({"type":"string","nullable":false})", "null", {"(root): expected string, found null"}},
      // null passes the whole schema, enum included
      {R"({"type":"string","enum":["a"],"nullable":true})", "null", {}},
      {R"({"properties":{"a":{"type":"object","nullable":true,"required":["x"]}}})",
       R"({"a":null})",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.schema, c.document), c.want) << c.schema;
}

// Pins the exact wording and order of failures. A missing member is named as the field itself
// ("size: is required"), not as its parent. In the case with three failures, "c" comes first
// although `required` stands last in the schema text, so the order follows the validator's
// sequence of keywords and not the text.
TEST(JsonSchema, FieldsAndTexts) {
  struct Case {
    std::string schema, document;
    std::vector<std::string> want;
  };
  // Two members, an array index and a last member, to exercise the whole field path: the value 1
  // under the minimum 2 must be reported at a.b[0].c.
  const std::string nested = R"({"properties":{"a":{"properties":{"b":{"items":{"properties":{
      "c":{"type":"integer","minimum":2}}}}}}}})";
  // Some numbers here are easy to misread. An enum message lists ten values and then "..."; a long
  // value is cut after 200 characters, here the quote and 199 x's. Lengths count characters, not
  // bytes: "é" is two bytes in UTF-8 yet one character, so it fails minLength 2, and "éé" passes
  // maxLength 2. 1 and 1.0 are equal items, hence 0 and 2. In "matches 2" of oneOf, 2 is the
  // number of matching schemas, not the document's value.
  const std::vector<Case> cases = {
      {nested, R"({"a":{"b":[{"c":1}]}})", {"a.b[0].c: must be at least 2"}},
      {nested, R"({"a":{"b":[{"c":2},{"c":"x"}]}})", {"a.b[1].c: expected integer, found string"}},
      {R"({"type":"object","required":["size","name"]})", R"({"name":"n"})", {"size: is required"}},
      {R"({"additionalProperties":false,"properties":{"a":{}}})",
       R"({"a":1,"b":2})",
       {"b: is not allowed here"}},
      {R"({"enum":[1,"a"]})", "2", {"(root): value is not one of the allowed values: 1, \"a\""}},
      {R"({"enum":[1,2,3,4,5,6,7,8,9,10,11,12]})",
       "0",
       {"(root): value is not one of the allowed values: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ..."}},
      {R"({"enum":[")" + std::string(300, 'x') + R"(", {"k": null}]})",
       R"("y")",
       {"(root): value is not one of the allowed values: \"" + std::string(199, 'x') + "..., ..."}},
      {R"({"maximum":3,"exclusiveMaximum":true})", "3", {"(root): must be less than 3"}},
      {R"({"minimum":1.5,"exclusiveMinimum":true})", "1.5", {"(root): must be greater than 1.5"}},
      {R"({"maximum":3})", "4", {"(root): must be at most 3"}},
      {R"({"multipleOf":0.5})", "1.25", {"(root): must be a multiple of 0.5"}},
      {R"({"minLength":2,"maxLength":3})",
       R"("é")",
       {"(root): must be at least 2 characters long"}},
      {R"({"maxLength":2})", R"("éé")", {}},
      {R"({"minItems":1})", "[]", {"(root): must hold at least 1 items"}},
      {R"({"uniqueItems":true})",
       "[1,2,1.0]",
       {"(root): items 0 and 2 are equal, all must be unique"}},
      {R"({"items":[{}],"additionalItems":false})", "[1,2]", {"(root): must hold at most 1 items"}},
      {R"({"maxProperties":1})", R"({"a":1,"b":2})", {"(root): must hold at most 1 members"}},
      {R"({"dependencies":{"a":["b"]}})", R"({"a":1})", {"b: is required by member \"a\""}},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})",
       "true",
       {"(root): matches none of the schemas it may match"}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":1}]})",
       "2",
       {"(root): must match exactly one of its schemas, matches 2"}},
      {R"({"not":{"type":"integer"}})", "2", {"(root): must not match the schema it matches"}},
      // every failure is reported, in the schema's order
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["c"]})",
       R"({"a":1,"b":2})",
       {"c: is required", "a: expected string, found integer",
        "b: expected string, found integer"}},
      // format and default are not applied
      {R"({"format":"email","default":3,"type":"string"})", R"("no mail")", {}},
      {R"({"type":["string","null"]})", "1", {"(root): expected string or null, found integer"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.schema, c.document), c.want) << c.schema;
}

// Covers searching, anchoring, pattern-keyed members and refusals. The long text is 5000 a's and a
// closing "!", which keeps the anchored pattern from matching, so exactly one failure is due.
TEST(JsonSchema, PatternsAreSearchedWithRe2) {
  // The match lies inside the text, at "bb"; a pattern that must cover the whole text needs its
  // own anchors, as in the next check.
  EXPECT_EQ(Check(R"({"pattern":"b+"})", R"("abbc")"), std::vector<std::string>{});
  EXPECT_EQ(Check(R"({"pattern":"^b+$"})", R"("abbc")"),
            std::vector<std::string>{"(root): does not match the pattern \"^b+$\""});
  EXPECT_EQ(
      Check(R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":false})",
            R"({"x-a":1,"x-b":"s","y":1})"),
      (std::vector<std::string>{"x-b: expected integer, found string", "y: is not allowed here"}));
  // A catastrophic pattern for backtracking engines runs in linear time.
  EXPECT_EQ(Check(R"({"pattern":"^(a+)+$"})", "\"" + std::string(5000, 'a') + "!\"").size(), 1u);
  // What RE2 refuses is a failure of the validator, not of the document.
  EXPECT_NE(CompileError(R"j({"pattern":"(?=a)"})j").find("pattern \"(?=a)\" is not supported"),
            std::string::npos);
  // The raw string holds two backslashes, which JSON decodes to one, so RE2 sees the backreference
  // \1. Here the pattern is a member name, which must be compiled and refused like a `pattern`
  // value.
  EXPECT_NE(CompileError(R"({"patternProperties":{"\\1":{}}})").find("is not supported"),
            std::string::npos);
  // A pattern over the memory budget is refused.
  EXPECT_NE(CompileError(R"j({"pattern":"((((a{1,100}){1,100}){1,100}){1,100})"})j")
                .find("is not supported"),
            std::string::npos);
}

TEST(JsonSchema, ReferencesStayInTheSchema) {
  // A schema may refer to itself as long as each round takes a step into the document: every
  // return to "node" goes through an item of "children", so the recursion ends where the document
  // does.
  const std::string tree = R"({"definitions":{"node":{"type":"object","properties":{
      "children":{"type":"array","items":{"$ref":"#/definitions/node"}},"v":{"type":"integer"}}}},
      "$ref":"#/definitions/node"})";
  EXPECT_EQ(Check(tree, R"({"children":[{"children":[{"v":1}]}]})"), std::vector<std::string>{});
  // The escape case that follows needs both decodings: %20 becomes a blank, ~1 a slash and ~0 a
  // tilde, so a~1b~0c%20d names the member "a/b~c d".
  EXPECT_EQ(Check(tree, R"({"children":[{"children":[{"v":"x"}]}]})"),
            std::vector<std::string>{"children[0].children[0].v: expected integer, found string"});
  // escapes of the pointer
  EXPECT_EQ(
      Check(R"({"definitions":{"a/b~c d":{"type":"string"}},"$ref":"#/definitions/a~1b~0c%20d"})",
            "1"),
      std::vector<std::string>{"(root): expected string, found integer"});
  struct Refused {
    std::string schema, want;
  };
  // Each entry gives a fragment of the expected message. Both loops, "a" to "b" to "a" and "#" to
  // itself, pass through references alone and are therefore found when compiling. The 300 brackets
  // must be reported as too deep, not as a schema that is no object. The 100 in that text is
  // kMaxDocumentDepth spelled out, so a change of the constant needs a change here.
  const std::vector<Refused> refused = {
      {R"({"$ref":"http://127.0.0.1:1/x.json"})", "leaves the schema"},
      {R"({"$ref":"other.json#/a"})", "leaves the schema"},
      {R"({"$ref":"#foo"})", "is no JSON pointer"},
      {R"({"$ref":"#/definitions/none"})", "points to nothing"},
      {R"({"$ref":7})", "$ref must be a text"},
      {R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},
          "$ref":"#/definitions/a"})",
       "reference loop"},
      {R"({"$ref":"#"})", "reference loop"},
      {"[1]", "schema at # is not an object"},
      {R"({"minLength":-1})", "minLength must be a non-negative integer"},
      {R"({"type":"text"})", "unknown type \"text\""},
      {"{", "invalid schema: invalid JSON"},
      {std::string(300, '[') + std::string(300, ']'), "nested deeper than 100 levels"},
  };
  for (const Refused& r : refused) {
    EXPECT_NE(CompileError(r.schema).find(r.want), std::string::npos)
        << r.schema << ": " << CompileError(r.schema);
  }
  // A loop through subschemas that consumes nothing of the document ends as a validator failure.
  auto loop = Validate(R"({"allOf":[{"$ref":"#"}]})", "1");
  ASSERT_FALSE(loop.has_value());
  // The 250 is kMaxEvaluationDepth spelled out; the two must change together.
  EXPECT_NE(loop.error().Message().find("deeper than 250 levels"), std::string::npos);
}

TEST(JsonSchema, BadDocumentsAndCache) {
  auto bad = Validate("{}", "{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("invalid JSON"), std::string::npos);
  // The schema {} accepts any value, so an error here can come only from decoding the 5000 levels
  // of brackets, far above the limit of 100.
  auto deep = Validate("{}", std::string(5000, '[') + std::string(5000, ']'));
  ASSERT_FALSE(deep.has_value());
  // the same text gives the same compiled schema
  auto a = Compile(R"({"type":"integer"})");
  auto b = Compile(R"({"type":"integer"})");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: the second call must hand out the very object of the first.
  EXPECT_EQ(a->get(), b->get());
  // the cache stays bounded: older entries are dropped and compiled again
  for (std::size_t i = 0; i < kCacheEntries + 5; ++i) {
    // Each number makes a different text, so 133 new schemas pass through a cache of 128 entries
    // and the integer schema, compiled before them, is pushed out.
    ASSERT_TRUE(Compile(R"({"minimum":)" + std::to_string(i) + "}"));
  }
  auto c = Compile(R"({"type":"integer"})");
  ASSERT_TRUE(c);
  // The comparison is sound because `a` still owns the first schema: its memory cannot be reused,
  // so a different address proves a new compilation.
  EXPECT_NE(a->get(), c->get());
  EXPECT_TRUE((*a)->ValidateText("1")->empty());  // a schema handed out stays usable
}

// `levels` definitions, each an allOf of two references to the next, the last a string: the work of
// a validation doubles with each level. With `consume`, each level descends into the member "a"
// first, so that a single value costs little and the document's depth does the doubling.
std::string Doubling(int levels, bool consume) {
  // Builds levels + 1 definitions, d0 to the closing one. Without `consume`, Doubling(10, false)
  // reaches d10 by 2^10 = 1024 paths for a single value.
  json defs = json::object();
  for (int i = 0; i < levels; ++i) {
    // The double braces matter: nlohmann::json reads a list of pairs that start with a string as
    // an object, while a single pair of braces would give an array of two texts.
    json next = {{"$ref", "#/definitions/d" + std::to_string(i + 1)}};
    if (consume) next = {{"properties", {{"a", next}}}};
    // The inner list becomes an array because its elements are objects, not pairs of a name and a
    // value.
    defs["d" + std::to_string(i)] = {{"allOf", {next, next}}};
  }
  defs["d" + std::to_string(levels)] = {{"type", "string"}};
  return json{{"definitions", defs}, {"$ref", "#/definitions/d0"}}.dump();
}

// Wraps from the inside out: two levels around "x" give {"a":{"a":"x"}}. `inner` must be JSON
// text, with its own quotes if it is a string.
std::string Nested(int levels, const std::string& inner) {
  std::string out = inner;
  for (int i = 0; i < levels; ++i) out = R"({"a":)" + out + "}";
  return out;
}

TEST(JsonSchema, WorkPerDocumentIsBounded) {
  struct Case {
    std::string name, schema, document;
    bool compiles;
    std::string want;  // the validation's error; empty: it completes with no failure
  };
  // 28 levels mean 2^28, about 268 million paths, for one value, so compilation must refuse them.
  // With `consume` the same doubling needs a document as deep as the schema, so 40 levels compile
  // and fail on a 40-level document, which is still under the decoding limit of 100. The loop must
  // complete, since "x" already matches the string branch.
  const std::vector<Case> cases = {
      {"10 doubling levels", Doubling(10, false), R"("x")", true, ""},
      {"28 doubling levels", Doubling(28, false), R"("x")", false, "schema too complex"},
      {"40 doubling levels", Doubling(40, false), R"("x")", false, "schema too complex"},
      {"10 levels over the document", Doubling(10, true), Nested(10, R"("x")"), true, ""},
      {"40 levels over the document", Doubling(40, true), Nested(40, R"("x")"), true,
       "schema too complex: validating the document takes more than 1000000 steps"},
      // A loop among subschemas of one value is left to the depth limit.
      {"a loop", R"({"anyOf":[{"type":"string"},{"$ref":"#"}]})", R"("x")", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = CompileUncached(c.schema);
    ASSERT_EQ(compiled.has_value(), c.compiles) << CompileError(c.schema);
    if (!compiled) {
      EXPECT_TRUE(Is(compiled.error(), ErrTooComplex));
      EXPECT_NE(compiled.error().Message().find("is too complex: validating one value takes more "
                                                "than 1000000 steps"),
                std::string::npos)
          << compiled.error().Message();
      // There is no schema to validate with, so the document and `want` of a refused case are not
      // used further.
      continue;
    }
    auto r = (*compiled)->ValidateText(c.document);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Texts(*r), std::vector<std::string>{});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrTooComplex));
      // Compares the whole message, unlike the compile error above, where other text may surround
      // the fragment. The number repeats kMaxValidationSteps and must change with it.
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(JsonSchema, UniqueItemsOfALongListAndStopRequests) {
  // The items are 0 to 19999, then 7 at index 20000, 3 at 20001 and 3.0 at 20002. Three later
  // items thus repeat earlier ones, but one failure is expected: the pair with the lowest first
  // index, 3, and its nearest partner, 20001. Reporting the first repeat met from the front would
  // give 7 and 20000 instead.
  json items = json::array();
  for (int i = 0; i < 20000; ++i) items.push_back(i);
  items.push_back(7);
  items.push_back(3);
  items.push_back(3.0);
  auto unique = CompileUncached(R"({"uniqueItems":true})");
  ASSERT_TRUE(unique);
  auto r = (*unique)->Validate(items);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Texts(*r),
            std::vector<std::string>{"(root): items 3 and 20001 are equal, all must be unique"});

  // The long list matters for stopping: the token is honoured within a few thousand steps, so a
  // short document could be finished before it is looked at.
  auto typed = CompileUncached(R"({"items":{"type":"integer"}})");
  ASSERT_TRUE(typed);
  std::stop_source source;
  EXPECT_TRUE((*typed)->Validate(items, source.get_token()).has_value());
  // A stop request cannot be taken back, so the run that must complete comes before it.
  source.request_stop();
  auto stopped = (*typed)->Validate(items, source.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrStopped));
}

TEST(JsonSchema, RefusalsCarryTheirKind) {
  // JSON decodes the doubled backslash, leaving the backreference (a)\1. Placing it under a member
  // also checks that the message says where in the schema it stands.
  auto pattern = CompileUncached(R"({"properties":{"a":{"pattern":"(a)\\1"}}})");
  ASSERT_FALSE(pattern.has_value());
  EXPECT_TRUE(Is(pattern.error(), ErrPatternNotSupported)) << pattern.error().Message();
  EXPECT_NE(pattern.error().Message().find("schema at #/properties/a: pattern"), std::string::npos)
      << pattern.error().Message();
  // 101 wrappers around {} make 102 levels of objects, over the limit of 100. No text is decoded
  // on this path, so the limit must also hold for a value built in memory.
  json nested = json::object();
  for (int i = 0; i < kMaxDocumentDepth + 1; ++i) nested = json{{"not", nested}};
  auto too_deep = CompileValue(nested);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(Is(too_deep.error(), ErrTooDeep)) << too_deep.error().Message();
}

}  // namespace
}  // namespace tessaly::jsonschema
