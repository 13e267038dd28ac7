/*
 * Builds the command tree afresh, executes words on it and compares the tree, the settings store
 * and the captured output with fixed expectations. The fixture supplies a private home directory,
 * an environment that is put back afterwards and two streams that the root command writes to. A
 * test sets files and variables first, then builds a `Cli`, binds its options and executes, and
 * reads the results from the store, the annotations or the streams. Executing leaves traces in the
 * tree and the store, such as the loaded settings and the non-operational mark, so a new `Cli` is
 * built for each execution. Failures that end the process are checked in death tests, which run in
 * a child process.
 */
#include "base/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "base/cli/signals.h"
#include "base/gen/docs.h"
#include "base/settings/codec.h"
#include "tests/support/process.h"

namespace tessaly::cli {
namespace {

namespace fs = std::filesystem;
using command::ArgRule;
using command::Command;
using command::OptionType;
using tessaly::testing::ReadWholeFile;
using tessaly::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // A variable that did not exist before is removed again, not set to "", because the settings
  // store treats an empty variable as set.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // `nullopt` removes the variable. The old value is recorded at the first call for a name and
  // kept from then on: if LOG_LEVEL was "info" outside, SetUp removes it and a test then sets
  // "error", the destructor still puts back "info" and not a value of the test.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      // The text is copied into `saved_` before the variable changes, since the pointer from
      // getenv may become invalid with the next setenv or unsetenv.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // Original values by name; `nullopt` means the variable was not set, which differs from an empty
  // string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The program's tree as the process entry makes it, with its output captured. The configuration
// search is pointed at a private home directory, and CONFIG and the log variables are unset.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    // TMPDIR is removed as well, because `config show` puts its file there; the tests that execute
    // it set a directory of their own.
    for (const char* name : {"CONFIG", "LOG_LEVEL", "LOG_FORMAT", "LOG_TARGET", "TMPDIR"}) {
      env_.Set(name, std::nullopt);
    }
  }

  // The name "tessaly" matters to the configuration tests: it is the base name of the searched
  // file and, as the common name is empty here, also the name of its directory. Output of several
  // programs built in one test adds up in the shared streams until the test clears them.
  std::unique_ptr<Cli> NewCli(std::string_view type = kTypeService) {
    auto cli = New(type, true, "", {}, "");
    cli->Root().SetUse("tessaly");
    cli->Root().SetOut(&out_);
    cli->Root().SetErr(&err_);
    return cli;
  }

  // Binds the options as Run does and executes the words, without Run's fatal ending.
  static Error Execute(Cli& cli, std::vector<std::string> args) {
    // Binding comes first so that options given in `args` are visible through the store. The set
    // bound here holds the root's persistent options, so local ones such as `year` are not part of
    // it. An `Error` that converts to true is a failure.
    if (Error err = cli.Store().BindOptions(cli.Root().PersistentOptions())) return err;
    return cli.Root().Execute(args);
  }

  // Writes a file below the private home directory and creates the missing parent directories
  // first. Writing the same name again replaces the content, which the search test uses to break a
  // file that was good before.
  std::string Home(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(home_.path() + "/" + rel).parent_path());
    return home_.Write(rel, content);
  }

  // Declared before `env_` and therefore destroyed after it: HOME has its old value back before
  // this directory object goes away.
  TempDir home_;
  ScopedEnv env_;
  // The root command holds pointers to both streams. The programs are local to the test bodies, so
  // they are gone before the fixture and its streams are.
  std::ostringstream out_;
  std::ostringstream err_;
};

// An empty path gives the root itself, which the option table below uses for the root's own
// options.
Command* Find(Cli& cli, const std::vector<std::string>& path) { return cli.Root().Find(path); }

