/*
 * Runs the generated bash and zsh completion scripts in child shells and compares the candidates
 * they print with expected lists; the PowerShell script is checked as text. The shell tests share
 * one path: a Shell writes the script for a command tree into a temporary directory, RunBash or
 * RunZsh sources it, sets the completion variables as if the cursor stood at the end of the line,
 * calls the completion function and splits its output into lines. Other tests build small trees
 * with awkward names and values to check the quoting.
 */
#include "base/gen/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "base/gen/test_tree.h"
#include "tests/support/process.h"

namespace tessaly::gen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Line ends are dropped and a final newline adds no empty element, so a shell that prints nothing
// gives an empty vector. That is what the cases wanting {} compare against.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of a command line as bash gives them to a completion function (split at blanks; a
// line ending in a blank has an empty current word).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  // Extraction with >> treats a run of blanks as one separator and knows nothing of quotes, so a
  // test line cannot hold a quoted word with a blank in it.
  for (std::string w; in >> w;) words.push_back(w);
  // "tessaly config " becomes {"tessaly", "config", ""}, which asks for the next word, while
  // "tessaly config" leaves "config" itself as the word being completed.
  if (line.empty() || line.back() == ' ') words.emplace_back();
  return words;
}

struct Shell {
  testing::TempDir dir;
  std::string script;

  Shell(std::string_view name, Error (*write)(std::ostream&, command::Command&),
        command::Command& root) {
    std::ostringstream out;
    // An Error is true when something failed. EXPECT is used because the fatal ASSERT macros
    // cannot be used in a constructor.
    EXPECT_FALSE(write(out, root));
    script = dir.Write(std::string(name), out.str());
    dir.Write("files/alpha.yaml", "");
    dir.Write("files/beta.json", "");
  }
};

// Calls __tessaly_complete directly instead of driving an interactive shell, then returns what it
// left in COMPREPLY. Pass `words` when bash would split the line differently from Words, as it
// does at "=" and ":"; left empty, they are derived from the line.
std::vector<std::string> RunBash(const Shell& shell, const std::string& line,
                                 std::vector<std::string> words = {}) {
  if (words.empty()) words = Words(line);
  testing::ProcessSpec spec;
  spec.program = "/bin/bash";
  // After -c and its text, "bash" becomes $0, the script $1 and the line $2; the two shifts leave
  // just the words in "$@". COMP_CWORD is the last index, so the cursor is at the end. The set -eu
  // turns an unset variable or a failing command into a failed run. The length test before printf
  // matters, because printf with no values would still print an empty line, which would count as a
  // candidate.
  spec.args = {"--norc",
               "--noprofile",
               "-c",
               "set -eu\n"
               "source \"$1\"; shift\n"
               "COMP_LINE=$1; COMP_POINT=${#1}; shift\n"
               "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
               "__tessaly_complete\n"
               "if ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n",
               "bash",
               shell.script,
               line};
  spec.args.insert(spec.args.end(), words.begin(), words.end());
  // File names complete relative to the working directory, so the shell must start among the
  // sample files.
  spec.cwd = shell.dir.path() + "/files";
  auto result = testing::RunProcess(spec);
  EXPECT_TRUE(result.has_value());
  // EXPECT_TRUE records the failure but carries on, so leave before the missing result is
  // dereferenced.
  if (!result) return {};
  EXPECT_EQ(result->exit_code, 0) << line << ": " << result->err;
  // Text on stderr would show up in the middle of a user's prompt, so it fails the test even when
  // the exit code is 0.
  EXPECT_EQ(result->err, "") << line;
  return SplitLines(result->out);
}

// The values expected for the argument of "config show". They are compared without regard to
// order, so only the set has to match.
const std::vector<std::string> kExtensions = {"json",       "toml",   "yaml", "yml",
                                              "properties", "props",  "prop", "hcl",
                                              "tfvars",     "dotenv", "env",  "ini"};
