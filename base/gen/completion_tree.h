// The command tree as the completion scripts see it (internal to the generators).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command/command.h"

namespace tessaly::gen::detail {

struct CompletionFlag {
  std::string name;       // without the dashes
  char shorthand = '\0';  // '\0' when there is none
  bool takes_value = false;
  std::string usage;  // on one line
};

struct CompletionChild {
  std::string name;
  std::vector<std::string> aliases;
  std::size_t node = 0;  // index into the tree
  bool offered = false;  // listed (not hidden)
  std::string summary;   // short help, on one line
};

struct CompletionNode {
  std::string path;  // "tessaly config show"
  std::vector<CompletionChild> children;
  std::vector<CompletionFlag> flags;  // every option the command accepts, sorted by name
  std::vector<std::string> values;    // offered for positional arguments
  bool files = false;                 // offer file names for positional arguments
  int max_args = 0;                   // -1: no limit
};

// Node 0 is the root, the others follow depth first in the order the commands were added. Adds
// the help command and the default options the parser would add, so the script matches what an
// execution accepts.
std::vector<CompletionNode> BuildCompletionTree(command::Command& root);

// The words of one node as the scripts hold them.
struct NodeWords {
  std::vector<std::string> subs;         // pairs: a word naming a sub-command, its node number
  std::vector<std::string> names;        // offered sub-command names
  std::vector<std::string> aliases;      // their aliases
  std::vector<std::string> flags;        // "--name" and "-n" of every option
  std::vector<std::string> value_flags;  // those of the options that take a value
};
NodeWords Words(const CompletionNode& node);

// A word in single quotes for bash and zsh: a quote inside becomes '\''. NUL cannot be held by a
// shell word and is dropped.
std::string ShellQuote(std::string_view word);

// One branch of the `case` in the node function of a bash or zsh script: "N) # path", the arrays
// fn + "_" + name of `arrays` and of the argument values, fn_file_args and fn_max_args, ";;".
using ShellArrays = std::vector<std::pair<std::string, std::vector<std::string>>>;
std::string ShellCaseBranch(const std::string& fn, std::size_t index, const CompletionNode& node,
                            const ShellArrays& arrays);

// A name usable in shell function names: letters, digits and "_" kept, everything else "_".
std::string ShellIdent(const std::string& name);

}  // namespace tessaly::gen::detail