// Compares the tree with the table in both directions: each row must be found by its path, and the
// number of rows must equal the number of commands below the root. A new sub-command therefore
// needs a row here, or the count fails.
TEST_F(CliTest, CommandTree) {
  auto cli = NewCli();
  // The expected arguments of `config show` come from the list the settings code uses, so a new
  // extension needs no change in this table. The help text of the `config` option in the next test
  // does spell the list out.
  const std::vector<std::string> extensions(settings::kExtensions.begin(),
                                            settings::kExtensions.end());
  struct Case {
    std::vector<std::string> path;
    std::string use;
    std::vector<std::string> aliases;
    std::string short_help;
    ArgRule::Kind args;
    // Carries meaning for `kExact`; the rows with another rule expect 0.
    std::size_t count;
    bool hidden;
    // False for the pure groups `config`, `generate`, `generate doc` and `generate config`, which
    // show their help when called without a sub-command.
    bool runnable;
    std::vector<std::string> valid_args;
  };
  using K = ArgRule::Kind;
  const Case cases[] = {
      {{"completion"},
       "completion",
       {"compl"},
       "Generate a completion script",
       K::kNone,
       0,
       false,
       true,
       {}},
      {{"completion", "bash"},
       "bash",
       {},
       "Generates bash completion script",
       K::kAny,
       0,
       false,
       true,
       {}},
      {{"completion", "zsh"},
       "zsh",
       {},
       "Generates zsh completion script",
       K::kAny,
       0,
       false,
       true,
       {}},
      {{"completion", "powershell"},
       "powershell",
       {},
       "Generates powershell completion script",
       K::kAny,
       0,
       false,
       true,
       {}},
      {{"config"},
       "config",
       {"conf"},
       "Manage configuration options",
       K::kNone,
       0,
       false,
       false,
       {}},
      {{"config", "show"},
       "show <extension>",
       {},
       "Display the currently loaded configuration in specified format",
       K::kExact,
       1,
       false,
       true,
       extensions},
      {{"generate"},
       "generate",
       {"gen"},
       "Generate resource based on current available commands and parameters",
       K::kNone,
       0,
       true,
       false,
       {}},
      {{"generate", "doc"},
       "doc",
       {},
       "Generate a documentation resource, command reference or any other api reference",
       K::kNone,
       0,
       true,
       false,
       {}},
      {{"generate", "doc", "manpage"},
       "manpage <directory>",
       {"man"},
       "generate the command reference for manpage",
       K::kExact,
       1,
       true,
       true,
       {}},
      {{"generate", "doc", "markdown"},
       "markdown <directory>",
       {"md"},
       "generate the command reference in markdown",
       K::kExact,
       1,
       true,
       true,
       {}},
      {{"generate", "config"},
       "config",
       {"conf"},
       "Generate a configuration file",
       K::kNone,
       0,
       true,
       false,
       {}},
      {{"generate", "config", "env"},
       "env",
       {},
       "generate an environment config file",
       K::kNone,
       0,
       true,
       true,
       {}},
      {{"generate", "config", "yaml"},
       "yaml",
       {},
       "generate a yaml configuration file",
       K::kNone,
       0,
       true,
       true,
       {}},
      {{"generate", "config", "toml"},
       "toml",
       {},
       "generate a toml config file",
       K::kNone,
       0,
       true,
       true,
       {}},
      {{"generate", "config", "usage"},
       "usage <extension>",
       {},
       "Output the usage fields in specified format",
       K::kExact,
       1,
       true,
       true,
       {"json"}},
      {{"version"}, "version", {}, "Print version information", K::kAny, 0, false, true, {}},
  };
  std::size_t commands = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    const Command* cmd = Find(*cli, c.path);
    // Stops the test at a missing command, since the lines below dereference the pointer.
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->Use(), c.use);
    EXPECT_EQ(cmd->Aliases(), c.aliases);
    EXPECT_EQ(cmd->Short(), c.short_help);
    EXPECT_EQ(cmd->ArgsRule().kind, c.args);
    EXPECT_EQ(cmd->ArgsRule().count, c.count);
    EXPECT_EQ(cmd->Hidden(), c.hidden);
    EXPECT_EQ(cmd->Runnable(), c.runnable);
    EXPECT_EQ(cmd->ValidArgs(), c.valid_args);
    // The bash command alone has a long text; it is compared in full after the loop.
    if (c.use != "bash") {
      EXPECT_EQ(cmd->Long(), "");
    }
    commands += 1;
  }
  // Nothing else hangs in the tree.
  std::size_t in_tree = 0;
  // The lambda gets itself as its first argument because it cannot name itself inside its own
  // body. It counts children, so the root, which has no row in the table, is left out.
  const auto count = [&in_tree](const auto& self, const Command& cmd) -> void {
    for (const Command* child : cmd.Children()) {
      in_tree += 1;
      self(self, *child);
    }
  };
  count(count, cli->Root());
  EXPECT_EQ(in_tree, commands);
  // The "..." is literal text: the program's name does not appear in it, although the root is
  // already called "tessaly".
  EXPECT_EQ(Find(*cli, {"completion", "bash"})->Long(),
            "To load completion run\n\n. <(... generate completion bash)\n\nTo configure your bash "
            "shell to load completions for each session add to your bashrc\n\n# ~/.bashrc or "
            "~/.profile\n. <(... generate completion bash)\n");
  EXPECT_EQ(cli->Root().ArgsRule().kind, K::kNone);
}

