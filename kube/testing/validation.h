// The checks an API server makes of names and labels, with its texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"

namespace tessaly::kube::testing {

enum class NameRule {
  kSubdomain,  // lowercase RFC 1123 subdomain, at most 253 characters (most kinds)
  kLabel,      // lowercase RFC 1123 label, at most 63 characters (Namespace)
  kDns1035,    // DNS-1035 label, at most 63 characters (Service)
};

// The messages for a name that breaks `rule`; none for a valid name. A prefix (generateName) may
// end with "-".
std::vector<std::string> NameErrors(std::string_view name, NameRule rule, bool prefix = false);
// The messages for a label key (a qualified name with an optional subdomain prefix).
std::vector<std::string> LabelKeyErrors(std::string_view key);
// The messages for a label value.
std::vector<std::string> LabelValueErrors(std::string_view value);

// The causes for every invalid key and value of `labels`, at `field`, in key order.
template <class Map>
std::vector<StatusCause> LabelCauses(const Map& labels, std::string_view field) {
  std::vector<StatusCause> out;
  for (const auto& [key, value] : labels) {
    for (const std::string& m : LabelKeyErrors(key)) out.push_back(InvalidValue(field, key, m));
    for (const std::string& m : LabelValueErrors(value)) out.push_back(InvalidValue(field, value, m));
  }
  return out;
}

}  // namespace tessaly::kube::testing
