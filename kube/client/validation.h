// The checks an API server makes of names, label keys and label values, with its texts. The
// in-memory store refuses objects with them, and the controllers check what they compute before
// writing it, so that a value the server would refuse becomes a reason in a status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::kube {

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

}  // namespace tessaly::kube
