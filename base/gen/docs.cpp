/*
 * Renders a command tree as manual pages or as Markdown, one file per command, and converts the
 * RFC 2822 dates that the manual header needs. Both writers take the same path: the directory is
 * checked first, the commands are collected parent before child, and each page is built whole in
 * memory before it is written. Options pass through one common form, so both formats agree on
 * hidden options and defaults. The manual header has to be made beforehand and serves every page
 * of a run. Writing stops at the first error, and pages written before it stay in place.
 */
#include "base/gen/docs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/gen/output.h"
#include "utils/file/file.h"

namespace tessaly::gen {

namespace {

// The order matters: FormatRfc2822 indexes these tables with tm_wday (Sunday is 0) and tm_mon
// (January is 0), and ParseRfc2822 adds 1 to the month's index.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- Dates.

class DateScanner {
 public:
  // Keeps a view and a cursor, so the text must outlive the scanner. Char and Name leave the
  // cursor in place when they fail; Digits stays behind the digits it has read.
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // Demands at least one blank, where SkipBlanks accepts none.
  bool Blanks() {
    const std::size_t start = pos_;
    SkipBlanks();
    return pos_ > start;
  }
  bool Char(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `min` to `max` digits.
  bool Digits(std::size_t min, std::size_t max, int* value) {
    // Stops at `max` and leaves further digits to the next step: "123 Jan" read with a maximum of
    // 2 gives 12, and then the blank is missing. The callers ask for at most four digits, so the
    // sum cannot overflow.
    std::size_t n = 0;
    int v = 0;
    while (n < max && !AtEnd() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0) {
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    *value = v;
    return n >= min;
  }
  // One of `names` in any letter case; its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      // The cursor never passes the end of the text, so this unsigned subtraction cannot wrap
      // around.
      if (text_.size() - pos_ < name.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < name.size(); ++j) {
        // The casts are needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(text_[pos_ + j])) !=
            std::tolower(static_cast<unsigned char>(name[j]))) {
          same = false;
        }
      }
      // Only the letters of the name are consumed. "Monday," matches "Mon", and the caller then
      // fails on the "d" where it expects a comma.
      if (same) {
        pos_ += name.size();
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool StartsWithLetter() const {
    return !AtEnd() && std::isalpha(static_cast<unsigned char>(text_[pos_])) != 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table without a check.
int DaysIn(int year, int month) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDaysIn[month - 1];
}

// Pads month and day to two digits: 3 May 2024 becomes "2024-05-03".
std::string DateText(const DateTime& d) {
  return Sprintf("%d-%s%d-%s%d", d.year, d.month < 10 ? "0" : "", d.month, d.day < 10 ? "0" : "",
                 d.day);
}

// ---- Pages.

// The commands that get a page: the root and, below it, every available command whose parent
// got one.
void CollectPages(command::Command& cmd, std::vector<command::Command*>& pages) {
  // The root is added without asking whether it is available. A child that is not available is
  // skipped together with everything below it.
  pages.push_back(&cmd);
  for (command::Command* child : cmd.Children()) {
    if (child->IsAvailable()) CollectPages(*child, pages);
  }
}

// Uses the same test as CollectPages, so each child listed under SEE ALSO has a page. Sorting
// works on a separate list of pointers and leaves the tree's own order alone.
std::vector<command::Command*> SortedAvailableChildren(const command::Command& cmd) {
  std::vector<command::Command*> children;
  for (command::Command* child : cmd.Children()) {
    if (child->IsAvailable()) children.push_back(child);
  }
  std::ranges::sort(children, {}, &command::Command::Name);
  return children;
}

// The command path with `separator` between the words.
std::string PathName(const command::Command& cmd, char separator) {
  std::string name = cmd.CommandPath();
  std::ranges::replace(name, ' ', separator);
  return name;
}

// Gives the absolute path, so later changes of the working directory do not matter. stat follows
// symlinks, hence a link to a directory is accepted.
Result<std::string> PageDirectory(std::string_view directory) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(std::string(directory), ec);
  if (ec) return Fail(Errorf("unable to resolve %s: %s", std::string(directory), ec.message()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Errorf("stat %s: %s", dir.string(), file::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s is not a directory", dir.string()));
  return dir.string();
}

// Writes one page file; its name must not reach out of the directory.
Error WritePage(const std::string& dir, const std::string& file_name, const std::string& text) {
  // A slash would lead into another directory, and a NUL would cut the name short in system calls.
  if (file_name.find('/') != std::string::npos || file_name.find('\0') != std::string::npos) {
    return Errorf("the command path %s cannot name a file", file_name);
  }
  return file::WriteFileAtomic(dir + "/" + file_name, text, 0644);
}

// Tells whether the default is the type's zero value, judged by its text; OptionDocs leaves such
// defaults out of the help text.
bool IsZeroDefault(const command::Option& option) {
  const std::string text = option.DefaultText();
  switch (option.Type()) {
    case command::OptionType::kString:
      return text.empty();
    case command::OptionType::kBool:
      return text == "false";
    case command::OptionType::kInt:
    case command::OptionType::kUint:
      return text == "0";
    case command::OptionType::kDuration:
      return text == "0s";
  }
  return false;
}

// An option as the pages list it: "-c, --config string" and its help text with the default.
struct OptionDoc {
  std::string shorthand;  // "c", or empty
  std::string name;
  std::string type;  // empty for a boolean
  std::string text;
};

std::vector<OptionDoc> OptionDocs(const std::vector<command::Option*>& options) {
  std::vector<OptionDoc> docs;
  for (const command::Option* option : options) {
    if (option->Hidden()) continue;
    OptionDoc doc;
    // Option uses NUL for "no shorthand", which becomes an empty string here.
    if (option->Shorthand() != '\0') doc.shorthand = std::string(1, option->Shorthand());
    doc.name = option->Name();
    if (option->Type() != command::OptionType::kBool) doc.type = option->TypeName();
    doc.text = option->Usage();
    if (!IsZeroDefault(*option)) {
      // Strings are quoted as JSON, as in (default "warning"), while other types appear bare. The
      // replace handler puts a substitute character in place of invalid UTF-8, where dump would
      // otherwise throw.
      const std::string value =
          option->Type() == command::OptionType::kString
              ? nlohmann::json(option->DefaultText())
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              : option->DefaultText();
      doc.text += " (default " + value + ")";
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Holds no date, so the Markdown pages, which use nothing else from a clock, come out the same for
// the same tree.
std::string GeneratedNote(const command::Command& root) {
  return "Generated from the command tree of " + root.Name();
}

// ---- roff.

// Text for a roff input line: backslashes and dashes escaped, and a control character at the
// start of the line made literal.
std::string Roff(std::string_view text) {
  // The result may be placed behind font escapes, but the leading control character is checked
  // only once per call. Text of several lines therefore has to be split first, as RoffText does.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\0') {
      continue;
    } else {
      out += c;
    }
  }
  // "\&" prints nothing but takes the first place on the line, so ".so x" is shown and not run as
  // a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A quoted macro argument on one line.
std::string RoffArg(std::string_view text) {
  // The steps must keep this order. A line break would end the macro call, so OneLine comes first;
  // quotes are replaced after Roff, which would otherwise escape the backslash of "\(dq".
  return "\"" + detail::ReplaceAll(Roff(detail::OneLine(text)), "\"", "\\(dq") + "\"";
}

// A block of text: each line of it as an input line, an empty line as a paragraph break.
std::string RoffText(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool paragraph_due = false;
  // `<=` lets the part behind the last line break count as a line; `start` then moves past the
  // size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      // The break is only noted here and written before the next line with text. Blank lines at
      // the start or end give no .PP, and a run of them gives one: "a\n\n\nb" becomes a, .PP, b.
      paragraph_due = !out.empty();
      continue;
    }
    if (paragraph_due) out += ".PP\n";
    paragraph_due = false;
    out += Roff(line) + "\n";
  }
  return out;
}

std::string RoffOptions(std::string_view title, const std::vector<OptionDoc>& docs) {
  // Without options the whole section is dropped, heading included.
  if (docs.empty()) return {};
  std::string out = ".SH " + std::string(title) + "\n";
  for (const OptionDoc& doc : docs) {
    // .TP takes the next input line as the tag and what follows as its indented text, so the names
    // and the type must stay on one line.
    out += ".TP\n";
    if (!doc.shorthand.empty()) out += "\\fB" + Roff("-" + doc.shorthand) + "\\fP, ";
    out += "\\fB" + Roff("--" + doc.name) + "\\fP";
    if (!doc.type.empty()) out += " \\fI" + Roff(doc.type) + "\\fP";
    out += "\n" + RoffText(doc.text);
  }
  return out;
}

std::string ManPage(command::Command& cmd, const ManHeader& header) {
  const command::Command& root = cmd.Root();
  // .nh turns hyphenation off, so names and options are not split at line ends. .TH takes its
  // arguments by position: title, section, date, source, manual.
  std::string out = ".nh\n.TH " + RoffArg(header.title) + " " + RoffArg(header.section) + " " +
                    RoffArg(DateText(header.date)) + " " + RoffArg(header.source) + " " +
                    RoffArg(header.manual) + "\n";
  out += ".SH NAME\n" + Roff(PathName(cmd, '-'));
  // "name \- description" on one line is the form that whatis and apropos read from the NAME
  // section.
  if (!cmd.Short().empty()) out += " \\- " + Roff(detail::OneLine(cmd.Short()));
  out += "\n.SH SYNOPSIS\n\\fB" + Roff(detail::OneLine(cmd.UseLine())) + "\\fP\n";
  const std::string& description = cmd.Long().empty() ? cmd.Short() : cmd.Long();
  if (!description.empty()) out += ".SH DESCRIPTION\n" + RoffText(description);
  out += RoffOptions("OPTIONS", OptionDocs(cmd.NonInheritedOptions()));
  out += RoffOptions("OPTIONS INHERITED FROM PARENT COMMANDS", OptionDocs(cmd.InheritedOptions()));
  if (!cmd.Example().empty()) {
    // .EX to .EE keeps the line breaks. Unlike in RoffText, empty lines stay empty lines here, but
    // each line is still escaped.
    out += ".SH EXAMPLE\n.EX\n";
    std::size_t start = 0;
    const std::string& example = cmd.Example();
    while (start <= example.size()) {
      std::size_t end = example.find('\n', start);
      if (end == std::string::npos) end = example.size();
      out += Roff(std::string_view(example).substr(start, end - start)) + "\n";
      start = end + 1;
    }
    out += ".EE\n";
  }
  // The parent comes first, then the children by name.
  std::vector<std::string> see_also;
  if (cmd.Parent() != nullptr) see_also.push_back(PathName(*cmd.Parent(), '-'));
  for (const command::Command* child : SortedAvailableChildren(cmd)) {
    see_also.push_back(PathName(*child, '-'));
  }
  if (!see_also.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < see_also.size(); ++i) {
      out += "\\fB" + Roff(see_also[i]) + "(" + Roff(header.section) + ")\\fP";
      out += i + 1 < see_also.size() ? ",\n" : "\n";
    }
  }
  // Commands are compared by address, so only the page of the root itself goes without the note.
  if (&cmd != &root) {
    out += ".SH HISTORY\n" + Roff(DateText(header.date) + " " + GeneratedNote(root)) + "\n";
  }
  return out;
}

// ---- Markdown.

// A code fence longer than any run of backticks in `text`.
std::string Fence(std::string_view text) {
  // A fence is closed by a run of backticks at least as long as the opening one. Text with a run
  // of four therefore gets five, and text without any gets the usual three.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string CodeBlock(std::string_view text) {
  std::string body(text);
  // The closing fence has to start a line of its own.
  if (!body.ends_with('\n')) body += '\n';
  const std::string fence = Fence(body);
  return fence + "\n" + body + fence + "\n\n";
}

// The options in one column each for names and help texts, as a help listing shows them.
std::string OptionBlock(const std::vector<OptionDoc>& docs) {
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const OptionDoc& doc : docs) {
    // Both prefixes are eight characters wide, so the long names line up with or without a
    // shorthand.
    std::string l = doc.shorthand.empty() ? "      --" : "  -" + doc.shorthand + ", --";
    l += doc.name;
    if (!doc.type.empty()) l += " " + doc.type;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  // Help texts start three columns behind the widest entry. `width` is the maximum of all entries,
  // so the padding below is at least three and never negative.
  const std::string indent(width + 3, ' ');
  for (std::size_t i = 0; i < docs.size(); ++i) {
    out += left[i] + std::string(width + 3 - left[i].size(), ' ');
    // Further lines of a help text are indented to the same column.
    out += detail::ReplaceAll(docs[i].text, "\n", "\n" + indent) + "\n";
  }
  return out;
}

// A link target: the file name with everything but letters, digits and "-._~" percent-encoded.
std::string LinkTarget(std::string_view file_name) {
  std::string out;
  for (const char c : file_name) {
    // Unsigned, so the shift and the mask give table indices from 0 to 15. A space (0x20) becomes
    // "%20".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      static constexpr std::string_view kHex = "0123456789ABCDEF";
      out += '%';
      out += kHex[u >> 4U];
      out += kHex[u & 15U];
    }
  }
  return out;
}

// Names both the file and the links to it, so the two cannot drift apart.
std::string MarkdownFile(const command::Command& cmd) { return PathName(cmd, '_') + ".md"; }

std::string MarkdownLink(const command::Command& cmd) {
  std::string line = "* [" + cmd.CommandPath() + "](" + LinkTarget(MarkdownFile(cmd)) + ")";
  if (!cmd.Short().empty()) line += "\t - " + detail::OneLine(cmd.Short());
  return line + "\n";
}

std::string MarkdownPage(command::Command& cmd) {
  const command::Command& root = cmd.Root();
  std::string out = "## " + detail::OneLine(cmd.CommandPath()) + "\n\n";
  if (!cmd.Short().empty()) out += cmd.Short() + "\n\n";
  out += "### Synopsis\n\n";
  // Either branch leaves one blank line behind the text, whether or not it ends with a line break.
  if (!cmd.Long().empty()) out += cmd.Long() + (cmd.Long().ends_with('\n') ? "\n" : "\n\n");
  // The usage line is shown only for commands that can be run themselves.
  if (cmd.Runnable()) out += CodeBlock(cmd.UseLine());
  if (!cmd.Example().empty()) out += "### Examples\n\n" + CodeBlock(cmd.Example());
  if (const auto docs = OptionDocs(cmd.NonInheritedOptions()); !docs.empty()) {
    out += "### Options\n\n" + CodeBlock(OptionBlock(docs));
  }
  if (const auto docs = OptionDocs(cmd.InheritedOptions()); !docs.empty()) {
    out += "### Options inherited from parent commands\n\n" + CodeBlock(OptionBlock(docs));
  }
  const std::vector<command::Command*> children = SortedAvailableChildren(cmd);
  if (cmd.Parent() != nullptr || !children.empty()) {
    out += "### SEE ALSO\n\n";
    if (cmd.Parent() != nullptr) out += MarkdownLink(*cmd.Parent());
    for (const command::Command* child : children) out += MarkdownLink(*child);
    out += "\n";
  }
  if (&cmd != &root) out += "###### " + GeneratedNote(root) + "\n";
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace

// ---- Dates.

Result<DateTime> ParseRfc2822(std::string_view text) {
  // Quotes the input as JSON, so control characters show up as escapes and invalid UTF-8 does not
  // make the error message itself throw.
  const auto fail = [text](std::string_view what) {
    return Fail(
        Errorf("unable to parse date %s: %s (expected an RFC 2822 date like \"Mon, 02 Jan 2006 "
               "15:04:05 -0700\")",
               nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
               std::string(what)));
  };
  DateScanner s(text);
  DateTime d;
  int index = 0;
  s.SkipBlanks();
  if (s.StartsWithLetter()) {
    if (!s.Name(kDays, &index)) return fail("unknown day of the week");
    if (!s.Char(',')) return fail("',' expected after the day of the week");
    s.SkipBlanks();
  }
  // Only the form is checked here; the range depends on month and year, which come later.
  if (!s.Digits(1, 2, &d.day)) return fail("day expected");
  if (!s.Blanks()) return fail("blank expected after the day");
  if (!s.Name(kMonths, &index)) return fail("month name expected");
  d.month = index + 1;
  if (!s.Blanks()) return fail("blank expected after the month");
  if (!s.Digits(4, 4, &d.year)) return fail("four-digit year expected");
  if (!s.Blanks()) return fail("blank expected after the year");
  if (!s.Digits(2, 2, &d.hour) || !s.Char(':') || !s.Digits(2, 2, &d.minute)) {
    return fail("time hh:mm expected");
  }
  // Without a second colon the seconds stay 0; with one, two digits must follow.
  if (s.Char(':') && !s.Digits(2, 2, &d.second)) return fail("seconds expected");
  if (!s.Blanks()) return fail("blank expected before the zone");
  const bool east = s.Char('+');
  if (!east && !s.Char('-')) return fail("numeric zone (+hhmm or -hhmm) expected");
  int zone_hours = 0;
  int zone_minutes = 0;
  if (!s.Digits(2, 2, &zone_hours) || !s.Digits(2, 2, &zone_minutes)) {
    return fail("numeric zone (+hhmm or -hhmm) expected");
  }
  s.SkipBlanks();
  if (!s.AtEnd()) return fail("unexpected text after the zone");
  // DaysIn may be called because Name has already limited the month to 1 to 12. 29 Feb 2023 fails
  // here, as that month has 28 days.
  if (d.year < 1 || d.day < 1 || d.day > DaysIn(d.year, d.month)) return fail("day out of range");
  // A leap second, written as 60, is refused too.
  if (d.hour > 23 || d.minute > 59 || d.second > 59) return fail("time out of range");
  if (zone_hours > 23 || zone_minutes > 59) return fail("zone out of range");
  // The sign covers hours and minutes alike: "-0700" gives -420 and "+0530" gives 330.
  d.zone_minutes = (east ? 1 : -1) * (zone_hours * 60 + zone_minutes);
  return d;
}

std::string FormatRfc2822(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const long offset = tm.tm_gmtoff / 60;
  // The sign is split off first, so that division and remainder work on a positive number: -210
  // minutes become "-", "03" and "30".
  const long zone = offset < 0 ? -offset : offset;
  const auto two = [](long v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  return std::string(kDays[static_cast<std::size_t>(tm.tm_wday)]) + ", " + two(tm.tm_mday) + " " +
         std::string(kMonths[static_cast<std::size_t>(tm.tm_mon)]) + " " +
         std::to_string(tm.tm_year + 1900) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" +
         two(tm.tm_sec) + " " + (offset < 0 ? "-" : "+") + two(zone / 60) + two(zone % 60);
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

std::string YearsText(std::int64_t year, int current_year) {
  if (year == current_year) return std::to_string(year);
  return Sprintf("%v-%v", year, current_year);
}

Result<ManHeader> MakeManHeader(const command::Command& root, std::int64_t year,
                                std::string_view current_date, int current_year,
                                std::string_view holder) {
  auto date = ParseRfc2822(current_date);
  if (!date) return Fail(date.error());
  ManHeader header;
  for (const char c : root.Name()) {
    header.title += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const std::string years = YearsText(year, current_year);
  // Without a holder the source is the years alone, with no blank in front. Section and manual
  // keep the defaults of ManHeader.
  header.source = holder.empty() ? years : std::string(holder) + " " + years;
  header.date = *date;
  return header;
}

Error WriteManPages(command::Command& root, std::string_view directory, const ManHeader& header) {
  // Checked once before any page is rendered, so a bad directory fails without writing anything.
  auto dir = PageDirectory(directory);
  if (!dir) return dir.error();
  std::vector<command::Command*> pages;
  CollectPages(root, pages);
  for (command::Command* cmd : pages) {
    if (Error err =
            WritePage(*dir, PathName(*cmd, '-') + "." + header.section, ManPage(*cmd, header))) {
      return err;
    }
  }
  return {};
}

Error WriteMarkdownPages(command::Command& root, std::string_view directory) {
  auto dir = PageDirectory(directory);
  if (!dir) return dir.error();
  std::vector<command::Command*> pages;
  CollectPages(root, pages);
  for (command::Command* cmd : pages) {
    // The file is named by the same function that MarkdownLink uses for its targets.
    if (Error err = WritePage(*dir, MarkdownFile(*cmd), MarkdownPage(*cmd))) return err;
  }
  return {};
}

}  // namespace tessaly::gen
