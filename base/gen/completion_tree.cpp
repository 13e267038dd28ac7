/*
 * Flattens a command tree into a vector of nodes and turns the nodes into shell text.
 * BuildCompletionTree adds the help command, lets AddNode recurse through the commands and then
 * rewrites the help node's arguments. Children refer to their nodes by index, and the same index
 * labels the node's case branch in a script, so the vector must keep its order. Words makes flat
 * word lists of a node, which ShellCaseBranch can write as quoted arrays.
 */
#include "base/gen/completion_tree.h"

#include <algorithm>

#include "base/gen/output.h"

namespace tessaly::gen::detail {

namespace {

void FillArgs(const command::Command& cmd, CompletionNode& node) {
  const command::ArgRule& rule = cmd.ArgsRule();
  switch (rule.kind) {
    case command::ArgRule::Kind::kNone:
      node.max_args = 0;
      break;
    case command::ArgRule::Kind::kExact:
      // The cap keeps the conversion from size_t within the range of int.
      node.max_args = static_cast<int>(std::min<std::size_t>(rule.count, 1000));
      break;
    case command::ArgRule::Kind::kDefault:
      // Without an explicit rule, a command with sub-commands takes no arguments and a leaf takes
      // any number.
      node.max_args = cmd.HasChildren() ? 0 : -1;
      break;
    case command::ArgRule::Kind::kAny:
    case command::ArgRule::Kind::kCustom:
      node.max_args = -1;
      break;
  }
  node.values = cmd.ValidArgs();
  // A command that wants a fixed number of arguments and names no values for them takes paths
  // (a directory, a file).
  node.files = node.values.empty() && rule.kind == command::ArgRule::Kind::kExact && rule.count > 0;
}

// Appends the node of `cmd` and then those of its descendants, and returns the index of the first.
std::size_t AddNode(command::Command& cmd, std::vector<CompletionNode>& nodes) {
  const std::size_t index = nodes.size();
  nodes.emplace_back();
  {
    // This reference lives in its own scope because the recursion below grows the vector and may
    // move its elements.
    CompletionNode& node = nodes[index];
    node.path = cmd.CommandPath();
    std::vector<command::Option*> options = cmd.NonInheritedOptions();
    for (command::Option* option : cmd.InheritedOptions()) options.push_back(option);
    for (const command::Option* option : options) {
      if (option->Hidden()) continue;
      node.flags.push_back(CompletionFlag{
          .name = option->Name(),
          .shorthand = option->Shorthand(),
          .takes_value = option->Type() != command::OptionType::kBool,
          .usage = OneLine(option->Usage()),
      });
    }
    std::ranges::sort(node.flags, {}, &CompletionFlag::name);
    FillArgs(cmd, node);
  }
  for (command::Command* child : cmd.Children()) {
    const std::size_t child_index = AddNode(*child, nodes);
    // The node is looked up by index again, after the recursion. Hidden children are recorded too,
    // with offered unset, so a script can still descend into them.
    nodes[index].children.push_back(CompletionChild{
        .name = child->Name(),
        .aliases = child->Aliases(),
        .node = child_index,
        .offered = child->IsAvailable() || (child->IsHelpCommand() && !child->Hidden()),
        .summary = OneLine(child->Short()),
    });
  }
  return index;
}

}  // namespace

std::vector<CompletionNode> BuildCompletionTree(command::Command& root) {
  // This changes the caller's tree, and must come before AddNode so that help gets a node of its
  // own.
  root.AddHelpCommand();
  std::vector<CompletionNode> nodes;
  AddNode(root, nodes);
  // The help command takes the name of a command as its argument.
  for (const CompletionChild& child : nodes[0].children) {
    const command::Command* cmd = root.Child(child.name);
    if (cmd == nullptr || !cmd->IsHelpCommand()) continue;
    // No node is added from here on, so the reference and the loop over the root's children stay
    // valid.
    CompletionNode& help = nodes[child.node];
    help.values.clear();
    for (const CompletionChild& other : nodes[0].children) {
      // Help itself and hidden commands are left out.
      if (other.offered && other.node != child.node) help.values.push_back(other.name);
    }
    help.files = false;
    help.max_args = 1;
  }
  return nodes;
}

// Hidden children contribute to subs alone. A child config at node 5 with the alias conf gives
// "config", "5", "conf", "5".
NodeWords Words(const CompletionNode& node) {
  NodeWords words;
  for (const CompletionChild& child : node.children) {
    words.subs.push_back(child.name);
    words.subs.push_back(std::to_string(child.node));
    for (const std::string& alias : child.aliases) {
      words.subs.push_back(alias);
      words.subs.push_back(std::to_string(child.node));
    }
    if (!child.offered) continue;
    words.names.push_back(child.name);
    words.aliases.insert(words.aliases.end(), child.aliases.begin(), child.aliases.end());
  }
  for (const CompletionFlag& flag : node.flags) {
    std::vector<std::string> forms = {"--" + flag.name};
    if (flag.shorthand != '\0') forms.push_back(std::string("-") + flag.shorthand);
    words.flags.insert(words.flags.end(), forms.begin(), forms.end());
    if (flag.takes_value) {
      words.value_flags.insert(words.value_flags.end(), forms.begin(), forms.end());
    }
  }
  return words;
}

// Nothing is expanded inside single quotes, so $(x) stays text. An empty word gives '', which
// still counts as an array element.
std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c != '\0') {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellCaseBranch(const std::string& fn, std::size_t index, const CompletionNode& node,
                            const ShellArrays& arrays) {
  const std::string indent = "        ";
  // OneLine matters here, as a newline in the path would end the comment and leave the rest as
  // code.
  std::string out = "    " + std::to_string(index) + ") # " + OneLine(node.path) + "\n";
  const auto array = [&](const std::string& name, const std::vector<std::string>& words) {
    out += indent + fn + "_" + name + "=(";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ' ';
      out += ShellQuote(words[i]);
    }
    out += ")\n";
  };
  // Each array is written even when empty, so moving to another node leaves no words of the
  // previous one behind.
  for (const auto& [name, words] : arrays) array(name, words);
  array("values", node.values);
  out += indent + fn + "_file_args=" + (node.files ? "1" : "0") + "\n";
  out += indent + fn + "_max_args=" + std::to_string(node.max_args) + "\n";
  out += indent + ";;\n";
  return out;
}

// Works byte by byte, so different names can give the same identifier: "my-tool" and "my_tool"
// both become "my_tool".
std::string ShellIdent(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  return out;
}

}  // namespace tessaly::gen::detail