// The long options offered at the root. Short forms are left out because "--" is not a prefix of
// "-c"; the case for a single "-" adds them.
const std::vector<std::string> kRootOptions = {
    "--config",        "--debug-address", "--debug-autostart", "--domain",     "--help",
    "--log-file-path", "--log-format",    "--log-level",       "--log-target", "--nameserver-port",
    "--requeue",       "--version",       "--workers"};

// Each case is a line with the cursor at its end and the full set of candidates expected there. An
// empty set means that nothing at all may be offered.
TEST(BashCompletion, OffersWhatTheWordsBeforeTheCursorAllow) {
  auto root = fixture::MakeTree();
  Shell shell("tessaly.bash", WriteBashCompletion, *root);
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Visible commands and the help command; the hidden generate is not offered.
      {"tessaly ", {"completion", "config", "help", "version"}},
      {"tessaly co", {"completion", "config"}},
      {"tessaly gen", {}},
      // An alias is offered only when no name fits.
      {"tessaly compl", {"completion"}},
      {"tessaly completion ", {"bash", "powershell", "zsh"}},
      {"tessaly config s", {"show"}},
      {"tessaly conf s", {"show"}},
      {"tessaly config show ", kExtensions},
      {"tessaly config show y", {"yaml", "yml"}},
      {"tessaly conf show pro", {"properties", "props", "prop"}},
      // show takes exactly one argument.
      {"tessaly config show yaml ", {}},
      // Options and their values are skipped on the way down.
      {"tessaly --log-level debug config s", {"show"}},
      {"tessaly -c x.yaml config s", {"show"}},
      {"tessaly -cx.yaml config s", {"show"}},
      {"tessaly --debug-autostart config s", {"show"}},
      // A word that names no command ends the descent.
      {"tessaly stray config s", {}},
      // Hidden commands are understood when typed.
      {"tessaly generate config u", {"usage"}},
      {"tessaly gen conf usage ", {"json"}},
      {"tessaly generate doc ", {"manpage", "markdown"}},
      {"tessaly generate doc md", {"md"}},
      {"tessaly help ", {"completion", "config", "version"}},
      // Options: the command's own, then the inherited ones.
      {"tessaly --log-l", {"--log-level"}},
      {"tessaly --", kRootOptions},
      {"tessaly -",
       [] {
         // A lone "-" is a prefix of the long and the short forms alike, so -c and -h join the
         // root's long options.
         std::vector<std::string> all = kRootOptions;
         all.insert(all.end(), {"-c", "-h"});
         return all;
       }()},
      {"tessaly version --",
       {"--buildinfo", "--verbose", "--help", "--config", "--debug-address", "--debug-autostart",
        "--domain", "--log-file-path", "--log-format", "--log-level", "--log-target",
        "--nameserver-port", "--requeue", "--workers"}},
      {"tessaly version -v", {"-v"}},
      {"tessaly generate config env --o", {"--only-config"}},
      // After "--" every word is an argument.
      {"tessaly config show -- ", kExtensions},
      // The value of an option and a path argument complete as file names.
      {"tessaly --log-file-path ", {"alpha.yaml", "beta.json"}},
      {"tessaly -c a", {"alpha.yaml"}},
      {"tessaly generate doc manpage b", {"beta.json"}},
  };
  for (const Case& c : cases) {
    // The matcher ignores order but counts duplicates, so an option offered both as the command's
    // own and as an inherited one would fail. The line is added to the message to tell the cases
    // apart.
    EXPECT_THAT(RunBash(shell, c.line), UnorderedElementsAreArray(c.want)) << c.line;
  }
}

