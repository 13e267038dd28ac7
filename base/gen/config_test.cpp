/*
 * Checks the configuration writers against whole expected files and by reading their output back.
 * Program joins a command tree to a store and takes the environment from a map, so the results do
 * not depend on the variables of the test process. Its helpers render one format and expect
 * success; tests of failures call the writers directly with a stream of their own. The read-back
 * tests parse the output again and compare it with the store's settings less `config`, which the
 * TOML and YAML files leave out. The last tests cover the JSON summary, its format check and the
 * walk over YAML keys.
 */
#include "base/gen/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/gen/config_internal.h"
#include "base/gen/test_tree.h"
#include "base/gen/yaml_keys.h"
#include "base/settings/codec.h"
#include "base/settings/store.h"
#include "tests/support/process.h"

namespace tessaly::gen {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The tree and a store bound to its persistent options the way the program binds them, with the
// environment given here instead of the process's.
struct Program {
  // The order of the members matters: the store comes last, so it is built after the tree and the
  // environment and destroyed before them.
  std::unique_ptr<command::Command> root = fixture::MakeTree();
  std::map<std::string, std::string> env;
  // The lookup captures `this`, so a Program has to stay where it was built. A copied store would
  // go on reading the environment of the first object.
  settings::Store store{settings::StoreOptions{
      .env_lookup = [this](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        // An absent name gives no value at all, while a name mapped to an empty text gives that
        // empty text, so the store can tell the two apart.
        if (it == env.end()) return std::nullopt;
        return it->second;
      }}};

  explicit Program(std::map<std::string, std::string> environment = {},
                   const std::string& config_file = "")
      : env(std::move(environment)) {
    store.SetAutomaticEnv(true);
    store.SetAllowEmptyEnv(true);
    // An Error tests as true when it holds a failure, so EXPECT_FALSE on a returned Error means
    // that the call succeeded.
    EXPECT_FALSE(store.BindOptions(root->PersistentOptions()));
    if (!config_file.empty()) {
      store.SetConfigFile(config_file);
      EXPECT_FALSE(store.ReadConfig());
    }
    // Set in both cases, so the key `config` exists even without a file and then holds an empty
    // text. Tests that compare with all settings have to erase it first.
    store.SetString("config", config_file);
  }

