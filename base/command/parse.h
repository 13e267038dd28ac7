// Finding the command a command line names and parsing the options given to it. Used by
// Command::Execute; kept apart so the rules read in one place.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/command/command.h"
#include "utils/error/error.h"

namespace tessaly::command::detail {

struct Selection {
  Command* command = nullptr;
  // The words of the command line without those that named the command.
  ArgList rest;
};

// Walks down from `root`: the first word that is not an option (nor an option's value) and names a
// child selects it, and so on from there; the first other word, or "--", ends the walk. Options may
// stand before, between and after the command names; an option that the command reached so far does
// not accept is taken to have no value word (its value, if any, ends the walk).
Selection FindCommand(Command& root, std::span<const std::string> args);

// Sets the options of `cmd` (its own and inherited) from `args` and collects the remaining words as
// positional arguments. Accepted: --name=value, --name value, --bool, --bool=false, -n value,
// -nvalue, -n=value, combined boolean shorthands (-vb), and "--" after which every word is
// positional.
Error ParseOptions(Command& cmd, std::span<const std::string> args, ArgList& positional);

}  // namespace tessaly::command::detail