// These cases pass their words explicitly, since Words splits at blanks alone and would keep
// "--log-level=debug" in one piece.
TEST(BashCompletion, JoinsWordsThatBashSplitAtEqualsAndColon) {
  auto root = fixture::MakeTree();
  Shell shell("tessaly.bash", WriteBashCompletion, *root);
  // bash hands "--log-level=debug" over as three words.
  EXPECT_THAT(RunBash(shell, "tessaly --log-level=debug config s",
                      {"tessaly", "--log-level", "=", "debug", "config", "s"}),
              ElementsAre("show"));
  EXPECT_THAT(RunBash(shell, "tessaly --debug-address 127.0.0.1:80 config s",
                      {"tessaly", "--debug-address", "127.0.0.1", ":", "80", "config", "s"}),
              ElementsAre("show"));
  // The value after "=" completes as a file name, relative to the piece after "=".
  EXPECT_THAT(RunBash(shell, "tessaly --config=al", {"tessaly", "--config", "=", "al"}),
              ElementsAre("alpha.yaml"));
  // Here the word list ends with "=" itself and no empty word follows. The piece to complete is
  // empty, so both sample files fit.
  EXPECT_THAT(RunBash(shell, "tessaly --config=", {"tessaly", "--config", "="}),
              UnorderedElementsAre("alpha.yaml", "beta.json"));
}

// Puts shell syntax into an argument value and checks that it comes back unchanged and that
// nothing in it was run.
TEST(BashCompletion, WordsOfTheTreeAreDataNeverCode) {
  // The dash also tests the function name: it cannot stay as it is in the identifier, so the
  // completion function is __my_tool_complete while the registration keeps "my-tool".
  command::Command root("my-tool");
  root.SetArgs(command::NoArgs());
  auto child = std::make_unique<command::Command>("pick <value>");
  child->SetRun([](command::Command&, const command::ArgList&) { return Error{}; });
  child->SetArgs(command::ExactArgs(1));
  // Holds a single quote, which would end a quoted word, both forms of command substitution,
  // double quotes and a trailing backslash. Either touch would leave a file behind if it were
  // executed.
  const std::string hostile = "it's $(touch pwned) `touch pwned2` \"q\" \\";
  child->SetValidArgs({hostile, "plain"});
  root.AddCommand(std::move(child));

  std::ostringstream out;
  ASSERT_FALSE(WriteBashCompletion(out, root));
  testing::TempDir dir;
  const std::string script = dir.Write("my-tool.bash", out.str());
  testing::ProcessSpec spec;
  spec.program = "/bin/bash";
  // RunBash does not fit here because it calls the function for "tessaly" and prints the
  // candidates alone. This text also prints the registration with complete -p, so that becomes the
  // first line of the output.
  spec.args = {"--norc",
               "--noprofile",
               "-c",
               "set -eu\nsource \"$1\"\ncomplete -p my-tool\n"
               "COMP_WORDS=(my-tool pick ''); COMP_CWORD=2; COMP_LINE='my-tool pick '\n"
               "__my_tool_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n",
               "bash",
               script};
  // The touch commands use relative paths, so running here puts their files where the checks below
  // look for them.
  spec.cwd = dir.path();
  auto result = testing::RunProcess(spec);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exit_code, 0) << result->err;
  // ElementsAre also fixes the order: the registration first, then the values in the order given
  // to SetValidArgs.
  EXPECT_THAT(SplitLines(result->out),
              ElementsAre("complete -F __my_tool_complete my-tool", hostile, "plain"));
  EXPECT_EQ(testing::ReadWholeFile(dir.path() + "/pwned"), "");
  struct stat st {};
  // touch creates an empty file, whose content is "" as well, so stat is what proves that neither
  // file exists.
  EXPECT_NE(::stat((dir.path() + "/pwned").c_str(), &st), 0);
  EXPECT_NE(::stat((dir.path() + "/pwned2").c_str(), &st), 0);
}

