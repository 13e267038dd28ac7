/*
 * Turns option text from a command line into typed values and keeps them next to their defaults.
 * Text reaches Option::Set, which picks a parser by the type the value already holds and returns
 * the parser's error if it fails. Option::Type is the index of the variant alternative, so
 * OptionType and OptionValue have to list their types in the same order. OptionSet owns the
 * options and searches them in the order they were added, so the first of two equal names is the
 * one found.
 */
#include "base/command/option.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessaly::command {

namespace {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;  // clang 14 deduces no aggregate arguments without it

Error SyntaxError(std::string_view func, std::string_view text) {
  return Error::New("strconv." + std::string(func) + ": parsing " + QuoteText(text) +
                    ": invalid syntax");
}

Error RangeError(std::string_view func, std::string_view text) {
  return Error::New("strconv." + std::string(func) + ": parsing " + QuoteText(text) +
                    ": value out of range");
}

// Matches the whole text against two fixed lists: "True" passes, while "tRUE", "yes" and the empty
// string are syntax errors.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return Fail(SyntaxError("ParseBool", text));
}

// Integers in decimal or with the prefixes 0x, 0o, 0b and a leading 0 for octal.
template <class T>
Result<T> ParseInteger(std::string_view text, std::string_view func) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" skips this block, since stripping its zero would leave no digits. "017" is read in
  // base 8 as 15, and "08" fails because 8 is no octal digit.
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // Catches "", "-" and "0x". For an unsigned type a minus sign is a syntax error, even in "-0".
  if (digits.empty() || (negative && std::is_unsigned_v<T>)) return Fail(SyntaxError(func, text));
  std::uint64_t magnitude = 0;
  // Reading the magnitude as unsigned makes from_chars refuse a second sign, as in "--5", and
  // leaves room for 9223372036854775808, the magnitude of the smallest std::int64_t.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(func, text));
  // from_chars stops at the first character that is no digit of the base: "12ab" yields 12, and
  // the pointer short of the end gives it away.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail(SyntaxError(func, text));
  }
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    // The negative range reaches one further, so 9223372036854775808 passes with a minus sign and
    // is out of range without it.
    if (magnitude > max + (negative ? 1 : 0)) return Fail(RangeError(func, text));
    // Unsigned subtraction wraps, where negating the smallest value as a signed number would
    // overflow.
    if (negative) return static_cast<T>(0 - magnitude);
    return static_cast<T>(magnitude);
  } else {
    // Needs no range check for std::uint64_t, the one unsigned type used here; a narrower type
    // would lose its high bits silently.
    return static_cast<T>(magnitude);
  }
}

}  // namespace

std::string OptionValueText(const OptionValue& value) {
  return std::visit(Overload{[](const std::string& v) { return v; },
                             [](bool v) { return std::string(v ? "true" : "false"); },
                             [](std::int64_t v) { return std::to_string(v); },
                             [](std::uint64_t v) { return std::to_string(v); },
                             [](conv::Duration v) { return conv::FormatDuration(v); }},
                    value);
}

// default_ is declared before value_, so it is copied first and value_ then takes the original by
// move; the reverse order would copy a moved-from value.
Option::Option(std::string name, char shorthand, OptionValue default_value, std::string usage)
    : name_(std::move(name)),
      shorthand_(shorthand),
      usage_(std::move(usage)),
      default_(default_value),
      value_(std::move(default_value)) {}

std::string_view Option::TypeName() const {
  switch (Type()) {
    case OptionType::kString:
      return "string";
    case OptionType::kBool:
      return "bool";
    case OptionType::kInt:
      return "int";
    case OptionType::kUint:
      return "uint";
    case OptionType::kDuration:
      return "duration";
  }
  return "string";
}

std::string Option::ValueText() const { return OptionValueText(value_); }
std::string Option::DefaultText() const { return OptionValueText(default_); }

// Each case stores the same alternative it was chosen by, so the option's type stays fixed. A
// failed parse returns before the assignment and leaves the earlier value and changed mark alone.
// A string option accepts any text, the empty one included.
Error Option::Set(std::string_view text) {
  switch (Type()) {
    case OptionType::kString:
      value_ = std::string(text);
      break;
    case OptionType::kBool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case OptionType::kInt: {
      auto v = ParseInteger<std::int64_t>(text, "ParseInt");
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case OptionType::kUint: {
      auto v = ParseInteger<std::uint64_t>(text, "ParseUint");
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case OptionType::kDuration: {
      auto v = conv::ParseDuration(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
  }
  // Marked even when the new value equals the default, so an explicit choice can be told from
  // none.
  changed_ = true;
  return {};
}

void Option::Reset() {
  value_ = default_;
  changed_ = false;
}

// Each option has its own allocation, so a growing vector moves only the owning pointers and the
// returned reference still holds.
Option& OptionSet::Add(std::unique_ptr<Option> option) {
  options_.push_back(std::move(option));
  return *options_.back();
}

Option& OptionSet::AddString(std::string name, char shorthand, std::string default_value,
                             std::string usage) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, std::move(default_value),
                                      std::move(usage)));
}

Option& OptionSet::AddBool(std::string name, char shorthand, bool default_value,
                           std::string usage) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, default_value, std::move(usage)));
}

Option& OptionSet::AddInt(std::string name, char shorthand, std::int64_t default_value,
                          std::string usage) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, default_value, std::move(usage)));
}

Option& OptionSet::AddUint(std::string name, char shorthand, std::uint64_t default_value,
                           std::string usage) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, default_value, std::move(usage)));
}

Option& OptionSet::AddDuration(std::string name, char shorthand, conv::Duration default_value,
                               std::string usage) {
  return Add(std::make_unique<Option>(std::move(name), shorthand, default_value, std::move(usage)));
}

Option* OptionSet::Lookup(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->Name() == name) return o.get();
  }
  return nullptr;
}

Option* OptionSet::LookupShorthand(char shorthand) const {
  // Options without a short form store '\0', so without this check the first of them would match.
  if (shorthand == '\0') return nullptr;
  for (const auto& o : options_) {
    if (o->Shorthand() == shorthand) return o.get();
  }
  return nullptr;
}

std::vector<Option*> OptionSet::All() const {
  std::vector<Option*> out;
  out.reserve(options_.size());
  for (const auto& o : options_) out.push_back(o.get());
  return out;
}

std::vector<Option*> OptionSet::Sorted() const {
  auto out = All();
  std::ranges::sort(out, [](const Option* a, const Option* b) { return a->Name() < b->Name(); });
  return out;
}

}  // namespace tessaly::command
