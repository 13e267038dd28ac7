// Reads of some parts of cached documents: what a list read takes of each object (Parts), and what
// the cache leaves out of every document it keeps (WithoutManagedFields).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/manager/large_values.h"

namespace tessaly::kube::detail {

// What a list read takes of each object: the members that paths of JSON keys name ({"status"},
// {"metadata", "labels", "team"}), with the object's kind and identity ("apiVersion", "kind" and
// the name, namespace, uid and resourceVersion under "metadata").
class Parts {
 public:
  explicit Parts(const std::vector<std::vector<std::string>>& paths);
  // `document` (valid JSON) reduced to the selected members: their texts as they stand, in
  // document order, under their keys. A member named with a deeper path whose value is no object
  // is taken whole. The document as it is when it is no object or does not read.
  std::string Select(std::string_view document, const LargeValues* large = nullptr) const;

  struct Node {
    std::string key;
    bool whole = false;
    std::vector<Node> children;
    const Node* Find(std::string_view name) const noexcept;
  };

 private:
  Node root_;
};

// `document` (valid JSON) without its "metadata"."managedFields" member, every other text as it
// stands; the document as it is when it has none or does not read.
std::string WithoutManagedFields(std::string_view document);

}  // namespace tessaly::kube::detail
