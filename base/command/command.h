// A tree of sub-commands in the usual `tool [command] [flags]` shape.
//
// Each `Command` has a use line (its first word is the name), aliases, help texts, a rule for its
// positional arguments, steps that may fail (persistent pre-run, pre-run, run, post-run, persistent
// post-run), local options and persistent options that every command below it accepts as well.
// `Execute` on any command of the tree parses the words of a command line from the root, selects
// the command they name and runs it in this order:
//
//   1. find the command and parse its options; a parse error, an unknown command or a stray word
//      for a command with sub-commands ends here;
//   2. --help prints the help, --version on the root prints the version line, and a command without
//      a run step prints its help; each ends successfully, before any initializer;
//   3. the initializers of the root and of every command down to the selected one;
//   4. the check of the positional arguments;
//   5. the nearest persistent pre-run step (the command's own, else its parent's, and so on);
//   6. pre-run, run, post-run;
//   7. the nearest persistent post-run step.
//
// The first failing step ends the execution with its error. The error is written to the error
// stream as "Error: ..." unless errors are silenced, then the usage text unless usage is silenced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/command/option.h"
#include "utils/error/error.h"

namespace tessaly::command {

class Command;

using ArgList = std::vector<std::string>;
// A step of one execution, given the executing command and its positional arguments.
using Step = std::function<Error(Command& cmd, const ArgList& args)>;
// Runs once per execution, after the options were parsed and before the positional arguments are
// checked; given the executing command.
using Initializer = std::function<Error(Command& cmd)>;

// The rule for a command's positional arguments.
struct ArgRule {
  enum class Kind : std::uint8_t {
    kDefault,  // none for a command with sub-commands, any for the others
    kNone,
    kExact,
    kAny,
    kCustom,
  };
  using Check = std::function<Error(const Command& cmd, const ArgList& args)>;

  Kind kind = Kind::kDefault;
  std::size_t count = 0;  // for kExact
  Check check;            // for kCustom

