// Named string types: texts with a type of their own and a set of named constant values
// (`FlagFrom` with `FlagFromValue`, ...). They stay texts: any text can be stored, read and written
// back, a value outside the constants included; only validation judges the value.
//
//   TESSALY_NAMED_STRING(FlagFrom);
//   inline const FlagFrom FlagFromValue{"value"};
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace tessaly::record {

template <class Tag>
class NamedString {
 public:
  using tag_type = Tag;
  // The type's own name ("FlagFrom"), for messages and text forms.
  static constexpr std::string_view kTypeName = Tag::kName;

  NamedString() = default;
  NamedString(const char* text) : value_(text) {}             // NOLINT(google-explicit-constructor)
  NamedString(std::string_view text) : value_(text) {}        // NOLINT(google-explicit-constructor)
  NamedString(std::string text) : value_(std::move(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const noexcept { return value_; }
  std::string& str() noexcept { return value_; }
  operator std::string_view() const noexcept {
    return value_;
  }  // NOLINT(google-explicit-constructor)
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }

  friend bool operator==(const NamedString& a, const NamedString& b) = default;
  friend auto operator<=>(const NamedString& a, const NamedString& b) = default;
  friend bool operator==(const NamedString& a, std::string_view b) noexcept {
    return a.value_ == b;
  }
  friend bool operator==(const NamedString& a, const char* b) noexcept {
    return a.value_ == std::string_view(b);
  }
  friend bool operator==(const NamedString& a, const std::string& b) noexcept {
    return a.value_ == b;
  }

 private:
  std::string value_;
};

template <class T>
inline constexpr bool kIsNamedString = false;
template <class Tag>
inline constexpr bool kIsNamedString<NamedString<Tag>> = true;

}  // namespace tessaly::record

// Declares the named string type `Name` in the current namespace.
#define TESSALY_NAMED_STRING(Name)                   \
  struct Name##Tag {                                 \
    static constexpr std::string_view kName = #Name; \
  };                                                 \
  using Name = ::tessaly::record::NamedString<Name##Tag>
