// A logger that writes nothing, for benchmarks whose measured passes must not pay for output.
#pragma once

#include "base/log/discard.h"

namespace tessaly::bench {

inline log::Logger QuietLogger() { return log::DiscardLogger(); }

}  // namespace tessaly::bench
