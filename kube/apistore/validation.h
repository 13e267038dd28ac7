// The label causes of the store's validation; the rules themselves are the client library's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/client/validation.h"

namespace tessaly::kube::testing {

using kube::LabelKeyErrors;
using kube::LabelValueErrors;
using kube::NameErrors;
using kube::NameRule;

// The causes for every invalid key and value of `labels`, at `field`, in key order.
template <class Map>
std::vector<StatusCause> LabelCauses(const Map& labels, std::string_view field) {
  std::vector<StatusCause> out;
  for (const auto& [key, value] : labels) {
    for (const std::string& m : LabelKeyErrors(key)) out.push_back(InvalidValue(field, key, m));
    for (const std::string& m : LabelValueErrors(value))
      out.push_back(InvalidValue(field, value, m));
  }
  return out;
}

}  // namespace tessaly::kube::testing
