// Sprintf and Errorf over the message formats of the system: "%v", "%s", "%d", "%w" and "%%".
//
// Arguments are turned into `FormatArg`s first (their plain text, their integer value when they
// have one, the error when they are one), so the formatting itself is one non-template function.
// Mismatches print like the formats' original language does: "%!d(string=abc)", "%!w(<nil>)",
// "%!v(MISSING)", "%!(EXTRA string=x)".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error/plain.h"

namespace tessaly {

class Error;

struct FormatArg {
  enum class Kind : std::uint8_t { kText, kInt, kUint, kFloat, kBool, kError, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // the plain text form
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  const Error* error = nullptr;  // set for kError; points at the caller's argument
  std::string_view type_name;    // used in mismatch texts
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FormatArg arg;
  if constexpr (std::is_same_v<U, Error>) {
    arg.kind = FormatArg::Kind::kError;
    arg.error = &v;
    arg.type_name = "error";
  } else if constexpr (std::is_same_v<U, bool>) {
    arg.kind = FormatArg::Kind::kBool;
    arg.type_name = "bool";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && !std::is_same_v<U, char>) {
    arg.kind = FormatArg::Kind::kInt;
    arg.int_value = static_cast<std::int64_t>(v);
    arg.type_name = "int";
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
    arg.kind = FormatArg::Kind::kUint;
    arg.uint_value = static_cast<std::uint64_t>(v);
    arg.type_name = "uint";
  } else if constexpr (std::is_floating_point_v<U>) {
    arg.kind = FormatArg::Kind::kFloat;
    arg.type_name = "float64";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    arg.kind = FormatArg::Kind::kText;
    arg.type_name = "string";
  }
  if constexpr (!std::is_same_v<U, Error>) AppendPlain(arg.text, v);
  return arg;
}

namespace format_detail {
std::string Format(std::string_view format, std::span<const FormatArg> args,
                   std::vector<Error>* wrapped);
Error MakeError(std::string message, std::vector<Error> wrapped);
}  // namespace format_detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {MakeFormatArg(args)..., FormatArg{}};
  return format_detail::Format(format, std::span(list, sizeof...(Args)), nullptr);
}

// A new error with the formatted text; every error given for a "%w" stays attached as a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {MakeFormatArg(args)..., FormatArg{}};
  std::vector<Error> wrapped;
  std::string message = format_detail::Format(format, std::span(list, sizeof...(Args)), &wrapped);
  return format_detail::MakeError(std::move(message), std::move(wrapped));
}

}  // namespace tessaly
