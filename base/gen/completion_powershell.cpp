// The PowerShell completion script.
#include <string>

#include "base/gen/completion.h"
#include "base/gen/completion_tree.h"
#include "base/gen/output.h"

namespace tessaly::gen {

namespace {

using detail::CompletionNode;

// A PowerShell verbatim string: every single quote, the typographic ones included (which the
// language treats alike), is doubled. NUL is dropped.
std::string Pq(std::string_view word) {
  // Inside single quotes PowerShell expands neither $ nor backticks, so only quotes need care:
  // it's becomes 'it''s'.
  std::string out = "'";
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\0') continue;
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018 to U+201B: E2 80 98..9B.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < word.size() &&
        static_cast<unsigned char>(word[i + 1]) == 0x80 &&
        static_cast<unsigned char>(word[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(word[i + 2]) <= 0x9B) {
      // The whole three-byte character is repeated, not one byte of it: U+2019 goes in as E2 80 99
      // and comes out as E2 80 99 E2 80 99. Another character that starts with E2, such as the en
      // dash E2 80 93, is copied byte by byte below.
      const std::string_view quote = word.substr(i, 3);
      out += quote;
      out += quote;
      // Together with the loop's own step this passes all three bytes.
      i += 2;
      continue;
    }
    out += c;
  }
  return out + "'";
}

// The @( ) form yields an array even for no words or a single one, so the driver can use Count and
// indexes on every list.
std::string Array(const std::vector<std::string>& words) {
  std::string out = "@(";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += Pq(words[i]);
  }
  return out + ")";
}

// Writes one hashtable of the $nodes array. The keys are the property names kDriver reads; outside
// strict mode a missing key reads as $null there, so renaming ValueFlags here alone would make the
// driver stop skipping value words without any error.
std::string NodeData(const CompletionNode& node, std::size_t index, bool last) {
  const detail::NodeWords words = detail::Words(node);
  std::vector<std::string> values;
  for (const std::string& value : node.values) {
    // An empty value would match an empty word, and CompletionResult refuses empty text.
    if (!value.empty()) values.push_back(value);
  }
  const std::string indent = "            ";
  std::string out = "        # " + std::to_string(index) + ": " + detail::OneLine(node.path) + "\n";
  out += "        @{\n";
  out += indent + "Subs = " + Array(words.subs) + "\n";
  out += indent + "Names = " + Array(words.names) + "\n";
  out += indent + "Aliases = " + Array(words.aliases) + "\n";
  out += indent + "Flags = " + Array(words.flags) + "\n";
  out += indent + "ValueFlags = " + Array(words.value_flags) + "\n";
  out += indent + "Values = " + Array(values) + "\n";
  // Written without quotes so that the driver compares numbers: -1 is less than 0 and lifts the
  // limit, while 1 offers values only until the first argument is typed.
  out += indent + "MaxArgs = " + std::to_string(node.max_args) + "\n";
  // PowerShell rejects a comma before the closing parenthesis.
  out += last ? "        }\n" : "        },\n";
  return out;
}

// The completer after the tree's data.
constexpr std::string_view kDriver = R"(    )

    # The words before the one being completed, without the command's own name.
    $words = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $node = $nodes[0]
    $argCount = 0
    $skip = $false
    $dashdash = $false
    # Walk the words the way the command line is parsed: options (and the value word of those
    # that take one) are skipped, a word naming a sub-command descends, and the first other word
    # ends the descent.
    for ($i = 1; $i -lt $words.Count; $i++) {
        $word = [string]$words[$i]
        if ($skip) { $skip = $false; continue }
        if ($dashdash) { $argCount++; continue }
        if ($word -ceq '--') { $dashdash = $true; continue }
        if ($word.StartsWith('--')) {
            if (-not $word.Contains('=') -and $node.ValueFlags -ccontains $word) { $skip = $true }
            continue
        }
        if ($word.Length -gt 1 -and $word.StartsWith('-')) {
            for ($j = 1; $j -lt $word.Length; $j++) {
                $letter = '-' + $word[$j]
                if ($node.Flags -cnotcontains $letter) { break }
                if ($j + 1 -lt $word.Length -and $word[$j + 1] -eq '=') { break }
                if ($node.ValueFlags -ccontains $letter) {
                    if ($j -eq $word.Length - 1) { $skip = $true }
                    break
                }
            }
            continue
        }
        $found = $null
        if ($argCount -eq 0) {
            for ($j = 0; $j -lt $node.Subs.Count; $j += 2) {
                if ($node.Subs[$j] -ceq $word) { $found = $node.Subs[$j + 1]; break }
            }
        }
        if ($null -ne $found) { $node = $nodes[[int]$found] } else { $argCount++ }
    }

    # The value of an option and paths are left to PowerShell's own path completion.
    if ($skip) { return }
    $cur = $wordToComplete
    if (-not $dashdash -and $cur.StartsWith('--') -and $cur.Contains('=')) { return }
    $offer = @()
    if (-not $dashdash -and $cur.StartsWith('-')) {
        $offer = $node.Flags
    } else {
        if (-not $dashdash -and $argCount -eq 0 -and $node.Names.Count -gt 0) {
            $offer = @($node.Names | Where-Object { $_.StartsWith($cur, [System.StringComparison]::Ordinal) })
            if ($offer.Count -eq 0) { $offer = $node.Aliases }
        }
        if ($node.MaxArgs -lt 0 -or $argCount -lt $node.MaxArgs) { $offer += $node.Values }
    }
    $offer | Where-Object { $_.StartsWith($cur, [System.StringComparison]::Ordinal) } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

}  // namespace

// Assembles a single Register-ArgumentCompleter call with the tree and the driver inside its
// script block. The variables are local to that block, so the driver needs no name prefix as the
// bash one does. Its walk follows the same parsing rules and has to change along with them.
Error WritePowershellCompletion(std::ostream& out, command::Command& root) {
  const std::vector<CompletionNode> nodes = detail::BuildCompletionTree(root);
  const std::string name = root.Name();
  std::string script = "# powershell completion for " + detail::OneLine(name) + "\n#\n";
  script += "# Load it into the current session with\n#   " + detail::OneLine(name) +
            " completion powershell | Out-String | Invoke-Expression\n\n";
  script += "Register-ArgumentCompleter -Native -CommandName " + Pq(name) + " -ScriptBlock {\n";
  // A native completer receives these three arguments by position, so their order is fixed.
  script += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  script +=
      "    # The command tree: per command the words naming its sub-commands (each followed\n"
      "    # by that command's number), the names and aliases offered, every option, those\n"
      "    # that take a value, the values offered for arguments and how many arguments it\n"
      "    # takes (-1: any number).\n";
  script += "    $nodes = @(\n";
  // Subs refers to commands by their place in this array and the driver starts at $nodes[0], so
  // the order must stay as built, with the root first.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    script += NodeData(nodes[i], i, i + 1 == nodes.size());
  }
  // The driver begins with the parenthesis that closes $nodes and ends with the brace that closes
  // the script block opened above, so it has to follow the last node.
  script += kDriver;
  return detail::WriteAll(out, script);
}

}  // namespace tessaly::gen
