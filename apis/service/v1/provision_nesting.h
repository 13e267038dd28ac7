// The depth bound of dependency entries while they are decoded (JSON and protobuf): a Provision's,
// and the dependency records of a Settings object.
//
// The entries nest through MetaDependencyProvision::dependencies and come from users (the records
// of Settings through DependencySettings::dependencies); each decoder
// holds a DependencyLevel while it reads one nested entry, so the count of live levels on the
// thread is the depth of the entry being read below the spec's own entries.
#pragma once

#include <string>

#include "apis/service/v1/provision.h"

namespace tessaly::service::v1 {

class DependencyLevel {
 public:
  // `unguarded`: the levels above the first one that holds a DependencyLevel (1 for a Provision,
  // whose spec's own entries are of another type; 0 for Settings, whose spec's own entries are
  // records of the nesting type).
  explicit DependencyLevel(int unguarded = 1) noexcept : unguarded_(unguarded) { ++depth_; }
  ~DependencyLevel() { --depth_; }
  DependencyLevel(const DependencyLevel&) = delete;
  DependencyLevel& operator=(const DependencyLevel&) = delete;

  // True when the entry being read lies deeper than kMaxDependencyNesting (the spec's own entries
  // are level 1, their nested entries level 2, ...).
  bool TooDeep() const noexcept { return depth_ + unguarded_ > kMaxDependencyNesting; }
  // "dependencies nested deeper than 64 levels"
  static std::string Message();

 private:
  static thread_local int depth_;
  int unguarded_;
};

}  // namespace tessaly::service::v1
