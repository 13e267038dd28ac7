// Shell completion scripts for a whole command tree.
//
// Each script holds the tree as data (sub-commands with their aliases, options with and without a
// value, the completion values of positional arguments) and one function that walks the words
// typed so far the way the command parser does, then offers what fits the word under the cursor:
// sub-command names (an alias only when no name fits), options when the word starts with "-",
// the completion values of the command's arguments, and file names for the value of an option
// and for an argument that has no completion values. Hidden commands are understood when typed
// and never offered.
#pragma once

#include <iosfwd>

#include "base/command/command.h"
#include "utils/error/error.h"

namespace tessaly::gen {

// A bash script (bash 4 or later): defines the completion function and registers it for the
// root command's name with `complete`. Load it with `. <(tessaly completion bash)`.
Error WriteBashCompletion(std::ostream& out, command::Command& root);

// A zsh script for the completion system, with the short help of every command and the help text
// of every option as descriptions. Works when autoloaded from a directory of the fpath (as file
// "_<name>") and when sourced after compinit.
Error WriteZshCompletion(std::ostream& out, command::Command& root);

// A PowerShell script that registers a native argument completer for the root command's name;
// results carry no descriptions. Load it with `tessaly completion powershell | Out-String |
// Invoke-Expression`.
Error WritePowershellCompletion(std::ostream& out, command::Command& root);

}  // namespace tessaly::gen
