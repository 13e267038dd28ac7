// A point in time as the Kubernetes API writes it: RFC 3339 in UTC with second precision in JSON
// ("2024-05-01T10:00:00Z"), null for the zero time. The zero time is the default value (year 1, not
// the Unix epoch); fractions of a second are kept in memory and read from JSON but not written.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/record/json.h"
#include "utils/error/error.h"

namespace tessaly::meta::v1 {

class Time {
 public:
  Time() = default;  // the zero time
  static Time Unix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time Now();
  // RFC 3339 with an optional fraction and a "Z" or ±hh:mm offset.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const noexcept { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::int64_t UnixSeconds() const noexcept { return seconds_; }
  std::int32_t Nanos() const noexcept { return nanos_; }
  // "2006-01-02T15:04:05Z" in UTC (seconds precision).
  std::string Rfc3339() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
};

}  // namespace tessaly::meta::v1

namespace tessaly::record::json {
template <>
struct Codec<meta::v1::Time> {
  static bool Read(Reader& r, meta::v1::Time& v);
  static void Write(Writer& w, const meta::v1::Time& v);
};
}  // namespace tessaly::record::json
