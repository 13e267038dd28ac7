// Reading the CustomResourceDefinitions of deploy/crds in the tests of that folder.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace tessaly::testing {

// The value under `key`; an undefined node when there is none (yaml-cpp throws on a lookup in an
// undefined node).
YAML::Node At(const YAML::Node& node, const char* key);
std::string Text(const YAML::Node& node);
// Whether `key` of `node` is the boolean true.
bool Flag(const YAML::Node& node, const char* key);

struct CrdFile {
  std::string folder;  // "" or the folder below deploy/crds
  std::string name;    // the file's name
  std::string path;
  YAML::Node crd;
};

// Every .yaml file of deploy/crds and of its folders, sorted by path; each must hold one document.
std::vector<CrdFile> LoadCrdFiles(const std::string& dir);

// The openAPIV3Schema of the definition's one version.
YAML::Node SchemaOf(const YAML::Node& crd);

}  // namespace tessaly::testing
