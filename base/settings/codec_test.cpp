/*
 * Checks the configuration readers and writers from outside, through the public functions alone.
 * Most tests are tables: a loop feeds each row to `Parse` or `Encode` and compares the result with
 * exact text, an exact tree or the start of an error message. The round-trip tests write a tree
 * and read it back, so a writer and its reader are held to the same quoting rules. YAML output is
 * also loaded with yaml-cpp directly, which gives a second opinion that does not depend on
 * `Parse`.
 */
#include "base/settings/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace tessaly::settings {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT rather than ASSERT because ASSERT works only in functions that return void. After a
// failed parse it reports the message and returns null, so the caller's comparison fails as well
// and the test goes on. The delimiter is fixed at "-", so a properties or ini key such as a-b
// comes back nested.
json MustParse(Format format, std::string_view doc) {
  auto parsed = Parse(format, doc, "-");
  EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
  return parsed.value_or(json());
}

// The extension is what follows the last dot of the file name, whatever its letter case. The dots
// in "a.b/" and "dir.yaml/" belong to directories and must not count, so "dir.yaml/file" has no
// extension at all.
TEST(Codec, ExtensionsNameTheirFormats) {
  EXPECT_EQ(FormatForPath("/etc/tessaly/tessaly.YML").value(), Format::kYaml);
  EXPECT_EQ(FormatForPath("a.b/tessaly.tfvars").value(), Format::kHcl);
  EXPECT_EQ(FormatForPath("x.prop").value(), Format::kProperties);
  EXPECT_EQ(FormatForPath("x.env").value(), Format::kDotenv);
  for (const char* path : {"x.xml", "noext", "dir.yaml/file"}) {
    auto res = FormatForPath(path);
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_TRUE(Is(res.error(), ErrUnsupportedConfig));
  }
  EXPECT_EQ(FormatForPath("x.xml").error().Message(), "unsupported config type \"xml\"");
}

// Each writer's layout for one small tree: sorted keys, nesting as the format has it, values
// quoted where they would read back as something else.
TEST(Codec, WritesEachFormatInItsLayout) {
  // A small tree with one trap for each kind of writer: the text "53" beside the number 53, a path
  // with a blank in it, and the key "on", which older YAML readers take for a boolean.
  const json settings = {{"log", {{"level", "debug"}, {"file", {{"path", "/x y"}}}}},
                         {"port", 53},
                         {"name", "53"},
                         {"on", true}};
  struct Case {
    Format format;
    std::string want;
  };
  // TOML and ini put the top-level keys before the first header, since a key after a header
  // belongs to that table or section. In ini the flattened key log-file-path becomes path under
  // [log-file]. The formats without types write the text "53" and the number 53 alike, while JSON,
  // TOML, YAML and HCL keep the quotes on the text. Dotenv and ini quote "/x y" for its blank and
  // leave debug bare.
  const Case cases[] = {
      {Format::kJson,
       "{\n  \"log\": {\n    \"file\": {\n      \"path\": \"/x y\"\n    },\n    \"level\": "
       "\"debug\"\n"
       "  },\n  \"name\": \"53\",\n  \"on\": true,\n  \"port\": 53\n}\n"},
      {Format::kToml,
       "name = \"53\"\non = true\nport = 53\n\n[log]\nlevel = \"debug\"\n\n[log.file]\npath = \"/x "
       "y\"\n"},
      {Format::kYaml,
       "log:\n  file:\n    path: /x y\n  level: debug\nname: \"53\"\n\"on\": true\nport: 53\n"},
      {Format::kHcl,
       "log = {\n  file = {\n    path = \"/x y\"\n  }\n  level = \"debug\"\n}\nname = \"53\"\n"
       "on = true\nport = 53\n"},
      {Format::kProperties,
       "log-file-path = /x y\nlog-level = debug\nname = 53\non = true\nport = 53\n"},
      {Format::kDotenv, "LOG_FILE_PATH=\"/x y\"\nLOG_LEVEL=debug\nNAME=53\nON=true\nPORT=53\n"},
      {Format::kIni,
       "name = 53\non = true\nport = 53\n\n[log]\nlevel = debug\n\n[log-file]\npath = \"/x y\"\n"},
  };
  for (const auto& c : cases) {
    auto out = Encode(c.format, settings);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    // The number shown on failure is the position in `Format`, from 0 for JSON to 6 for ini.
    EXPECT_EQ(*out, c.want) << static_cast<int>(c.format);
  }
}

