// Command-line options: a typed value with its name, one-letter short form, help text, default, and
// whether the command line set it. The settings store binds options by these properties, so it
// reads an option only when `Changed()` and falls back to its default last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/conv/duration.h"
#include "utils/error/error.h"

namespace tessaly::command {

enum class OptionType : std::uint8_t { kString, kBool, kInt, kUint, kDuration };

using OptionValue = std::variant<std::string, bool, std::int64_t, std::uint64_t, conv::Duration>;

class Option {
 public:
  Option(std::string name, char shorthand, OptionValue default_value, std::string usage);

  const std::string& Name() const { return name_; }
  char Shorthand() const { return shorthand_; }  // '\0' when there is none
  const std::string& Usage() const { return usage_; }
  OptionType Type() const { return static_cast<OptionType>(value_.index()); }
  // "string", "bool", "int", "uint" or "duration", as help output shows them.
  std::string_view TypeName() const;

  bool Changed() const { return changed_; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }

  const OptionValue& Value() const { return value_; }
  const OptionValue& Default() const { return default_; }
  // Text forms: booleans "true"/"false", integers in decimal, durations like "5m0s".
  std::string ValueText() const;
  std::string DefaultText() const;

  // Parses `text` for the option's type, stores it and marks the option changed. The error is the
  // parser's own text (for example: strconv.ParseBool: parsing "x": invalid syntax); the command
  // parser puts the option's name in front.
  Error Set(std::string_view text);
  // Puts the default back and clears the changed mark.
  void Reset();

  const std::string& AsString() const { return std::get<std::string>(value_); }
  bool AsBool() const { return std::get<bool>(value_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(value_); }
  std::uint64_t AsUint() const { return std::get<std::uint64_t>(value_); }
  conv::Duration AsDuration() const { return std::get<conv::Duration>(value_); }

 private:
  std::string name_;
  char shorthand_;
  std::string usage_;
  OptionValue default_;
  OptionValue value_;
  bool changed_ = false;
  bool hidden_ = false;
};

std::string OptionValueText(const OptionValue& value);

// Options of one command, in the order they were added. Options live as long as the set; pointers
// to them stay valid.
class OptionSet {
 public:
  Option& AddString(std::string name, char shorthand, std::string default_value, std::string usage);
  Option& AddBool(std::string name, char shorthand, bool default_value, std::string usage);
  Option& AddInt(std::string name, char shorthand, std::int64_t default_value, std::string usage);
  Option& AddUint(std::string name, char shorthand, std::uint64_t default_value, std::string usage);
  Option& AddDuration(std::string name, char shorthand, conv::Duration default_value,
                      std::string usage);

  Option* Lookup(std::string_view name) const;
  Option* LookupShorthand(char shorthand) const;
  // In the order they were added.
  std::vector<Option*> All() const;
  // Sorted by name.
  std::vector<Option*> Sorted() const;
  bool Empty() const { return options_.empty(); }

  // Whether help output lists the options sorted by name (else in the order they were added).
  bool SortForHelp() const { return sort_for_help_; }
  void SetSortForHelp(bool sort) { sort_for_help_ = sort; }
  // All options, hidden ones included, in the order help output lists them.
  std::vector<Option*> HelpOrder() const { return sort_for_help_ ? Sorted() : All(); }

 private:
  Option& Add(std::unique_ptr<Option> option);
  std::vector<std::unique_ptr<Option>> options_;
  bool sort_for_help_ = false;
};

}  // namespace tessaly::command
