// deploy/crds holds one CustomResourceDefinition per custom kind the process registers, each with
// the names the type registry uses, and nothing else.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "apis/upod/v1/upod.h"
#include "kube/object/scheme.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// The custom kinds in the order the process registers their groups.
kube::Scheme CustomKinds() {
  kube::Scheme scheme;
  EXPECT_FALSE(service::v1::AddToScheme(scheme));
  EXPECT_FALSE(kubefed::v1alpha1::AddToScheme(scheme));
  EXPECT_FALSE(upod::v1::AddToScheme(scheme));
  EXPECT_FALSE(qel::v1alpha1::AddToScheme(scheme));
  return scheme;
}

// The kinds without a status: their definitions have no status subresource.
const std::set<std::string> kWithoutStatus = {"service.qel.vorn/Environment",
                                              "multiclusterdns.kubefed.io/Domain"};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value under `key`; an undefined node when there is none (yaml-cpp throws on a lookup in an
// undefined node).
YAML::Node At(const YAML::Node& node, const char* key) {
  if (!node.IsDefined() || !node.IsMap() || !node[key])
    return YAML::Node(YAML::NodeType::Undefined);
  return node[key];
}

std::string Text(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() ? node.as<std::string>() : std::string("<missing>");
}

TEST(DeployCrds, OnePerCustomKindWithTheRegistryNames) {
  const kube::Scheme scheme = CustomKinds();
  ASSERT_EQ(scheme.Entries().size(), 17U);  // eleven service kinds, four DNS kinds, two of qel.vorn

  std::map<std::string, std::string> file_of;  // "group/Kind" -> file
  for (const fs::directory_entry& entry : fs::directory_iterator(TESSALY_CRD_DIR)) {
    const std::string file = entry.path().filename().string();
    ASSERT_TRUE(entry.is_regular_file()) << file;
    ASSERT_EQ(entry.path().extension(), ".yaml") << file << ": only definitions belong here";
    std::vector<YAML::Node> docs;
    ASSERT_NO_THROW(docs = YAML::LoadAllFromFile(entry.path().string())) << file;
    ASSERT_EQ(docs.size(), 1U) << file << ": one definition per file";
    const YAML::Node& crd = docs[0];
    EXPECT_EQ(Text(At(crd, "apiVersion")), "apiextensions.k8s.io/v1") << file;
    EXPECT_EQ(Text(At(crd, "kind")), "CustomResourceDefinition") << file;
    const YAML::Node spec = At(crd, "spec");
    const YAML::Node names = At(spec, "names");
    const std::string group = Text(At(spec, "group"));
    const std::string kind = Text(At(names, "kind"));
    const std::string key = group + "/" + kind;
    ASSERT_TRUE(file_of.emplace(key, file).second)
        << key << " in " << file << " and " << file_of[key];

    const YAML::Node versions = At(spec, "versions");
    ASSERT_TRUE(versions.IsSequence()) << file;
    ASSERT_EQ(versions.size(), 1U) << file;
    const YAML::Node version = versions[0];
    const kube::TypeEntry* e = scheme.Lookup({group, Text(At(version, "name")), kind});
    ASSERT_NE(e, nullptr) << file << ": " << key << " " << Text(At(version, "name"))
                          << " is not a kind the process registers";
    EXPECT_EQ(e->ListKind().kind, e->list_kind);
    EXPECT_EQ(Text(At(names, "listKind")), e->list_kind) << file;
    EXPECT_EQ(Text(At(names, "plural")), e->resource) << file;
    EXPECT_EQ(Text(At(names, "singular")), Lower(kind)) << file;
    EXPECT_EQ(Text(At(At(crd, "metadata"), "name")), e->resource + "." + group) << file;
    EXPECT_EQ(file, group + "_" + e->resource + ".yaml");
    EXPECT_EQ(Text(At(spec, "scope")), "Namespaced") << file;
    EXPECT_EQ(Text(At(version, "served")), "true") << file;
    EXPECT_EQ(Text(At(version, "storage")), "true") << file;
    const YAML::Node schema = At(At(version, "schema"), "openAPIV3Schema");
    EXPECT_EQ(Text(At(schema, "type")), "object") << file;
    EXPECT_EQ(Text(At(schema, "x-kubernetes-preserve-unknown-fields")), "true") << file;
    const YAML::Node subresources = At(version, "subresources");
    const YAML::Node status = At(subresources, "status");
    if (kWithoutStatus.contains(key)) {
      EXPECT_FALSE(subresources.IsDefined()) << file << ": the kind has no status";
    } else {
      EXPECT_TRUE(status.IsDefined() && status.IsMap() && status.size() == 0)
          << file << ": the status subresource, {}";
    }
  }

  for (const kube::TypeEntry& e : scheme.Entries()) {
    const std::string key = e.kind.group + "/" + e.kind.kind;
    EXPECT_TRUE(file_of.contains(key)) << "no definition for " << key;
  }
  EXPECT_EQ(file_of.size(), scheme.Entries().size());
}

}  // namespace
}  // namespace tessaly
