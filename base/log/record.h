// The record model of the structured logger: levels, attribute values, attributes and records.
//
// A record has a time, a level, the source location of the call that wrote it, a message and a list
// of key/value attributes. Attribute values are a small closed set of kinds; decoded JSON values
// are held by shared pointer, so this header needs only the forward declarations of nlohmann::json.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::log {

// Levels are signed integers; a handler writes a record when its level is at or above the handler's
// minimum. Any integer is a level (Level{2} lies between info and warn).
enum class Level : int {};

inline constexpr Level LevelTrace{-8};
inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarn{4};
inline constexpr Level LevelError{8};
inline constexpr Level LevelFatal{12};

// The names of the two levels that the standard names do not cover.
inline constexpr std::array<std::pair<Level, std::string_view>, 2> LevelNames{{
    {LevelTrace, "TRACE"},
    {LevelFatal, "FATAL"},
}};

// The standard name: "DEBUG", "INFO", "WARN" or "ERROR", with the signed distance from that level
// when there is one: Level{2} is "INFO+2", trace is "DEBUG-4", fatal is "ERROR+4".
std::string LevelString(Level level);
// The name from LevelNames when the level has one, else LevelString.
std::string LevelName(Level level);

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct Attr;

// One attribute value. Copies are cheap: groups and JSON values are shared and never changed.
class Value {
 public:
  // The kinds in the order of the stored alternatives.
  enum class Kind : std::uint8_t {
    kText,
    kInt,
    kUint,
    kDouble,
    kBool,
    kError,
    kTime,
    kDuration,
    kLevel,
    kGroup,
    kJson,
  };

  Value() = default;  // the empty text
  explicit Value(std::string v) : v_(std::move(v)) {}
  explicit Value(std::string_view v) : v_(std::string(v)) {}
  explicit Value(const char* v) : v_(std::string(v != nullptr ? v : "")) {}
  explicit Value(std::int64_t v) : v_(v) {}
  explicit Value(std::uint64_t v) : v_(v) {}
  explicit Value(double v) : v_(v) {}
  explicit Value(bool v) : v_(v) {}
  explicit Value(Error v) : v_(std::move(v)) {}
  explicit Value(TimePoint v) : v_(v) {}
  explicit Value(Duration v) : v_(v) {}
  explicit Value(Level v) : v_(v) {}
  // A group: nested attributes, written as a nested object or with prefixed keys.
  explicit Value(std::vector<Attr> group);
  // A copy of a decoded JSON value.
  explicit Value(const nlohmann::json& v);
  // A shared decoded JSON value; a null pointer stands for JSON null.
  explicit Value(std::shared_ptr<const nlohmann::json> v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors for the matching kind.
  const std::string& AsText() const { return std::get<std::string>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  std::uint64_t AsUint() const { return std::get<std::uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  const Error& AsError() const { return std::get<Error>(v_); }
  TimePoint AsTime() const { return std::get<TimePoint>(v_); }
  Duration AsDuration() const { return std::get<Duration>(v_); }
  Level AsLevel() const { return std::get<Level>(v_); }
  std::span<const Attr> AsGroup() const;
  const nlohmann::json& AsJson() const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error, TimePoint, Duration,
               Level, std::shared_ptr<const std::vector<Attr>>,
               std::shared_ptr<const nlohmann::json>>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Where a log call was written: std::source_location where the compiler can build it. clang 14
// cannot (it lacks the builtin the standard library needs); it gets the same facts from the
// builtins it has.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(
      const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

struct Record {
  TimePoint time;
  Level level = LevelInfo;
  std::string message;
  SourceLocation source;  // a default location (empty file name) means "unknown"
  std::vector<Attr> attrs;
};

namespace detail {

template <class T>
struct IsSystemTimePoint : std::false_type {};
template <class D>
struct IsSystemTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Text keys of the argument rule. Checked without looking into nlohmann::json, which may be
// incomplete here.
template <class T>
inline constexpr bool kIsKey = std::conjunction_v<std::negation<std::is_same<T, nlohmann::json>>,
                                                  std::negation<std::is_same<T, Value>>,
                                                  std::is_convertible<const T&, std::string_view>>;

}  // namespace detail

// The value of any argument: the kinds above for their types, any other type by its plain text form
// (AppendPlain).
template <class T>
Value AnyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, nlohmann::json> ||
                       std::is_same_v<U, std::shared_ptr<const nlohmann::json>> ||
                       std::is_same_v<U, Error> || std::is_same_v<U, Level> ||
                       std::is_same_v<U, bool> || std::is_same_v<U, std::vector<Attr>>) {
    return Value(v);
  } else if constexpr (std::is_same_v<U, std::shared_ptr<nlohmann::json>>) {
    return Value(std::shared_ptr<const nlohmann::json>(v));
  } else if constexpr (std::is_same_v<U, Attr>) {
    return Value(std::vector<Attr>{v});
  } else if constexpr (std::is_same_v<U, char>) {
    return Value(std::string(1, v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    return AnyValue(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (detail::IsSystemTimePoint<U>::value) {
    return Value(std::chrono::time_point_cast<Duration>(v));
  } else if constexpr (detail::IsDuration<U>::value) {
    return Value(std::chrono::duration_cast<Duration>(v));
  } else {
    return Value(PlainText(v));
  }
}

template <class T>
Attr MakeAttr(std::string key, const T& v) {
  return Attr{std::move(key), AnyValue(v)};
}

namespace detail {

inline void AppendArgs(std::vector<Attr>&) {}

template <class First, class... Rest>
void AppendArgs(std::vector<Attr>& out, const First& first, const Rest&... rest);

template <class Key, class V, class... Rest>
void AppendKeyed(std::vector<Attr>& out, const Key& key, const V& value, const Rest&... rest) {
  out.push_back(Attr{std::string(std::string_view(key)), AnyValue(value)});
  AppendArgs(out, rest...);
}

// The argument rule: a text key followed by a value forms one attribute, a ready-made Attr is taken
// unchanged, and anything else (a value without a key, a key at the end) goes under "!BADKEY".
template <class First, class... Rest>
void AppendArgs(std::vector<Attr>& out, const First& first, const Rest&... rest) {
  using F = std::remove_cvref_t<First>;
  if constexpr (std::is_same_v<F, Attr>) {
    out.push_back(first);
    AppendArgs(out, rest...);
  } else if constexpr (kIsKey<F> && sizeof...(Rest) > 0) {
    AppendKeyed(out, first, rest...);
  } else {
    out.push_back(Attr{"!BADKEY", AnyValue(first)});
    AppendArgs(out, rest...);
  }
}

}  // namespace detail

// A group attribute whose members follow the argument rule.
template <class... Args>
Attr Group(std::string key, const Args&... args) {
  std::vector<Attr> members;
  members.reserve(sizeof...(Args));
  detail::AppendArgs(members, args...);
  return Attr{std::move(key), Value(std::move(members))};
}

}  // namespace tessaly::log
