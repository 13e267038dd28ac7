/*
 * Finds and parses definition files and looks values up in them without throwing on an absent key.
 * LoadCrdFiles records a bad file as a test failure and goes on, so one call can name several.
 * SchemaOf chains calls of At: a gap at one step gives an undefined node that the later steps pass
 * on, and Text turns such a node into "<missing>", Flag into false.
 */
#include "tests/deploy/crd_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tessaly::testing {

namespace fs = std::filesystem;

YAML::Node At(const YAML::Node& node, const char* key) {
  if (!node.IsDefined() || !node.IsMap() || !node[key])
    return YAML::Node(YAML::NodeType::Undefined);
  return node[key];
}

std::string Text(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() ? node.as<std::string>() : std::string("<missing>");
}

bool Flag(const YAML::Node& node, const char* key) { return Text(At(node, key)) == "true"; }

std::vector<CrdFile> LoadCrdFiles(const std::string& dir) {
  // Sorted before loading: assigning a YAML::Node changes the node it refers to, so a list of
  // them cannot be sorted.
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<CrdFile> out;
  for (const fs::path& path : paths) {
    const std::string rel = fs::relative(path, dir).string();
    EXPECT_TRUE(fs::is_regular_file(path)) << rel;
    EXPECT_EQ(path.extension(), ".yaml") << rel << ": only definitions belong here";
    std::vector<YAML::Node> docs;
    EXPECT_NO_THROW(docs = YAML::LoadAllFromFile(path.string())) << rel;
    EXPECT_EQ(docs.size(), 1U) << rel << ": one definition per file";
    // A file that is empty, holds several documents or fails to parse leaves a size other than 1;
    // it is skipped, as docs[0] below needs exactly one.
    if (docs.size() != 1) continue;
    const fs::path folder = fs::relative(path.parent_path(), dir);
    out.push_back(
        {folder == "." ? "" : folder.string(), path.filename().string(), path.string(), docs[0]});
  }
  return out;
}

YAML::Node SchemaOf(const YAML::Node& crd) {
  const YAML::Node versions = At(At(crd, "spec"), "versions");
  if (!versions.IsDefined() || !versions.IsSequence() || versions.size() != 1) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  return At(At(versions[0], "schema"), "openAPIV3Schema");
}

}  // namespace tessaly::testing
