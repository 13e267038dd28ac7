// Durations written and read the way the system's options and settings spell them: "5m0s",
// "1h0m0s", "1.5s", "100ms", "0s"; parsing accepts signed sequences of decimal numbers with the
// units ns, us, µs, ms, s, m and h ("1h30m", "-1.5s", "300ms") and the bare "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::conv {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Errors read like: time: invalid duration "x", time: missing unit in duration "1",
// time: unknown unit "d" in duration "1d".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace tessaly::conv