  std::string Env(bool only_config = false) {
    std::ostringstream out;
    // A failure is recorded without ending the helper, so the caller still gets whatever text was
    // written.
    EXPECT_FALSE(WriteEnvConfig(out, *root, store, only_config));
    return out.str();
  }
  std::string Yaml() {
    std::ostringstream out;
    EXPECT_FALSE(WriteYamlConfig(out, *root, store));
    return out.str();
  }
  std::string Toml() {
    std::ostringstream out;
    EXPECT_FALSE(WriteTomlConfig(out, *root, store));
    return out.str();
  }
};

// The line after the title is truly empty, whereas the empty line inside the long help goes
// through the wrapper and keeps its prefix with the trailing blank. The empty line that follows
// the header is not part of this text; each expected file adds it.
constexpr std::string_view kHeader =
    "# tessaly configuration file\n"
    "\n"
    "# The controller manager of the service group.\n"
    "# \n"
    "# It turns provisions into running services.\n";

// The entries follow the order of the full keys, so log-file-path stands before log-format. The
// first comment shows the wrapping: up to "and" it has 76 characters, and " off" would bring it to
// 80, past the limit of 78.
TEST(EnvConfig, DefaultsOneCommentedEntryPerKey) {
  Program p;
  EXPECT_EQ(p.Env(), std::string(kHeader) +
                         "\n"
                         "# Listen address of the profiling server; the signal USR2 switches it "
                         "on and\n"
                         "# off\n"
                         "DEBUG_ADDRESS=127.0.0.1:10001\n"
                         "\n"
                         "# Start the profiling server at once\n"
                         "DEBUG_AUTOSTART=false\n"
                         "\n"
                         "# Cluster DNS domain\n"
                         "DOMAIN=\n"
                         "\n"
                         "# Path to log file. Only required if --log-target is set to file.\n"
                         "LOG_FILE_PATH=\n"
                         "\n"
                         "# Define log format, one of: json, keyvalue, pretty.\n"
                         "LOG_FORMAT=pretty\n"
                         "\n"
                         "# Define minimum log level, one of: trace, debug, info, warning, error.\n"
                         "LOG_LEVEL=warning\n"
                         "\n"
                         "# Define log output target, one of: stdout, stderr, file.\n"
                         "LOG_TARGET=stderr\n"
                         "\n"
                         "# Port of the cluster nameserver\n"
                         "NAMESERVER_PORT=53\n"
                         "\n"
                         "# Requeue period of the reconcilers\n"
                         "REQUEUE=5m0s\n"
                         "\n"
                         "# Workers per controller\n"
                         "WORKERS=2\n");
}

TEST(EnvConfig, OnlyConfigWritesTheConfigEntryAlone) {
  testing::TempDir dir;
  const std::string file = dir.Write("tessaly.yaml", "domain: cluster.local\n");
  const std::string comment =
      "# Load configuration from this file. The path may be absolute or relative.\n"
      "# Supported extensions: json, toml, yaml, yml, properties, props, prop, hcl,\n"
      "# tfvars, dotenv, env, ini\n";
  // The path is expected without quotes, which holds as long as the temporary directory's name has
  // no character that the dotenv writer would quote.
  EXPECT_EQ(Program({}, file).Env(true),
            std::string(kHeader) + "\n" + comment + "CONFIG=" + file + "\n");
  // A searched file leaves the name empty.
  EXPECT_EQ(Program().Env(true), std::string(kHeader) + "\n" + comment + "CONFIG=\n");
}

// Sorting alone would put debug before domain; here domain, requeue and workers come first because
// a plain key after [debug] would belong to that table. The help of debug-address breaks one word
// earlier than in the environment file: with the indent, the line up to "on" has 74 characters,
// and " and" would make 78 where 76 are allowed. The nameserver port is quoted because the store
// holds it as text, unlike the integer workers.
TEST(TomlConfig, PlainKeysFirstThenTablesIndentedByDepth) {
  Program p;
  EXPECT_EQ(p.Toml(), std::string(kHeader) +
                          "\n"
                          "# Cluster DNS domain\n"
                          "domain = \"\"\n"
                          "\n"
                          "# Requeue period of the reconcilers\n"
                          "requeue = \"5m0s\"\n"
                          "\n"
                          "# Workers per controller\n"
                          "workers = 2\n"
                          "\n"
                          "[debug]\n"
                          "\n"
                          "  # Listen address of the profiling server; the signal USR2 switches it "
                          "on\n"
                          "  # and off\n"
                          "  address = \"127.0.0.1:10001\"\n"
                          "\n"
                          "  # Start the profiling server at once\n"
                          "  autostart = false\n"
                          "\n"
                          "[log]\n"
                          "\n"
                          "  # Define log format, one of: json, keyvalue, pretty.\n"
                          "  format = \"pretty\"\n"
                          "\n"
                          "  # Define minimum log level, one of: trace, debug, info, warning, "
                          "error.\n"
                          "  level = \"warning\"\n"
                          "\n"
                          "  # Define log output target, one of: stdout, stderr, file.\n"
                          "  target = \"stderr\"\n"
                          "\n"
                          "  [log-file]\n"
                          "\n"
                          "    # Path to log file. Only required if --log-target is set to file.\n"
                          "    path = \"\"\n"
                          "\n"
                          "[nameserver]\n"
                          "\n"
                          "  # Port of the cluster nameserver\n"
                          "  port = \"53\"\n"
                          "\n");
}

TEST(TomlConfig, CommentLinesKeepToTheirWidthAtEveryDepth) {
  Program p;
  // The same long text is given to a nested key and to a top-level key, so the wrapping is checked
  // with and without an indent.
  p.root->PersistentOptions().AddString(
      "a-b-c-long", '\0', "x",
      "A long help text that goes on and on, well past the width of one comment line, so that "
      "it has to be wrapped onto several lines at every depth of the file.");
  command::Option& top = p.root->PersistentOptions().AddString(
      "long", '\0', "y", p.root->PersistentOptions().Lookup("a-b-c-long")->Usage());
  // Program bound the options that existed when it was built; these two were added later and have
  // to be bound one by one, or the store would not know their keys.
  ASSERT_FALSE(p.store.BindOption("a-b-c-long", *p.root->PersistentOptions().Lookup("a-b-c-long")));
  ASSERT_FALSE(p.store.BindOption("long", top));
  std::istringstream lines(p.Toml());
  int wrapped = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t indent = line.find_first_not_of(' ');
    // Empty lines have no first character to find, and lines with keys or headers do not start
    // with the comment sign; both are passed over.
    if (indent == std::string::npos || line.compare(indent, 2, "# ") != 0) continue;
    // The size includes the indent, and the limit shrinks by the indent as well: a comment
    // indented by two blanks may have 76 characters in all.
    EXPECT_LE(line.size(), 78 - indent) << line;
    // These words come early enough in the text to stay on its first comment line, so each of the
    // two options is counted once.
    if (line.find("well past") != std::string::npos) ++wrapped;
  }
  EXPECT_EQ(wrapped, 2);  // at depth 0 and at depth 2 ([a-b] inside [a])
}

