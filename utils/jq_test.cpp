/*
 * Checks the jq evaluator from two sides: against the real jq program, and against small fixed
 * tables of documents, queries and results. The differential test crosses the query forms with
 * names that are hard to escape and with well and badly shaped documents, lets one jq process
 * answer the whole grid, and compares each answer with JSONJqRun on the same pair. The other tests
 * pin what the grid leaves open: error wording, exact big integers, refused syntax, the nesting
 * limit and what JSONPop leaves behind. Tests that start jq need the binary named by
 * TESSALY_JQ_PROGRAM.
 */
#include "utils/jq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "utils/error/format.h"

namespace tessaly::utils {
namespace {

using nlohmann::json;

// Names that must survive as one path step: points, blanks, quotes, backslashes, an escaped
// interpolation, line breaks, non-ASCII.
const std::vector<std::string> kHostileNames = {
    "db",          "my-cluster", "a.b",        "with space", "quote\"inside",
    "back\\slash", "\\(x)",      "new\nline",  "tab\there",  "ünï😀",
    "\"",          "\\",         "trailing\\", "",           "0"};

// The query forms the settings object builder and the provision migration run, %s standing for an
// escaped name.
const std::vector<std::string> kForms = {
    ".",
    ".clusters.%s.endpoints.%s",
    "del(.clusters.%s.endpoints.%s)",
    "del(.clusters.%s.endpoints)",
    ".clusters.%s",
    "del(.clusters.%s)",
    "del(.clusters)",
    ".dependencies.%s",
    "del(.dependencies.%s)",
    ".dependencies",
    "del(.dependencies)",
    ".properties | length",
    ".properties.clusters.properties.%s.properties.nodes",
    "del(.properties.clusters.properties.%s.properties.nodes)",
    ".properties.clusters.properties.%s.properties.endpoints.properties.%s",
    "del(.properties.clusters.properties.%s.properties.endpoints.properties.%s)",
    "del(.properties.clusters.properties.%s.properties.endpoints)",
    ".properties.clusters.properties.%s",
    "del(.properties.clusters)",
    ".properties.dependencies.properties.%s",
    "del(.properties.dependencies)",
    "if .required != null then del(.required[] | select(. == \"clusters\")) else . end",
    "if .required != null then del(.required[] | select(. == \"dependencies\")) else . end",
    "if .required != null then if (.required | length) == 0 then del(.required) else . end else "
    ". end",
    "if .required != null then del(.required[] | select(. == %s)) else . end",
};

// Puts the same escaped name at every %s: ".clusters.%s.endpoints.%s" filled with "db" in quotes
// becomes .clusters."db".endpoints."db".
std::string Fill(std::string form, const std::string& escaped) {
  for (std::size_t at = form.find("%s"); at != std::string::npos; at = form.find("%s", at)) {
    form.replace(at, 2, escaped);
    // The search goes on behind the inserted text, so a name that itself held %s would not be
    // filled again and the loop ends.
    at += escaped.size();
  }
  return form;
}

// Documents that hold every hostile name at every place the forms look, and ones of the wrong
// shape.
std::vector<json> Documents() {
  json named = json::object();
  // The name is used again below its own entry because Fill puts one name at every %s:
  // .clusters.X.endpoints.X must find {"e":1} for each X.
  for (const std::string& n : kHostileNames)
    named[n] = {{"p", n}, {"endpoints", {{n, {{"e", 1}}}}}};
  json schema_clusters = json::object();
  for (const std::string& n : kHostileNames) {
    // The same doubling in the shape of a JSON schema, with a "properties" level between the
    // names, for the longer forms.
    schema_clusters[n] = {{"properties",
                           {{"nodes", {{"properties", {{"x", 1}}}}},
                            {"endpoints", {{"properties", {{n, {{"type", "object"}}}}}}}}}};
  }
  std::vector<json> docs;
  docs.push_back({{"clusters", named}, {"dependencies", named}, {"x", 3}});
  // "clusters" stands twice in "required", so the delete with select has to remove more than one
  // entry; the hostile name serves the form that compares with %s.
  docs.push_back({{"properties",
                   {{"clusters", {{"properties", schema_clusters}}},
                    {"dependencies", {{"properties", named}}}}},
                  {"required", {"clusters", "a", "clusters", "dependencies", kHostileNames[5]}}});
  // An empty "required" reaches the branch that deletes the list when its length is 0.
  docs.push_back({{"required", json::array()}, {"properties", json::object()}});
  // Scalars stand where the forms expect objects, so the two evaluators must also agree on which
  // queries fail.
  docs.push_back({{"clusters", 5}, {"properties", "text"}, {"required", {1, true, nullptr}}});
  docs.push_back({{"clusters", {{"db", {{"endpoints", json::array({1, 2})}}}}}, {"required", 7}});
  docs.push_back(json::array({1, 2}));
  docs.push_back("scalar");
  docs.push_back(nullptr);
  // 2^53 + 1 is the smallest positive integer that a double cannot hold.
  docs.push_back({{"big", 9007199254740993LL}, {"properties", {{"a", -2.5}}}});
  return docs;
}

// Numbers as doubles: the jq program computes in doubles, ours keeps integers exact.
json AsDoubles(const json& v) {
  // 9007199254740993 and 9007199254740992 become the same double here, so rounding alone cannot
  // make two results differ.
  if (v.is_number()) return v.get<double>();
  json out = v;
  if (v.is_structured()) {
    for (auto it = out.begin(); it != out.end(); ++it) *it = AsDoubles(*it);
  }
  return out;
}

// The outcome of every query on every document, from one run of the jq program:
// out[document][query] is {"ok": [outputs...]} or {"err": text}.
std::vector<json> Oracle(const std::vector<std::string>& queries, const std::vector<json>& docs) {
  // One array literal with an entry per query, so entry k of an output line belongs to queries[k].
  // For "." the entry is (try ([.] | {ok: .}) catch {err: .}): the inner brackets gather several
  // outputs, or none, into one value, and an error after some outputs leaves only the err entry.
  std::string program = "[";
  for (const std::string& q : queries) {
    if (program.size() > 1) program += ",\n";
    program += "(try ([" + q + "] | {ok: .}) catch {err: .})";
  }
  program += "]";
  std::string input;
  // jq runs its program once per input value and -c prints each result on one line, so output line
  // i answers docs[i].
  for (const json& d : docs) input += d.dump() + "\n";
  testing::ProcessSpec spec{.program = TESSALY_JQ_PROGRAM,
                            .args = {"-c", "-S", program},
                            .stdin_data = input,
                            .timeout = std::chrono::seconds(60)};
  Result<testing::ProcessResult> run = testing::RunProcess(spec);
  EXPECT_TRUE(run.has_value());
  std::vector<json> out;
  // The empty list makes the caller's size assertion end the test.
  if (!run) return out;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

TEST(JqDifferential, EveryQueryFormAgreesWithTheJqProgram) {
  const std::vector<json> docs = Documents();
  std::vector<std::string> queries;
  for (const std::string& form : kForms) {
    for (const std::string& name : kHostileNames) {
      queries.push_back(Fill(form, JqEscapeField(name)));
      if (form.find("%s") == std::string::npos) break;  // the same query for every name
    }
  }
  const std::vector<json> expected = Oracle(queries, docs);
  // The size assertions guard the indexing below, which would read past the end after a failed or
  // cut run.
  ASSERT_EQ(expected.size(), docs.size());
  int compared = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_EQ(expected[i].size(), queries.size());
    for (std::size_t k = 0; k < queries.size(); ++k) {
      SCOPED_TRACE(queries[k] + " on " + docs[i].dump());
      const json& outcome = expected[i][k];
      Result<std::string> ours = JSONJqRun(docs[i].dump(), queries[k]);
      if (outcome.contains("err")) {
        // Only the fact of failure is compared here; the wording has its own test.
        EXPECT_FALSE(ours.has_value()) << *ours;
        continue;
      }
      ASSERT_TRUE(ours.has_value()) << ours.error().Message();
      const json& outputs = outcome["ok"];
      // JSONJqRun gives the last output and reads no output as null, so jq's list is brought to
      // the same form.
      const json want = outputs.empty() ? json(nullptr) : outputs.back();
      const json got = ours->empty() ? json(nullptr) : json::parse(*ours);
      EXPECT_EQ(AsDoubles(got), AsDoubles(want));
      ++compared;
    }
  }
  // Fifteen forms with a name times fifteen names, plus ten forms without, make 235 queries, on
  // nine documents 2115 pairs. Asking for more than 1000 compared results keeps the test from
  // passing on errors alone.
  EXPECT_GT(compared, 1000);
}

TEST(JqDifferential, ErrorTextsReadAsJqs) {
  const std::vector<std::pair<std::string, std::string>> cases = {{R"({"a":5})", ".a.b"},
                                                                  {"[1]", ".a"},
                                                                  {R"({"a":true})", ".a | length"},
                                                                  {"{}", ".x[]"},
                                                                  {"5", ".[]"},
                                                                  {"{}", "del(1)"},
                                                                  {R"({"a":"s"})", "del(.a.b)"},
                                                                  {R"({"a":[1]})", ".a.b"}};
  for (const auto& [doc, query] : cases) {
    SCOPED_TRACE(query);
    testing::ProcessSpec spec{.program = TESSALY_JQ_PROGRAM, .args = {query}, .stdin_data = doc};
    Result<testing::ProcessResult> run = testing::RunProcess(spec);
    ASSERT_TRUE(run.has_value());
    Result<std::string> ours = JSONJqRun(doc, query);
    ASSERT_FALSE(ours.has_value());
    // jq writes its own prefix and the input position before the message, so ours is looked for
    // behind a colon and a blank.
    EXPECT_NE(run->err.find(": " + ours.error().Message()), std::string::npos)
        << run->err << " / " << ours.error().Message();
  }
}

TEST(JqRun, OutputsAndErrors) {
  struct Case {
    std::string doc;
    std::string query;
    std::string want;  // compact result; "ERR" for an error
  };
  const std::vector<Case> cases = {
      {"", ".", ""},                        // empty document: null, no error
      {"{not json", ".", ""},               // malformed: null, no error
      {R"({"a":1})", ".b", ""},             // null result: empty document
      {R"({"a":[1,2,3]})", ".a[]", "3"},    // several outputs: the last
      {R"({"a":[]})", ".a[]", ""},          // no output: null
      {R"({"a":1})", "keys", "ERR"},        // not in the subset
      {R"({"a":1})", ".a |", "ERR"},        // does not parse
      {R"({"a":1})", "\"\\(.a)\"", "ERR"},  // interpolation is not supported
      {R"({"a":"x"})", ".a.b", "ERR"},      // a name on a text
      {R"({"n":12345678901234567890})", ".n", "12345678901234567890"},  // big integers exact
      {R"({"n":9007199254740993})", ".", R"({"n":9007199254740993})"},
      {R"({"b":{"z":1,"a":2}})", ".b", R"({"a":2,"z":1})"},  // sorted keys
      {R"({"s":"ü😀"})", ".s | length", "2"},
      {R"({"a":1})", "if .a == 1 then \"one\" elif .a == 2 then \"two\" else \"many\" end",
       R"("one")"},
      {R"({"a":2})", "if .a == 1 then \"one\" elif .a == 2 then \"two\" else \"many\" end",
       R"("two")"},
      {R"({"a":1})", ".a != 1", "false"},
      {R"({"a":1.0})", ".a == 1", "true"},
      {R"({"r":["x","y","x"]})", "del(.r[] | select(. == \"x\"))", R"({"r":["y"]})"},
      {"null", "del(.a.b)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " on " + c.doc);
    Result<std::string> got = JSONJqRun(c.doc, c.query);
    // No result can be mistaken for the marker, since a JSON string would carry its quotes.
    if (c.want == "ERR") {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JqRun, DeeplyNestedQueryIsAParseErrorNotACrash) {
  // The parentheses balance, so the syntax gives no reason to refuse the query; only a limit on
  // nesting does.
  std::string query(5000, '(');
  query += ".";
  query += std::string(5000, ')');
  EXPECT_FALSE(JSONJqRun("{}", query).has_value());
}

TEST(JSONPop, TakesThePartOutAndKeepsTheRest) {
  std::string doc = R"({"b":2,"a":{"x":1}})";
  Result<std::string> popped = JSONPop(doc, ".a");
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(*popped, R"({"x":1})");
  EXPECT_EQ(doc, R"({"b":2})");

  doc = R"({ "b" : 2 })";
  popped = JSONPop(doc, ".missing");
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(*popped, "");
  EXPECT_EQ(doc, R"({"b":2})");  // re-encoded all the same
}

TEST(JSONPop, LeavesTheDocumentAsItWasOnErrorsAndUnreadableInput) {
  // The path fails at its first step on the list and the text, and at its second on {"a":[1]}; the
  // other two inputs are broken text and 2000 nested lists.
  for (const std::string& original :
       {std::string("[1,2]"), std::string("\"text\""), std::string("{\"a\":[1]}"),
        std::string("{broken"), std::string(2000, '[') + std::string(2000, ']')}) {
    std::string doc = original;
    Result<std::string> popped = JSONPop(doc, ".a.b");
    EXPECT_EQ(doc, original);
    // Input that cannot be read may give an error or a success, but a success must bring nothing
    // out.
    if (popped) EXPECT_EQ(*popped, "");
  }
  // Reading length succeeds here with 1 while del(length) is an error, so the document may change
  // only after both steps have succeeded.
  std::string doc = R"({"a":"s"})";
  EXPECT_FALSE(JSONPop(doc, "length").has_value());  // a path that only the delete refuses
  EXPECT_EQ(doc, R"({"a":"s"})");
}

TEST(JqEscapeField, BackslashesFirstThenQuotes) {
  // With quotes escaped first, the new backslash would be doubled as well: a"b would become a\\"b,
  // and the quote would end the literal early.
  EXPECT_EQ(JqEscapeField(R"(a"b\c)"), R"("a\"b\\c")");
  // The result holds three backslashes and a quote: two stand for the one backslash, the third
  // escapes the quote.
  EXPECT_EQ(JqEscapeField(R"(\")"), R"("\\\"")");
  EXPECT_EQ(JqEscapeField("my-cluster"), R"("my-cluster")");
}

}  // namespace
}  // namespace tessaly::utils
