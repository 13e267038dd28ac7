// The depth bound of a Provision's dependency entries while they are decoded (JSON and protobuf).
//
// The entries nest through MetaDependencyProvision::dependencies and come from users; each decoder
// holds a DependencyLevel while it reads one nested entry, so the count of live levels on the
// thread is the depth of the entry being read below the spec's own entries.
#pragma once

#include <string>

#include "apis/service/v1/provision.h"

namespace tessaly::service::v1 {

class DependencyLevel {
 public:
  DependencyLevel() noexcept { ++depth_; }
  ~DependencyLevel() { --depth_; }
  DependencyLevel(const DependencyLevel&) = delete;
  DependencyLevel& operator=(const DependencyLevel&) = delete;

  // True when the entry being read lies deeper than kMaxDependencyNesting (the spec's own entries
  // are level 1, their nested entries level 2, ...).
  bool TooDeep() const noexcept { return depth_ + 1 > kMaxDependencyNesting; }
  // "dependencies nested deeper than 64 levels"
  static std::string Message();

 private:
  static thread_local int depth_;
};

}  // namespace tessaly::service::v1
