// The lookups of one pass of a caller over many names: run side by side, each distinct name asked
// once, all of them within one deadline, so that a silent or slow nameserver costs a pass about
// one time-out however many names it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "resolver/resolver.h"
#include "utils/error/error.h"

namespace tessaly::resolver {

struct QueryAllOptions {
  std::size_t parallel = 16;  // lookups at once
  std::chrono::milliseconds deadline{3000};
};

// The answer of every distinct name of `names` (records of `type`), as `Resolver::Query` gives it.
// A name whose lookup had not ended by the deadline, or had not begun, has ErrTimeout; one cut
// short by `stop` has ErrCanceled.
using Answers = std::map<std::string, Result<std::vector<Record>>, std::less<>>;
Answers QueryAll(const Resolver& resolver, std::span<const std::string> names, RecordType type,
                 std::stop_token stop, QueryAllOptions options = {});

}  // namespace tessaly::resolver