// Runs the zsh script with the completion system's functions replaced by ones that print the
// candidates fitting the current word: names of _describe entries, compadd words, "<files>".
std::vector<std::string> RunZsh(const Shell& shell, const std::string& line,
                                const std::string& extra = "") {
  // zsh arrays start at 1, so CURRENT=$#words selects the last word. The compdef stub writes to
  // stderr to keep the registration apart from the candidates on stdout. The _describe stub gets
  // the name of an array as its last argument and reads it through the P flag, cutting each entry
  // at its first colon. `extra` is placed after the script and before the call, so it can redefine
  // a stub. No working directory is set, as _files prints just a marker.
  const std::vector<std::string> words = Words(line);
  testing::ProcessSpec spec;
  spec.program = "/usr/bin/zsh";
  spec.args = {"-f", "-c",
               "set -eu\n"
               "compdef() { print -r -- \"compdef $*\" >&2; }\n"
               "_describe() {\n"
               "  local -a entries; entries=(\"${(@P)${@[-1]}}\")\n"
               "  local e name\n"
               "  for e in \"${entries[@]}\"; do\n"
               "    name=${e%%:*}\n"
               "    if [[ $name == \"${words[CURRENT]}\"* ]]; then print -r -- \"$name\"; fi\n"
               "  done\n"
               "}\n"
               "compadd() {\n"
               "  [[ $1 == -- ]] && shift\n"
               "  local w\n"
               "  for w in \"$@\"; do\n"
               "    if [[ $w == \"${words[CURRENT]}\"* ]]; then print -r -- \"$w\"; fi\n"
               "  done\n"
               "}\n"
               "_files() { print -r -- '<files>'; }\n"
               "compset() { return 0; }\n"
               "source \"$1\"; shift\n" +
                   extra +
                   "words=(\"$@\"); CURRENT=$#words\n"
                   "_tessaly\n",
               "zsh", shell.script};
  spec.args.insert(spec.args.end(), words.begin(), words.end());
  auto result = testing::RunProcess(spec);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  EXPECT_EQ(result->exit_code, 0) << line << ": " << result->err;
  // The exact comparison checks two things at once: sourcing the script registers _tessaly once
  // for tessaly, and neither the script nor the function prints any other message.
  EXPECT_EQ(result->err, "compdef _tessaly tessaly\n") << line;
  return SplitLines(result->out);
}

// Follows the bash table with fewer cases. Here "--log-level=debug" stays one word, so the
// function has to recognise the "=" inside it, and file completion shows up as "<files>".
TEST(ZshCompletion, OffersWhatTheWordsBeforeTheCursorAllow) {
  auto root = fixture::MakeTree();
  Shell shell("_tessaly", WriteZshCompletion, *root);
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tessaly ", {"completion", "config", "help", "version"}},
      {"tessaly co", {"completion", "config"}},
      {"tessaly gen", {}},
      {"tessaly conf s", {"show"}},
      {"tessaly config show y", {"yaml", "yml"}},
      {"tessaly config show yaml ", {}},
      {"tessaly --log-level debug -c x config s", {"show"}},
      {"tessaly --log-level=debug config s", {"show"}},
      {"tessaly stray config s", {}},
      {"tessaly gen conf usage ", {"json"}},
      {"tessaly generate doc md", {"md"}},
      {"tessaly --log-l", {"--log-level"}},
      {"tessaly version -",
       {"--buildinfo", "-b", "--verbose", "-v", "--help", "-h", "--config", "-c", "--debug-address",
        "--debug-autostart", "--domain", "--log-file-path", "--log-format", "--log-level",
        "--log-target", "--nameserver-port", "--requeue", "--workers"}},
      {"tessaly --config ", {"<files>"}},
      {"tessaly --config=x", {"<files>"}},
      {"tessaly generate doc manpage ", {"<files>"}},
  };
  for (const Case& c : cases) {
    // A want of {} also checks that _files was not called, since its marker would appear as a
    // candidate.
    EXPECT_THAT(RunZsh(shell, c.line), UnorderedElementsAreArray(c.want)) << c.line;
  }
}

// The usual _describe stub drops the descriptions, so this test replaces it to see the whole
// entries.
TEST(ZshCompletion, DescribesCommandsAndOptions) {
  auto root = fixture::MakeTree();
  Shell shell("_tessaly", WriteZshCompletion, *root);
  // Print the entries handed to _describe as they are.
  const std::string raw =
      "_describe() { local -a entries; entries=(\"${(@P)${@[-1]}}\"); "
      "print -rl -- \"${entries[@]}\"; }\n";
  // The entry is the command's name, a colon and its short help; "show" is the one sub-command
  // offered below config.
  EXPECT_THAT(RunZsh(shell, "tessaly config ", raw),
              ElementsAre("show:Display the currently loaded configuration in specified format"));
  // The replaced stub does no prefix matching, so the short forms are printed too although the
  // current word is "--". That is why "-h" can be looked for in this list.
  const std::vector<std::string> options = RunZsh(shell, "tessaly config show --", raw);
  EXPECT_THAT(options, ::testing::Contains("--log-level:Define minimum log level, one of: trace, "
                                           "debug, info, warning, error."));
  EXPECT_THAT(options, ::testing::Contains("-h:help for show"));
  // compinit looks for the #compdef tag in the first line of a file, so nothing may come before
  // it.
  EXPECT_THAT(testing::ReadWholeFile(shell.script), ::testing::StartsWith("#compdef tessaly\n"));
}

