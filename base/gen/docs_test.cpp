/*
 * Checks the date functions, the manual header and both page writers through the public functions
 * of docs.h. The date tests feed texts to the parser and compare fields or error messages. The
 * page tests write a tree into a temporary directory, then compare the set of file names and parts
 * of the files' text. Most use the shared fixture tree; those about awkward text build a command
 * of their own. One test runs groff on the manual pages and is skipped where groff is missing.
 */
#include "base/gen/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/gen/test_tree.h"
#include "tests/support/process.h"

namespace tessaly::gen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A sorted set, because directory iteration has no fixed order and the tests compare whole
// listings.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A header with fixed dates, so the expected pages do not depend on the day of the run. 2021 and
// 2024 differ on purpose, which gives the range "2021-2024".
ManHeader Header() {
  auto root = fixture::MakeTree();
  auto header =
      MakeManHeader(*root, 2021, "Fri, 03 May 2024 10:00:00 +0200", 2024, "Copyright qel");
  // ASSERT_TRUE works only in functions returning void, so a failure is recorded here and an empty
  // header lets the caller go on.
  EXPECT_TRUE(header.has_value());
  return header.value_or(ManHeader{});
}

TEST(Rfc2822, ParsesDatesWithANumericZone) {
  struct Case {
    std::string text;
    DateTime want;
  };
  // In order: the full form with a western zone, no day of the week, a leap day without seconds,
  // and lower case with outer blanks and a one-digit day. Zones are minutes east of UTC, so +0530
  // is 5 * 60 + 30 = 330.
  const std::vector<Case> cases = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", {2006, 1, 2, 15, 4, 5, -420}},
      {"02 Jan 2006 15:04:05 +0000", {2006, 1, 2, 15, 4, 5, 0}},
      {"Thu, 29 Feb 2024 23:59 +0530", {2024, 2, 29, 23, 59, 0, 330}},
      {"  sat, 3 may 2024 10:00:00 +0200  ", {2024, 5, 3, 10, 0, 0, 120}},
  };
  for (const Case& c : cases) {
    auto got = ParseRfc2822(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    // DateTime has no comparison operator, so its fields are tied together and compared as a
    // tuple.
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second,
                       got->zone_minutes),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                       c.want.second, c.want.zone_minutes))
        << c.text;
  }
}

TEST(Rfc2822, RefusesOtherDates) {
  // Each text breaks one rule and names the step that must notice it. "2024-05-03" fails after the
  // day, since at most two digits are read and "24" follows where a blank is due.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "day expected"},
      {"2024-05-03", "blank expected after the day"},
      {"Mon, 02 Jan 2006 15:04:05 MST", "numeric zone"},
      {"Mon 02 Jan 2006 15:04:05 -0700", "',' expected"},
      {"Moo, 02 Jan 2006 15:04:05 -0700", "unknown day of the week"},
      {"02 Foo 2006 15:04:05 -0700", "month name expected"},
      {"29 Feb 2023 10:00:00 +0000", "day out of range"},
      {"32 Jan 2024 10:00:00 +0000", "day out of range"},
      {"02 Jan 2006 24:00:00 +0000", "time out of range"},
      {"02 Jan 06 10:00:00 +0000", "four-digit year"},
      {"02 Jan 2006 10:00:00 +0000 extra", "unexpected text"},
      {"02 Jan 2006 10:00:00 +2400", "zone out of range"},
  };
  for (const auto& [text, why] : cases) {
    auto got = ParseRfc2822(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_THAT(got.error().Message(), HasSubstr(why)) << text;
    // Every refusal also names the expected format, whatever step failed.
    EXPECT_THAT(got.error().Message(), HasSubstr("RFC 2822")) << text;
  }
}

