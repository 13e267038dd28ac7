// The user pages of docs/ as a newcomer follows them: each page's fenced examples, in order,
// against a fresh local API server with tessaly running and its Definition webhook registered. A
// ```yaml block is applied with kubectl and reaches what its `# expect:` lines say; a ```sh block
// runs in bash with kubectl (and the cluster's kubeconfig) at hand and must succeed. Blocks of any
// other language are shown only. A page that no longer matches the system fails here.
//
// The `# expect:` lines of a YAML block:
//   # expect: applied                          kubectl apply succeeds
//   # expect: refused <text>                   kubectl apply fails, its error holding <text>
//   # expect: <resource> <ns>/<name> <phase>   the object reaches the phase (any reason)
//   # expect: <resource> <ns>/<name> <phase>: <reason>
//                                              its "phase: reason" starts with this
// A YAML block without one fails the page: every example shown is one that is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/process.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Block {
  std::string language;  // the word after the opening fence
  std::string text;      // the lines between the fences
  int line = 0;          // the line of the opening fence, from 1
};

// The fenced blocks of a Markdown page, in order. An unclosed block ends the page.
std::vector<Block> FencedBlocks(const std::string& page) {
  std::vector<Block> blocks;
  std::optional<Block> open;
  int number = 0;
  std::size_t at = 0;
  while (at < page.size()) {
    std::size_t end = page.find('\n', at);
    if (end == std::string::npos) end = page.size();
    const std::string line = page.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.starts_with("```")) {
      if (open) open->text += line + "\n";
      continue;
    }
    if (open) {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      open = Block{.language = line.substr(3), .line = number};
    }
  }
  if (open) blocks.push_back(std::move(*open));
  return blocks;
}

// The `# expect:` lines of a block, without their prefix.
std::vector<std::string> Expectations(const std::string& text) {
  constexpr std::string_view kPrefix = "# expect: ";
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(kPrefix)) out.emplace_back(line.substr(kPrefix.size()));
    at = end + 1;
  }
  return out;
}

// The text of a refusal as the page quotes it: in double quotes, or bare.
std::string Unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

class DocsEndToEnd : public EndToEndTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { StartCluster(Samples::kNamespaces); }

  // Runs a ```sh block; a failure with its output when it does not exit 0.
  void RunShell(const Block& block, const std::string& where) {
    testing::ProcessSpec shell;
    shell.program = "/bin/bash";
    shell.args = {"-euo", "pipefail", "-c", block.text};
    const std::string kubectl_dir = std::filesystem::path(KUBECTL_BINARY).parent_path().string();
    shell.env = {{"HOME", env_.Dir()},
                 {"KUBECONFIG", env_.KubeconfigPath()},
                 {"PATH", kubectl_dir + ":/usr/local/bin:/usr/bin:/bin"}};
    shell.timeout = 180s;
    Result<testing::ProcessResult> run = testing::RunProcess(shell);
    ASSERT_TRUE(run) << where << ": " << run.error().Message();
    EXPECT_TRUE(run->exit_code == 0 && !run->timed_out)
        << where << " ended with " << run->exit_code << (run->timed_out ? " (timed out)" : "")
        << "\n--- stdout\n"
        << run->out << "\n--- stderr\n"
        << run->err << "\n--- tessaly\n"
        << Log();
  }

  // Applies a ```yaml block and checks each of its expectations.
  void ApplyYaml(const Block& block, const std::string& where) {
    const std::vector<std::string> expected = Expectations(block.text);
    ASSERT_FALSE(expected.empty()) << where << ": a YAML example without an `# expect:` line";
    const testing::ProcessResult applied = env_.Kubectl({"apply", "-f", "-"}, block.text);
    bool refusal = false;
    for (const std::string& e : expected) {
      if (e.starts_with("refused ")) {
        refusal = true;
        EXPECT_NE(applied.exit_code, 0) << where << ": applied, though refused is expected";
        EXPECT_THAT(applied.err, HasSubstr(Unquoted(e.substr(8)))) << where;
      }
    }
    if (refusal) return;
    ASSERT_EQ(applied.exit_code, 0) << where << ": " << applied.err;
    for (const std::string& e : expected) {
      if (e == "applied") continue;
      // <resource> <ns>/<name> <phase>[: <reason>]
      const std::size_t space = e.find(' ');
      const std::size_t second = e.find(' ', space + 1);
      ASSERT_NE(second, std::string::npos) << where << ": cannot read \"" << e << "\"";
      const std::string resource = e.substr(0, space);
      const std::string object = e.substr(space + 1, second - space - 1);
      const std::string want = e.substr(second + 1);
      const std::size_t slash = object.find('/');
      ASSERT_NE(slash, std::string::npos) << where << ": cannot read \"" << e << "\"";
      const std::string ns = object.substr(0, slash), name = object.substr(slash + 1);
      const bool with_reason = want.find(": ") != std::string::npos;
      std::string seen;
      const bool reached = Eventually(
          [&] {
            seen = PhaseOf(env_, resource, ns, name);
            return with_reason ? seen.starts_with(want) : seen.starts_with(want + ": ");
          },
          90s);
      EXPECT_TRUE(reached) << where << ": " << resource << " " << object << " is \"" << seen
                           << "\", not \"" << want << "\"\n"
                           << Log();
    }
  }
};

TEST_P(DocsEndToEnd, EveryExampleOfThePageAppliesAndReachesWhatItsTextSays) {
  const std::string path = std::string(DOCS_DIR) + "/" + GetParam();
  const std::string page = testing::ReadWholeFile(path);
  ASSERT_FALSE(page.empty()) << path;
  StartTessaly();
  RegisterDefinitionWebhook(env_, *tessaly_);
  if (HasFatalFailure()) return;

  int yaml_blocks = 0;
  for (const Block& block : FencedBlocks(page)) {
    const std::string where = std::string(GetParam()) + ":" + std::to_string(block.line);
    SCOPED_TRACE(where);
    if (block.language == "yaml") {
      ++yaml_blocks;
      ApplyYaml(block, where);
    } else if (block.language == "sh") {
      RunShell(block, where);
    }
    // A page goes on only as far as it holds: what follows a broken step would fail for its sake.
    if (HasFailure()) return;
  }
  EXPECT_GT(yaml_blocks, 0) << path << " has no YAML example";
  EXPECT_TRUE(tessaly_->Running()) << Log();
}

INSTANTIATE_TEST_SUITE_P(Pages, DocsEndToEnd,
                         ::testing::Values("definitions.md", "provisions.md", "operations.md"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace tessaly::e2e
