// The data behind the profiling routes, free of HTTP: each function gives the body of one route.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::profiling {

// The names served below "/debug/pprof/" and where each one's data comes from.
struct NamedProfile {
  enum class Source : unsigned char { kHeap, kThreads, kNone };
  std::string_view name;
  Source source;
  std::string_view description;  // for kNone: why the data is not there (the 501 body)
};
std::span<const NamedProfile> NamedProfiles();
const NamedProfile* FindNamedProfile(std::string_view name);

// The HTML index page of "/debug/pprof/".
std::string IndexPage();

// The process's arguments separated by NUL bytes.
Result<std::string> CommandLine();

// Heap figures: the C library allocator's statistics and the memory lines of /proc/self/status.
Result<std::string> HeapText();

// One line per thread of the process: id, name, state.
Result<std::string> ThreadText();

// The answer to a symbol request: "num_symbols: 1" and a "0x<addr> <name>" line for every address
// in `request` (addresses separated by "+", hexadecimal with "0x", octal with "0" or decimal) that
// lies inside a function known to the dynamic linker. Other words are skipped.
std::string SymbolText(std::string_view request);

inline constexpr std::chrono::seconds kDefaultProfileDuration{30};

// The duration asked for by the "seconds" parameter: absent is the default, more than `cap` is
// `cap`; anything but a whole number above zero is an error.
Result<std::chrono::seconds> ProfileDuration(std::optional<std::string_view> seconds,
                                             std::chrono::seconds cap);

inline const Error ErrProfileRunning =
    Error::New("a CPU profile is already being taken; try again when it is done");
inline const Error ErrProfileInterrupted =
    Error::New("the CPU profile was ended early: the profiling server is stopping");

// Takes a CPU profile of the whole process and returns the profile file's bytes. `wait` is called
// once with the duration and returns false when it was woken early (the profile is then dropped
// with ErrProfileInterrupted). One profile at a time in the process: ErrProfileRunning otherwise.
Result<std::string> TakeCpuProfile(std::chrono::seconds duration,
                                   const std::function<bool(std::chrono::seconds)>& wait);

}  // namespace tessaly::profiling