// Runs the formatter and the parser against each other with the local zone of the machine,
// whichever that is.
TEST(Rfc2822, TheFormattedNowReadsBack) {
  const std::time_t now = std::time(nullptr);
  const std::string text = FormatRfc2822(now);
  auto parsed = ParseRfc2822(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(parsed->year, CurrentYear());
  // "Fri, 03 May 2024 10:00:00 +0200": every field at its fixed place.
  ASSERT_EQ(text.size(), 31U) << text;
  // These are the places of the comma, the blanks and the two colons; the sign of the zone follows
  // at 26.
  for (const std::size_t at : {3U, 4U, 7U, 11U, 16U, 19U, 22U, 25U}) {
    EXPECT_TRUE(std::string(", : ").find(text[at]) != std::string::npos) << text << " at " << at;
  }
  EXPECT_TRUE(text[26] == '+' || text[26] == '-') << text;
}

TEST(ManHeader, YearsTitleAndDate) {
  EXPECT_EQ(YearsText(2024, 2024), "2024");
  EXPECT_EQ(YearsText(2019, 2024), "2019-2024");
  auto root = fixture::MakeTree();
  auto same_year = MakeManHeader(*root, 2024, "Fri, 03 May 2024 10:00:00 +0200", 2024, "Holder");
  ASSERT_TRUE(same_year.has_value());
  EXPECT_EQ(same_year->title, "TESSALY");
  EXPECT_EQ(same_year->section, "1");
  EXPECT_EQ(same_year->manual, "System Manager's Manual");
  EXPECT_EQ(same_year->source, "Holder 2024");
  // The shared header has two different years and so shows the range, where the one above shows a
  // single year.
  EXPECT_EQ(Header().source, "Copyright qel 2021-2024");
  // A text that is no date must stop the header from being made at all.
  EXPECT_FALSE(MakeManHeader(*root, 2024, "yesterday", 2024, "Holder").has_value());
}

TEST(ManPages, OnePagePerAvailableCommand) {
  auto root = fixture::MakeTree();
  // Added so that the listing below proves that the help command gets no page.
  root->AddHelpCommand();
  testing::TempDir dir;
  ASSERT_FALSE(WriteManPages(*root, dir.path(), Header()));
  // Comparing the whole set also catches pages that should not be there.
  EXPECT_EQ(
      FilesIn(dir.path()),
      (std::set<std::string>{"tessaly.1", "tessaly-completion.1", "tessaly-completion-bash.1",
                             "tessaly-completion-zsh.1", "tessaly-completion-powershell.1",
                             "tessaly-config.1", "tessaly-config-show.1", "tessaly-version.1"}));

  const std::string show = testing::ReadWholeFile(dir.path() + "/tessaly-config-show.1");
  // Covers the start of the page without a gap. Dashes are escaped in the title line and in the
  // name, while the angle brackets of the usage line pass unchanged.
  EXPECT_THAT(show,
              ::testing::StartsWith(
                  ".nh\n.TH \"TESSALY\" \"1\" \"2024\\-05\\-03\" \"Copyright qel 2021\\-2024\" "
                  "\"System Manager's Manual\"\n.SH NAME\ntessaly\\-config\\-show \\- Display "
                  "the currently loaded configuration in specified format\n.SH SYNOPSIS\n"
                  "\\fBtessaly config show <extension> [flags]\\fP\n"));
  // A boolean option shows neither a type nor its default of false.
  EXPECT_THAT(show,
              HasSubstr(".SH OPTIONS\n.TP\n\\fB\\-h\\fP, \\fB\\-\\-help\\fP\nhelp for show\n"));
  EXPECT_THAT(show, HasSubstr(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.TP\n\\fB\\-c\\fP, "
                              "\\fB\\-\\-config\\fP \\fIstring\\fP\nLoad configuration"));
  // The default is a string and therefore quoted.
  EXPECT_THAT(show,
              HasSubstr("\\fB\\-\\-log\\-level\\fP \\fIstring\\fP\nDefine minimum log level, "
                        "one of: trace, debug, info, warning, error. (default \"warning\")\n"));
  EXPECT_THAT(show, HasSubstr(".SH SEE ALSO\n\\fBtessaly\\-config(1)\\fP\n"));
  // The date comes from the header passed in, not from the clock.
  EXPECT_THAT(show, HasSubstr(".SH HISTORY\n2024\\-05\\-03 Generated from the command tree of "
                              "tessaly\n"));

  // The root's page carries no note that it was generated.
  const std::string top = testing::ReadWholeFile(dir.path() + "/tessaly.1");
  EXPECT_THAT(top, Not(HasSubstr("Generated")));
  // The blank line in the long description has to become a .PP.
  EXPECT_THAT(top, HasSubstr(".SH DESCRIPTION\nThe controller manager of the service group.\n.PP\n"
                             "It turns provisions into running services.\n"));
  // Entries are sorted by name, with a comma behind all but the last.
  EXPECT_THAT(top, HasSubstr(".SH SEE ALSO\n\\fBtessaly\\-completion(1)\\fP,\n"
                             "\\fBtessaly\\-config(1)\\fP,\n\\fBtessaly\\-version(1)\\fP\n"));
}

TEST(ManPages, TextThatLooksLikeRoffStaysText) {
  command::Command root("tool");
  root.SetRun([](command::Command&, const command::ArgList&) { return Error{}; });
  root.SetShort("a \"quoted\" \\ tool");
  // Holds both control characters at line starts, a backslash inside a word, a font escape, a run
  // of two empty lines and a title macro.
  root.SetLong(".so /etc/passwd\n'br\nback\\slash \\fBbold\n\n\n.TH x");
  root.SetExample("tool --flag\n.nope");
  testing::TempDir dir;
  ManHeader header = Header();
  // The quotes and the line break would end the macro argument early if they went through as they
  // are.
  header.source = "a \"quoted\" holder\nwith a break";
  ASSERT_FALSE(WriteManPages(root, dir.path(), header));
  const std::string page = testing::ReadWholeFile(dir.path() + "/tool.1");
  EXPECT_THAT(page, HasSubstr("\"a \\(dqquoted\\(dq holder with a break\""));
  // The two empty lines give a single .PP, and the last line is shown as text and does not start a
  // new title.
  EXPECT_THAT(page, HasSubstr(".SH DESCRIPTION\n\\&.so /etc/passwd\n\\&'br\nback\\eslash "
                              "\\efBbold\n.PP\n\\&.TH x\n"));
  EXPECT_THAT(page, HasSubstr(".EX\ntool \\-\\-flag\n\\&.nope\n.EE\n"));
  // Outside macro arguments quotes need no escape, so only the backslash changes here.
  EXPECT_THAT(page, HasSubstr("tool \\- a \"quoted\" \\e tool\n"));
}

// groff reads every page without a warning, and the rendered text holds what the page says.
TEST(ManPages, GroffReadsThemCleanly) {
  if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
  auto root = fixture::MakeTree();
  testing::TempDir dir;
  ASSERT_FALSE(WriteManPages(*root, dir.path(), Header()));
  for (const std::string& name : FilesIn(dir.path())) {
    testing::ProcessSpec spec;
    spec.program = "/usr/bin/groff";
    // -ww turns all warnings on. -P hands -cbou to the terminal driver, which drops colour escapes
    // and overstriking, so the output can be searched as plain text.
    spec.args = {"-man", "-Tutf8", "-ww", "-P-cbou", dir.path() + "/" + name};
    // The environment is fixed to a UTF-8 locale, so the result does not hang on the settings of
    // the caller.
    spec.env = {{"LC_ALL", "C.UTF-8"}};
    auto result = testing::RunProcess(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0) << name;
    // groff can warn and still exit with 0, so an empty error output is the stricter check.
    EXPECT_EQ(result->err, "") << name;
    if (name == "tessaly-config-show.1") {
      EXPECT_THAT(result->out, HasSubstr("NAME\n       tessaly-config-show  -  Display"));
      EXPECT_THAT(result->out,
                  HasSubstr("SYNOPSIS\n       tessaly config show <extension> [flags]"));
      EXPECT_THAT(result->out, HasSubstr("--log-level string"));
    }
  }
}

TEST(ManPages, DirectoryErrorsComeFirstAndPlantedLinksAreRefused) {
  auto root = fixture::MakeTree();
  testing::TempDir dir;
  const std::string file = dir.Write("plain", "x");

  // The directory must exist already; the writers do not create it.
  Error missing = WriteManPages(*root, dir.path() + "/missing", Header());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "stat " + dir.path() + "/missing: no such file or directory");
  Error not_dir = WriteManPages(*root, file, Header());
  ASSERT_TRUE(not_dir);
  EXPECT_EQ(not_dir.Message(), file + " is not a directory");
  EXPECT_FALSE(WriteMarkdownPages(*root, file).ok());

  // A symlink planted at a page's name is not followed: its target stays as it was.
  const std::string out = dir.path() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const std::string victim = dir.Write("victim", "keep me");
  // The link bears the name of a page below the root, so the writer meets it in the middle of a
  // run and must report it as an error.
  ASSERT_EQ(::symlink(victim.c_str(), (out + "/tessaly-config.1").c_str()), 0);
  EXPECT_TRUE(WriteManPages(*root, out, Header()));
  EXPECT_EQ(testing::ReadWholeFile(victim), "keep me");
  // Both formats can share the directory, because their names differ in separator and extension;
  // the manual link from above does not disturb the Markdown run.
  ASSERT_EQ(::symlink(victim.c_str(), (out + "/tessaly_version.md").c_str()), 0);
  EXPECT_TRUE(WriteMarkdownPages(*root, out));
  EXPECT_EQ(testing::ReadWholeFile(victim), "keep me");

  // An existing page is replaced.
  const std::string again = dir.path() + "/again";
  ASSERT_EQ(::mkdir(again.c_str(), 0755), 0);
  // An ordinary file at a page's name is no obstacle, unlike a link.
  dir.Write("again/tessaly.1", "old");
  ASSERT_FALSE(WriteManPages(*root, again, Header()));
  EXPECT_THAT(testing::ReadWholeFile(again + "/tessaly.1"), ::testing::StartsWith(".nh\n"));
}