TEST_F(CliTest, BaseOptions) {
  auto cli = NewCli();
  struct Case {
    std::vector<std::string> path;
    // Chooses which of the command's two option sets is searched. `version` is local to the root,
    // while `config` and the log options are persistent and can therefore follow a sub-command, as
    // in "version --config x".
    bool persistent;
    std::string name;
    // '\0' stands for an option without a short form.
    char shorthand;
    OptionType type;
    // Empty here also means not checked, as for `log-file-path` and `year`.
    std::string default_text;
    std::string usage;  // empty: not checked
  };
  using T = OptionType;
  const Case cases[] = {
      {{},
       true,
       "config",
       'c',
       T::kString,
       "",
       "Load configuration from this file. The path may be absolute or relative. Supported "
       "extensions: json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, "
       "ini"},
      {{}, false, "version", '\0', T::kBool, "false", "Print version information"},
      {{},
       true,
       "log-level",
       '\0',
       T::kString,
       "warning",
       "Define minimum log level, one of: trace, debug, info, warning, error."},
      {{},
       true,
       "log-target",
       '\0',
       T::kString,
       "stderr",
       "Define log output target, one of: stdout, stderr, file."},
      {{},
       true,
       "log-format",
       '\0',
       T::kString,
       "pretty",
       "Define log format, one of: json, keyvalue, pretty."},
      {{},
       true,
       "log-file-path",
       '\0',
       T::kString,
       "",
       "Path to log file. Only required if --log-target is set to file."},
      {{}, true, "debug-address", '\0', T::kString, "localhost:10001", ""},
      {{}, true, "debug-autostart", '\0', T::kBool, "false", ""},
      {{"version"}, true, "verbose", 'v', T::kBool, "false", "Print verbose version info"},
      {{"version"}, true, "buildinfo", 'b', T::kBool, "false", ""},
      {{"generate", "config", "env"},
       false,
       "only-config",
       '\0',
       T::kBool,
       "false",
       "Only output the config field"},
      {{"generate", "doc", "manpage"},
       false,
       "year",
       '\0',
       T::kInt,
       "",
       "The year this work was created"},
      {{"generate", "doc", "manpage"},
       false,
       "current-date",
       '\0',
       T::kString,
       "",
       "Date of the current version in RFC 2822"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command* cmd = Find(*cli, c.path);
    ASSERT_NE(cmd, nullptr);
    const command::Option* option =
        (c.persistent ? cmd->PersistentOptions() : cmd->LocalOptions()).Lookup(c.name);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->Shorthand(), c.shorthand);
    EXPECT_EQ(option->Type(), c.type);
    if (!c.default_text.empty()) {
      EXPECT_EQ(option->DefaultText(), c.default_text);
    }
    if (!c.usage.empty()) {
      EXPECT_EQ(option->Usage(), c.usage);
    }
  }
  EXPECT_TRUE(cli->Root().PersistentOptions().SortForHelp());
  const auto& man = Find(*cli, {"generate", "doc", "manpage"})->LocalOptions();
  // The default year depends on the clock, so it cannot stand in the table. Nothing has been
  // parsed yet, so the value read here is the default.
  EXPECT_EQ(man.Lookup("year")->AsInt(), gen::CurrentYear());
}