// Texts that YAML readers would take for something else, or that could end the value early, are
// quoted; parsed back by yaml-cpp each is the same text again.
TEST(Codec, YamlEmitterQuotesEveryTextThatWouldReadBackDifferently) {
  // Grouped roughly as numbers, YAML 1.1 booleans, nulls, blanks at the ends, indicator
  // characters, control and line-breaking characters, document markers and dates. The text with a
  // NUL needs its explicit length, or the string would stop at the NUL. The byte order mark is a
  // literal of its own because a hex escape takes in every hex digit that follows, and the "b" of
  // "bom" is one.
  const std::string texts[] = {"53",
                               "0x1f",
                               "1e3",
                               ".5",
                               "-1",
                               "true",
                               "True",
                               "yes",
                               "no",
                               "on",
                               "Off",
                               "y",
                               "null",
                               "Null",
                               "~",
                               "",
                               " lead",
                               "trail ",
                               "a: b",
                               "a:b",
                               "- x",
                               "? x",
                               "# x",
                               "a #b",
                               "[x]",
                               "{x}",
                               "*ref",
                               "&anchor",
                               "!tag",
                               "%dir",
                               "@at",
                               "`tick",
                               "'single'",
                               "\"double\"",
                               "multi\nline",
                               "tab\tx",
                               std::string("nul\0byte", 8),
                               "back\\slash",
                               "\u2028sep",
                               "\xc2\x85nel",
                               "\xef\xbb\xbf"
                               "bom",
                               "日本語",
                               "😀",
                               "---",
                               "...",
                               "<<",
                               "2001-12-14",
                               "1_000",
                               ".inf",
                               "-.nan",
                               "plain text",
                               "path/to/file.yaml",
                               "a  b"};
  for (const std::string& s : texts) {
    // Each text is tried as a value and as a key, since both places need the quoting.
    const json doc = {{"k", s}, {s, "key"}};
    auto yaml = EncodeYaml(doc);
    ASSERT_TRUE(yaml.has_value());
    YAML::Node node;
    // yaml-cpp reports a malformed document by throwing, so this turns the exception into a
    // failure that prints the YAML.
    ASSERT_NO_THROW(node = YAML::Load(*yaml)) << *yaml;
    ASSERT_TRUE(node["k"].IsScalar()) << *yaml;
    // `Scalar()` gives the characters of the node whatever type they would resolve to. This line
    // therefore proves the text is intact, but not that it would be read as a text.
    EXPECT_EQ(node["k"].Scalar(), s) << *yaml;
    // A value that yaml-cpp leaves plain must also resolve to a text, not a number or boolean.
    EXPECT_EQ(MustParse(Format::kYaml, *yaml), doc) << *yaml;
  }
  // The opposite check: a writer that quoted everything would pass the loop above, so ordinary
  // texts must come out bare.
  EXPECT_EQ(EncodeYaml(json{{"plain", "path/to/file.yaml"}, {"words", "plain text"}}).value(),
            "plain: path/to/file.yaml\nwords: plain text\n");
}

TEST(Codec, YamlEmitterWritesNestedListsAndMappings) {
  // Covers the awkward joints of block style: a list inside a list, a mapping as a list item, an
  // empty list, an empty mapping, and a double with no fraction.
  const json doc = json::parse(R"({"a": [1, [2, 3], {"b": [], "c": {}}, {"d": {"e": 1.0}}],
                                   "f": {"g": [true, null, -2.5e-07]}})");
  // The first entry of a nested list or mapping shares the line of its dash, and the next ones
  // align under it. The indent of 4 counts from the parent key: d stands after 6 characters, so e
  // is written after 10. The empty list and mapping need the forms [] and {}, because a key with
  // nothing after it would read back as null.
  const std::string want =
      "a:\n"
      "    - 1\n"
      "    - - 2\n"
      "      - 3\n"
      "    - b: []\n"
      "      c: {}\n"
      "    - d:\n"
      "          e: 1.0\n"
      "f:\n"
      "    g:\n"
      "        - true\n"
      "        - null\n"
      "        - -2.5e-07\n";
  EXPECT_EQ(EncodeYaml(doc, 4).value(), want);
  // Parses the expected text rather than the output, so the reader is checked even when the
  // writer's layout is wrong.
  EXPECT_EQ(MustParse(Format::kYaml, want), doc);
}

