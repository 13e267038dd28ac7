/*
 * Turns the textual log options into the process default logger. The checks run in a fixed order,
 * level, then target, then format, and the first that fails ends the call with its error. The
 * output goes into the handler and the handler into the logger, and SetDefault comes last, so a
 * failed setup does not touch the logger in use.
 */
#include "base/log/setup.h"

#include <cctype>
#include <memory>
#include <string>

#include "base/log/handler.h"
#include "base/log/log.h"
#include "base/log/output.h"

namespace tessaly::log {

Result<Level> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 0x7F can have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LevelTrace;
  if (lower == "debug") return LevelDebug;
  if (lower == "info") return LevelInfo;
  if (lower == "warn" || lower == "warning") return LevelWarn;
  if (lower == "error") return LevelError;
  return Fail(Errorf("%w: %s", ErrUnknownLogLevel, text));
}

Error SetupLogger(std::string_view level, std::string_view target, std::string_view format,
                  std::string_view file_path) {
  const Result<Level> min_level = ParseLogLevel(level);
  if (!min_level) return min_level.error();

  std::shared_ptr<Output> out;
  if (target == "file") {
    if (file_path.empty()) return Errorf("%w, but was: %v", ErrLogFilePathRequired, file_path);
    auto opened = Output::OpenFile(std::string(file_path));
    if (!opened) return opened.error();
    out = *std::move(opened);
  } else if (target == "stderr") {
    out = Output::Stderr();
  } else if (target == "stdout") {
    out = Output::Stdout();
  } else {
    return Errorf("%w", ErrUnknownLogTargetDefined);
  }

  HandlerOptions options{.level = *min_level, .add_source = true};
  std::shared_ptr<const Handler> handler;
  // The json and text branches share ReplaceLevelNames, while pretty has its own replacement:
  // trace reads TRACE in the first two and TRC in the last.
  if (format == "json") {
    options.replace_attr = ReplaceLevelNames;
    handler = NewJsonHandler(std::move(out), std::move(options));
  } else if (format == "text" || format == "keyvalue") {
    options.replace_attr = ReplaceLevelNames;
    handler = NewTextHandler(std::move(out), std::move(options));
  } else if (format == "pretty") {
    options.replace_attr = ReplacePrettyLevels;
    handler = NewPrettyHandler(std::move(out), std::move(options));
  } else {
    return Errorf("%w: %s", ErrUnknownLogFormat, format);
  }
  SetDefault(Logger(std::move(handler)));
  return {};
}

}  // namespace tessaly::log