TEST(ManPages, ARelativeDirectoryIsTakenFromTheWorkingDirectory) {
  auto root = fixture::MakeTree();
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/pages").c_str(), 0755), 0);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Error err = WriteMarkdownPages(*root, "pages");
  // The working directory belongs to the whole process. It is restored before the assertion, so a
  // failure here cannot leave later tests in a directory that is about to go away.
  std::filesystem::current_path(before);
  ASSERT_FALSE(err);
  EXPECT_TRUE(FilesIn(dir.path() + "/pages").contains("tessaly.md"));
}

TEST(MarkdownPages, LinkedPagesOfTheWholeTree) {
  auto root = fixture::MakeTree();
  testing::TempDir dir;
  ASSERT_FALSE(WriteMarkdownPages(*root, dir.path()));
  const std::set<std::string> files = FilesIn(dir.path());
  EXPECT_EQ(files, (std::set<std::string>{"tessaly.md", "tessaly_completion.md",
                                          "tessaly_completion_bash.md", "tessaly_completion_zsh.md",
                                          "tessaly_completion_powershell.md", "tessaly_config.md",
                                          "tessaly_config_show.md", "tessaly_version.md"}));
  // Every link leads to a page that exists, and every page but the root's is linked from its
  // parent.
  std::set<std::string> linked;
  for (const std::string& name : files) {
    const std::string page = testing::ReadWholeFile(dir.path() + "/" + name);
    // Walks over every "](", the point where a link's text ends and its target begins.
    for (std::size_t at = page.find("]("); at != std::string::npos; at = page.find("](", at + 1)) {
      // The target starts two characters behind the match. With "](" at 10 and ")" at 25 it is the
      // 25 - 10 - 2 = 13 characters from 12 on.
      const std::string target = page.substr(at + 2, page.find(')', at) - at - 2);
      EXPECT_TRUE(files.contains(target)) << name << " links " << target;
      linked.insert(target);
    }
    // Compares two truths, so the note must be missing from the root's page and present on every
    // other.
    EXPECT_EQ(page.find("Generated") != std::string::npos, name != "tessaly.md") << name;
  }
  // The root belongs to the set as well, because its children link back to it.
  EXPECT_EQ(linked, files);

  const std::string show = testing::ReadWholeFile(dir.path() + "/tessaly_config_show.md");
  EXPECT_THAT(show, ::testing::StartsWith(
                        "## tessaly config show\n\nDisplay the currently loaded configuration in "
                        "specified format\n\n### Synopsis\n\n```\ntessaly config show <extension> "
                        "[flags]\n```\n\n### Options\n\n```\n  -h, --help   help for show\n```\n\n"
                        "### Options inherited from parent commands\n\n```\n"
                        "  -c, --config string          Load configuration"));
  // Help texts start at column 31: this entry takes 24 characters and 7 blanks, the one for config
  // 21 and 10. The widest inherited option is thus 28 characters wide, plus the gap of three.
  EXPECT_THAT(show, HasSubstr("      --log-level string       Define minimum log level, one of: "
                              "trace, debug, info, warning, error. (default \"warning\")\n"));
  EXPECT_THAT(show, HasSubstr("### SEE ALSO\n\n* [tessaly config](tessaly_config.md)\t - Manage "
                              "configuration options\n\n###### Generated from the command tree of "
                              "tessaly\n"));
}

TEST(MarkdownPages, FencesOutlastBackticksInTheText) {
  command::Command root("tool");
  root.SetRun([](command::Command&, const command::ArgList&) { return Error{}; });
  // The longest run here is four backticks, so the fence must have five; a fence of three would be
  // closed by the first line of the example. The missing final line break is added before the
  // closing fence.
  root.SetExample("```\nnot the end\n````");
  testing::TempDir dir;
  ASSERT_FALSE(WriteMarkdownPages(root, dir.path()));
  EXPECT_THAT(testing::ReadWholeFile(dir.path() + "/tool.md"),
              HasSubstr("### Examples\n\n`````\n```\nnot the end\n````\n`````\n"));
}

}  // namespace
}  // namespace tessaly::gen
