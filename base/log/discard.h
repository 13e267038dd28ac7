// A logger that writes nothing: for servers whose failures are their answers, and for benchmarks
// and fuzz targets whose passes must not pay for output.
#pragma once

#include "base/log/log.h"

namespace tessaly::log {

Logger DiscardLogger();

}  // namespace tessaly::log
