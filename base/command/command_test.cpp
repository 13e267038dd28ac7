/*
 * Checks the command tree from end to end: option parsing, argument rules, the order of steps, and
 * the help and usage texts. Typically a test builds a Tree, passes a command line to Execute, and
 * compares the returned error, the recorded events and the two string streams. Recording steps and
 * initializers append to one shared list, so it tells both which of them ran and in what order.
 * Tests that need a different setup use a bare Command instead. Messages and help texts are
 * compared literally, so a change of wording in the command code has to be repeated here.
 */
#include "base/command/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessaly::command {
namespace {

using namespace std::chrono_literals;

// Puts one space between words, so {"a", "b"} gives "a b". The separator depends on whether `out`
// is still empty, not on the position, so leading empty words leave no trace.
std::string Join(const ArgList& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A small tree shaped like the program's:
//   tessaly [--config/-c --log-level --kubeconfig/-k --nameserver-port --requeue/-r --dry-run
//            --secret(hidden)] [--version] (no positional arguments)
//     config|conf (no run step)
//       show <extension> (exactly one argument)
//     version [-v -b persistent] (any arguments)
//     generate|gen (hidden)
//       doc
// Every step appends to `events`.
class Tree {
 public:
  // The body runs once the members exist, so root can be given the addresses of `out` and `err`.
  // Root keeps these pointers and the recorded steps capture `this`, so a Tree has to stay where
  // it was built.
  Tree() {
    root.SetShort("kubernetes controller");
    root.SetLong("tessaly is a controller.\n\nIt runs all reconcilers.\n");
    root.SetExample("tessaly --dry-run");
    root.SetVersion("1.2.3");
    root.SetArgs(NoArgs());
    root.SetOut(&out);
    root.SetErr(&err);
    OptionSet& p = root.PersistentOptions();
    // The options below are not added in alphabetical order, but the expected lists are sorted.
    // Version's options do without this switch and appear in the order they were added.
    p.SetSortForHelp(true);
    p.AddString("log-level", 0, "warning", "Define minimum log level.");
    p.AddString("config", 'c', "", "Load configuration from this file.");
    p.AddString("kubeconfig", 'k', "", "Path to a kubeconfig.");
    p.AddUint("nameserver-port", 0, 53, "Port of the nameserver.");
    p.AddDuration("requeue", 'r', 5min, "Period to requeue.");
    p.AddBool("dry-run", 0, false, "Run in noop.");
    // Left out of the help text, yet still returned by InheritedOptions(), as
    // WalksAndInheritsOptions expects.
    p.AddString("secret", 0, "", "hidden option").SetHidden(true);
    root.LocalOptions().AddBool("version", 0, false, "Print version information");
    root.SetRun(Record("run"));
    root.SetPersistentPreRun(Record("root-ppre"));
    root.SetPersistentPostRun(Record("root-ppost"));
    // An initializer receives the selected command, not the one it was added to: for "config show
    // yaml" this one records "init tessaly config show".
    root.AddInitializer([this](Command& cmd) {
      events.push_back("init " + cmd.CommandPath());
      return Error{};
    });

    // The tree takes ownership through the unique_ptr. The pointers kept from the returned
    // references are borrowed and must not be used after root is gone.
    config = &root.AddCommand(std::make_unique<Command>("config"));
    config->SetAliases({"conf"});
    config->SetShort("Manage configuration options");
    config->SetArgs(NoArgs());
    show = &config->AddCommand(std::make_unique<Command>("show <extension>"));
    show->SetShort("Display the configuration");
    show->SetArgs(ExactArgs(1));
    show->SetValidArgs({"json", "yaml"});
    show->SetRun(Record("run"));

    version = &root.AddCommand(std::make_unique<Command>("version"));
    version->SetShort("Print version information");
    version->SetArgs(ArbitraryArgs());
    version->PersistentOptions().AddBool("verbose", 'v', false, "Print verbose version info");
    version->PersistentOptions().AddBool("buildinfo", 'b', false, "Print build information");
    version->SetRun(Record("run"));

    generate = &root.AddCommand(std::make_unique<Command>("generate"));
    generate->SetAliases({"gen"});
    generate->SetShort("Generate resources");
    generate->SetHidden(true);
    Command& doc = generate->AddCommand(std::make_unique<Command>("doc"));
    doc.SetShort("Generate documentation");
    doc.SetRun(Record("run"));
  }

  // Makes a step that logs `what`, the command path and any arguments in brackets, then succeeds:
  // Record("run") logs "run tessaly config show [yaml]" for "config show yaml". `what` is copied
  // because the step outlives this call.
  Step Record(std::string what) {
    return [this, what](Command& cmd, const ArgList& args) -> Error {
      std::string event = what + " " + cmd.CommandPath();
      if (!args.empty()) event += " [" + Join(args) + "]";
      events.push_back(event);
      return {};
    };
  }

  Error Execute(std::vector<std::string> args) { return root.Execute(args); }
  std::string Value(std::string_view option) const {
    const Option* o = root.LookupOption(option);
    if (o == nullptr) o = version->LookupOption(option);
    return o == nullptr ? "<none>" : o->ValueText();
  }

  Command root{"tessaly"};
  Command* config = nullptr;
  Command* show = nullptr;
  Command* version = nullptr;
  Command* generate = nullptr;
  std::vector<std::string> events;
  std::ostringstream out;
  std::ostringstream err;
};

// The run event of the selected command, with its positional arguments.
std::string RunEvent(const std::vector<std::string>& events) {
  for (const std::string& e : events) {
    // The prefix includes the space, and hook events such as "root-ppre ..." do not start with it,
    // so they are passed over.
    if (e.starts_with("run ")) return e;
  }
  return "<no run>";
}

TEST(CommandParse, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> args;
    std::string run;  // the run event
    // Checked through Value(). An empty list means that the case is about command selection and
    // arguments alone.
    std::vector<std::pair<std::string, std::string>> values;
  };
  // Expected values are the option's normalised text: 90s is 60 + 30 seconds and comes back as
  // "1m30s", and 0x35 is 3 * 16 + 5 = 53. A string option takes the next word as it stands, so
  // "--config -x" stores "-x" instead of reading a second option. In "-vb=false" the text after
  // the sign belongs to b, while v becomes true.
  const Case cases[] = {
      {{"--config=a.yaml"}, "run tessaly", {{"config", "a.yaml"}}},
      {{"--config", "a.yaml"}, "run tessaly", {{"config", "a.yaml"}}},
      {{"-c", "a.yaml"}, "run tessaly", {{"config", "a.yaml"}}},
      {{"-ca.yaml"}, "run tessaly", {{"config", "a.yaml"}}},
      {{"-c=a.yaml"}, "run tessaly", {{"config", "a.yaml"}}},
      {{"--config="}, "run tessaly", {{"config", ""}}},
      {{"--config", "-x"}, "run tessaly", {{"config", "-x"}}},
      {{"--dry-run"}, "run tessaly", {{"dry-run", "true"}}},
      {{"--dry-run=false"}, "run tessaly", {{"dry-run", "false"}}},
      {{"--requeue", "90s", "--nameserver-port=0x35"},
       "run tessaly",
       {{"requeue", "1m30s"}, {"nameserver-port", "53"}}},
      {{"--config", "a", "--config", "b"}, "run tessaly", {{"config", "b"}}},
      // Combined booleans, and a boolean followed by an option taking the rest as value.
      {{"version", "-vb"}, "run tessaly version", {{"verbose", "true"}, {"buildinfo", "true"}}},
      {{"version", "-vb=false"},
       "run tessaly version",
       {{"verbose", "true"}, {"buildinfo", "false"}}},
      // Options before, between and after command names; persistent options of ancestors below.
      {{"--log-level", "debug", "config", "show", "yaml"},
       "run tessaly config show [yaml]",
       {{"log-level", "debug"}}},
      {{"config", "--kubeconfig", "kc", "show", "json"},
       "run tessaly config show [json]",
       {{"kubeconfig", "kc"}}},
      {{"config", "show", "yaml", "-k", "kc"},
       "run tessaly config show [yaml]",
       {{"kubeconfig", "kc"}}},
      {{"--verbose", "version"}, "run tessaly version", {{"verbose", "true"}}},
      // An option's value that equals a command name is the value, not the command.
      {{"--config", "version", "version", "x"}, "run tessaly version [x]", {{"config", "version"}}},
      // Aliases select the command too.
      {{"conf", "show", "json"}, "run tessaly config show [json]", {}},
      {{"gen", "doc"}, "run tessaly generate doc", {}},
      // "--" ends the options; "-" alone is a word.
      {{"config", "show", "--", "--dry-run"},
       "run tessaly config show [--dry-run]",
       {{"dry-run", "false"}}},
      {{"version", "-", "a"}, "run tessaly version [- a]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    // Events and stream contents accumulate in a tree, so a new one per case keeps the results of
    // one command line out of the next.
    Tree tree;
    Error err = tree.Execute(c.args);
    // ASSERT leaves the whole test function, so once a command line is rejected the later cases
    // are not run.
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(RunEvent(tree.events), c.run);
    for (const auto& [name, value] : c.values) EXPECT_EQ(tree.Value(name), value) << name;
    EXPECT_EQ(tree.err.str(), "");
  }
}

TEST(CommandParse, ReportsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // For a short option the message names both the letter and the word it stood in: "-vx" accepts v
  // and then reports 'x' in -vx. A bad value is reported with both spellings, as in "-r,
  // --requeue", if the option has a shorthand. The tab and the byte 0xff in a stray word must come
  // out as escapes, which is why that expected text is a raw string.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"version", "-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"--nameserver-port", "abc"},
       "invalid argument \"abc\" for \"--nameserver-port\" flag: strconv.ParseUint: parsing "
       "\"abc\": invalid syntax"},
      {{"-r", "5"},
       "invalid argument \"5\" for \"-r, --requeue\" flag: time: missing unit in duration \"5\""},
      {{"--dry-run=maybe"},
       "invalid argument \"maybe\" for \"--dry-run\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      // Persistent options of a sub-command are not the root's; local options are not inherited.
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"config", "show", "yaml", "--version"}, "unknown flag: --version"},
      // Stray words and argument counts.
      {{"show"}, "unknown command \"show\" for \"tessaly\""},
      {{"config", "nope"}, "unknown command \"nope\" for \"tessaly config\""},
      {{"no\tpe\xff"}, R"(unknown command "no\tpe\xff" for "tessaly")"},
      {{"config", "nope", "--help"}, "unknown command \"nope\" for \"tessaly config\""},
      {{"config", "show"}, "accepts 1 arg(s), received 0"},
      {{"config", "show", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"generate", "doc", "x"}, ""},  // a leaf without a rule takes any words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Tree tree;
    Error err = tree.Execute(c.args);
    EXPECT_EQ(err.Message(), c.error);
    // An empty expected message marks a command line that succeeds, so the failure checks below do
    // not apply to it.
    if (c.error.empty()) continue;
    EXPECT_EQ(RunEvent(tree.events), "<no run>");
    // The error, then the usage of the selected command, go to the error stream.
    EXPECT_TRUE(tree.err.str().starts_with("Error: " + c.error + "\nUsage:\n")) << tree.err.str();
    EXPECT_EQ(tree.out.str(), "");
  }
}