// Uses the shell's own compinit in place of the stubs and reads the function registered for
// tessaly from the _comps table.
TEST(ZshCompletion, RegistersWithTheCompletionSystem) {
  auto root = fixture::MakeTree();
  Shell shell("_tessaly", WriteZshCompletion, *root);
  testing::ProcessSpec spec;
  spec.program = "/usr/bin/zsh";
  // With -u compinit does not stop to ask about directories it considers insecure, which would
  // hang or fail a test run, and -d keeps its dump file in the temporary directory instead of the
  // user's home.
  spec.args = {"-f",
               "-c",
               "autoload -U compinit && compinit -u -d \"$2\"\n"
               "source \"$1\"\n"
               "print -r -- \"${_comps[tessaly]}\"\n",
               "zsh",
               shell.script,
               shell.dir.path() + "/zcompdump"};
  auto result = testing::RunProcess(spec);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->err;
  EXPECT_EQ(result->err, "");
  EXPECT_EQ(result->out, "_tessaly\n");
}

// A colon separates name and description in an entry, so one inside the name needs a backslash.
TEST(ZshCompletion, EscapesColonsInNames) {
  command::Command root("tessaly");
  auto child = std::make_unique<command::Command>("a:b");
  child->SetShort("it's: here");
  child->SetRun([](command::Command&, const command::ArgList&) { return Error{}; });
  root.AddCommand(std::move(child));
  std::ostringstream out;
  ASSERT_FALSE(WriteZshCompletion(out, root));
  // Two steps show here: the entry becomes a\:b:it's: here, with the colon of the description left
  // alone, and quoting it for the shell then turns the ' into '\''.
  EXPECT_THAT(out.str(), HasSubstr("'a\\:b:it'\\''s: here'"));
}

// Checks the PowerShell text the way its parser would split it: single-quoted strings (quotes
// doubled inside) and balanced braces and parentheses outside them. Returns the strings.
std::vector<std::string> PowershellStrings(const std::string& script, std::string* problem) {
  // On success *problem is left untouched, so callers pass an empty string and compare it with "".
  // On a problem the strings found up to that point are returned.
  std::vector<std::string> strings;
  std::vector<char> open;
  bool comment = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (comment) {
      // Quotes and brackets in a comment do not count; scanning resumes after the newline.
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      comment = true;
    } else if (c == '\'') {
      std::string s;
      // Consumes the whole string, so a "#" or a bracket inside it never reaches the outer checks.
      // The loop ends with i on the closing quote and the outer ++i steps past it.
      for (++i;; ++i) {
        if (i >= script.size()) {
          *problem = "unterminated string";
          return strings;
        }
        // The doubled quote has to be tested before the single one, or 'it''s' would be read as
        // the two strings "it" and "s" instead of "it's".
        if (script[i] == '\'' && i + 1 < script.size() && script[i + 1] == '\'') {
          s += '\'';
          ++i;
        } else if (script[i] == '\'') {
          break;
        } else {
          s += script[i];
        }
      }
      strings.push_back(s);
    } else if (c == '{' || c == '(') {
      open.push_back(c);
    } else if (c == '}' || c == ')') {
      // The emptiness test comes first because back() on an empty vector is undefined. For "(}"
      // the innermost open bracket is "(" where "{" is needed, so the scan stops.
      if (open.empty() || open.back() != (c == '}' ? '{' : '(')) {
        *problem = "unbalanced " + std::string(1, c) + " at " + std::to_string(i);
        return strings;
      }
      open.pop_back();
    }
  }
  if (!open.empty()) *problem = "unclosed " + std::string(1, open.back());
  return strings;
}