// Unlike TOML, the keys stay in one sorted order with nested mappings in between, and no empty
// line follows the last key. The help text is wrapped before it is indented: the address comment
// still breaks after "and", which makes 80 characters with its four blanks.
TEST(YamlConfig, EveryKeyAfterAnEmptyLineAndItsOptionsHelp) {
  Program p;
  EXPECT_EQ(p.Yaml(), std::string(kHeader) +
                          "\n"
                          "debug:\n"
                          "\n"
                          "    # Listen address of the profiling server; the signal USR2 switches "
                          "it on and\n"
                          "    # off\n"
                          "    address: \"127.0.0.1:10001\"\n"
                          "\n"
                          "    # Start the profiling server at once\n"
                          "    autostart: false\n"
                          "\n"
                          "# Cluster DNS domain\n"
                          "domain: \"\"\n"
                          "\n"
                          "log:\n"
                          "\n"
                          "    file:\n"
                          "\n"
                          "        # Path to log file. Only required if --log-target is set to "
                          "file.\n"
                          "        path: \"\"\n"
                          "\n"
                          "    # Define log format, one of: json, keyvalue, pretty.\n"
                          "    format: pretty\n"
                          "\n"
                          "    # Define minimum log level, one of: trace, debug, info, warning, "
                          "error.\n"
                          "    level: warning\n"
                          "\n"
                          "    # Define log output target, one of: stdout, stderr, file.\n"
                          "    target: stderr\n"
                          "\n"
                          "nameserver:\n"
                          "\n"
                          "    # Port of the cluster nameserver\n"
                          "    port: \"53\"\n"
                          "\n"
                          "# Requeue period of the reconcilers\n"
                          "requeue: \"5m0s\"\n"
                          "\n"
                          "# Workers per controller\n"
                          "workers: 2\n");
}

