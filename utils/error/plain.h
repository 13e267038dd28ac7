// Plain text forms of values, the way the system prints them with "%v".
//
// The rules are the ones of the language the system's messages were first written in, so that texts
// stay identical: floating-point numbers print in their shortest form, with an exponent below 1e-4
// and from 1e+06 up ("1e+06", "123456", "0.0001", "1e-05"); lists print as "[a b c]", maps as
// "map[k1:v1 k2:v2]" with sorted keys, an absent value as "<nil>".
//
// Any type can join in three ways: a member `String()` (its text is used), a specialisation of
// `PlainFormatter<T>` with a static `Append(std::string&, const T&)`, or being a string, a number,
// a boolean, a range or a map of such types.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessaly {

class Error;

// Specialise for types whose plain form is written elsewhere (decoded JSON values, records, ...).
template <class T>
struct PlainFormatter;

namespace plain {

void AppendDouble(std::string& out, double v);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
void AppendError(std::string& out, const Error& err);

template <class T>
concept Specialised = requires(std::string& out, const T& v) {
  PlainFormatter<T>::Append(out, v);
};
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;

}  // namespace plain

template <class T>
void AppendPlain(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (plain::Specialised<U>) {
    PlainFormatter<U>::Append(out, v);
  } else if constexpr (std::is_same_v<U, Error>) {
    plain::AppendError(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_floating_point_v<U>) {
    plain::AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    plain::AppendInt(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    plain::AppendUint(out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    AppendPlain(out, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (plain::Stringer<U>) {
    out += std::string_view(v.String());
  } else if constexpr (requires {
                         typename U::value_type;
                         v.has_value();
                         *v;
                       }) {  // optional-like
    if (v.has_value()) {
      AppendPlain(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (plain::MapLike<U>) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      AppendPlain(out, key);
      out += ':';
      AppendPlain(out, value);
    }
    out += ']';
  } else if constexpr (std::ranges::range<U>) {
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ' ';
      first = false;
      AppendPlain(out, element);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "no plain text form for this type");
  }
}

template <class T>
std::string PlainText(const T& v) {
  std::string out;
  AppendPlain(out, v);
  return out;
}

// `text` in double quotes with backslash escapes, the way messages show a word that came from
// outside (an option value, a command name, a setting): \" \\ \a \b \f \n \r \t \v, \xNN for
// the other control characters and for every byte that is not part of valid UTF-8, \uNNNN or
// \UNNNNNNNN for the characters IsPrintableRune refuses; every other character as it is.
std::string QuoteText(std::string_view text);
void AppendQuotedText(std::string& out, std::string_view text);

namespace plain {

// One UTF-8 sequence: its code point and its length in bytes.
struct Rune {
  char32_t code_point = 0;
  std::size_t size = 1;
};
// The sequence at the start of `s`; nullopt when `s` is empty or starts with a byte that begins no
// valid sequence (cut short, overlong, a surrogate or above U+10FFFF).
std::optional<Rune> DecodeRune(std::string_view s);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);
// Whether a character is shown as it is inside quotes: ASCII from the blank to "~", and every other
// character except the controls, the spaces other than the ASCII blank, separators, invisible
// format characters, private-use characters and non-characters.
bool IsPrintableRune(char32_t cp);

}  // namespace plain

}  // namespace tessaly