  // kNone: unknown command "x" for "tessaly config"; kExact: accepts 1 arg(s), received 2.
  Error Validate(const Command& cmd, const ArgList& args) const;
};

ArgRule NoArgs();
ArgRule ExactArgs(std::size_t n);
ArgRule ArbitraryArgs();
ArgRule CustomArgs(ArgRule::Check check);

class Command {
 public:
  explicit Command(std::string use = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Texts.
  const std::string& Use() const { return use_; }
  void SetUse(std::string use) { use_ = std::move(use); }
  // The first word of the use line.
  std::string Name() const;
  const std::vector<std::string>& Aliases() const { return aliases_; }
  void SetAliases(std::vector<std::string> aliases) { aliases_ = std::move(aliases); }
  // True when `word` is the name or one of the aliases.
  bool IsNamed(std::string_view word) const;
  const std::string& Short() const { return short_; }
  void SetShort(std::string text) { short_ = std::move(text); }
  const std::string& Long() const { return long_; }
  void SetLong(std::string text) { long_ = std::move(text); }
  const std::string& Example() const { return example_; }
  void SetExample(std::string text) { example_ = std::move(text); }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  // The version text of a root command; when not empty, the root accepts --version.
  const std::string& Version() const { return version_; }
  void SetVersion(std::string version) { version_ = std::move(version); }
  // "<name> version <version text>\n", as --version prints it.
  std::string VersionLine() const;

  // ---- Positional arguments.
  const ArgRule& ArgsRule() const { return args_rule_; }
  void SetArgs(ArgRule rule) { args_rule_ = std::move(rule); }
  // The values offered by shell completion for the positional arguments.
  const std::vector<std::string>& ValidArgs() const { return valid_args_; }
  void SetValidArgs(std::vector<std::string> values) { valid_args_ = std::move(values); }

  // ---- Annotations.
  std::map<std::string, std::string>& Annotations() { return annotations_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }

  // ---- Steps.
  const Step& PersistentPreRun() const { return persistent_pre_run_; }
  void SetPersistentPreRun(Step step) { persistent_pre_run_ = std::move(step); }
  const Step& PreRun() const { return pre_run_; }
  void SetPreRun(Step step) { pre_run_ = std::move(step); }
  const Step& Run() const { return run_; }
  void SetRun(Step step) { run_ = std::move(step); }
  const Step& PostRun() const { return post_run_; }
  void SetPostRun(Step step) { post_run_ = std::move(step); }
  const Step& PersistentPostRun() const { return persistent_post_run_; }
  void SetPersistentPostRun(Step step) { persistent_post_run_ = std::move(step); }
  bool Runnable() const { return static_cast<bool>(run_); }
  void AddInitializer(Initializer init) { initializers_.push_back(std::move(init)); }

  // ---- Options.
  // Options of this command alone.
  OptionSet& LocalOptions() { return local_; }
  // Options of this command that every command below it accepts too.
  OptionSet& PersistentOptions() { return persistent_; }
  // Local then persistent options of this command, each set in its help order. Adds the --help
  // option (and --version on a root with a version text) first when the command has none.
  std::vector<Option*> NonInheritedOptions();
  // Persistent options of the ancestors, nearest first, without those whose name a closer command
  // defines again.
  std::vector<Option*> InheritedOptions() const;
  // The option of that name or shorthand this command accepts: its own first, then inherited.
  Option* LookupOption(std::string_view name) const;
  Option* LookupShorthand(char shorthand) const;

  // ---- Tree.
  // Attaches `child` below this command and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // In the order they were added.
  std::vector<Command*> Children() const;
  bool HasChildren() const { return !children_.empty(); }
  // The child named `word` (by name or alias), or nullptr.
  Command* Child(std::string_view word) const;
  // Follows `path` (command names or aliases) down from this command; nullptr when a word names
  // no child.
  Command* Find(std::span<const std::string> path);
  // The names from the root down: "tessaly config show".
  std::string CommandPath() const;
  // The parent's command path, the use line and " [flags]" when the command accepts options.
  std::string UseLine();
  // Not hidden, not the help command, and runnable or with available sub-commands.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;
  // The `help [command]` command that Execute adds to a root with sub-commands.
  bool IsHelpCommand() const;
  // Adds `help [command]` to a root with sub-commands unless a child is named help already.
  void AddHelpCommand();

  // ---- Output.
  // The command's streams; unset, they are the parent's, and standard output and error at the root.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;
  bool SilenceErrors() const { return silence_errors_; }
  void SetSilenceErrors(bool silence) { silence_errors_ = silence; }
  bool SilenceUsage() const { return silence_usage_; }
  void SetSilenceUsage(bool silence) { silence_usage_ = silence; }

  // ---- Help.
  // The long help (else the short help), an empty line and the usage text.
  std::string HelpText();
  // Usage, aliases, examples, available commands, flags, global flags.
  std::string UsageText();

  // ---- Execution.
  // Parses `args` (the words after the program name) from the root and runs the selected command.
  // Returns the error of the first failing step.
  Error Execute(std::span<const std::string> args);

 private:
  void AddDefaultOptions();
  static Error ExecuteSelected(Command& cmd, const ArgList& args);

  std::string use_;
  std::vector<std::string> aliases_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::string version_;
  bool hidden_ = false;
  ArgRule args_rule_;
  std::vector<std::string> valid_args_;
  std::map<std::string, std::string> annotations_;

  Step persistent_pre_run_;
  Step pre_run_;
  Step run_;
  Step post_run_;
  Step persistent_post_run_;
  std::vector<Initializer> initializers_;

  OptionSet local_;
  OptionSet persistent_;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  Command* help_command_ = nullptr;

  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool silence_errors_ = false;
  bool silence_usage_ = false;
};

}  // namespace tessaly::command