// Hostile documents end in an error that says where and what, never in a crash. The alias bomb is
// in codec_slow_test.cpp.
TEST(Codec, RefusesHostileDocuments) {
  // One document and the error it must give; the documents are built as strings so that they can
  // hold NUL and invalid bytes.
  struct Case {
    Format format;
    std::string doc;
    std::string want;  // the start of the error text
  };
  // Far deeper than the limit, so a reader that recursed without counting would risk running out
  // of stack. In the JSON row the text before the brackets takes 6 columns and the outer object is
  // level 1. The 100th bracket, at column 106, is thus level 101 and is the one reported.
  const std::string deep_json = std::string(5000, '[') + std::string(5000, ']');
  std::string deep_yaml_block;
  // Line n holds n - 1 blanks and then the key, so the key stands at column n. That is why the
  // expected position has the same number for line and column, 102.
  for (int i = 0; i < 150; ++i)
    deep_yaml_block += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  const Case cases[] = {
      {Format::kJson, "{\"a\": 1,\n \"b\": \"x\xff\"}", "line 2, column 9: invalid UTF-8"},
      {Format::kYaml, "a: 1\nb: \xc0\xaf\n", "line 2, column 4: invalid UTF-8"},
      {Format::kIni, std::string("[s]\nk = v\0w\n", 11), "line 2, column 6: NUL byte in the file"},
      {Format::kJson, "{\"a\": " + deep_json + "}",
       "line 1, column 106: nested deeper than 100 levels"},
      {Format::kJson, "{\"a\": 1e400}", "number overflow"},
      {Format::kJson, "[1]", "the document is not an object"},
      {Format::kJson, "{\"a\": {\"b\": 1,}}", "line 1, column 15: syntax error"},
      {Format::kYaml, "a: " + std::string(3000, '['), "line 1, column"},
      {Format::kYaml, deep_yaml_block, "line 102, column 102: nested deeper than 100 levels"},
      {Format::kYaml, "a: [1, 2\nb: c\n", "line 2, column 2: end of sequence flow not found"},
      {Format::kYaml, "- a\n- b\n", "the document is not a mapping"},
      {Format::kYaml, "[a, b]: 1\n", "line 1, column 1: a mapping key must be a scalar"},
      {Format::kYaml, "a: !!int x\n", "line 1, column 4: the value \"x\" is not an integer"},
      {Format::kToml, "a = " + std::string(3000, '['), "line 1, column"},
      {Format::kToml, "a = 1e400\n", "line 1, column"},
      {Format::kToml, "[log\nlevel = 1\n", "line 1, column 5:"},
      {Format::kHcl, "a = " + std::string(3000, '['),
       "line 1, column 105: nested deeper than 100 levels"},
      {Format::kHcl, "a = 1e400\n", "line 1, column 5: number out of range"},
      {Format::kHcl, "log { level = }\n", "line 1, column 15: expected a value"},
      {Format::kHcl, "a = var.x\n", "line 1, column 5: unsupported expression \"var.x\""},
      {Format::kHcl, "a = \"x\ny\"\n", "line 1, column 5: unterminated quoted string"},
      {Format::kHcl, "a = \"\\q\"\n", "line 1, column 6: invalid escape sequence"},
      {Format::kHcl, "a { b = 1\n", "line 2, column 1: missing closing brace"},
      {Format::kHcl, "/* open", "line 1, column 1: unterminated comment"},
      {Format::kProperties, "a = \\uZZZZ\n", "line 1, column 7: invalid hexadecimal digit"},
      {Format::kProperties, "a = \\ud800\n",
       "line 1, column 5: escape sequence is not a valid code point"},
      {Format::kProperties, "=value\n", "line 1, column 1: empty key"},
      {Format::kDotenv, "=value\n", "line 1, column 1: expected a variable name"},
      {Format::kDotenv, "A B=1\n", "line 1, column 3: expected '=' after the variable name"},
      {Format::kDotenv, "A=\"open\n", "line 1, column 3: unterminated quoted string"},
      {Format::kDotenv, "A='x' y\n", "line 1, column 7: unexpected text after the value"},
      {Format::kIni, "[log\nlevel = x\n", "line 1, column 1: missing ']' in the section header"},
      {Format::kIni, "[log]\nlevel\n", "line 2, column 6: expected '=' after the key"},
      {Format::kIni, "k = \"a\" b\n", "line 1, column 9: unexpected text after the value"},
  };
  for (const auto& c : cases) {
    auto res = Parse(c.format, c.doc, "-");
    // The streamed text is evaluated only when the assertion fails, which is exactly when `res`
    // holds a value, so calling `value()` here cannot go wrong.
    ASSERT_FALSE(res.has_value()) << c.doc.substr(0, 60) << " → " << res.value().dump();
    EXPECT_THAT(res.error().Message(), StartsWith(c.want)) << c.doc.substr(0, 60);
  }
}