TEST_F(CliTest, AnnotationsAndProgramType) {
  auto service = NewCli();
  // Comparing the whole map also shows what is absent before an execution: there is no
  // "nonoperational" entry, and "commonname" is still as empty as it was passed in.
  EXPECT_EQ(service->Root().Annotations(),
            (std::map<std::string, std::string>{
                {"commonname", ""}, {"primary", "true"}, {"type", "service"}}));
  EXPECT_TRUE(Is(service->Root(), "service"));
  // The type is stored at the root, so a command two levels down must give the same answer.
  EXPECT_TRUE(Is(*Find(*service, {"config", "show"}), "service"));
  // The type is compared with regard to case.
  EXPECT_FALSE(Is(service->Root(), "Service"));
  EXPECT_TRUE(static_cast<bool>(service->Root().PreRun()));
  EXPECT_TRUE(static_cast<bool>(service->Root().PostRun()));

  // Another program type gets no daemon hooks and no profiling options.
  auto tool = New("tool", false, "", {}, "tl");
  EXPECT_EQ(tool->Root().Annotations().at("primary"), "false");
  EXPECT_EQ(tool->Root().Annotations().at("commonname"), "tl");
  EXPECT_FALSE(Is(tool->Root(), "service"));
  EXPECT_FALSE(static_cast<bool>(tool->Root().PreRun()));
  EXPECT_FALSE(static_cast<bool>(tool->Root().PostRun()));
  EXPECT_EQ(tool->Root().PersistentOptions().Lookup("debug-address"), nullptr);
  EXPECT_EQ(tool->Root().PersistentOptions().Lookup("debug-autostart"), nullptr);
}

TEST_F(CliTest, KeyDelimiterComposesOptionNamesAndReplacementsNameVariables) {
  // The replacement list takes the place of the default one, so "-" to "_" has to be given again
  // beside "." to "__". With it "log.file.path" becomes "LOG__FILE__PATH", each dot turning into
  // two underscores, and "dry-run" becomes "DRY_RUN".
  auto cli = New("service", true, ".", {".", "__", "-", "_"}, "");
  auto& options = cli->Root().PersistentOptions();
  for (const char* name : {"log.level", "log.target", "log.format", "log.file.path",
                           "debug.address", "debug.autostart"}) {
    EXPECT_NE(options.Lookup(name), nullptr) << name;
  }
  // The help text must name the sibling option by its composed name too, with the dot and not a
  // fixed "-".
  EXPECT_EQ(options.Lookup("log.file.path")->Usage(),
            "Path to log file. Only required if --log.target is set to file.");
  EXPECT_EQ(cli->Store().EnvName("log.file.path"), "LOG__FILE__PATH");
  EXPECT_EQ(cli->Store().EnvName("dry-run"), "DRY_RUN");
}

TEST(CliDeathTest, OddReplacementCountStopsTheProcess) {
  // A single word cannot form a pair (old, new). `New` must stop the process before it returns,
  // and the pattern is searched in what the child process wrote to stderr.
  EXPECT_DEATH((void)New("service", true, "", {"-"}, ""), "odd number of environment");
}

