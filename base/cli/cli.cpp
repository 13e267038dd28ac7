/*
 * Builds a program's command tree with its standard commands and runs it once. New creates the
 * root, adds completion, config, generate and version, and marks the root with annotations that
 * the predicates read later. Run binds the root's options to the settings store and executes the
 * tree; the initializer then loads the configuration, and the persistent pre-run sets up logging
 * and signal handling before the command itself runs. The standard commands count as
 * nonoperational and skip logging and signals. The store, the root and its annotations are shared
 * by all these steps.
 */
#include "base/cli/cli.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/cli/signals.h"
#include "base/gen/completion.h"
#include "base/gen/config.h"
#include "base/gen/docs.h"
#include "base/log/log.h"
#include "base/log/setup.h"
#include "base/profiling/server.h"
#include "base/settings/codec.h"
#include "base/version/version.h"
#include "utils/conv/join.h"
#include "utils/file/file.h"

namespace tessaly::cli {

namespace {

using command::ArgList;
using command::Command;

// One name for three uses: the command line option, the environment variable derived from it and
// the key in the store.
constexpr std::string_view kConfigKey = "config";
constexpr std::string_view kAnnotationType = "type";
constexpr std::string_view kAnnotationPrimary = "primary";
constexpr std::string_view kAnnotationCommonName = "commonname";
// The presence of this key is what counts; IsOperational does not look at its value.
constexpr std::string_view kAnnotationNonoperational = "nonoperational";

const log::Logger& Logger() { return log::PackageLogger(); }

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

// $HOME, else the home directory of the user's account entry; empty when neither is known.
std::string HomeDir() {
  // A HOME that is set but empty counts as unset and falls through to the account entry.
  if (std::string home = Env("HOME"); !home.empty()) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r puts the strings of the entry in this buffer, so pw_dir is valid only as long as it
  // lives; the return copies the path out in time.
  std::string buffer(16384, '\0');
  // A return of 0 does not mean that an entry was found: for an unknown user the call succeeds and
  // leaves found null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

Error WriteOut(std::ostream& out, std::string_view bytes) {
  out << bytes;
  // Flushing before the check brings errors of buffered output to light here and not after success
  // was returned.
  out.flush();
  if (!out) return Error::New("unable to write output");
  return {};
}

// The configuration generators end the process on a failed write; other errors are returned.
Error FatalOnOutputError(Error err) {
  if (Is(err, gen::ErrOutputPrint)) log::Fatal("unable to output print", "error", err);
  return err;
}

std::unique_ptr<Command> NewCommand(std::string use, std::string short_help, command::ArgRule args,
                                    std::vector<std::string> aliases = {}) {
  auto cmd = std::make_unique<Command>(std::move(use));
  cmd->SetShort(std::move(short_help));
  cmd->SetArgs(std::move(args));
  cmd->SetAliases(std::move(aliases));
  return cmd;
}

Error daemonPreRunE(Command& cmd, const ArgList& /*args*/) {
  // Logged as a warning so that it passes the default minimum level, which initLog sets to
  // "warning".
  Logger().Warn("starting daemon", "command", cmd.Name(), "version", version::Version);
  Logger().Debug("verbose version info", "version_info", version::MapInf());
  return {};
}

// GracefulShutdown calls this through cmd.PostRun(), so a stop by signal is logged too.
Error daemonPostRunE(Command& cmd, const ArgList& /*args*/) {
  Logger().Warn("stopping daemon", "command", cmd.Name(), "version", version::Version);
  Logger().Debug("verbose version info", "version_info", version::MapInf());
  return {};
}

}  // namespace

// ---- Tree.

Cli::Cli(settings::StoreOptions options) : store_(std::move(options)) {}

Cli::~Cli() = default;

// Builds a name that serves both as option and as store key. With the delimiter ".", "log" and
// "level" give "log.level"; the longer overload applies this twice.
std::string Cli::Key(std::string_view first, std::string_view second) const {
  return std::string(first) + store_.KeyDelimiter() + std::string(second);
}

std::string Cli::Key(std::string_view first, std::string_view second,
                     std::string_view third) const {
  return Key(Key(first, second), third);
}

// initRoot has to come first, because the other init calls add their commands and options to
// *root_. The annotations and ToDaemon follow for the same reason.
std::unique_ptr<Cli> New(std::string_view program_type, bool primary,
                         std::string_view key_delimiter,
                         const std::vector<std::string>& env_replacements,
                         std::string_view common_name) {
  settings::StoreOptions options;
  // An empty delimiter keeps the default of StoreOptions.
  if (!key_delimiter.empty()) options.key_delimiter = std::string(key_delimiter);
  if (!env_replacements.empty()) {
    // The replacements come as a flat list of from and to: four strings make two pairs. An odd
    // count is a mistake in the calling program and ends it at once.
    if (env_replacements.size() % 2 != 0) {
      std::fprintf(stderr, "cli.New: odd number of environment replacements (%zu)\n",
                   env_replacements.size());
      std::abort();
    }
    // The given pairs take the place of the default ones and are not added to them.
    options.env_replacements.clear();
    for (std::size_t i = 0; i < env_replacements.size(); i += 2) {
      options.env_replacements.emplace_back(env_replacements[i], env_replacements[i + 1]);
    }
  }
  std::unique_ptr<Cli> cli(new Cli(std::move(options)));
  cli->initRoot();
  cli->initCmpl();
  cli->initConf();
  cli->initGen();
  cli->initLog();
  cli->initVersion();

  auto& annotations = cli->root_->Annotations();
  annotations[std::string(kAnnotationType)] = std::string(program_type);
  annotations[std::string(kAnnotationPrimary)] = primary ? "true" : "false";
  annotations[std::string(kAnnotationCommonName)] = std::string(common_name);
  // A service gets the daemon hooks on the root itself, along with the profiling options that
  // handleSignals reads.
  if (program_type == kTypeService) cli->ToDaemon(*cli->root_);
  return cli;
}

void Cli::initRoot() {
  root_ = std::make_unique<Command>();
  Command& root = *root_;
  root.SetArgs(command::NoArgs());
  // The fatal record of Run is the only report of a failed command.
  root.SetSilenceErrors(true);
  root.SetVersion(std::string(version::Version));
  root.LocalOptions().AddBool("version", '\0', false, "Print version information");
  root.PersistentOptions().AddString(
      std::string(kConfigKey), 'c', "",
      "Load configuration from this file. The path may be absolute or relative. Supported "
      "extensions: " +
          conv::Join(settings::kExtensions, ", "));
  root.PersistentOptions().SetSortForHelp(true);
  // This hook and the next capture this, so the Cli must stay at its address for as long as the
  // tree can run; New hands it out by pointer.
  root.AddInitializer([this](Command& cmd) { return onCommandInit(cmd); });
  root.SetPersistentPreRun(
      [this](Command& cmd, const ArgList& args) { return persistentPreRunE(cmd, args); });
  store_.SetAllowEmptyEnv(true);
  store_.SetAutomaticEnv(true);
}

void Cli::initCmpl() {
  auto cmpl =
      NewCommand("completion", "Generate a completion script", command::NoArgs(), {"compl"});
  // Without a subcommand the command prints nothing and succeeds.
  cmpl->SetRun([](Command&, const ArgList&) { return Error{}; });

  auto bash = NewCommand("bash", "Generates bash completion script", command::ArbitraryArgs());
  bash->SetLong(
      "To load completion run\n\n. <(... generate completion bash)\n\nTo configure your bash shell "
      "to load completions for each session add to your bashrc\n\n# ~/.bashrc or ~/.profile\n. "
      "<(... generate completion bash)\n");
  // The script is made from the root when the command runs, so it also covers commands that the
  // program added after New.
  bash->SetRun(
      [](Command& cmd, const ArgList&) { return gen::WriteBashCompletion(cmd.Out(), cmd.Root()); });
  auto zsh = NewCommand("zsh", "Generates zsh completion script", command::ArbitraryArgs());
  zsh->SetRun(
      [](Command& cmd, const ArgList&) { return gen::WriteZshCompletion(cmd.Out(), cmd.Root()); });
  auto pwsh =
      NewCommand("powershell", "Generates powershell completion script", command::ArbitraryArgs());
  pwsh->SetRun([](Command& cmd, const ArgList&) {
    return gen::WritePowershellCompletion(cmd.Out(), cmd.Root());
  });
  cmpl->AddCommand(std::move(bash));
  cmpl->AddCommand(std::move(zsh));
  cmpl->AddCommand(std::move(pwsh));
  // The tree owns the command. The kept pointer is there for markIsNonoperational, which
  // recognizes the standard commands by address.
  cmpl_ = &root_->AddCommand(std::move(cmpl));
}

void Cli::initConf() {
  auto conf = NewCommand("config", "Manage configuration options", command::NoArgs(), {"conf"});
  auto show = NewCommand("show <extension>",
                         "Display the currently loaded configuration in specified format",
                         command::ExactArgs(1));
  show->SetValidArgs({settings::kExtensions.begin(), settings::kExtensions.end()});
  show->SetRun([this](Command& cmd, const ArgList& args) { return confShowCmdRun(cmd, args); });
  conf->AddCommand(std::move(show));
  conf_ = &root_->AddCommand(std::move(conf));
}

void Cli::initGen() {
  // Takes ownership and gives it back, so it can wrap a NewCommand call in place.
  const auto hidden = [](std::unique_ptr<Command> cmd) {
    cmd->SetHidden(true);
    return cmd;
  };
  auto generate = hidden(
      NewCommand("generate", "Generate resource based on current available commands and parameters",
                 command::NoArgs(), {"gen"}));

  auto doc = hidden(NewCommand(
      "doc", "Generate a documentation resource, command reference or any other api reference",
      command::NoArgs()));
  auto man = hidden(NewCommand("manpage <directory>", "generate the command reference for manpage",
                               command::ExactArgs(1), {"man"}));
  // Both defaults are worked out when the tree is built, on each start of the program, and not
  // when the command runs.
  man->LocalOptions().AddInt("year", '\0', gen::CurrentYear(), "The year this work was created");
  man->LocalOptions().AddString("current-date", '\0', gen::FormatRfc2822(std::time(nullptr)),
                                "Date of the current version in RFC 2822");
  man->SetRun([](Command& cmd, const ArgList& args) -> Error {
    Command& root = cmd.Root();
    auto header = gen::MakeManHeader(
        root, cmd.LookupOption("year")->AsInt(), cmd.LookupOption("current-date")->AsString(),
        gen::CurrentYear(), "Copyright (c) the " + root.Name() + " authors");
    // A bad year or date ends the command before any page is written.
    if (!header) return header.error();
    return gen::WriteManPages(root, args.front(), *header);
  });
  auto md = hidden(NewCommand("markdown <directory>", "generate the command reference in markdown",
                              command::ExactArgs(1), {"md"}));
  md->SetRun([](Command& cmd, const ArgList& args) {
    return gen::WriteMarkdownPages(cmd.Root(), args.front());
  });
  doc->AddCommand(std::move(man));
  doc->AddCommand(std::move(md));

  auto conf =
      hidden(NewCommand("config", "Generate a configuration file", command::NoArgs(), {"conf"}));
  auto env = hidden(NewCommand("env", "generate an environment config file", command::NoArgs()));
  env->LocalOptions().AddBool("only-config", '\0', false, "Only output the config field");
  // Captures this because the generator needs the store as well as the tree; the documentation
  // commands manage with cmd.Root().
  env->SetRun([this](Command& cmd, const ArgList&) {
    return FatalOnOutputError(
        gen::WriteEnvConfig(cmd.Out(), *root_, store_, cmd.LookupOption("only-config")->AsBool()));
  });
  auto yaml = hidden(NewCommand("yaml", "generate a yaml configuration file", command::NoArgs()));
  yaml->SetRun([this](Command& cmd, const ArgList&) {
    return FatalOnOutputError(gen::WriteYamlConfig(cmd.Out(), *root_, store_));
  });
  auto toml = hidden(NewCommand("toml", "generate a toml config file", command::NoArgs()));
  toml->SetRun([this](Command& cmd, const ArgList&) {
    return FatalOnOutputError(gen::WriteTomlConfig(cmd.Out(), *root_, store_));
  });
  auto usage = hidden(NewCommand("usage <extension>", "Output the usage fields in specified format",
                                 command::ExactArgs(1)));
  usage->SetValidArgs({"json"});
  // The format is checked before the run, which writes JSON without looking at its argument.
  usage->SetPreRun(gen::CheckUsageFormat);
  usage->SetRun([](Command& cmd, const ArgList&) {
    return gen::WriteUsageJson(cmd.Root().Out(), cmd.Root());
  });
  conf->AddCommand(std::move(env));
  conf->AddCommand(std::move(yaml));
  conf->AddCommand(std::move(toml));
  conf->AddCommand(std::move(usage));

  generate->AddCommand(std::move(doc));
  generate->AddCommand(std::move(conf));
  gen_ = &root_->AddCommand(std::move(generate));
}

// The option names come from Key, and setupLogger asks the store for the same names. Renaming one
// here means renaming it there.
void Cli::initLog() {
  command::OptionSet& options = root_->PersistentOptions();
  options.AddString(Key("log", "level"), '\0', "warning",
                    "Define minimum log level, one of: " + conv::Join(log::LogLevels, ", ") + ".");
  options.AddString(Key("log", "target"), '\0', "stderr",
                    "Define log output target, one of: stdout, stderr, file.");
  options.AddString(Key("log", "format"), '\0', "pretty",
                    "Define log format, one of: json, keyvalue, pretty.");
  options.AddString(Key("log", "file", "path"), '\0', "",
                    Sprintf("Path to log file. Only required if --log%starget is set to file.",
                            store_.KeyDelimiter()));
}

void Cli::initVersion() {
  auto cmd = NewCommand("version", "Print version information", command::ArbitraryArgs());
  cmd->PersistentOptions().AddBool("verbose", 'v', false, "Print verbose version info");
  cmd->PersistentOptions().AddBool("buildinfo", 'b', false,
                                   "Print the build information embedded in the program");
  cmd->SetRun([this](Command& c, const ArgList&) {
    const version::Output output = version::SelectOutput(c.LookupOption("verbose")->AsBool(),
                                                         c.LookupOption("buildinfo")->AsBool());
    return version::Print(root_->Out(), output, root_->Use(), root_->Name());
  });
  version_ = &root_->AddCommand(std::move(cmd));
}

// Called only through ToDaemon, so these options are missing in a program that is no service;
// handleSignals therefore checks the type before it reads them.
void Cli::initProfiling() {
  command::OptionSet& options = root_->PersistentOptions();
  options.AddString(Key("debug", "address"), '\0', std::string(profiling::kDefaultAddress),
                    "Listen address of the profiling server; the signal USR2 switches the server "
                    "on and off.");
  options.AddBool(Key("debug", "autostart"), '\0', false,
                  "Start the profiling server automatically.");
}

// The hooks go on cmd, but the profiling options go on the root, so calling this for a second
// command would add the same option names again.
void Cli::ToDaemon(Command& cmd) {
  cmd.SetPreRun(daemonPreRunE);
  cmd.SetPostRun(daemonPostRunE);
  initProfiling();
}

// ---- Predicates.

bool Is(const Command& cmd, std::string_view type) {
  const auto& annotations = cmd.Root().Annotations();
  const auto it = annotations.find(std::string(kAnnotationType));
  return it != annotations.end() && it->second == type;
}

bool IsOperational(const Command& cmd) {
  return !cmd.Root().Annotations().contains(std::string(kAnnotationNonoperational));
}

void Cli::markIsNonoperational(const Command& cmd) {
  // Compares addresses and not names, so a program's own command that is also called "config"
  // somewhere in the tree is not taken for the standard one.
  if (&cmd == cmpl_ || &cmd == conf_ || &cmd == gen_ || &cmd == version_) {
    root_->Annotations()[std::string(kAnnotationNonoperational)] = "true";
  }
}

// ---- One execution.

Error Cli::onCommandInit(Command& /*cmd*/) {
  auto& annotations = root_->Annotations();
  // A reference into the map: the fallback below is stored in the annotation and is seen by later
  // readers.
  std::string& common_name = annotations[std::string(kAnnotationCommonName)];
  if (common_name.empty()) common_name = root_->Name();

  std::string name = root_->PersistentOptions().Lookup(kConfigKey)->AsString();
  // The option wins over the environment variable, which is looked up only when the option is
  // empty.
  if (name.empty()) name = Env(store_.EnvName(kConfigKey));

  if (!name.empty()) {
    store_.SetConfigFile(name);
  } else {
    // For the common name "demo" and the home /home/u the directories are /home/u/.local/demo and
    // then /etc/demo. Without a common name they are /home/u/.local and /etc.
    const std::string suffix = common_name.empty() ? "" : "/" + common_name;
    std::vector<std::string> dirs;
    if (const std::string home = HomeDir(); !home.empty())
      dirs.push_back(home + "/.local" + suffix);
    dirs.push_back("/etc" + suffix);
    // The file is looked up by the root's name but the directories by the common name, so programs
    // with one common name can share a directory and still have a file each.
    store_.SetConfigSearch(root_->Name(), std::move(dirs));
  }
  if (Error err = store_.ReadConfig()) {
    // A file that was asked for by name must load. When the directories were merely searched, an
    // error leaves a debug record and the program goes on.
    if (!name.empty()) log::Fatal("unable to read config", "error", err);
    Logger().Debug("no config file loaded", "error", err);
  }
  // Records the name that was used, also when it came from the environment; it is empty when the
  // directories were searched.
  store_.SetString(kConfigKey, name);
  return {};
}

Error Cli::setupLogger() {
  std::string values[4];
  // The order matches the parameters of SetupLogger below: level, target, format, file path. The
  // first value that cannot be read ends the setup.
  const std::string keys[4] = {Key("log", "level"), Key("log", "target"), Key("log", "format"),
                               Key("log", "file", "path")};
  for (int i = 0; i < 4; ++i) {
    auto value = store_.GetString(keys[i]);
    if (!value) return value.error();
    values[i] = std::move(*value);
  }
  return log::SetupLogger(values[0], values[1], values[2], values[3]);
}

Error Cli::handleSignals(Command& cmd, const ArgList& args) {
  SignalTaskOptions options;
  options.command_name = cmd.Name();
  // The command is held by reference, so it must outlive the signal task; the arguments are copied
  // and do not depend on the caller's list.
  options.shutdown = [&cmd, args] { return GracefulShutdown(cmd, args); };
  options.service = Is(cmd, kTypeService);
  if (options.service) {
    options.debug_address = store_.GetString(Key("debug", "address"));
    options.debug_autostart = store_.GetBool(Key("debug", "autostart"));
  }
  auto task = SignalTask::Start(std::move(options));
  // signals_ is assigned only after a successful start, so a failure leaves it unchanged.
  if (!task) return task.error();
  signals_ = std::move(*task);
  return {};
}

void Cli::StopSignals() {
  // There is no task when a nonoperational command ran or after an earlier stop; the call then
  // does nothing.
  if (signals_) signals_->Stop();
  signals_.reset();
}

Error Cli::persistentPreRunE(Command& cmd, const ArgList& args) {
  // Set before the first step that can fail here, so errors of the setup do not bring up the usage
  // text.
  cmd.SetSilenceUsage(true);
  // Walks up to the root, so that "completion bash" is recognized by its parent, the stored
  // completion command. This has to happen before IsOperational is asked.
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) markIsNonoperational(*c);
  if (IsOperational(cmd)) {
    if (Error err = setupLogger()) return err;
    if (Error err = handleSignals(cmd, args)) return err;
  }
  log::Trace("settings", "settings", store_.AllSettings());
  nlohmann::json annotations = nlohmann::json::object();
  // Copied into a JSON object so that the whole set goes out as one value of the record.
  for (const auto& [key, value] : root_->Annotations()) annotations[key] = value;
  log::Trace("annotations", "annotations", annotations);
  return {};
}

Error Cli::confShowCmdRun(Command& /*cmd*/, const ArgList& args) {
  // The argument names the format; anything else (a path, say) never reaches the file name.
  if (auto format = settings::FormatForExtension(args.front()); !format) return format.error();
  std::string dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Exactly one slash ends up at the end: "/tmp//" is cut to "/tmp" and becomes "/tmp/", while "/"
  // stays as it is.
  if (dir.back() != '/') dir += '/';
  // For a root named "demo" and the argument "yaml" the file is demo-config.yaml in that
  // directory.
  const std::string path = dir + Sprintf("%s-config.%s", root_->Name(), args.front());
  if (Error err = store_.WriteConfigAs(path)) return err;
  // The store writes to a path, so the text to print is read back from there, up to the size limit
  // for configurations.
  auto bytes = file::ReadFile(path, settings::kMaxConfigBytes);
  if (!bytes) return bytes.error();
  return WriteOut(root_->Out(), *bytes);
}

void Cli::Run(std::span<const std::string> args) {
  // Binding comes before Execute because the hooks that run inside it already read option values
  // through the store.
  if (Error err = store_.BindOptions(root_->PersistentOptions())) {
    log::Fatal("Failed to bind persistent flags", "error", err);
  }
  if (Error err = root_->Execute(args)) {
    // Fatal ends the process, so what the command has printed so far is flushed first.
    std::cout.flush();
    log::Fatal("Command execution failed", "error", err);
  }
  // Reached only when the command succeeded.
  StopSignals();
}

void Cli::Run(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Run(args);
}

// Runs the closing hooks of a command that a signal interrupts: first its own PostRun, then one
// persistent hook. An error from the first is returned at once and the persistent hook is skipped.
Error GracefulShutdown(Command& cmd, const ArgList& args) {
  if (cmd.PostRun()) {
    if (Error err = cmd.PostRun()(cmd, args)) return err;
  }
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    // The nearest persistent hook wins, beginning with the command itself, and those further up
    // are not run. It receives the interrupted command, not the one that it was set on.
    if (c->PersistentPostRun()) return c->PersistentPostRun()(cmd, args);
  }
  return {};
}

}  // namespace tessaly::cli