TEST(Codec, ReadsLargeAndOddValuesWithoutLosingThem) {
  // A number too large for a double stays text, as a YAML reader of the core schema keeps it.
  json want = json::parse(R"({"a": "1e400", "b": 1e20, "c": 18446744073709551615,
                              "d": -9223372036854775808, "e": 31, "f": "0x1F", "h": null})");
  // Added separately because JSON has no literal for infinity.
  want["g"] = -std::numeric_limits<double>::infinity();
  // 18446744073709551615 is the largest unsigned 64-bit integer and stays exact.
  // 99999999999999999999 is beyond it and becomes the double 1e20. The quotes decide between e and
  // f: bare 0x1F is the number 31, quoted it is a text.
  EXPECT_EQ(MustParse(Format::kYaml,
                      "a: 1e400\nb: 99999999999999999999\nc: 18446744073709551615\n"
                      "d: -9223372036854775808\ne: 0x1F\nf: \"0x1F\"\ng: -.inf\nh: ~\n"),
            want);
  // In HCL a doubled $ or % before a brace stands for the character itself, so $${x} reads as
  // ${x}. The undoubled ${z} is not evaluated either and is kept as text.
  EXPECT_EQ(
      MustParse(Format::kHcl, "a = 99999999999999999999\nb = -0x10\nc = \"$${x} %%{y} ${z}\"\n"),
      json::parse(R"({"a": 1e20, "b": -16, "c": "${x} %{y} ${z}"})"));
  // A byte order mark is skipped; an empty YAML or TOML document holds no settings.
  EXPECT_EQ(MustParse(Format::kJson, "\xef\xbb\xbf{\"a\": 1}"), json({{"a", 1}}));
  EXPECT_EQ(MustParse(Format::kYaml, ""), json::object());
  EXPECT_EQ(MustParse(Format::kToml, "# nothing\n"), json::object());
  // Flat formats nest at the delimiter; the later of two colliding entries wins.
  EXPECT_EQ(MustParse(Format::kProperties, "a = 1\na-b = 2\n"),
            json::parse(R"({"a": {"b": "2"}})"));
  // Keys under [DEFAULT] land at the top level. The quoted key may hold a blank, and the
  // backquoted value keeps its quotes and its semicolon, which would otherwise begin a comment
  // after the blank.
  EXPECT_EQ(MustParse(Format::kIni, "[DEFAULT]\nx = 1\n[a]\n\"b c\" = `raw \"q\" ;`\n"),
            json::parse(R"({"x": "1", "a": {"b c": "raw \"q\" ;"}})"));
}