// option > environment > file > default, with an empty variable counting as set.
TEST_F(CliTest, Precedence) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // log: level: <file>
    std::optional<std::string> env;   // LOG_LEVEL
    std::optional<std::string> option;
    std::string want;
  };
  // Each row adds or removes one source. In the third the file says "error" and the variable
  // "info", so "info" wins; in the last the empty variable beats "error" and the level is "".
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, std::nullopt, "warning"},
      {"file", "error", std::nullopt, std::nullopt, "error"},
      {"env over file", "error", "info", std::nullopt, "info"},
      {"option over env and file", "error", "info", "debug", "debug"},
      {"option over file", "error", std::nullopt, "debug", "debug"},
      {"empty env is set", "error", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a level the file holds "{}", a valid document with no keys, so `--config` names a
    // readable file in every row.
    const std::string path =
        home_.Write("conf.yaml", c.file ? "log:\n  level: " + *c.file + "\n" : std::string("{}\n"));
    // Called for `nullopt` too, which clears the value left by the previous row.
    env_.Set("LOG_LEVEL", c.env);
    auto cli = NewCli();
    // `version` is non-operational, so no logger is built from the level under test and the empty
    // level of the last row cannot make the execution fail.
    std::vector<std::string> args = {"version", "--config", path};
    if (c.option) args.push_back("--log-level=" + *c.option);
    ASSERT_FALSE(Execute(*cli, args));
    auto level = cli->Store().GetString("log-level");
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(*level, c.want);
  }
}

TEST_F(CliTest, ConfigFileIsSearchedInHomeThenEtc) {
  // No file anywhere: the command runs, and `config` is empty.
  {
    // The blocks of this test depend on their order: files written for one stay for the next, and
    // this one needs the directory still empty.
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, {"version"}));
    // The fallback "x" tells a missing key from an empty one; the check passes if the key exists
    // and holds "".
    EXPECT_EQ(cli->Store().GetString("config").value_or("x"), "");
    // The execution replaced the empty common name by the root's name, which is why the files
    // below go to ".local/tessaly".
    EXPECT_EQ(cli->Root().Annotations().at("commonname"), "tessaly");
    EXPECT_EQ(err_.str(), "");
  }
  // The extensions are tried in their order: json before yaml.
  Home(".local/tessaly/tessaly.yaml", "log:\n  level: error\n");
  // Written after the yaml file and with another level, so "info" below shows that the json file
  // was the one read.
  Home(".local/tessaly/tessaly.json", R"({"log": {"level": "info"}})");
  {
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, {"version"}));
    EXPECT_EQ(cli->Store().GetString("log-level").value_or(""), "info");
    // A file found by searching fills the settings but leaves `config` empty; the key holds a path
    // when the file was named.
    EXPECT_EQ(cli->Store().GetString("config").value_or("x"), "");
  }
  // A searched file that does not parse is skipped.
  Home(".local/tessaly/tessaly.json", "{broken");
  {
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, {"version"}));
    // This is the built-in default and not the "error" of the yaml file, which is still there:
    // after the broken json file the search does not fall back to its neighbour.
    EXPECT_EQ(cli->Store().GetString("log-level").value_or(""), "warning");
  }
  // The common name names the directory.
  Home(".local/other/tessaly.toml", "[log]\nlevel = \"debug\"\n");
  {
    // Built without `NewCli`, which always passes an empty common name. The directory changes to
    // "other" while the file keeps the root's name, so the files in ".local/tessaly" play no part.
    auto cli = New("service", true, "", {}, "other");
    cli->Root().SetUse("tessaly");
    cli->Root().SetOut(&out_);
    ASSERT_FALSE(Execute(*cli, {"version"}));
    EXPECT_EQ(cli->Store().GetString("log-level").value_or(""), "debug");
  }
}

TEST_F(CliTest, NamedConfigFile) {
  // The two files carry different levels, so the level alone tells which was read. They also
  // differ in form: the nested yaml key and the flat `log-level` of the properties file must both
  // end up under the store key `log-level`.
  const std::string from_option = home_.Write("a.yaml", "log:\n  level: error\n");
  const std::string from_env = home_.Write("b.properties", "log-level = info\n");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string want_level;
    std::string want_config;
  };
  // In the last row the option is present but empty and does not win: the path from CONFIG is
  // loaded and is also what `config` holds afterwards.
  const Case cases[] = {
      {"CONFIG", from_env, {"version"}, "info", from_env},
      {"option wins over CONFIG", from_env, {"version", "-c", from_option}, "error", from_option},
      {"empty option falls back to CONFIG", from_env, {"version", "--config="}, "info", from_env},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("CONFIG", c.env);
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, c.args));
    EXPECT_EQ(cli->Store().GetString("log-level").value_or(""), c.want_level);
    EXPECT_EQ(cli->Store().GetString("config").value_or(""), c.want_config);
  }
}