// Values keep the types the store holds them in: option values of bool and int type bare, the
// others and environment values as text, file values as the file's reader made them. Keys that
// name no option get no comment.
TEST(ConfigFiles, ValueTypesAndKeysWithoutOptions) {
  testing::TempDir dir;
  // One value of each awkward kind: a text with a blank, a fraction, a list of texts, an empty
  // list, a nested boolean and a list of mappings. None of these keys has an option.
  const std::string file =
      dir.Write("tessaly.yaml",
                "extra: a value\nratio: 0.5\nnames: [a, b]\ntags: []\nlog:\n  color: true\n"
                "items:\n  - name: one\n    size: 1\n");
  // The environment replaces the default of the option workers, and the value arrives as text.
  // That is why TOML and YAML below show "3" in quotes, where the default 2 stands bare.
  Program p({{"WORKERS", "3"}}, file);

  const std::string env = p.Env();
  // The two line breaks in front of the name are part of the check: they show that an empty line,
  // and no comment, stands directly above the entry.
  EXPECT_THAT(env, HasSubstr("\n\nEXTRA=\"a value\"\n\n"));
  EXPECT_THAT(env, HasSubstr("\n\nRATIO=0.5\n\n"));
  EXPECT_THAT(env, HasSubstr("\n\nNAMES=\"a, b\"\n\n"));
  EXPECT_THAT(env, HasSubstr("\n\nTAGS=\n\n"));
  EXPECT_THAT(env, HasSubstr("\n\nLOG_COLOR=true\n\n"));
  EXPECT_THAT(env, HasSubstr("# Workers per controller\nWORKERS=3\n"));

  const std::string toml = p.Toml();
  EXPECT_THAT(toml, HasSubstr("\n\nextra = \"a value\"\n\n"));
  EXPECT_THAT(toml, HasSubstr("\n\nratio = \"0.5\"\n\n"));
  EXPECT_THAT(toml, HasSubstr("\n\nnames = [\"a\",\"b\"]\n\n"));
  EXPECT_THAT(toml, HasSubstr("\n\ntags = []\n\n"));
  EXPECT_THAT(toml, HasSubstr("[log]\n\n  color = true\n\n"));
  EXPECT_THAT(toml, HasSubstr("# Workers per controller\nworkers = \"3\"\n"));
  // A list of mappings is no list of texts, so the TOML writer falls back to the plain text form
  // and quotes it as a single string.
  EXPECT_THAT(toml, HasSubstr("\n\nitems = \"[map[name:one size:1]]\"\n\n"));
  EXPECT_NO_THROW((void)toml::parse(toml));

  const std::string yaml = p.Yaml();
  EXPECT_THAT(yaml, HasSubstr("\n\nextra: a value\n\n"));
  EXPECT_THAT(yaml, HasSubstr("\n\nnames:\n    - a\n    - b\n\n"));
  EXPECT_THAT(yaml, HasSubstr("\n\ntags: []\n\n"));
  EXPECT_THAT(yaml, HasSubstr("\n\nitems:\n    - name: one\n      size: 1\n\n"));
  EXPECT_THAT(yaml, HasSubstr("log:\n\n    color: true\n\n"));
  EXPECT_THAT(yaml, HasSubstr("# Workers per controller\nworkers: \"3\"\n"));
  // Reading the YAML file back must give equal JSON, so this also catches a changed type, such as
  // the text "3" turned into a number.
  auto back = settings::Parse(settings::Format::kYaml, yaml, "-");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  json want = p.store.AllSettings();
  want.erase("config");
  EXPECT_EQ(*back, want);
}

// Leaves of a nested object as "a-b-c" → value.
void Flatten(const json& v, const std::string& prefix, std::map<std::string, json>& out) {
  for (const auto& [key, value] : v.items()) {
    if (value.is_object()) {
      Flatten(value, prefix + key + "-", out);
    } else {
      out[prefix + key] = value;
    }
  }
}

// Covers the kinds of value that the TOML writer produces. Another kind, such as a float or a
// date, becomes null and so shows up as a difference in the comparison.
json FromToml(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = FromToml(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& element : *array) out.push_back(FromToml(element));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* b = node.as_boolean()) return b->get();
  return nullptr;
}

