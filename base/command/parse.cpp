/*
 * Handles a command line in two passes: FindCommand walks from the root to the command the words
 * name, and ParseOptions applies the remaining words to a command. Both must agree on which
 * options take the next word as their value, so a change to the value rules in ParseOptions also
 * belongs in LongOptionValueWords and ShortOptionValueWords. Values go through SetValue, which
 * adds the option's name to the parser's error. Parsing stops at the first error.
 */
#include "base/command/parse.h"

#include <string_view>
#include <vector>

namespace tessaly::command::detail {

namespace {

// How an option is named in messages: "--name", or "-n, --name" when it has a short form.
std::string DisplayName(const Option& option) {
  std::string name;
  if (option.Shorthand() != '\0') {
    name += '-';
    name += option.Shorthand();
    name += ", ";
  }
  return name + "--" + option.Name();
}

Error SetValue(Option& option, std::string_view value) {
  Error err = option.Set(value);
  if (!err) return {};
  return Errorf("invalid argument %s for %s flag: %w", QuoteText(value),
                QuoteText(DisplayName(option)), err);
}

// A lone "-" is an ordinary word. "--" passes this test, so callers handle it first.
bool IsOptionWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// The number of words a long option written as `word` takes from the command line after itself
// (0 or 1), judged by what `cmd` accepts. Unknown options take none; parsing reports them later.
std::size_t LongOptionValueWords(const Command& cmd, std::string_view body) {
  if (body.find('=') != std::string_view::npos) return 0;
  const Option* option = cmd.LookupOption(body);
  return option != nullptr && option->Type() != OptionType::kBool ? 1 : 0;
}

// With a boolean v and an n that takes a value, "vn" gives 1, while "vn5", "n=5" and "v" give 0
// because the value is inside the group or not needed.
std::size_t ShortOptionValueWords(const Command& cmd, std::string_view group) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Option* option = cmd.LookupShorthand(group[i]);
    if (option == nullptr) return 0;
    if (i + 1 < group.size() && group[i + 1] == '=') return 0;
    if (option->Type() != OptionType::kBool) return i + 1 == group.size() ? 1 : 0;
  }
  return 0;
}

}  // namespace

Selection FindCommand(Command& root, std::span<const std::string> args) {
  Command* cmd = &root;
  std::vector<bool> names_command(args.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--") break;
    if (IsOptionWord(word)) {
      if (word[1] == '-') {
        // Steps over the value, so that in "--config add" the word add is not taken for a
        // sub-command.
        i += LongOptionValueWords(*cmd, word.substr(2));
      } else {
        i += ShortOptionValueWords(*cmd, word.substr(1));
      }
      continue;
    }
    Command* child = cmd->Child(word);
    if (child == nullptr) break;
    names_command[i] = true;
    cmd = child;
  }
  Selection selection{cmd, {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!names_command[i]) selection.rest.push_back(args[i]);
  }
  return selection;
}

// Options set before an error keep their new values, and positional keeps the words added so far.
Error ParseOptions(Command& cmd, std::span<const std::string> args, ArgList& positional) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      return {};
    }
    if (!IsOptionWord(word)) {
      positional.emplace_back(word);
      continue;
    }
    const bool has_next = i + 1 < args.size();

    if (word[1] == '-') {
      const std::string_view body = word.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Errorf("bad flag syntax: %s", word);
      }
      // Splits at the first "=" only: "--set=a=b" gives the value "a=b", and "--set=" an empty
      // one.
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Option* option = cmd.LookupOption(name);
      if (option == nullptr) return Errorf("unknown flag: --%s", name);
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (option->Type() == OptionType::kBool) {
        // A boolean takes no next word: in "--dry-run false" the second word is positional.
        value = "true";
      } else if (has_next) {
        // Taken as it stands, even when it starts with "-" or is "--".
        value = args[++i];
      } else {
        return Errorf("flag needs an argument: %s", word);
      }
      if (Error err = SetValue(*option, value)) return err;
      continue;
    }

    // A group of one-letter options: each boolean takes no value; the first other one takes the
    // rest of the group, or the next word when it ends the group.
    const std::string_view group = word.substr(1);
    for (std::size_t j = 0; j < group.size(); ++j) {
      const char letter = group[j];
      Option* option = cmd.LookupShorthand(letter);
      if (option == nullptr) {
        return Errorf("unknown shorthand flag: '%s' in %s", std::string(1, letter), word);
      }
      std::string value;
      bool group_done = true;
      // Comes before the boolean check so that "-v=false" works. For "-v=" j + 2 equals the
      // group's size, which substr accepts, and the value is empty.
      if (j + 1 < group.size() && group[j + 1] == '=') {
        value = group.substr(j + 2);
      } else if (option->Type() == OptionType::kBool) {
        value = "true";
        group_done = false;
      } else if (j + 1 < group.size()) {
        value = group.substr(j + 1);
      } else if (has_next) {
        value = args[++i];
      } else {
        return Errorf("flag needs an argument: '%s' in %s", std::string(1, letter), word);
      }
      if (Error err = SetValue(*option, value)) return err;
      if (group_done) break;
    }
  }
  return {};
}

}  // namespace tessaly::command::detail