TEST_F(CliTest, NamedConfigFileThatCannotBeReadEndsTheProcess) {
  // The document breaks off after the colon, so the file can be opened but not parsed.
  const std::string broken = home_.Write("broken.json", "{\"log\": ");
  const std::string unknown = home_.Write("conf.xml", "<x/>");
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {home_.path() + "/missing.yaml", "no such file or directory"},
      {broken, "broken.json"},
      {unknown, "unsupported config type"},
      {home_.path(), ""},  // a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The configuration step ends the process itself, so `Execute` must not return here; if it
    // did, the statement would finish normally and the check would fail. The program is built
    // inside the statement and thus exists in the child process. The directory row has an empty
    // reason and checks the general message and the exit status.
    EXPECT_EXIT(
        {
          auto cli = NewCli();
          (void)Execute(*cli, {"version", "--config", c.path});
        },
        ::testing::ExitedWithCode(1), "unable to read config.*" + c.reason);
  }
}

TEST_F(CliTest, HelpAndVersionOptionsReadNoConfigFile) {
  // The named file does not exist, and loading it would end the whole test process. Reaching the
  // check after `Execute` thus proves that the configuration step was not run.
  env_.Set("CONFIG", home_.path() + "/missing.yaml");
  // The first element is written with its type because the type of the list is deduced from it.
  // `config` is included because it has no run step and ends with its help.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--version"}, {"config"}, {"version", "--help"}}) {
    auto cli = NewCli();
    EXPECT_FALSE(Execute(*cli, args)) << args.front();
  }
}

TEST_F(CliTest, MarkIsNonoperationalGoesByIdentity) {
  auto cli = NewCli();
  // A command of another name elsewhere in the tree, and one named like a base command.
  Command& own = cli->Root().AddCommand(std::make_unique<Command>("serve"));
  Command& lookalike = own.AddCommand(std::make_unique<Command>("version"));
  // None of these four is a base command object. `config show` stays unmarked here because the
  // function looks just at the command it is given, while executing it does mark the root, as the
  // next test shows.
  for (Command* cmd : {&cli->Root(), &own, &lookalike, Find(*cli, {"config", "show"})}) {
    cli->markIsNonoperational(*cmd);
    EXPECT_TRUE(IsOperational(cli->Root())) << cmd->CommandPath();
  }
  // Comes after the loop because the mark stays on the root once it is set.
  cli->markIsNonoperational(*Find(*cli, {"version"}));
  EXPECT_FALSE(IsOperational(cli->Root()));
  // `IsOperational` asks the root and not the command, so the mark shows through every command of
  // the tree.
  EXPECT_FALSE(IsOperational(lookalike));
  EXPECT_EQ(cli->Root().Annotations().at("nonoperational"), "true");
}

TEST_F(CliTest, SubcommandsOfTheBaseCommandsAreNonoperational) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"},
                                               {"completion"},
                                               {"completion", "zsh"},
                                               {"config", "show", "json"},
                                               {"generate", "config", "usage", "json"}}) {
    // `config show json` writes its file to the temporary directory, and this keeps it inside the
    // private home.
    env_.Set("TMPDIR", home_.path());
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, args)) << args.back();
    EXPECT_FALSE(IsOperational(cli->Root())) << args.back();
  }
}

