/*
 * Builds a fixed command tree in memory, with options, aliases, argument rules and completion
 * values but no real work behind any command. MakeTree sets up the root first, then hangs each
 * branch on it through Add, which hands the new command to its parent and returns a reference for
 * further setup. A parent must therefore exist before its children. The root owns the whole tree,
 * and the caller receives it through the returned pointer.
 */
#include "base/gen/test_tree.h"

#include <chrono>

namespace tessaly::gen::fixture {

namespace {

using command::Command;

// Shared run function that succeeds at once, so a command counts as runnable without having any
// effect.
Error Nothing(Command&, const command::ArgList&) { return {}; }

Command& Add(Command& parent, std::string use, std::string short_help,
             std::vector<std::string> aliases = {}, bool runs = true) {
  auto cmd = std::make_unique<Command>(std::move(use));
  cmd->SetShort(std::move(short_help));
  cmd->SetAliases(std::move(aliases));
  // Without a run function the command only groups its children; `config`, `generate`, `doc` and
  // the inner `config` are made this way.
  if (runs) cmd->SetRun(Nothing);
  // Ownership moves to the parent here, leaving `cmd` null, so callers must go on with the
  // returned reference.
  return parent.AddCommand(std::move(cmd));
}

}  // namespace

std::unique_ptr<Command> MakeTree() {
  auto root = std::make_unique<Command>("tessaly");
  root->SetShort("Controller manager of the service group");
  // The blank line gives the long text two paragraphs, unlike the one-line short text.
  root->SetLong(
      "The controller manager of the service group.\n\nIt turns provisions into running services.");
  root->SetVersion("1.2.3");
  root->SetArgs(command::NoArgs());
  root->SetRun(Nothing);
  root->Annotations()["type"] = "service";
  root->Annotations()["primary"] = "true";
  // Local to the root, while the options added through `p` below are persistent.
  root->LocalOptions().AddBool("version", '\0', false, "Print version information");
  command::OptionSet& p = root->PersistentOptions();
  p.SetSortForHelp(true);
  // The only root option with a short letter; '\0' in the others means they have none. Its help
  // text is long enough to need wrapping and lists the same extensions, in the same order, as the
  // completion values of `config show`.
  p.AddString("config", 'c', "",
              "Load configuration from this file. The path may be absolute or relative. Supported "
              "extensions: json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, "
              "env, ini");
  p.AddString("log-level", '\0', "warning",
              "Define minimum log level, one of: trace, debug, info, warning, error.");
  p.AddString("log-target", '\0', "stderr",
              "Define log output target, one of: stdout, stderr, file.");
  p.AddString("log-format", '\0', "pretty", "Define log format, one of: json, keyvalue, pretty.");
  p.AddString("log-file-path", '\0', "",
              "Path to log file. Only required if --log-target is set to file.");
  p.AddString("debug-address", '\0', "127.0.0.1:10001",
              "Listen address of the profiling server; the signal USR2 switches it on and off");
  p.AddBool("debug-autostart", '\0', false, "Start the profiling server at once");
  p.AddString("domain", '\0', "", "Cluster DNS domain");
  // Together with its neighbours this covers duration, unsigned and signed defaults next to the
  // string and bool ones.
  p.AddDuration("requeue", '\0', std::chrono::minutes(5), "Requeue period of the reconcilers");
  p.AddUint("nameserver-port", '\0', 53, "Port of the cluster nameserver");
  p.AddInt("workers", '\0', 2, "Workers per controller");

  // `runs` keeps its default, so this command has both children and a run function of its own.
  Command& completion = Add(*root, "completion", "Generate a completion script", {"compl"});
  completion.SetArgs(command::NoArgs());
  for (const char* shell : {"bash", "zsh", "powershell"}) {
    // Starting with a std::string makes the + signs join text, since two char pointers cannot be
    // added; the first pass gives "Generates bash completion script".
    Add(completion, shell, std::string("Generates ") + shell + " completion script")
        .SetArgs(command::ArbitraryArgs());
  }

  Command& config = Add(*root, "config", "Manage configuration options", {"conf"}, false);
  config.SetArgs(command::NoArgs());
  // The use text carries the argument placeholder after the name, and ExactArgs(1) matches that
  // single placeholder.
  Command& show = Add(config, "show <extension>",
                      "Display the currently loaded configuration in specified format");
  show.SetArgs(command::ExactArgs(1));
  show.SetValidArgs({"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars",
                     "dotenv", "env", "ini"});

  Command& generate =
      Add(*root, "generate", "Generate resource based on current available commands and parameters",
          {"gen"}, false);
  // Set on this command alone; the children added below are not marked hidden themselves.
  generate.SetHidden(true);
  Command& doc = Add(generate, "doc", "Generate a documentation resource", {}, false);
  Command& manpage =
      Add(doc, "manpage <directory>", "generate the command reference for manpage", {"man"});
  manpage.SetArgs(command::ExactArgs(1));
  // Year and date are constants that agree with each other, not values read from the clock, so the
  // defaults are the same on every run.
  manpage.LocalOptions().AddInt("year", '\0', 2024, "The year this work was created");
  manpage.LocalOptions().AddString("current-date", '\0', "Fri, 03 May 2024 10:00:00 +0200",
                                   "Date of the current version in RFC 2822");
  Add(doc, "markdown <directory>", "generate the command reference in markdown", {"md"})
      .SetArgs(command::ExactArgs(1));
  // Shares its name and alias with the root's `config` but sits under `generate`, so only the full
  // path tells the two apart.
  Command& gen_config = Add(generate, "config", "Generate a configuration file", {"conf"}, false);
  // The chain works on the reference Add returns, so `only-config` belongs to `env` and not to its
  // siblings `yaml` and `toml`.
  Add(gen_config, "env", "generate an environment config file")
      .LocalOptions()
      .AddBool("only-config", '\0', false, "Only output the config field");
  Add(gen_config, "yaml", "generate a yaml configuration file");
  Add(gen_config, "toml", "generate a toml config file");
  Command& usage =
      Add(gen_config, "usage <extension>", "Output the usage fields in specified format");
  usage.SetArgs(command::ExactArgs(1));
  usage.SetValidArgs({"json"});

  Command& version = Add(*root, "version", "Print version information");
  version.SetArgs(command::ArbitraryArgs());
  // Persistent options on a command below the root, so the tree has them at two levels.
  version.PersistentOptions().AddBool("verbose", 'v', false, "Print verbose version info");
  version.PersistentOptions().AddBool("buildinfo", 'b', false,
                                      "Print the build information embedded in the program");
  return root;
}

}  // namespace tessaly::gen::fixture