// An argument can fail at two points. The value -1 fails during option parsing, before the
// initializers; the missing word of "config show" fails in the argument rule, after them.
TEST(CommandParse, ArgumentErrorsComeAfterInitializersAndKeepTheirCause) {
  Tree tree;
  Error err = tree.Execute({"--nameserver-port", "-1"});
  // The outer error names the flag and the value, while its cause holds the bare conversion error.
  // ASSERT guards the index on the next line.
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_TRUE(tree.events.empty());  // parse errors end before the initializers

  // A second tree, so that its events come from this run alone. The single expected event shows
  // that the initializer ran and root's pre-run hook did not.
  Tree counted;
  EXPECT_EQ(counted.Execute({"config", "show"}).Message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(counted.events, (std::vector<std::string>{"init tessaly config show"}));
}

TEST(CommandArgs, RulesAndMessages) {
  Command cmd("show");
  const ArgList none, one{"a"}, two{"a", "b"};
  EXPECT_TRUE(NoArgs().Validate(cmd, none).ok());
  // With several stray words, the first one is named.
  EXPECT_EQ(NoArgs().Validate(cmd, two).Message(), "unknown command \"a\" for \"show\"");
  EXPECT_TRUE(ExactArgs(1).Validate(cmd, one).ok());
  EXPECT_EQ(ExactArgs(2).Validate(cmd, one).Message(), "accepts 2 arg(s), received 1");
  EXPECT_TRUE(ArbitraryArgs().Validate(cmd, two).ok());
  EXPECT_TRUE(ArgRule{}.Validate(cmd, two).ok());  // a leaf by default takes any words
  const Error odd = Error::New("odd");
  // The rule returns the function's own error without wrapping it, so it compares equal to `odd`.
  // One word gives 1 % 2 == 1 and fails; two words give 0 and pass.
  ArgRule custom = CustomArgs(
      [&](const Command&, const ArgList& args) { return args.size() % 2 == 1 ? odd : Error{}; });
  EXPECT_EQ(custom.Validate(cmd, one), odd);
  EXPECT_TRUE(custom.Validate(cmd, two).ok());
  // From here on cmd has a child, and the default rule reports a stray word as an unknown command.
  // The check of ArgRule{} above needs a leaf, so this line has to stay below it.
  cmd.AddCommand(std::make_unique<Command>("sub"));
  EXPECT_EQ(ArgRule{}.Validate(cmd, one).Message(), "unknown command \"a\" for \"show\"");
}

TEST(CommandExecute, RunsStepsInOrder) {
  Tree tree;
  tree.show->SetPreRun(tree.Record("pre"));
  tree.show->SetPostRun(tree.Record("post"));
  // Added to show, so it is expected after root's initializer. Both receive the same selected
  // command.
  tree.show->AddInitializer([&](Command& cmd) {
    tree.events.push_back("init-show " + cmd.Name());
    return Error{};
  });
  ASSERT_TRUE(tree.Execute({"config", "show", "yaml"}).ok());
  // The complete list is compared, so an extra, missing or misplaced step fails the test.
  // Initializer events have no brackets because initializers receive no argument list.
  EXPECT_EQ(
      tree.events,
      (std::vector<std::string>{
          "init tessaly config show", "init-show show", "root-ppre tessaly config show [yaml]",
          "pre tessaly config show [yaml]", "run tessaly config show [yaml]",
          "post tessaly config show [yaml]", "root-ppost tessaly config show [yaml]"}));
}

TEST(CommandExecute, NearestPersistentHookRuns) {
  Tree tree;
  // config is the parent of show and so nearer than root. Its hooks replace root's instead of
  // adding to them, so no root-ppre or root-ppost event may appear.
  tree.config->SetPersistentPreRun(tree.Record("config-ppre"));
  tree.config->SetPersistentPostRun(tree.Record("config-ppost"));
  ASSERT_TRUE(tree.Execute({"config", "show", "yaml"}).ok());
  EXPECT_EQ(tree.events,
            (std::vector<std::string>{
                "init tessaly config show", "config-ppre tessaly config show [yaml]",
                "run tessaly config show [yaml]", "config-ppost tessaly config show [yaml]"}));
}

TEST(CommandExecute, FirstFailingStepEndsTheExecution) {
  const Error boom = Error::New("boom");
  // Builds a step that logs the bare `what`, without a command path, and then fails. It holds a
  // reference to the tree and must not run after that tree is gone; `what` and `boom` are copied.
  const auto failing = [&](Tree& tree, std::string what) {
    return [&tree, what, boom](Command&, const ArgList&) -> Error {
      tree.events.push_back(what);
      return boom;
    };
  };
  struct Case {
    std::string failing_step;
    std::vector<std::string> events;
  };
  // Each list ends with the failing step. For "post" this means that root-ppost is missing too: a
  // failure also skips the persistent post-run hook.
  const Case cases[] = {
      {"init", {"init"}},
      {"ppre", {"ppre"}},
      {"pre", {"root-ppre tessaly version", "pre"}},
      {"run", {"root-ppre tessaly version", "run"}},
      {"post", {"root-ppre tessaly version", "run tessaly version", "post"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_step);
    Tree tree;
    // With usage silenced, the error stream holds just the one line compared at the end of the
    // loop.
    tree.root.SetSilenceUsage(true);
    // An initializer takes no argument list, so the steps made by `failing` do not fit here and
    // the body is written out.
    if (c.failing_step == "init") {
      tree.version->AddInitializer([&](Command&) {
        tree.events.push_back("init");
        return boom;
      });
    }
    // This replaces the recording hook that Tree installed, which is why the "ppre" case expects
    // no "root-ppre" event. The "run" case replaces its recording step in the same way.
    if (c.failing_step == "ppre") tree.root.SetPersistentPreRun(failing(tree, "ppre"));
    if (c.failing_step == "pre") tree.version->SetPreRun(failing(tree, "pre"));
    if (c.failing_step == "run") tree.version->SetRun(failing(tree, "run"));
    if (c.failing_step == "post") tree.version->SetPostRun(failing(tree, "post"));
    EXPECT_EQ(tree.Execute({"version"}), boom);
    // Root's initializer logs this event ahead of the failing step in every case; removing it
    // keeps the expected lists short.
    std::erase(tree.events, "init tessaly version");
    EXPECT_EQ(tree.events, c.events);
    EXPECT_EQ(tree.err.str(), "Error: boom\n");
  }
}

TEST(CommandExecute, InitializerErrorComesBeforeArgumentCheck) {
  Tree tree;
  const Error boom = Error::New("boom");
  tree.root.AddInitializer([&](Command&) { return boom; });
  // The same command line also breaks show's rule of exactly one argument. Getting `boom` and not
  // "accepts 1 arg(s), received 0" proves which check comes first.
  EXPECT_EQ(tree.Execute({"config", "show"}), boom);
}

TEST(CommandExecute, HelpVersionAndHelpOnlyCommandsSkipInitializers) {
  struct Case {
    std::vector<std::string> args;
    std::string output_start;
  };
  // Help is answered before the argument rule as well: show takes exactly one word, yet "config
  // show -h a b" succeeds. config and generate have no run step, so selecting them alone prints
  // their help.
  const Case cases[] = {
      {{"--help"}, "tessaly is a controller.\n\nIt runs all reconcilers.\n\nUsage:\n"},
      {{"-h"}, "tessaly is a controller."},
      {{"config", "show", "--help"}, "Display the configuration\n\nUsage:\n  tessaly config show"},
      {{"config", "show", "-h", "a", "b"}, "Display the configuration\n\nUsage:\n"},
      {{"version", "--verbose", "-h"}, "Print version information\n\nUsage:\n  tessaly version"},
      {{"--version"}, "tessaly version 1.2.3\n"},
      {{"--dry-run", "--version"}, "tessaly version 1.2.3\n"},
      {{"config"}, "Manage configuration options\n\nUsage:\n  tessaly config [command]\n"},
      {{"generate"}, "Generate resources\n\nUsage:\n  tessaly generate [command]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Tree tree;
    ASSERT_TRUE(tree.Execute(c.args).ok());
    EXPECT_TRUE(tree.out.str().starts_with(c.output_start)) << tree.out.str();
    // An empty list covers root's persistent hooks too, not just the initializers.
    EXPECT_TRUE(tree.events.empty()) << Join(tree.events);
    EXPECT_EQ(tree.err.str(), "");
  }
  // The loop compares the start of the output; this checks that the version line is the whole of
  // it.
  Tree tree;
  ASSERT_TRUE(tree.Execute({"--version"}).ok());
  EXPECT_EQ(tree.out.str(), "tessaly version 1.2.3\n");
}

TEST(CommandExecute, VersionOptionOnlyWithAVersionText) {
  Command root("tool");
  std::ostringstream out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  bool ran = false;
  // `ran` must stay false through both executions: the first ends at the unknown flag, the second
  // after printing the version.
  root.SetRun([&](Command&, const ArgList&) {
    ran = true;
    return Error{};
  });
  EXPECT_EQ(root.Execute(std::vector<std::string>{"--version"}).Message(),
            "unknown flag: --version");
  // Unlike Tree, this command adds no version option itself; setting the text is what makes the
  // flag known. `out` then holds the version line alone, since the earlier failure was written to
  // `err`.
  root.SetVersion("2.0");
  ASSERT_TRUE(root.Execute(std::vector<std::string>{"--version"}).ok());
  EXPECT_EQ(out.str(), "tool version 2.0\n");
  EXPECT_FALSE(ran);
}

TEST(CommandExecute, HelpCommand) {
  Tree tree;
  // The topic words are resolved like command names, so the alias conf leads to config and from
  // there to show.
  ASSERT_TRUE(tree.Execute({"help", "conf", "show"}).ok());
  EXPECT_TRUE(tree.out.str().starts_with("Display the configuration\n\nUsage:\n"))
      << tree.out.str();
  // It is an ordinary command: initializers and hooks run.
  EXPECT_EQ(tree.events.front(), "init tessaly help");

  Tree root_help;
  ASSERT_TRUE(root_help.Execute({"help"}).ok());
  EXPECT_TRUE(root_help.out.str().starts_with("tessaly is a controller.")) << root_help.out.str();

  Tree unknown;
  // Although config exists, the message quotes the complete topic and not just the word that
  // failed.
  EXPECT_EQ(unknown.Execute({"help", "config", "nope"}).Message(),
            "unknown help topic \"config nope\"");
}

TEST(CommandExecute, ErrorAndUsageOutputFollowTheSwitches) {
  const Error boom = Error::New("boom");
  {
    Tree tree;
    // Drops the "Error:" line but neither the usage text nor the returned error.
    tree.root.SetSilenceErrors(true);
    EXPECT_FALSE(tree.Execute({"--nope"}).ok());
    EXPECT_TRUE(tree.err.str().starts_with("Usage:\n  tessaly [flags]\n")) << tree.err.str();
  }
  {
    // A pre-run step that silences usage keeps run errors free of it.
    Tree tree;
    tree.root.SetSilenceErrors(true);
    // The hook gets the selected command, so the switch is set on version and not on root. It
    // still counts for the run step that fails afterwards, so the decision to print usage has to
    // be made after the steps.
    tree.root.SetPersistentPreRun([](Command& cmd, const ArgList&) {
      cmd.SetSilenceUsage(true);
      return Error{};
    });
    tree.version->SetRun([&](Command&, const ArgList&) { return boom; });
    EXPECT_EQ(tree.Execute({"version"}), boom);
    EXPECT_EQ(tree.err.str(), "");
    // Argument errors come before that step, so their usage is printed.
    EXPECT_FALSE(tree.Execute({"config", "show"}).ok());
    // `err` was empty after the first execution, so its contents now come from the second one.
    EXPECT_TRUE(tree.err.str().starts_with("Usage:\n  tessaly config show <extension> [flags]\n"))
        << tree.err.str();
  }
}

TEST(CommandExecute, FailedWriteIsAnError) {
  Tree tree;
  // Writes to a stream with badbit set fail, and nothing here clears the bit, so both executions
  // below meet the same broken stream.
  tree.out.setstate(std::ios::badbit);
  EXPECT_EQ(tree.Execute({"--help"}).Message(), "unable to write output");
  EXPECT_EQ(tree.Execute({"--version"}).Message(), "unable to write output");
}

TEST(CommandExecute, ExceptionsFromStepsBecomeErrors) {
  Tree tree;
  tree.root.SetSilenceUsage(true);
  // The explicit return type is needed: a lambda body that only throws would be deduced to return
  // void. The exception's own text has to follow the prefix in the resulting message.
  tree.version->SetRun([](Command&, const ArgList&) -> Error { throw std::runtime_error("bad"); });
  EXPECT_EQ(tree.Execute({"version"}).Message(), "unexpected failure: bad");
}

TEST(CommandTree, WalksAndInheritsOptions) {
  Tree tree;
  EXPECT_EQ(tree.show->Parent(), tree.config);
  EXPECT_EQ(&tree.show->Root(), &tree.root);
  EXPECT_EQ(tree.show->CommandPath(), "tessaly config show");
  EXPECT_EQ(tree.show->Name(), "show");
  EXPECT_EQ(tree.show->UseLine(), "tessaly config show <extension> [flags]");
  // Find walks down from root one word at a time, accepts aliases, and gives a null pointer for an
  // unknown word.
  EXPECT_EQ(tree.root.Find(std::vector<std::string>{"conf", "show"}), tree.show);
  EXPECT_EQ(tree.root.Find(std::vector<std::string>{"nope"}), nullptr);
  EXPECT_TRUE(tree.config->IsAvailable());
  EXPECT_FALSE(tree.generate->IsAvailable());
  // No stream was set on show, so Out() has to lead to the one given to root.
  EXPECT_EQ(&tree.show->Out(), &tree.out);

  // The persistent options of the root, sorted, without the one the command itself redefines.
  tree.show->LocalOptions().AddString("log-level", 0, "", "own level");
  std::vector<std::string> inherited;
  for (const Option* o : tree.show->InheritedOptions()) inherited.push_back(o->Name());
  EXPECT_EQ(inherited, (std::vector<std::string>{"config", "dry-run", "kubeconfig",
                                                 "nameserver-port", "requeue", "secret"}));
  // Sets an inherited option before the command names and log-level after them. The value "x" goes
  // to the nearer definition, the one just added to show, so root's log-level keeps "warning".
  ASSERT_TRUE(tree.Execute({"--requeue=1m", "config", "show", "--log-level", "x", "yaml"}).ok());
  // Both lookups give the same object and not a copy, so a value set below root is visible from
  // root.
  EXPECT_EQ(tree.show->LookupOption("requeue"), tree.root.LookupOption("requeue"));
  EXPECT_EQ(tree.root.LookupOption("requeue")->AsDuration(), 1min);
  EXPECT_TRUE(tree.root.LookupOption("requeue")->Changed());
  EXPECT_EQ(tree.root.LookupOption("log-level")->AsString(), "warning");
  EXPECT_EQ(tree.show->LookupOption("log-level")->AsString(), "x");
}

// The visible persistent options of the tree's root, sorted by name, as help lists them.
const std::string kRootPersistentLines =
    R"(  -c, --config string          Load configuration from this file.
      --dry-run                Run in noop.
  -k, --kubeconfig string      Path to a kubeconfig.
      --log-level string       Define minimum log level. (default "warning")
      --nameserver-port uint   Port of the nameserver. (default 53)
  -r, --requeue duration       Period to requeue. (default 5m0s)
)";

TEST(CommandHelp, RootHelpText) {
  Tree tree;
  ASSERT_TRUE(tree.Execute({"--help"}).ok());
  // Root inherits nothing, so its persistent options share the Flags table with the local ones and
  // there is no Global Flags section. The widest left part, "      --nameserver-port uint", has 8
  // + 15 + 5 = 28 characters; with a gap of 3, usage texts start after 31. The hidden generate and
  // secret must not appear.
  EXPECT_EQ(tree.out.str(),
            R"(tessaly is a controller.

It runs all reconcilers.

Usage:
  tessaly [flags]
  tessaly [command]

Examples:
  tessaly --dry-run

Available Commands:
  config    Manage configuration options
  help      Help about any command
  version   Print version information

Flags:
      --version                Print version information
  -h, --help                   help for tessaly
)" + kRootPersistentLines +
                R"(
Use "tessaly [command] --help" for more information about a command.
)");
}

TEST(CommandHelp, SubCommandHelpTexts) {
  Tree tree;
  ASSERT_TRUE(tree.Execute({"config"}).ok());
  // The two option tables are aligned separately: the Flags column starts after 12 + 3 characters,
  // the global one after 31. The shared kRootPersistentLines fits both here and in root's help
  // because no local option of root is wider than the nameserver-port row.
  EXPECT_EQ(tree.out.str(), R"(Manage configuration options

Usage:
  tessaly config [command]

Aliases:
  config, conf

Available Commands:
  show   Display the configuration

Flags:
  -h, --help   help for config

Global Flags:
)" + kRootPersistentLines + R"(
Use "tessaly config [command] --help" for more information about a command.
)");

  // A hidden command still has its help; its hidden parent's children are listed.
  Tree hidden;
  ASSERT_TRUE(hidden.Execute({"gen", "--help"}).ok());
  EXPECT_NE(hidden.out.str().find("Available Commands:\n  doc   Generate documentation\n"),
            std::string::npos)
      << hidden.out.str();

  Tree version;
  ASSERT_TRUE(version.Execute({"version", "-h"}).ok());
  // verbose comes before buildinfo because that is the order in which they were added.
  EXPECT_NE(version.out.str().find("Flags:\n"
                                   "  -h, --help        help for version\n"
                                   "  -v, --verbose     Print verbose version info\n"
                                   "  -b, --buildinfo   Print build information\n"),
            std::string::npos)
      << version.out.str();
}

TEST(CommandHelp, MultiLineUsageAndDefaults) {
  // The command is never executed, yet the expected text has a --help row, so UsageText() alone
  // must be enough to get it listed.
  Command cmd("tool");
  cmd.LocalOptions().AddBool("on", 0, true, "Enabled.");
  // The default follows the last line of the usage text, and the second line is indented to the
  // usage column. The widest left part is "      --quoted string" with 8 + 6 + 7 = 21 characters,
  // which with the gap of 3 makes 24 spaces.
  cmd.LocalOptions().AddInt("year", 'y', -1, "The year.\nSecond line.");
  cmd.LocalOptions().AddString("empty", 0, "", "No default.");
  // The quote inside the default has to come out escaped, between the quotes added for strings.
  cmd.LocalOptions().AddString("quoted", 0, "a\"b", "Quoted.");
  EXPECT_EQ(cmd.UsageText(), R"(Usage:
  tool [flags]

Flags:
      --on              Enabled. (default true)
  -y, --year int        The year.
                        Second line. (default -1)
      --empty string    No default.
      --quoted string   Quoted. (default "a\"b")
  -h, --help            help for tool
)");
}

}  // namespace
}  // namespace tessaly::command
