// A logger that writes nothing, for benchmarks whose measured passes must not pay for output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace tessaly::bench {

class NullHandler final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  Error Handle(const log::Record&) const override { return {}; }
  std::shared_ptr<const log::Handler> WithAttrs(std::vector<log::Attr>) const override {
    return std::make_shared<NullHandler>();
  }
  std::shared_ptr<const log::Handler> WithGroup(std::string) const override {
    return std::make_shared<NullHandler>();
  }
};

inline log::Logger QuietLogger() { return log::Logger{std::make_shared<NullHandler>()}; }

}  // namespace tessaly::bench
