// Manual pages and Markdown pages of a command tree.
//
// One page per available command (the root included; hidden commands, their sub-commands and the
// help command left out), written into an existing directory. Each file is replaced atomically
// and never written through a symlink or another non-regular file planted at its name. Every page
// but the root's ends with a note that it was generated.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/command/command.h"
#include "utils/error/error.h"

namespace tessaly::gen {

// A date and time as written in an RFC 2822 date, with its zone offset.
struct DateTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int zone_minutes = 0;  // east of UTC
};

// Parses an RFC 2822 date with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700" (the day of the
// week and the seconds may be left out; the day of the week is checked for its form only).
Result<DateTime> ParseRfc2822(std::string_view text);
// The local time `t` in that form, with its numeric zone.
std::string FormatRfc2822(std::time_t t);
// The current year of the local calendar.
int CurrentYear();

// The years of the rights line: "2024" when `year` is the current year, else "2019-2024".
std::string YearsText(std::int64_t year, int current_year);

struct ManHeader {
  std::string title;  // the root command's name in upper case
  std::string section = "1";
  std::string manual = "System Manager's Manual";
  std::string source;  // the holder of the rights and the years
  DateTime date;
};

// The header of the manual pages of `root`: the title from its name, the source "<holder> <years>"
// and the date parsed from `current_date` (an error when it is not an RFC 2822 date).
Result<ManHeader> MakeManHeader(const command::Command& root, std::int64_t year,
                                std::string_view current_date, int current_year,
                                std::string_view holder);

// Writes the manual pages into `directory` (made absolute), named after the command path with "-"
// between the words and the section as extension: tessaly-config-show.1.
Error WriteManPages(command::Command& root, std::string_view directory, const ManHeader& header);

// Writes the Markdown pages into `directory` (made absolute), named after the command path with
// "_" between the words: tessaly_config_show.md; each links to its parent and sub-commands.
Error WriteMarkdownPages(command::Command& root, std::string_view directory);

}  // namespace tessaly::gen