// A value holding what could end an entry or add one, in every format.
TEST(ConfigFiles, HostileValuesReadBackUnchangedAndAddNoKeys) {
  // The pieces imitate the syntax around a value: closing quotes, backslashes, a line break
  // followed by an assignment, a table header, a comment sign and shell substitutions. The NUL is
  // appended as a string of its own because building a string from a literal stops at the first
  // NUL.
  const std::string hostile =
      std::string(
          "q\"uote' \\back\\slash\nINJECTED=1\r\n[evil]\nx = \"y\"\n# not a comment = \x01\x7f"
          " $(touch pwned) `id` ${HOME} \t tab") +
      std::string(1, '\0') + "nul\xE2\x80\xA8ls";
  Program p;
  p.store.Set("domain", hostile);
  p.store.Set("log-level", json::array({hostile, "b\nc", ""}));
  // The keys are awkward too: a blank in the table's name, and "=", "#" and "]" in the names
  // inside it, so quoting is checked on headers as well as on plain keys.
  p.store.Set("we ird", json{{"k=e#y", hostile}, {"x]y", "z"}});

  json want = p.store.AllSettings();
  want.erase("config");
  std::map<std::string, json> want_flat;
  Flatten(want, "", want_flat);

  // TOML: toml++ reads the file back to the same leaves.
  const std::string toml_text = p.Toml();
  EXPECT_THAT(toml_text, HasSubstr("\n[\"we ird\"]\n\n"));
  EXPECT_THAT(toml_text, HasSubstr("  \"k=e#y\" = \"q\\\"uote' \\\\back"));
  std::map<std::string, json> toml_flat;
  // The parser reports bad input by throwing; catching it here lets the failure message show the
  // whole generated text.
  try {
    Flatten(FromToml(toml::parse(toml_text)), "", toml_flat);
  } catch (const toml::parse_error& e) {
    FAIL() << e.description() << "\n" << toml_text;
  }
  // Compared leaf by leaf, since the table names in the file carry the full path and the parsed
  // tree is therefore flatter than the store's.
  EXPECT_EQ(toml_flat, want_flat);

  // YAML: read back to the same settings.
  const std::string yaml_text = p.Yaml();
  auto yaml_back = settings::Parse(settings::Format::kYaml, yaml_text, "-");
  ASSERT_TRUE(yaml_back.has_value()) << yaml_back.error().Message() << "\n" << yaml_text;
  EXPECT_EQ(*yaml_back, want);

  // Environment file: the dotenv reader gets one variable per key, each with its text.
  Program q;
  // A second Program is needed because the key with a blank set above cannot become a variable
  // name and would make the environment writer fail.
  q.store.Set("domain", hostile);
  q.store.Set("log-level", json::array({hostile, "b\nc", ""}));
  const std::string env_text = q.Env();
  auto env_back = settings::Parse(settings::Format::kDotenv, env_text, "-");
  ASSERT_TRUE(env_back.has_value()) << env_back.error().Message() << "\n" << env_text;
  EXPECT_EQ((*env_back)["DOMAIN"], hostile);
  // The list is joined with ", " and its last element is empty, so the text ends with the
  // separator.
  EXPECT_EQ((*env_back)["LOG_LEVEL"], hostile + ", b\nc, ");
  // The count shows that no line inside a value was read as a further variable.
  EXPECT_EQ(env_back->size(), q.store.AllKeys().size() - 1);  // all but config
  EXPECT_FALSE(env_back->contains("INJECTED"));

  // A shell that sources the file runs nothing and sees the same text.
  testing::TempDir dir;
  const std::string env_file = dir.Write("tessaly.env", env_text);
  testing::ProcessSpec spec;
  spec.program = "/bin/bash";
  // The word after the script becomes $0 and the file becomes $1. With -e and -u the shell stops
  // at a failing command or an unset variable, which then shows in the exit code.
  spec.args = {"-c", "set -eu; . \"$1\"; printf '%s' \"$DOMAIN\"", "bash", env_file};
  spec.cwd = dir.path();
  auto sourced = testing::RunProcess(spec);
  ASSERT_TRUE(sourced.has_value());
  EXPECT_EQ(sourced->exit_code, 0) << sourced->err;
  EXPECT_EQ(sourced->err, "");
  EXPECT_EQ(testing::ReadWholeFile(dir.path() + "/pwned"), "");
}

