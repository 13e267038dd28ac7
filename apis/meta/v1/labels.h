// The one read of an object's label.
#pragma once

#include <string>

#include "apis/meta/v1/meta.h"

namespace tessaly::meta::v1 {

// The value of the label `key` of an object, or an empty text when the object has no such label.
inline const std::string& LabelOf(const ObjectMeta& meta, const std::string& key) {
  static const std::string kNone;
  const auto it = meta.labels.find(key);
  return it == meta.labels.end() ? kNone : it->second;
}

}  // namespace tessaly::meta::v1
