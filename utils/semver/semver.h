// Semantic versions (Semantic Versioning 2.0.0): the strict parse and the precedence by which
// definition versions are ordered, and the looser syntax check of definition validation (a leading
// "v" allowed, numbers of any length).
//
// Both are hand-written scanners that look at every character once, so a version text of any size
// from outside costs time linear in its length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::semver {

// One dot-separated identifier of a pre-release part.
struct PreRelease {
  std::string text;
  bool numeric = false;
  std::uint64_t number = 0;  // when numeric
  friend bool operator==(const PreRelease&, const PreRelease&) = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<PreRelease> pre;
  std::vector<std::string> build;  // kept, never compared
  friend bool operator==(const Version&, const Version&) = default;
};

// The strict form: MAJOR.MINOR.PATCH[-PRE][+BUILD], no leading "v", no leading zeros in numbers
// (build identifiers excepted), no empty identifiers; a number beyond 64 bits is an error too.
Result<Version> Parse(std::string_view text);

// Precedence: -1, 0 or 1 as `a` is lower than, equal to or higher than `b`. Build parts do not
// count; a version without pre-release is higher than the same version with one.
int Compare(const Version& a, const Version& b) noexcept;

// The syntax that definitions must follow: the strict form with an optional leading "v" and
// numbers of any length. The empty text is no version.
bool IsValid(std::string_view text);

}  // namespace tessaly::semver