TEST_F(CliTest, ConfigShowWritesAPrivateFileAndPrintsIt) {
  TempDir tmp;
  // The value ends in a slash, unlike the directory part of `path` below; both must lead to the
  // same file.
  env_.Set("TMPDIR", tmp.path() + "/");
  env_.Set("LOG_LEVEL", "error");
  const std::string path = tmp.path() + "/tessaly-config.yaml";
  {
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, {"config", "show", "yaml"}));
    EXPECT_EQ(out_.str(), ReadWholeFile(path));
    EXPECT_THAT(out_.str(), HasSubstr("level: error"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky. What remains must be exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600);
  }
  // A second run replaces the file.
  out_.str("");
  env_.Set("LOG_LEVEL", "debug");
  {
    auto cli = NewCli();
    ASSERT_FALSE(Execute(*cli, {"config", "show", "yaml"}));
    // The stream was cleared before this run, so equality with the file means the old content was
    // replaced and not extended.
    EXPECT_EQ(out_.str(), ReadWholeFile(path));
    EXPECT_THAT(out_.str(), HasSubstr("level: debug"));
  }
  // A symlink planted at the name is never written through.
  const std::string victim = tmp.Write("victim", "keep me\n");
  // The link takes the json name because the yaml name is already a regular file from the runs
  // above.
  ASSERT_EQ(::symlink(victim.c_str(), (tmp.path() + "/tessaly-config.json").c_str()), 0);
  out_.str("");
  {
    auto cli = NewCli();
    // The command must fail, and before it prints anything: the output below is empty and the
    // link's target keeps its text.
    EXPECT_TRUE(Execute(*cli, {"config", "show", "json"}));
    EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
    EXPECT_EQ(out_.str(), "");
  }
  // The argument names a format, never a path.
  {
    auto cli = NewCli();
    const Error err = Execute(*cli, {"config", "show", "x/../../y.json"});
    ASSERT_TRUE(err);
    // The word is judged as a whole, so its ending ".json" does not make it a known format.
    EXPECT_EQ(err.Message(), "unsupported config type \"x/../../y.json\"");
  }
}

TEST(GracefulShutdownTest, PostRunThenNearestPersistentPostRun) {
  Command root("root");
  Command& mid = root.AddCommand(std::make_unique<Command>("mid"));
  Command& leaf = mid.AddCommand(std::make_unique<Command>("leaf"));
  std::vector<std::string> calls;
  // Makes a step that records "name:command:first argument" and returns `result`. The name and the
  // result are captured by value because the parameters are gone when the step is called; `calls`
  // is shared by reference. The middle part shows which command the step was given, not where it
  // is registered.
  const auto step = [&calls](std::string name, Error result = {}) {
    return [&calls, name, result](Command& cmd, const command::ArgList& args) {
      calls.push_back(name + ":" + cmd.Name() + ":" + (args.empty() ? "" : args.front()));
      return result;
    };
  };
  leaf.SetPostRun(step("post"));
  mid.SetPersistentPostRun(step("mid-persistent"));
  root.SetPersistentPostRun(step("root-persistent"));
  EXPECT_FALSE(GracefulShutdown(leaf, {"a"}));
  // The search for a persistent step starts at `leaf`, which has none, and stops at `mid`, so the
  // root's step is not called. The step of `mid` still receives `leaf` and its arguments.
  EXPECT_THAT(calls, ElementsAre("post:leaf:a", "mid-persistent:leaf:a"));

  calls.clear();
  const Error boom = Error::New("boom");
  leaf.SetPostRun(step("post", boom));
  // An error from the post-run step is returned unchanged and the persistent step is skipped,
  // hence the single record. With no arguments the record ends in a colon.
  EXPECT_EQ(GracefulShutdown(leaf, {}), boom);
  EXPECT_THAT(calls, ElementsAre("post:leaf:"));

  calls.clear();
  // The root has no post-run step, which is no error, and the search for a persistent one includes
  // the starting command itself.
  EXPECT_FALSE(GracefulShutdown(root, {}));
  EXPECT_THAT(calls, ElementsAre("root-persistent:root:"));
}

TEST(SignalNameTest, DescriptiveNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGUSR2), "user defined signal 2");
  // A signal without a name of its own is given by number; SIGHUP is 1. The three named above are
  // the ones the signal task blocks and receives.
  EXPECT_EQ(SignalName(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace tessaly::cli
