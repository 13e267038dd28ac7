// Text pieces shared by the handlers: quoting of key=value text, JSON strings and the time layouts.
#pragma once

#include <string>
#include <string_view>

#include "base/log/record.h"

namespace tessaly::log::text {

// True when a key=value value must be quoted: it is empty or holds white space, "=", a double
// quote, a character that cannot be printed, or bytes that are not UTF-8.
bool NeedsQuoting(std::string_view s);
// `s` quoted (AppendQuotedText, utils/error/plain.h) when NeedsQuoting, else as it is.
void AppendMaybeQuoted(std::string& out, std::string_view s);

// `s` as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Local-time layouts:
//   kRfc3339Nano   2006-01-02T15:04:05.999999999+07:00 (trailing zeros of the fraction dropped)
//   kRfc3339Millis 2006-01-02T15:04:05.000+07:00
//   kPlain         2006/01/02 15:04:05
//   kPretty        01-02|15:04:05.000
// A zone offset of zero is written "Z".
enum class TimeLayout { kRfc3339Nano, kRfc3339Millis, kPlain, kPretty };
void AppendTime(std::string& out, TimePoint t, TimeLayout layout);

// The unquoted text of a value as key=value text shows it: errors by their message, times in
// kRfc3339Millis, durations like "1.5s", levels by LevelString, JSON and groups by their plain
// form.
void AppendValueText(std::string& out, const Value& v);

}  // namespace tessaly::log::text
