// The bash completion script.
#include <ostream>
#include <string>

#include "base/gen/completion.h"
#include "base/gen/completion_tree.h"
#include "base/gen/output.h"

namespace tessaly::gen {

namespace {

using detail::CompletionNode;
using detail::ReplaceAll;
using detail::WriteAll;

// Builds the case branch that loads the data of command number index into shell arrays. The list
// names have to match what kDriver reads after its prefix: were "value_flags" renamed here alone,
// the driver would find that array empty, and the x in "--config x" would count as an argument or
// a sub-command instead of being skipped. "subs" holds pairs, a word and then the number of the
// command it leads to, which the driver reads in steps of two.
std::string NodeData(const std::string& fn, std::size_t index, const CompletionNode& node) {
  detail::NodeWords words = detail::Words(node);
  return detail::ShellCaseBranch(fn, index, node,
                                 {{"subs", std::move(words.subs)},
                                  {"names", std::move(words.names)},
                                  {"aliases", std::move(words.aliases)},
                                  {"flags", std::move(words.flags)},
                                  {"value_flags", std::move(words.value_flags)}});
}

// The part of the script that does not depend on the tree; @P@ stands for the function prefix.
constexpr std::string_view kDriver = R"(
@P@_contains() {
    local word=$1 w
    shift
    for w in "$@"; do
        if [[ $w == "$word" ]]; then return 0; fi
    done
    return 1
}

# Adds the words that start with the first argument to COMPREPLY.
@P@_offer() {
    local cur=$1 w
    shift
    for w in "$@"; do
        if [[ $w == "$cur"* ]]; then COMPREPLY+=("$w"); fi
    done
}

@P@_files() {
    local f
    compopt -o filenames 2>/dev/null || true
    while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -f -- "$1")
}

# The words up to the cursor. bash splits words at "=" and ":" as well; pieces with no blank
# between them in COMP_LINE are joined again, so --config=x and host:port stay one word.
@P@_words() {
    @P@_line_words=()
    local line=${COMP_LINE-} pos=0 i word rest trimmed glue last
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]-}
        glue=0
        if [[ -n $line ]]; then
            rest=${line:pos}
            trimmed=${rest#"${rest%%[![:space:]]*}"}
            if ((i > 0 && ${#trimmed} == ${#rest})); then glue=1; fi
            pos=$((pos + ${#rest} - ${#trimmed} + ${#word}))
        fi
        if ((glue)); then
            last=$((${#@P@_line_words[@]} - 1))
            @P@_line_words[last]+=$word
        else
            @P@_line_words+=("$word")
        fi
    done
}

@P@_complete() {
    local -a @P@_subs @P@_names @P@_aliases @P@_flags @P@_value_flags @P@_values @P@_line_words
    local @P@_file_args @P@_max_args
    local cur piece prefix word letter found node=0 args=0 skip=0 dashdash=0 i j n k
    COMPREPLY=()
    @P@_words
    n=${#@P@_line_words[@]}
    cur=${@P@_line_words[n - 1]}
    piece=${COMP_WORDS[COMP_CWORD]-}
    @P@_node 0

    # Walk the words before the cursor the way the command line is parsed: options (and the
    # value word of those that take one) are skipped, a word naming a sub-command descends, and
    # the first other word ends the descent.
    for ((i = 1; i < n - 1; i++)); do
        word=${@P@_line_words[i]}
        if ((skip)); then skip=0; continue; fi
        if ((dashdash)); then args=$((args + 1)); continue; fi
        case $word in
        --) dashdash=1 ;;
        --*=*) ;;
        --?*)
            if @P@_contains "$word" "${@P@_value_flags[@]}"; then skip=1; fi
            ;;
        -?*)
            for ((j = 1; j < ${#word}; j++)); do
                letter=-${word:j:1}
                if ! @P@_contains "$letter" "${@P@_flags[@]}"; then break; fi
                if [[ ${word:j+1:1} == = ]]; then break; fi
                if @P@_contains "$letter" "${@P@_value_flags[@]}"; then
                    if ((j == ${#word} - 1)); then skip=1; fi
                    break
                fi
            done
            ;;
        *)
            found=
            if ((args == 0)); then
                for ((j = 0; j < ${#@P@_subs[@]}; j += 2)); do
                    if [[ ${@P@_subs[j]} == "$word" ]]; then
                        found=${@P@_subs[j + 1]}
                        break
                    fi
                done
            fi
            if [[ -n $found ]]; then
                node=$found
                @P@_node "$node"
            else
                args=$((args + 1))
            fi
            ;;
        esac
    done

    if ((skip)); then
        @P@_files "$piece"
        return 0
    fi
    if ((!dashdash)); then
        case $cur in
        --*=*)
            if [[ $piece == = ]]; then piece=; fi
            @P@_files "$piece"
            return 0
            ;;
        -*)
            @P@_offer "$cur" "${@P@_flags[@]}"
            ;;
        *)
            if ((args == 0)); then
                @P@_offer "$cur" "${@P@_names[@]}"
                if ((${#COMPREPLY[@]} == 0)); then @P@_offer "$cur" "${@P@_aliases[@]}"; fi
            fi
            ;;
        esac
    fi
    if [[ $cur != -* ]] || ((dashdash)); then
        if ((@P@_max_args < 0 || args < @P@_max_args)); then
            @P@_offer "$cur" "${@P@_values[@]}"
            if ((@P@_file_args && ${#COMPREPLY[@]} == 0)); then
                @P@_files "$piece"
                return 0
            fi
        fi
    fi
    # bash replaces only the piece after the last "=" or ":"; drop what stands before it.
    prefix=${cur:0:${#cur}-${#piece}}
    if [[ -n $prefix ]]; then
        for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=${COMPREPLY[k]#"$prefix"}; done
    fi
    return 0
}
)";

}  // namespace

// Builds the whole script in memory and writes it in one call. At completion time _complete loads
// node 0, walks the typed words by the rules that FindCommand and ParseOptions follow, and calls
// _node again for each sub-command it enters. A change to those parsing rules therefore has to be
// made in the driver as well.
Error WriteBashCompletion(std::ostream& out, command::Command& root) {
  // The position in this vector is the command's number in the script, and the driver starts at 0,
  // so the root has to come first and the order must stay as built.
  const std::vector<CompletionNode> nodes = detail::BuildCompletionTree(root);
  const std::string name = root.Name();
  // The prefix also begins variable names, where bash allows only letters, digits and underscores;
  // a hyphen would pass in a function name but not in a variable.
  const std::string fn = "__" + detail::ShellIdent(name);

  // The name stands in a shell comment here; a line break in it would turn the rest into commands.
  std::string script = "# bash completion for " + detail::OneLine(name) + "\n#\n";
  script += "# Load it into the current shell with\n#   . <(" + detail::OneLine(name) +
            " completion bash)\n\n";
  script += "# " + fn +
            "_node N sets the completion data of command N: _subs (pairs of a word that\n"
            "# names a sub-command and its number), _names and _aliases (offered), _flags (every "
            "option),\n"
            "# _value_flags (those that take a value), _values (offered for arguments), _file_args "
            "(1 when\n"
            "# arguments are paths) and _max_args (-1: any number).\n";
  // Needs no catch-all branch, because the driver passes only 0 or a number it read from _subs.
  script += fn + "_node() {\n    case $1 in\n";
  for (std::size_t i = 0; i < nodes.size(); ++i) script += NodeData(fn, i, nodes[i]);
  script += "    esac\n}\n";
  // Only the driver goes through the replacement, so tree data that happens to contain the marker
  // stays as it is. With the prefix __tool, @P@_words becomes __tool_words. That function rejoins
  // what bash split: for "host:po" the current word is "host:po" but the piece under the cursor is
  // "po", so the driver strips the first 7 - 2 = 5 characters, "host:", from the candidate
  // "host:port" and returns "port".
  script += ReplaceAll(kDriver, "@P@", fn);
  // Registers the real name, quoted as a shell word, since that is what the user types; the prefix
  // serves functions and variables only.
  script += "\ncomplete -F " + fn + "_complete " + detail::ShellQuote(name) + "\n";
  return WriteAll(out, script);
}

}  // namespace tessaly::gen