TEST(EnvConfig, AKeyThatCannotBeAVariableNameIsAnError) {
  testing::TempDir dir;
  // An "=" inside the name would end it early in a NAME=value line, so such a key cannot be
  // written.
  const std::string file = dir.Write("tessaly.json", R"({"a=b": "x"})");
  Program p({}, file);
  std::ostringstream out;
  Error err = WriteEnvConfig(out, *p.root, p.store, false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot be written as a variable name"));
  // The stream is still empty because the writer encodes each entry before it writes anything, the
  // header included.
  EXPECT_EQ(out.str(), "");
}

TEST(ConfigFiles, AFailedWriteIsErrOutputPrint) {
  Program p;
  std::ostringstream out;
  // With badbit set beforehand the first write of each generator already fails, and the stream
  // stays in that state for all four calls.
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(Is(WriteEnvConfig(out, *p.root, p.store, false), ErrOutputPrint));
  EXPECT_TRUE(Is(WriteYamlConfig(out, *p.root, p.store), ErrOutputPrint));
  EXPECT_TRUE(Is(WriteTomlConfig(out, *p.root, p.store), ErrOutputPrint));
  EXPECT_TRUE(Is(WriteUsageJson(out, *p.root), ErrOutputPrint));
  EXPECT_EQ(ErrOutputPrint.Message(), "unable to output print");
}

TEST(UsageJson, TheSixKeysInOrder) {
  auto root = fixture::MakeTree();
  std::ostringstream out;
  ASSERT_FALSE(WriteUsageJson(out, *root));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"long\": \"The controller manager of the service group.\\n\\nIt turns provisions "
            "into running services.\",\n"
            "  \"name\": \"tessaly\",\n"
            "  \"primary\": true,\n"
            "  \"short\": \"Controller manager of the service group\",\n"
            "  \"type\": \"service\",\n"
            "  \"use\": \"tessaly\"\n"
            "}\n");
  // The same tree is used again with an annotation that is no boolean. The error comes from the
  // option's own parser and is passed on unchanged.
  root->Annotations()["primary"] = "maybe";
  std::ostringstream bad;
  Error err = WriteUsageJson(bad, *root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "strconv.ParseBool: parsing \"maybe\": invalid syntax");
}

TEST(UsageJson, OnlyTheOfferedFormat) {
  auto root = fixture::MakeTree();
  const std::vector<std::string> path = {"generate", "config", "usage"};
  // Looked up by its path from the root; the check below guards the dereference that follows.
  const command::Command* usage = root->Find(path);
  ASSERT_NE(usage, nullptr);
  EXPECT_FALSE(CheckUsageFormat(*usage, {"json"}));
  // The refused argument is added to the message, yet the error still matches ErrUnsupportedFormat
  // because it is wrapped and not just printed.
  Error err = CheckUsageFormat(*usage, {"yaml"});
  EXPECT_EQ(err.Message(), "unsupported format yaml");
  EXPECT_TRUE(Is(err, ErrUnsupportedFormat));
}

TEST(YamlFindKeyNodes, KeysOfMappingsDownFromTheDocument) {
  const YAML::Node root = YAML::Load(
      "a: 1\n"
      "b:\n"
      "  c: 2\n"
      "  d: [x, {e: 3}]\n"
      "f: {g: {h: 4}}\n"
      "i: j\n");
  const std::vector<detail::keyNode> found =
      detail::yamlFindKeyNodes(detail::YamlDocument(root), "", "-");
  // A mapping's own key comes before the keys inside it, in document order. The walk does not
  // enter sequences, so the e inside the list under b-d is missing from the result.
  std::vector<std::string> keys;
  for (const detail::keyNode& k : found) keys.push_back(k.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "b-c", "b-d", "f", "f-g", "f-g-h", "i"}));
  // The nodes are those of the tree, not copies.
  EXPECT_TRUE(found[0].node.is(root.begin()->first));
  // With another delimiter and a prefix.
  const std::vector<detail::keyNode> dotted = detail::yamlFindKeyNodes(root["f"], "top.", ".");
  // The walk starts below f, so f itself is not listed. The prefix is put in front as given, with
  // its dot, and the delimiter is added between levels: "top." and g give top.g, then top.g.h.
  ASSERT_EQ(dotted.size(), 2U);
  EXPECT_EQ(dotted[0].key, "top.g");
  EXPECT_EQ(dotted[1].key, "top.g.h");
}

}  // namespace
}  // namespace tessaly::gen
