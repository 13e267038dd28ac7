// The zsh completion script.
#include <string>

#include "base/gen/completion.h"
#include "base/gen/completion_tree.h"
#include "base/gen/output.h"

namespace tessaly::gen {

namespace {

using detail::CompletionNode;
using detail::ShellQuote;

// An entry of _describe: "name:description", with a colon in the name escaped.
std::string Described(std::string_view name, std::string_view description) {
  // A backslash in the name is escaped as well, or it would be taken for the start of an escape.
  // The description stays as it is, since the first unescaped colon already ends the name.
  std::string out;
  for (const char c : name) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  // An entry without a description is just the name, with no trailing colon.
  if (!description.empty()) {
    out += ':';
    out += description;
  }
  return out;
}

// Builds the case branch that loads one node. The plain names go along with the described ones
// because the driver compares them with the current word first, and turns to alias_descs when no
// name fits.
std::string NodeData(const std::string& fn, std::size_t index, const CompletionNode& node) {
  const detail::NodeWords words = detail::Words(node);
  std::vector<std::string> name_descs;
  std::vector<std::string> alias_descs;
  for (const auto& child : node.children) {
    if (!child.offered) continue;
    name_descs.push_back(Described(child.name, child.summary));
    for (const std::string& alias : child.aliases) {
      // An alias has no help text of its own, so it shows that of its command.
      alias_descs.push_back(Described(alias, child.summary));
    }
  }
  std::vector<std::string> flag_descs;
  for (const auto& flag : node.flags) {
    // Both forms become separate entries with the same description, for example "--config:..." and
    // "-c:...".
    flag_descs.push_back(Described("--" + flag.name, flag.usage));
    if (flag.shorthand != '\0') {
      flag_descs.push_back(Described(std::string("-") + flag.shorthand, flag.usage));
    }
  }
  // These names, prefixed with fn and "_", must match the @P@_ variables in kDriver. The driver
  // declares them local and the node function assigns them, which works because zsh functions see
  // the locals of their caller.
  return detail::ShellCaseBranch(fn, index, node,
                                 {{"subs", words.subs},
                                  {"names", words.names},
                                  {"name_descs", name_descs},
                                  {"alias_descs", alias_descs},
                                  {"flags", words.flags},
                                  {"flag_descs", flag_descs},
                                  {"value_flags", words.value_flags}});
}

// The part of the script that does not depend on the tree; @P@ stands for the prefix of the
// helper names and @F@ for the completion function.
constexpr std::string_view kDriver = R"(
@F@() {
    local -a @P@_subs @P@_names @P@_name_descs @P@_alias_descs @P@_flags @P@_flag_descs
    local -a @P@_value_flags @P@_values
    local @P@_file_args @P@_max_args
    local cur=${words[CURRENT]} word letter found name
    local -i node=0 args=0 skip=0 dashdash=0 i j any
    @P@_node 0

    # Walk the words before the cursor the way the command line is parsed: options (and the
    # value word of those that take one) are skipped, a word naming a sub-command descends, and
    # the first other word ends the descent.
    for ((i = 2; i < CURRENT; i++)); do
        word=${words[i]}
        if ((skip)); then skip=0; continue; fi
        if ((dashdash)); then args+=1; continue; fi
        case $word in
        --) dashdash=1 ;;
        --*=*) ;;
        --?*)
            if ((${@P@_value_flags[(Ie)$word]})); then skip=1; fi
            ;;
        -?*)
            for ((j = 1; j < ${#word}; j++)); do
                letter=-${word:$j:1}
                if ((! ${@P@_flags[(Ie)$letter]})); then break; fi
                if [[ ${word:$((j + 1)):1} == = ]]; then break; fi
                if ((${@P@_value_flags[(Ie)$letter]})); then
                    if ((j == ${#word} - 1)); then skip=1; fi
                    break
                fi
            done
            ;;
        *)
            found=
            if ((args == 0)); then
                for ((j = 1; j < ${#@P@_subs}; j += 2)); do
                    if [[ ${@P@_subs[j]} == "$word" ]]; then
                        found=${@P@_subs[j + 1]}
                        break
                    fi
                done
            fi
            if [[ -n $found ]]; then
                node=$found
                @P@_node $node
            else
                args+=1
            fi
            ;;
        esac
    done

    if ((skip)); then
        _files
        return
    fi
    if ((!dashdash)); then
        case $cur in
        --*=*)
            compset -P '*='
            _files
            return
            ;;
        -*)
            _describe -t options 'option' @P@_flag_descs
            return
            ;;
        esac
        if ((args == 0 && ${#@P@_names})); then
            any=0
            for name in "${@P@_names[@]}"; do
                if [[ $name == "$cur"* ]]; then any=1; fi
            done
            if ((any)); then
                _describe -t commands 'command' @P@_name_descs
            else
                _describe -t commands 'command' @P@_alias_descs
            fi
            return
        fi
    fi
    if ((@P@_max_args < 0 || args < @P@_max_args)); then
        if ((${#@P@_values})); then
            compadd -- "${@P@_values[@]}"
        elif ((@P@_file_args)); then
            _files
        fi
    fi
}

if [[ ${funcstack[1]-} == @F@ ]]; then
    @F@ "$@"
else
    compdef @F@ @NAME@
fi
)";

}  // namespace

Error WriteZshCompletion(std::ostream& out, command::Command& root) {
  // Adds the help command to `root`, so the caller's tree is changed.
  const std::vector<CompletionNode> nodes = detail::BuildCompletionTree(root);
  const std::string name = root.Name();
  const std::string ident = detail::ShellIdent(name);
  // For "tessaly" the helpers start with "__tessaly" while the completion function is "_tessaly",
  // the name of the file it is autoloaded from.
  const std::string fn = "__" + ident;

  // The tag line must name the command as it is typed; it is written only for a name that
  // needs no quoting.
  std::string script;
  // A name such as "my-tool" differs from its identifier "my_tool" and gets no tag, so it relies
  // on the compdef call at the end of the script, made when the script is sourced.
  if (ident == name) script += "#compdef " + name + "\n";
  script += "# zsh completion for " + detail::OneLine(name) + "\n#\n";
  script += "# Load it after compinit with\n#   source <(" + detail::OneLine(name) +
            " completion zsh)\n# or save it as _" + ident + " in a directory of your fpath.\n\n";
  script += fn + "_node() {\n    case $1 in\n";
  // The loop index becomes the case label, and the subs arrays hold these same numbers, so the
  // nodes must be written under their positions in the vector.
  for (std::size_t i = 0; i < nodes.size(); ++i) script += NodeData(fn, i, nodes[i]);
  script += "    esac\n}\n";
  // In the driver, "-c" sets skip because the letter is the last one, so the next word is its
  // value; in "-cx" the rest of the word is the value and nothing is skipped. If skip is still set
  // at the cursor, file names are offered.
  std::string driver = detail::ReplaceAll(kDriver, "@P@", fn);
  // When the saved file is autoloaded, its whole text runs as this function. The final test on
  // funcstack then calls the newly defined function at once, so the first completion already gives
  // results.
  driver = detail::ReplaceAll(driver, "@F@", "_" + ident);
  // The name goes in last, so marker text inside it is not replaced in turn. The identifier cannot
  // hold a marker, as it has no "@". Quoting keeps the name a single word for compdef.
  driver = detail::ReplaceAll(driver, "@NAME@", ShellQuote(name));
  script += driver;
  // The script is complete before anything is written, and a failed write is returned to the
  // caller.
  return detail::WriteAll(out, script);
}

}  // namespace tessaly::gen
