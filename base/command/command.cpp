/*
 * Implements the command tree and the path of one execution through it. Execute moves to the root,
 * adds the help command, lets the parser select a command and read its options, then hands over to
 * ExecuteSelected for the steps. Parents own their children and children point back up, and that
 * upward link serves option lookup, output streams, command paths and persistent steps. Default
 * options are added lazily, when a command is executed or its options are listed, which is why
 * some methods that look like queries are not const.
 */
#include "base/command/command.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>

#include "base/command/parse.h"

namespace tessaly::command {

namespace {

// Writes `text` and reports a stream that failed to take it.
Error Write(std::ostream& out, std::string_view text) {
  out << text;
  // Flushing makes a failure of buffered output show up before the state is tested.
  out.flush();
  if (!out) return Error::New("unable to write output");
  return {};
}

}  // namespace

// ---- Argument rules.

Error ArgRule::Validate(const Command& cmd, const ArgList& args) const {
  switch (kind) {
    case Kind::kDefault:
      // A command without sub-commands takes any words. With sub-commands it falls through to
      // kNone, where the first stray word is reported as an unknown command.
      if (!cmd.HasChildren()) return {};
      [[fallthrough]];
    case Kind::kNone:
      if (args.empty()) return {};
      return Errorf("unknown command %s for %s", QuoteText(args.front()),
                    QuoteText(cmd.CommandPath()));
    case Kind::kExact:
      if (args.size() == count) return {};
      return Errorf("accepts %d arg(s), received %d", count, args.size());
    case Kind::kAny:
      return {};
    case Kind::kCustom:
      // A custom rule without a function accepts everything.
      return check ? check(cmd, args) : Error{};
  }
  return {};
}

ArgRule NoArgs() { return ArgRule{.kind = ArgRule::Kind::kNone}; }
ArgRule ExactArgs(std::size_t n) { return ArgRule{.kind = ArgRule::Kind::kExact, .count = n}; }
ArgRule ArbitraryArgs() { return ArgRule{.kind = ArgRule::Kind::kAny}; }
ArgRule CustomArgs(ArgRule::Check check) {
  return ArgRule{.kind = ArgRule::Kind::kCustom, .check = std::move(check)};
}

// ---- Texts.

Command::Command(std::string use) : use_(std::move(use)) {}
Command::~Command() = default;

std::string Command::Name() const {
  const std::size_t end = use_.find(' ');
  // Without a space, `end` is npos and the whole use line is the name. "help [command]" gives
  // "help".
  return use_.substr(0, end);
}

bool Command::IsNamed(std::string_view word) const {
  return word == Name() || std::ranges::find(aliases_, word) != aliases_.end();
}

std::string Command::VersionLine() const { return Name() + " version " + version_ + "\n"; }

// ---- Options.

void Command::AddDefaultOptions() {
  // Safe to repeat, since an existing option is left alone. The lookup includes persistent options
  // of the ancestors, so a "help" defined there also prevents a local one.
  if (LookupOption("help") == nullptr) {
    // When 'h' already belongs to another option, help is added without that shorthand.
    const char shorthand = LookupShorthand('h') == nullptr ? 'h' : '\0';
    local_.AddBool("help", shorthand, false, "help for " + Name());
  }
  if (parent_ == nullptr && !version_.empty() && LookupOption("version") == nullptr) {
    local_.AddBool("version", '\0', false, "version for " + Name());
  }
}

std::vector<Option*> Command::NonInheritedOptions() {
  AddDefaultOptions();
  std::vector<Option*> out = local_.HelpOrder();
  for (Option* option : persistent_.HelpOrder()) {
    // A local option hides a persistent one of the same name, in line with LookupOption.
    if (local_.Lookup(option->Name()) == nullptr) out.push_back(option);
  }
  return out;
}

std::vector<Option*> Command::InheritedOptions() const {
  // Seeded with this command's own names, then extended on the way up, so the nearest definition
  // wins. If both the parent and the root define "config", only the parent's is listed.
  std::set<std::string, std::less<>> seen;
  for (const Option* option : local_.All()) seen.insert(option->Name());
  for (const Option* option : persistent_.All()) seen.insert(option->Name());
  std::vector<Option*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Option* option : p->persistent_.HelpOrder()) {
      if (seen.insert(option->Name()).second) out.push_back(option);
    }
  }
  return out;
}

Option* Command::LookupOption(std::string_view name) const {
  if (Option* option = local_.Lookup(name)) return option;
  // Starts at this command, so its own persistent options come before inherited ones. Local
  // options of the ancestors are not consulted.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Option* option = c->persistent_.Lookup(name)) return option;
  }
  return nullptr;
}

Option* Command::LookupShorthand(char shorthand) const {
  if (Option* option = local_.LookupShorthand(shorthand)) return option;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Option* option = c->persistent_.LookupShorthand(shorthand)) return option;
  }
  return nullptr;
}

// ---- Tree.

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // `child` must not be null. Duplicate names are not rejected here; Child returns the one added
  // first.
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The reference stays valid when more children are added, because the vector holds pointers and
  // the commands do not move.
  return *children_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& child : children_) out.push_back(child.get());
  return out;
}

Command* Command::Child(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->IsNamed(word)) return child.get();
  }
  return nullptr;
}

