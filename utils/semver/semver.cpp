/*
 * Reads version texts with a single left-to-right scanner and orders the parsed results. Parse
 * runs it in strict form and collects the parts in a Version; IsValid runs it in the loose form
 * with nowhere to store them, so both share one grammar. The scanner's position is the state its
 * methods share: each consumes what it accepts and leaves the next character to its caller.
 * Compare works on the stored numbers and identifiers and reads no version text.
 */
#include "utils/semver/semver.h"

#include <limits>

namespace tessaly::semver {

namespace {

// Plain ranges do not depend on the locale, and a byte outside ASCII fails them whether char is
// signed or not.
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) noexcept {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One scan over a version text. `strict` asks for the stored form (numbers within 64 bits, no
// "v"); without it only the syntax is checked.
class Scanner {
 public:
  // Good for one Run, as the position is not reset. The text is viewed, not copied, and must
  // outlive the scanner.
  Scanner(std::string_view text, bool strict) : text_(text), strict_(strict) {}

  // With a null `out` the text is checked and nothing is stored. On an error `out` may be partly
  // filled; Parse then discards it.
  Error Run(Version* out) {
    if (text_.empty()) return Error::New("invalid semantic version: empty text");
    // In the strict form the "v" stays and fails below as a missing major number.
    if (!strict_ && text_[0] == 'v') ++pos_;
    static constexpr const char* kParts[] = {"major", "minor", "patch"};
    std::uint64_t* numbers[] = {out ? &out->major : nullptr, out ? &out->minor : nullptr,
                                out ? &out->patch : nullptr};
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        if (!Take('.')) return Invalid(Sprintf("%s number missing", kParts[i]));
      }
      if (Error err = Number(kParts[i], numbers[i])) return err;
    }
    if (Take('-')) {
      // The body runs before the test, so an identifier must follow the hyphen and each point:
      // "1.2.3-" and "1.2.3-a." both fail.
      do {
        PreRelease* id = nullptr;
        // The pointer is used up before the next emplace_back, which may move the elements.
        if (out != nullptr) id = &out->pre.emplace_back();
        if (Error err = PreIdentifier(id)) return err;
      } while (Take('.'));
    }
    if (Take('+')) {
      do {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
        if (pos_ == start) return Invalid("empty build identifier");
        if (out != nullptr) out->build.emplace_back(text_.substr(start, pos_ - start));
      } while (Take('.'));
    }
    if (pos_ != text_.size()) return Invalid(Sprintf("unexpected character at position %d", pos_));
    return {};
  }

 private:
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  static Error Invalid(std::string reason) {
    return Error::New("invalid semantic version: " + std::move(reason));
  }

  // Adds a digit to a 64-bit number; false on overflow.
  static bool Accumulate(std::uint64_t& n, char c) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, digit 5 gives the limit 1844674407370955161 and passes, reaching the
    // 64-bit maximum; digit 6 lowers the limit by one and fails.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
    return true;
  }

  Error Number(const char* part, std::uint64_t* out) {
    const std::size_t start = pos_;
    std::uint64_t n = 0;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      // Without strict, n stays 0 and the length is unlimited.
      if (strict_ && !Accumulate(n, text_[pos_])) {
        return Invalid(Sprintf("%s number beyond 64 bits", part));
      }
      ++pos_;
    }
    if (pos_ == start) return Invalid(Sprintf("%s number missing", part));
    // A lone "0" is a number; "01" is not.
    if (text_[start] == '0' && pos_ - start > 1) {
      return Invalid(Sprintf("%s number has a leading zero", part));
    }
    if (out != nullptr) *out = n;
    return {};
  }

  Error PreIdentifier(PreRelease* out) {
    const std::size_t start = pos_;
    bool digits_only = true;
    while (pos_ < text_.size() && IsIdentChar(text_[pos_])) {
      if (!IsDigit(text_[pos_])) digits_only = false;
      ++pos_;
    }
    if (pos_ == start) return Invalid("empty pre-release identifier");
    const std::string_view id = text_.substr(start, pos_ - start);
    std::uint64_t n = 0;
    // Letters or hyphens make an identifier text, where a leading zero is allowed, as in "0a".
    if (digits_only) {
      if (id.size() > 1 && id[0] == '0') {
        return Invalid("numeric pre-release identifier has a leading zero");
      }
      if (strict_) {
        for (char c : id) {
          if (!Accumulate(n, c)) return Invalid("pre-release number beyond 64 bits");
        }
      }
    }
    if (out != nullptr) *out = {std::string(id), digits_only, n};
    return {};
  }

  std::string_view text_;
  bool strict_;
  std::size_t pos_ = 0;
};

template <class T>
int Order(const T& a, const T& b) noexcept {
  // Needs nothing but operator<, so it also orders bools, false before true, and strings.
  // Subtracting 64-bit numbers instead could wrap.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Result<Version> Parse(std::string_view text) {
  Version v;
  if (Error err = Scanner(text, true).Run(&v)) return Fail(std::move(err));
  return v;
}

int Compare(const Version& a, const Version& b) noexcept {
  if (int c = Order(a.major, b.major)) return c;
  if (int c = Order(a.minor, b.minor)) return c;
  if (int c = Order(a.patch, b.patch)) return c;
  // A release is higher than its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return Order(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const PreRelease& x = a.pre[i];
    const PreRelease& y = b.pre[i];
    int c = 0;
    if (x.numeric && y.numeric) {
      // By value, so "beta.2" is below "beta.11"; as text it would be above.
      c = Order(x.number, y.number);
    } else if (x.numeric != y.numeric) {
      c = x.numeric ? -1 : 1;  // numeric identifiers have lower precedence
    } else {
      c = Order(x.text, y.text);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list is higher: "alpha" is below
  // "alpha.1".
  return Order(a.pre.size(), b.pre.size());
}

bool IsValid(std::string_view text) { return !Scanner(text, false).Run(nullptr); }

}  // namespace tessaly::semver
