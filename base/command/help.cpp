// Help and usage texts of a command.
#include <algorithm>
#include <string_view>
#include <variant>

#include "base/command/command.h"

namespace tessaly::command {

namespace {

// The result is a view into `text` and must not outlive it. Text of nothing but whitespace gives
// an empty view, which lets callers leave out a section.
std::string_view TrimRight(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// Every line of `text` after the first gets `indent` in front.
std::string IndentFollowing(std::string_view text, std::string_view indent) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Tells OptionLines when to omit the default: false, 0, a zero duration and an empty string count
// as none.
bool IsZero(const OptionValue& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v.empty();
        } else if constexpr (std::is_same_v<T, conv::Duration>) {
          return v.count() == 0;
        } else {
          return v == T{};
        }
      },
      value);
}

// One line per visible option: "  -s, --long type   usage (default x)", usage texts in one column.
std::string OptionLines(const std::vector<Option*>& options) {
  // The first pass builds the left parts and finds the widest; padding has to wait for the second.
  std::vector<std::pair<std::string, const Option*>> rows;
  std::size_t width = 0;
  for (const Option* option : options) {
    if (option->Hidden()) continue;
    // Both prefixes are 8 characters wide, so long names line up with or without a shorthand.
    std::string left = option->Shorthand() != '\0'
                           ? std::string("  -") + option->Shorthand() + ", --"
                           : std::string("      --");
    left += option->Name();
    if (option->Type() != OptionType::kBool) {
      left += ' ';
      left += option->TypeName();
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), option);
  }
  std::string out;
  // No left part exceeds `width`, so the padding below is at least 3 and the unsigned subtraction
  // cannot wrap.
  const std::string indent(width + 3, ' ');
  for (const auto& [left, option] : rows) {
    // The default is appended before indenting, so it lands behind the last line of a multi-line
    // usage text.
    std::string usage = option->Usage();
    if (!IsZero(option->Default())) {
      usage += " (default ";
      usage += option->Type() == OptionType::kString ? QuoteText(option->DefaultText())
                                                     : option->DefaultText();
      usage += ')';
    }
    out += left;
    out.append(indent.size() - left.size(), ' ');
    out += IndentFollowing(usage, indent);
    out += '\n';
  }
  return out;
}

std::string CommandLines(const std::vector<Command*>& commands) {
  std::size_t width = 0;
  for (const Command* cmd : commands) width = std::max(width, cmd->Name().size());
  std::string out;
  for (const Command* cmd : commands) {
    std::string line = "  " + cmd->Name();
    line.append(width - cmd->Name().size() + 3, ' ');
    line += cmd->Short();
    // Without a short text the line would end in padding, which trimming removes.
    out += TrimRight(line);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Command::HelpText() {
  // The long text replaces the short one. Trimming it leaves exactly one blank line before the
  // usage.
  const std::string_view head = TrimRight(long_.empty() ? short_ : long_);
  std::string out;
  if (!head.empty()) {
    out += head;
    out += "\n\n";
  }
  return out + UsageText();
}

std::string Command::UsageText() {
  const bool has_children = HasAvailableChildren();
  std::string out = "Usage:\n";
  // A command with children but no run step, like config in the tests, gets just the "[command]"
  // line; a runnable parent gets both.
  if (Runnable() || !has_children) out += "  " + UseLine() + "\n";
  if (has_children) out += "  " + CommandPath() + " [command]\n";

  if (!aliases_.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const std::string& alias : aliases_) out += ", " + alias;
    out += '\n';
  }
  if (const std::string_view example = TrimRight(example_); !example.empty()) {
    out += "\nExamples:\n  " + IndentFollowing(example, "  ") + "\n";
  }

  std::vector<Command*> listed;
  for (Command* child : Children()) {
    // The help command is listed even where IsAvailable() is false for it, unless it is hidden.
    if (child->IsAvailable() || (child->IsHelpCommand() && !child->Hidden())) {
      listed.push_back(child);
    }
  }
  std::ranges::sort(listed, {}, &Command::Name);
  if (!listed.empty()) out += "\nAvailable Commands:\n" + CommandLines(listed);

  // The text is empty if there are no visible options, and then the heading is dropped too. The
  // two tables are aligned independently.
  if (std::string lines = OptionLines(NonInheritedOptions()); !lines.empty()) {
    out += "\nFlags:\n" + lines;
  }
  if (std::string lines = OptionLines(InheritedOptions()); !lines.empty()) {
    out += "\nGlobal Flags:\n" + lines;
  }
  if (has_children) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace tessaly::command
