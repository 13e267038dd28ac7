// The structured logger.
//
//   log::PackageLogger().Info("starting manager", "controller", kind);
//   log::Logger reconciler = log::PackageLogger().With("controller", "Provision");
//   log::Trace("reconcile started", reconciler);
//   log::Fatal("Command execution failed", "error", err);  // exits with status 1
//
// Arguments after the message follow one rule: a text key followed by a value forms one attribute,
// a ready-made Attr is taken unchanged, and a value without a key goes under "!BADKEY". The source
// of a record is the line that called the logging operation; it is captured by the implicit
// conversion of the message to `Message`.
//
// The process default logger starts as the plain default (standard error, info and above, the form
// "2006/01/02 15:04:05 INFO msg k=v") and is replaced once by SetupLogger (base/log/setup.h) before
// other threads start. PackageLogger() is the logger every package takes while the process
// initialises: its handler looks the current default up on every call, and loggers derived from it
// with With/WithGroup are bound to the handler that was the default when they were derived.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log/handler.h"
#include "base/log/record.h"

namespace tessaly::log {

// A log message with the source location of the call it was written in.
struct Message {
  Message(const char* t, SourceLocation w = SourceLocation::current())
      : text(t != nullptr ? t : ""), where(w) {}
  Message(std::string_view t, SourceLocation w = SourceLocation::current()) : text(t), where(w) {}
  Message(const std::string& t, SourceLocation w = SourceLocation::current()) : text(t), where(w) {}

  std::string_view text;
  SourceLocation where;
};

// A handle on a handler; cheap to copy and safe to share between threads.
class Logger {
 public:
  // The same as PackageLogger(): writes through whatever logger is the process default.
  Logger();
  // A logger writing through `handler` (a null handler gives the same as Logger()).
  explicit Logger(std::shared_ptr<const Handler> handler);

  const std::shared_ptr<const Handler>& GetHandler() const { return handler_; }

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  // A logger whose records carry these attributes (after those this one carries).
  template <class... Args>
  Logger With(const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return *this;
    } else {
      std::vector<Attr> attrs;
      attrs.reserve(sizeof...(Args));
      detail::AppendArgs(attrs, args...);
      return Logger(handler_->WithAttrs(std::move(attrs)));
    }
  }
  // A logger whose later attributes go into the group `name`; an empty name changes nothing.
  Logger WithGroup(std::string name) const;

  // Writes a record when the level is enabled; nothing is built otherwise. Write errors are
  // ignored.
  template <class... Args>
  void Log(Level level, Message msg, const Args&... args) const {
    if (!handler_->Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(Args));
    detail::AppendArgs(attrs, args...);
    Emit(level, msg, std::move(attrs));
  }

  template <class... Args>
  void Trace(Message msg, const Args&... args) const {
    Log(LevelTrace, msg, args...);
  }
  template <class... Args>
  void Debug(Message msg, const Args&... args) const {
    Log(LevelDebug, msg, args...);
  }
  template <class... Args>
  void Info(Message msg, const Args&... args) const {
    Log(LevelInfo, msg, args...);
  }
  template <class... Args>
  void Warn(Message msg, const Args&... args) const {
    Log(LevelWarn, msg, args...);
  }
  template <class... Args>
  void Error(Message msg, const Args&... args) const {
    Log(LevelError, msg, args...);
  }

 private:
  void Emit(Level level, const Message& msg, std::vector<Attr> attrs) const;

  std::shared_ptr<const Handler> handler_;
};

// Installs `logger` as the process default. Meant to be called before other threads start; reading
// the default stays safe even if it is not. A logger that itself writes through the default (the
// package logger) would loop forever and is refused.
void SetDefault(Logger logger);
// The current process default logger.
Logger Default();
// The package logger (see the top of this file).
const Logger& PackageLogger();

namespace detail {

template <class T>
inline constexpr bool kIsExitCode =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

// An exit status that reports failure: codes the process cannot end with as a failure (0 or less,
// above 255) become 1.
template <class T>
int ExitCode(T code) {
  if constexpr (std::is_signed_v<T>) {
    if (code <= 0) return 1;
  }
  if (code == 0 || code > 255) return 1;
  return static_cast<int>(code);
}

[[noreturn]] void Exit(int code);

}  // namespace detail

// Writes one record at `level` with the caller's source. When the first argument is a Logger, the
// record goes through it (parseLoggerFromArgs); otherwise through the process default.
inline void logWrapped(Level level, Message msg) { PackageLogger().Log(level, msg); }

template <class First, class... Rest>
void logWrapped(Level level, Message msg, const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<First>, Logger>) {
    first.Log(level, msg, rest...);
  } else {
    PackageLogger().Log(level, msg, first, rest...);
  }
}

// A trace record through the logger given as first argument, else the process default.
template <class... Args>
void Trace(Message msg, const Args&... args) {
  logWrapped(LevelTrace, msg, args...);
}

// Writes a fatal record and ends the process at once, without any clean-up. When the first argument
// is an integer it is the exit status (parseExitCodeFromArgs; 0 or less, and anything above 255,
// gives 1); otherwise the status is 1. The remaining arguments may begin with a Logger, as for
// logWrapped.
[[noreturn]] inline void Fatal(Message msg) {
  logWrapped(LevelFatal, msg);
  detail::Exit(1);
}

template <class First, class... Rest>
[[noreturn]] void Fatal(Message msg, const First& first, const Rest&... rest) {
  using F = std::remove_cvref_t<First>;
  if constexpr (detail::kIsExitCode<F>) {
    logWrapped(LevelFatal, msg, rest...);
    detail::Exit(detail::ExitCode(first));
  } else {
    logWrapped(LevelFatal, msg, first, rest...);
    detail::Exit(1);
  }
}

}  // namespace tessaly::log