// Compares fragments of the text with the tree, without starting PowerShell.
TEST(PowershellCompletion, RegistersACompleterHoldingTheTree) {
  auto root = fixture::MakeTree();
  std::ostringstream out;
  ASSERT_FALSE(WritePowershellCompletion(out, *root));
  const std::string script = out.str();
  std::string problem;
  const std::vector<std::string> strings = PowershellStrings(script, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_THAT(script, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'tessaly' "
                                "-ScriptBlock {\n    param($wordToComplete, $commandAst, "
                                "$cursorPosition)"));
  // The root's node: its sub-commands with their numbers and aliases, offered names, options.
  const auto has = [&script](std::string_view part) {
    return script.find(part) != std::string::npos;
  };
  // The numbers count the nodes depth first: completion is 1, its three shells take 2 to 4, and
  // config follows as 5. An alias carries the number of its command. The hidden generate appears
  // in Subs, so it is understood when typed, but neither it nor "gen" is in Names or Aliases.
  EXPECT_TRUE(
      has("        # 0: tessaly\n        @{\n            Subs = @('completion', '1', "
          "'compl', '1', 'config', '5', 'conf', '5', 'generate', '7', 'gen', '7', "
          "'version', '16', 'help', '17')\n"
          "            Names = @('completion', 'config', 'version', 'help')\n"
          "            Aliases = @('compl', 'conf')\n"));
  EXPECT_TRUE(has("        # 15: tessaly generate config usage\n"));
  EXPECT_TRUE(has("Values = @('json')\n            MaxArgs = 1\n"));
  // --debug-autostart would sort between --debug-address and --domain; it is missing because it
  // takes no value.
  EXPECT_TRUE(has("ValueFlags = @('--config', '-c', '--debug-address', '--domain', "));
  // No descriptions: the results carry their own text as tooltip.
  EXPECT_FALSE(has("Generate a completion script"));
  EXPECT_TRUE(has("CompletionResult]::new($_, $_, 'ParameterValue', $_)"));
  EXPECT_THAT(strings, ::testing::Contains("--log-level"));
}

// PowerShell accepts the curly quotes U+2018 and U+2019 as single quotes too, so each has to be
// doubled like the plain one.
TEST(PowershellCompletion, QuotesEveryKindOfSingleQuote) {
  command::Command root("tessaly");
  auto child = std::make_unique<command::Command>("pick");
  child->SetRun([](command::Command&, const command::ArgList&) { return Error{}; });
  child->SetArgs(command::ExactArgs(1));
  // The literal is split before "curly" because a \x escape takes as many hex digits as follow,
  // and the "c" would become part of \x99.
  const std::string hostile =
      "it's \xE2\x80\x99"
      "curly\xE2\x80\x98 $(x) `n \"q\"";
  child->SetValidArgs({hostile});
  root.AddCommand(std::move(child));
  std::ostringstream out;
  ASSERT_FALSE(WritePowershellCompletion(out, root));
  EXPECT_THAT(out.str(), HasSubstr("Values = @('it''s \xE2\x80\x99\xE2\x80\x99"
                                   "curly\xE2\x80\x98"
                                   "\xE2\x80\x98 $(x) `n \"q\"')"));
  std::string problem;
  // The checker knows just the plain quote, so this shows that the plain one is doubled correctly;
  // the doubled curly ones are covered by the text comparison above.
  PowershellStrings(out.str(), &problem);
  EXPECT_EQ(problem, "");
}

TEST(Completion, AFailedWriteIsAnError) {
  auto root = fixture::MakeTree();
  for (auto write : {WriteBashCompletion, WriteZshCompletion, WritePowershellCompletion}) {
    std::ostringstream out;
    // A stream with badbit set discards all output, so each generator has to notice the failure
    // and return it.
    out.setstate(std::ios::badbit);
    EXPECT_TRUE(write(out, *root));
  }
}

}  // namespace
}  // namespace tessaly::gen
