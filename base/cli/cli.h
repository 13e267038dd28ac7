// The program's command line: one command tree and one layered settings store.
//
//   auto cli = cli::New("service", true, "", {}, "");
//   cli->Root().SetUse("tessaly");
//   cli->Root().PersistentOptions().AddString("domain", 'd', "", "...");
//   cli->Root().SetRun(rootCmdRunE);
//   cli->Run(argc, argv);   // returns when the command succeeded; a failure ends the process
//
// `New` builds the root command with the base options (config, version, the four log options and,
// for programs of type "service", the two profiling options) and the sub-commands completion,
// config, generate and version. One execution runs, in this order: option parsing; --help,
// --version or the help of a command without a run step (each ends there); `onCommandInit` (the
// configuration file); the check of the positional arguments; the root's persistent pre-run step
// (marking the non-operational commands, and for an operational command the logger set-up and the
// signal task); the command's pre-run, run and post-run steps.
//
// The commands completion, config, generate and version, and everything below them, are
// non-operational: they log through the plain default logger, keep the default effect of every
// signal and start no thread. The run command of a "service" program is operational and gets the
// daemon records "starting daemon" and "stopping daemon" around its run step.
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/command/command.h"
#include "base/settings/store.h"
#include "utils/error/error.h"

namespace tessaly::cli {

// Named in front of errors that come from missing or wrong settings, so callers can tell them
// apart through any wrapping.
inline const Error ErrUsageError = Error::New("usage error");

// The program type that gets the daemon hooks and the profiling server.
inline constexpr std::string_view kTypeService = "service";

class SignalTask;

class Cli {
 public:
  ~Cli();
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  settings::Store& Store() { return store_; }
  const settings::Store& Store() const { return store_; }
  command::Command& Root() { return *root_; }

  // A base option name of several words, composed with the key delimiter: Key("log", "level") is
  // "log-level" with the delimiter "-".
  std::string Key(std::string_view first, std::string_view second) const;
  std::string Key(std::string_view first, std::string_view second, std::string_view third) const;

  // Makes `cmd` a daemon: its pre-run step logs "starting daemon", its post-run step "stopping
  // daemon"; the profiling options debug-address and debug-autostart are added to the root.
  void ToDaemon(command::Command& cmd);

  // Binds the root's persistent options into the store and executes `args` (the words after the
  // program name). Returns when the command succeeded, after stopping the signal task if it was
  // started. A failure to bind ends the process with "Failed to bind persistent flags", a failed
  // command with "Command execution failed" (fatal records with "error"; exit status 1).
  void Run(std::span<const std::string> args);
  void Run(int argc, char** argv);

  // Sets the root's annotation "nonoperational" when `cmd` is one of the four base commands
  // completion, config, generate or version (the very objects, not their names).
  void markIsNonoperational(const command::Command& cmd);

  // The configuration file step, run once per execution after the options were parsed: the file
  // named by --config or CONFIG (an unreadable one ends the process with "unable to read config"),
  // else the first of <root name>.<extension> in "$HOME/.local/<commonname>" and
  // "/etc/<commonname>" (none found: the debug record "no config file loaded"). Then the store key
  // `config` holds the named file (empty when searched).
  Error onCommandInit(command::Command& cmd);

  // Builds the process default logger from the log options of the store.
  Error setupLogger();

  // Starts the signal task for the executing command (see signals.h). Blocks SIGINT, SIGTERM and
  // SIGUSR2 in the calling thread first, so it must run before any other thread exists.
  Error handleSignals(command::Command& cmd, const command::ArgList& args);
  // Stops the signal task and the profiling server, if running, and restores the signal mask.
  void StopSignals();

 private:
  friend std::unique_ptr<Cli> New(std::string_view, bool, std::string_view,
                                  const std::vector<std::string>&, std::string_view);
  explicit Cli(settings::StoreOptions options);

  void initRoot();
  void initCmpl();
  void initConf();
  void initGen();
  void initLog();
  void initVersion();
  void initProfiling();

  Error persistentPreRunE(command::Command& cmd, const command::ArgList& args);
  Error confShowCmdRun(command::Command& cmd, const command::ArgList& args);

  settings::Store store_;
  std::unique_ptr<command::Command> root_;
  // The four base commands, recognised by identity.
  const command::Command* cmpl_ = nullptr;
  const command::Command* conf_ = nullptr;
  const command::Command* gen_ = nullptr;
  const command::Command* version_ = nullptr;
  std::unique_ptr<SignalTask> signals_;
};

// Builds the store and the command tree. An empty key delimiter keeps "-"; empty environment
// replacements keep "-" → "_", otherwise they are pairs (old, new) replacing it entirely (an odd
// count is a programming error and stops the process). The root's annotations get "type",
// "primary" and "commonname"; a "service" program becomes a daemon.
std::unique_ptr<Cli> New(std::string_view program_type, bool primary,
                         std::string_view key_delimiter,
                         const std::vector<std::string>& env_replacements,
                         std::string_view common_name);

// True when the root of `cmd` has the program type `type`.
bool Is(const command::Command& cmd, std::string_view type);
// True while the root of `cmd` has not been marked non-operational.
bool IsOperational(const command::Command& cmd);

// Runs the post-run step of `cmd`, then the persistent post-run step of the nearest command from
// `cmd` up to the root that has one; the first error is returned.
Error GracefulShutdown(command::Command& cmd, const command::ArgList& args);

// Requested by the first SIGINT or SIGTERM that the signal task receives; a second one ends the
// process at once with exit status 1. Stop callbacks run on the signal receiving thread and must
// not block.
std::stop_token StopToken();

}  // namespace tessaly::cli