Command* Command::Find(std::span<const std::string> path) {
  // An empty path returns this command, so `help` without words shows the help of the root.
  Command* cmd = this;
  for (const std::string& word : path) {
    cmd = cmd->Child(word);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  const auto visible = [](const Option* o) { return !o->Hidden(); };
  const bool has_options = std::ranges::any_of(NonInheritedOptions(), visible) ||
                           std::ranges::any_of(InheritedOptions(), visible);
  // "show [name]" below "tessaly config" becomes "tessaly config show [name] [flags]" when a
  // visible option exists. A use line that already places "[flags]" is left as it is.
  if (has_options && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailable() const {
  if (hidden_ || IsHelpCommand()) return false;
  // Recurses through HasAvailableChildren, so a command that only groups others is available as
  // long as something below it is.
  return Runnable() || HasAvailableChildren();
}

bool Command::HasAvailableChildren() const {
  return std::ranges::any_of(children_, [](const auto& c) { return c->IsAvailable(); });
}

// Compares addresses, not names, so a command named "help" that the program added itself does not
// count.
bool Command::IsHelpCommand() const { return parent_ != nullptr && parent_->help_command_ == this; }

void Command::AddHelpCommand() {
  // Execute calls this every time; the first test keeps a second help command from being added.
  if (help_command_ != nullptr || children_.empty() || Child("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]");
  help->SetShort("Help about any command");
  help->SetLong("Help shows the help text of any command.\nType " + Name() +
                " help [path to command] for the details of that command.");
  help->SetArgs(ArbitraryArgs());
  help->SetRun([](Command& cmd, const ArgList& args) -> Error {
    Command* target = cmd.Root().Find(args);
    if (target == nullptr) {
      std::string topic;
      // Joins the words with single spaces for the message: "config" and "x" give "config x".
      for (const std::string& word : args) topic += (topic.empty() ? "" : " ") + word;
      return Errorf("unknown help topic %s", QuoteText(topic));
    }
    return Write(target->Out(), target->HelpText());
  });
  help_command_ = &AddCommand(std::move(help));
}

// ---- Output.

std::ostream& Command::Out() const {
  // The nearest command with a stream of its own decides, so a stream set on the root serves the
  // whole tree.
  if (out_ != nullptr) return *out_;
  return parent_ != nullptr ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_ != nullptr) return *err_;
  return parent_ != nullptr ? parent_->Err() : std::cerr;
}

// ---- Execution.

Error Command::Execute(std::span<const std::string> args) {
  Command& root = Root();
  if (&root != this) return root.Execute(args);
  // Has to precede FindCommand, or the word "help" would not name a command.
  AddHelpCommand();

  detail::Selection selection = detail::FindCommand(root, args);
  Command& cmd = *selection.command;
  // Has to precede ParseOptions so that --help is known to the selected command.
  cmd.AddDefaultOptions();

  Error err;
  ArgList positional;
  try {
    // Fills `positional` with the arguments that the checks and steps below receive.
    err = detail::ParseOptions(cmd, selection.rest, positional);
    // A word after a command with sub-commands names none of them.
    if (!err && cmd.HasChildren() &&
        (cmd.args_rule_.kind == ArgRule::Kind::kDefault ||
         cmd.args_rule_.kind == ArgRule::Kind::kNone)) {
      // Checked ahead of the --help test in ExecuteSelected, so a stray word is reported even when
      // --help is given. Exact and custom rules wait until the initializers have run.
      err = cmd.args_rule_.Validate(cmd, positional);
    }
    if (!err) err = ExecuteSelected(cmd, positional);
  } catch (const std::exception& e) {
    // An exception from a step becomes an ordinary error and is reported like any other. Only
    // types derived from std::exception are caught.
    err = Errorf("unexpected failure: %s", e.what());
  }
  if (!err) return {};

  // Either the selected command or the root can silence the output; commands between them are not
  // asked. The error is returned in any case.
  if (!cmd.silence_errors_ && !root.silence_errors_) {
    cmd.Err() << "Error: " << err.Message() << "\n";
  }
  if (!cmd.silence_usage_ && !root.silence_usage_) {
    cmd.Err() << cmd.UsageText() << "\n";
  }
  cmd.Err().flush();
  return err;
}

Error Command::ExecuteSelected(Command& cmd, const ArgList& args) {
  if (const Option* help = cmd.LookupOption("help");
      help != nullptr && help->Type() == OptionType::kBool && help->AsBool()) {
    return Write(cmd.Out(), cmd.HelpText());
  }
  if (cmd.parent_ == nullptr && !cmd.version_.empty()) {
    if (const Option* version = cmd.LookupOption("version");
        version != nullptr && version->Type() == OptionType::kBool && version->AsBool()) {
      return Write(cmd.Out(), cmd.VersionLine());
    }
  }
  if (!cmd.Runnable()) return Write(cmd.Out(), cmd.HelpText());

  std::vector<Command*> chain;
  // Runs from the selected command up to the root, for example show, config, tessaly. Initializers
  // walk it backwards, root first; the persistent steps walk it forwards to find the nearest one.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) chain.push_back(c);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const Initializer& init : (*it)->initializers_) {
      if (Error err = init(cmd)) return err;
    }
  }

  // Comes after the initializers, so a custom check can rely on what they set up.
  if (Error err = cmd.args_rule_.Validate(cmd, args)) return err;

  for (Command* c : chain) {
    if (c->persistent_pre_run_) {
      // The step may belong to an ancestor, but it is given the selected command. The break keeps
      // persistent steps further up from running as well.
      if (Error err = c->persistent_pre_run_(cmd, args)) return err;
      break;
    }
  }
  if (cmd.pre_run_) {
    if (Error err = cmd.pre_run_(cmd, args)) return err;
  }
  // An error here returns at once, so neither post-run nor persistent post-run follows a failed
  // run.
  if (Error err = cmd.run_(cmd, args)) return err;
  if (cmd.post_run_) {
    if (Error err = cmd.post_run_(cmd, args)) return err;
  }
  for (Command* c : chain) {
    if (c->persistent_post_run_) return c->persistent_post_run_(cmd, args);
  }
  return {};
}

}  // namespace tessaly::command
