// The key search over a parsed YAML document that places the comments of the YAML configuration
// file (internal to the generators and their tests).
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::gen::detail {

// A key of a YAML document: its node and its path (the keys from the top down, joined by the key
// delimiter).
struct keyNode {
  YAML::Node node;
  std::string key;
};

// A node whose only child is `root`, standing for the document that holds it.
YAML::Node YamlDocument(const YAML::Node& root);

// The key nodes below `node`. For each child by position i (a mapping's children are its keys
// and values in turn, a sequence's its elements): when i is 0 and the child is a mapping, the key
// nodes of that child with the same prefix (this steps from the document into its top mapping);
// when i is even and the child is a scalar, a keyNode with the path prefix + its value; when i is
// odd and the child is a mapping, the key nodes of that child with the prefix + the key before it +
// the delimiter. Sequences and their contents are not entered, and values are not taken as keys.
std::vector<keyNode> yamlFindKeyNodes(const YAML::Node& node, std::string_view prefix,
                                      std::string_view delimiter);

}  // namespace tessaly::gen::detail
