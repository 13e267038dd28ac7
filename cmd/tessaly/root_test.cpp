// The root command's help as a user follows it: the example command lines and the example of the
// precedence of a flag, its environment variable and its configuration file setting name what the
// parser and the settings store take.
#include "cmd/tessaly/root.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tessaly::cmd {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// An initialised process whose root parses its options and reaches its run step, without the
// steps that set up the logger and the signal task or run the manager.
struct Parsed {
  Process process;
  command::Command* ran = nullptr;
  command::ArgList positional;

  Parsed() {
    Initialise(process);
    command::Command& root = process.cli->Root();
    bind = process.cli->Store().BindOptions(root.PersistentOptions());
    root.SetPersistentPreRun({});
    root.SetPreRun({});
    root.SetPostRun({});
    root.SetPersistentPostRun({});
    root.SetRun([this](command::Command& cmd, const command::ArgList& args) {
      ran = &cmd;
      positional = args;
      return Error();
    });
  }
  Error bind;
};

TEST(RootHelp, EveryExampleLineRunsTheRootCommandWithItsOptions) {
  const std::string example = Parsed().process.cli->Root().Example();
  std::istringstream lines(example);
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    SCOPED_TRACE(line);
    std::vector<std::string> words = Words(line);
    ASSERT_EQ(words.front(), "tessaly");
    words.erase(words.begin());
    commands += 1;

    Parsed parsed;
    ASSERT_FALSE(parsed.bind);
    command::Command& root = parsed.process.cli->Root();
    const Error err = root.Execute(words);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(parsed.ran, &root) << "the line runs another command than the daemon";
    EXPECT_TRUE(parsed.positional.empty());
    for (const std::string& word : words) {
      if (!word.starts_with("--")) continue;
      const std::string name = word.substr(2, word.find('=') - 2);
      const command::Option* option = root.LookupOption(name);
      ASSERT_NE(option, nullptr) << name;
      EXPECT_TRUE(option->Changed()) << name;
    }
  }
  EXPECT_GE(commands, 1);
}

TEST(RootHelp, ThePrecedenceExampleNamesOneSettingThreeWays) {
  Parsed parsed;
  Process& process = parsed.process;
  // "  --log-level > LOG_LEVEL > {"log": {"level": ...}} > (default)"
  const std::string text = process.cli->Root().Long();
  const auto at = text.find("\n  --");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at + 3, text.find('\n', at + 1) - at - 3);
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const auto sep = line.find(" > ", from);
    parts.push_back(line.substr(from, sep - from));
    if (sep == std::string::npos) break;
    from = sep + 3;
  }
  ASSERT_EQ(parts.size(), 4U) << line;
  ASSERT_TRUE(parts[0].starts_with("--")) << line;
  const std::string flag = parts[0].substr(2);
  EXPECT_NE(process.cli->Root().LookupOption(flag), nullptr) << flag;

  settings::Store& store = process.cli->Store();
  EXPECT_EQ(store.EnvName(flag), parts[1]);

  // The configuration file's levels, from the outside in, joined as the store joins them.
  std::string doc = parts[2];
  doc.replace(doc.find("..."), 3, "\"x\"");
  nlohmann::json node = nlohmann::json::parse(doc, nullptr, false);
  std::string key;
  while (node.is_object() && node.size() == 1) {
    key += (key.empty() ? "" : store.KeyDelimiter()) + node.begin().key();
    node = nlohmann::json(node.begin().value());
  }
  EXPECT_EQ(key, flag);
}

}  // namespace
}  // namespace tessaly::cmd