// Values and keys that would break a file or add keys, written and read back through each format.
TEST(Codec, RoundTripsHostileKeysAndValues) {
  // Line breaks, comment marks, section headers, separators, escapes, shell and template
  // expansions, and texts that look like other types. The last one, "k=v\nother=1", would add a
  // second setting if its line break were written raw.
  const std::vector<std::string> hostile = {"say \"hi\"", "a\nb = c",   "x = y",
                                            "# comment",  "; comment",  "[section]",
                                            "]",          "{",          std::string("nul\0byte", 8),
                                            "  leading",  "trailing  ", "\ttab",
                                            "53",         "true",       "null",
                                            "",           "${HOME}",    "$(id)",
                                            "`id`",       "%{x}",       "back\\slash\\",
                                            "\\u0041",    "ü日本😀",     "\u2028\u0085",
                                            "\r\n",       "a: b",       "- item",
                                            "'single",    "=",          ":",
                                            "!",          "\x7f\x01",   "k=v\nother=1"};
  json settings = json::object();
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    settings["value-" + std::to_string(i)] = hostile[i];
    // The text is also made part of a key. The leading "key" and index keep the keys distinct and
    // give each a known value to be found by.
    settings["nested"]["key " + std::to_string(i) + hostile[i]] = std::to_string(i);
  }
  // The flat formats nest at the delimiter: one that the data does not contain keeps the tree.
  EncodeOptions options;
  // With the default "-", the key value-0 would be read back from properties and ini as 0 inside
  // value, and the trees would differ.
  options.delimiter = "|";
  for (Format format : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl,
                        Format::kProperties, Format::kIni}) {
    auto doc = Encode(format, settings, options);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    auto parsed = Parse(format, *doc, "|");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    const json& back = *parsed;
    EXPECT_EQ(back, settings) << static_cast<int>(format) << "\n" << *doc;
  }
  // dotenv keys are variable names: values of any kind survive, keys that cannot be names are
  // refused rather than written.
  json values = settings;
  // The nested keys hold blanks and punctuation, which a variable name cannot carry. They are
  // removed here and used further down for the refusal.
  values.erase("nested");
  // Runs with the default options, so value-0 is written as VALUE_0, the name looked up below.
  auto env = Encode(Format::kDotenv, values);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  json back = MustParse(Format::kDotenv, *env);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(back["VALUE_" + std::to_string(i)], hostile[i]) << *env;
  }
  // The count shows that no value leaked out of its quotes and became a variable of its own.
  EXPECT_EQ(back.size(), hostile.size());
  auto refused = Encode(Format::kDotenv, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("cannot be written as a variable name"));
  // Looks at every $ and backquote in the output and requires a backslash right before it. Reading
  // the character at `at - 1` is within bounds because the output starts with a variable name.
  for (std::size_t at = env->find_first_of("$`"); at != std::string::npos;
       at = env->find_first_of("$`", at + 1)) {
    EXPECT_EQ((*env)[at - 1], '\\') << "a shell would expand this: " << env->substr(at);
  }
}

TEST(Codec, KeepsTypesInTypedFormats) {
  // Has no null, since TOML cannot express one. The empty object and the empty list inside the
  // list are there because a writer could easily drop them, and "big" is the largest signed 64-bit
  // integer, which a detour through a double would round.
  const json settings = json::parse(R"({"int": -7, "float": 0.25, "whole": 2.0, "bool": false,
      "list": [1, "two", true, {"k": "v"}, []], "empty": {}, "obj": {"a": {"b": [0.5]}},
      "big": 9223372036854775807})");
  for (Format format : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl}) {
    auto doc = Encode(format, settings);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(MustParse(format, *doc), settings) << *doc;
  }
  // Writers recurse, so they refuse what no reader would have produced.
  json deep = "leaf";
  // Each turn wraps the value in a list of one element, giving 150 levels against the limit of
  // 100.
  for (int i = 0; i < 150; ++i) deep = json::array({deep});
  EXPECT_FALSE(Encode(Format::kJson, json{{"a", deep}}).has_value());
  // Invalid UTF-8 (for example from the environment) is written as U+FFFD, never as bytes that
  // make the file unreadable.
  EXPECT_EQ(MustParse(Format::kToml, Encode(Format::kToml, json{{"a", "x\xffy"}}).value()),
            json({{"a", "x\xef\xbf\xbdy"}}));
}

}  // namespace
}  // namespace tessaly::settings
