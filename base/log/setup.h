// Building the process default logger from the four log options (level, target, format, file path).
// The command line reads the options from the settings store and calls SetupLogger once, before the
// run step starts other threads.
#pragma once

#include <array>
#include <string_view>

#include "base/log/record.h"
#include "utils/error/error.h"

namespace tessaly::log {

inline const Error ErrUnknownLogLevel = Error::New("unknown log level");
inline const Error ErrUnknownLogFormat = Error::New("unknown log format");
inline const Error ErrUnknownLogTargetDefined = Error::New("unknown log target defined");
inline const Error ErrLogFilePathRequired = Error::New("log file path required");

// The level names the option accepts, as its help text lists them ("warn" is accepted as well).
inline constexpr std::array<std::string_view, 5> LogLevels{"trace", "debug", "info", "warning",
                                                           "error"};

// trace, debug, info, warn or warning, error, in any letter case. Any other text fails with
// "unknown log level: <text>" (wrapping ErrUnknownLogLevel).
Result<Level> ParseLogLevel(std::string_view text);

// Builds the logger and installs it as the process default:
//   target "stderr", "stdout" or "file" (then `file_path`, opened for appending and created with
//   mode rw-rw---- when missing, kept open for the life of the process);
//   format "json", "text" or "keyvalue" (key=value), or "pretty" (coloured console);
//   minimum level `level`, source locations on, and the level names of the format.
// Target and format are compared exactly. On error the current default stays in place; the errors:
//   unknown log level: <level>            (ErrUnknownLogLevel)
//   log file path required, but was:      (ErrLogFilePathRequired; the path is empty)
//   open <path>: <reason>                 (the log file cannot be opened)
//   unknown log target defined            (ErrUnknownLogTargetDefined)
//   unknown log format: <format>          (ErrUnknownLogFormat)
Error SetupLogger(std::string_view level, std::string_view target, std::string_view format,
                  std::string_view file_path);

}  // namespace tessaly::log
