// deploy/crds holds one CustomResourceDefinition per custom kind of our own groups that the process
// registers, each with the names the type registry uses; deploy/crds/external those of the kinds of
// other projects the system writes. Kinds that are only registered have none.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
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
#include "tests/deploy/crd_files.h"

namespace tessaly {
namespace {

using testing::At;
using testing::Text;

// The custom kinds in the order the process registers their groups.
kube::Scheme CustomKinds() {
  // An EXPECT records a failure and carries on, so when a group fails to register, the scheme
  // still reaches the caller without it, and the caller's count of kinds is what stops the test.
  kube::Scheme scheme;
  EXPECT_FALSE(service::v1::AddToScheme(scheme));
  EXPECT_FALSE(kubefed::v1alpha1::AddToScheme(scheme));
  EXPECT_FALSE(upod::v1::AddToScheme(scheme));
  EXPECT_FALSE(qel::v1alpha1::AddToScheme(scheme));
  return scheme;
}

// The kinds without a status: their definitions have no status subresource.
const std::set<std::string> kWithoutStatus = {"service.qel.vorn/Environment"};

// The kinds the process registers and neither reads nor writes: the DNS project ships their
// definitions, and ours would replace its schemas.
const std::set<std::string> kRegisteredOnly = {"multiclusterdns.kubefed.io/Domain",
                                               "multiclusterdns.kubefed.io/IngressDNSRecord",
                                               "multiclusterdns.kubefed.io/ServiceDNSRecord"};

// The folder of the definitions of another project's kinds.
const std::map<std::string, std::string> kFolderOfGroup = {
    {"service.qel.vorn", ""}, {"qel.vorn", ""}, {"multiclusterdns.kubefed.io", "external"}};

// The argument is a copy and is changed in place. The lambda takes unsigned char because
// std::tolower is undefined for a negative char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The check runs both ways: from each file to the registry, then from each registered kind back to
// the files, so neither a stray definition nor a forgotten one passes.
TEST(DeployCrds, OnePerCustomKindWithTheRegistryNames) {
  const kube::Scheme scheme = CustomKinds();
  ASSERT_EQ(scheme.Entries().size(), 17U);  // eleven service kinds, four DNS kinds, two of qel.vorn

  std::map<std::string, std::string> file_of;  // "group/Kind" -> file
  for (const testing::CrdFile& f : testing::LoadCrdFiles(TESSALY_CRD_DIR)) {
    const std::string file = f.folder.empty() ? f.name : f.folder + "/" + f.name;
    const YAML::Node& crd = f.crd;
    EXPECT_EQ(Text(At(crd, "apiVersion")), "apiextensions.k8s.io/v1") << file;
    EXPECT_EQ(Text(At(crd, "kind")), "CustomResourceDefinition") << file;
    const YAML::Node spec = At(crd, "spec");
    const YAML::Node names = At(spec, "names");
    const std::string group = Text(At(spec, "group"));
    const std::string kind = Text(At(names, "kind"));
    const std::string key = group + "/" + kind;
    // Asserted before at(), which would throw on an unknown group without naming the file. By the
    // map, a multiclusterdns.kubefed.io definition belongs in external and those of the other two
    // groups at the top.
    ASSERT_TRUE(kFolderOfGroup.contains(group)) << file << ": " << group << " is no group we ship";
    EXPECT_EQ(f.folder, kFolderOfGroup.at(group)) << file;
    // emplace keeps the first entry when the key is taken, so the message can name both files. The
    // operator[] in the message adds nothing, since the key is present whenever this check fails.
    ASSERT_TRUE(file_of.emplace(key, file).second)
        << key << " in " << file << " and " << file_of[key];

    const YAML::Node versions = At(spec, "versions");
    ASSERT_TRUE(versions.IsSequence()) << file;
    // With exactly one version, versions[0] is the whole list, and the served and storage checks
    // below cover the complete definition.
    ASSERT_EQ(versions.size(), 1U) << file;
    const YAML::Node version = versions[0];
    // The version is part of the lookup, so the right group and kind under another version is a
    // miss too. The null check has to end the test, since the lines below dereference e.
    const kube::TypeEntry* e = scheme.Lookup({group, Text(At(version, "name")), kind});
    ASSERT_NE(e, nullptr) << file << ": " << key << " " << Text(At(version, "name"))
                          << " is not a kind the process registers";
    // This compares the registry with itself: the list kind it builds has to carry the name stored
    // in the entry, which the next check then expects in the file.
    EXPECT_EQ(e->ListKind().kind, e->list_kind);
    EXPECT_EQ(Text(At(names, "listKind")), e->list_kind) << file;
    EXPECT_EQ(Text(At(names, "plural")), e->resource) << file;
    EXPECT_EQ(Text(At(names, "singular")), Lower(kind)) << file;
    // An API server accepts a definition only when its name is the plural, a dot and the group.
    // The file name joins the same two in the other order, with an underscore between.
    EXPECT_EQ(Text(At(At(crd, "metadata"), "name")), e->resource + "." + group) << file;
    EXPECT_EQ(f.name, group + "_" + e->resource + ".yaml");
    EXPECT_EQ(Text(At(spec, "scope")), "Namespaced") << file;
    EXPECT_EQ(Text(At(version, "served")), "true") << file;
    EXPECT_EQ(Text(At(version, "storage")), "true") << file;
    EXPECT_EQ(Text(At(testing::SchemaOf(crd), "type")), "object") << file;
    const YAML::Node subresources = At(version, "subresources");
    const YAML::Node status = At(subresources, "status");
    if (kWithoutStatus.contains(key)) {
      // The whole subresources block has to be absent, not just its status, so a scale entry alone
      // would fail as well.
      EXPECT_FALSE(subresources.IsDefined()) << file << ": the kind has no status";
    } else {
      // An empty mapping is required: a bare "status:" with nothing after it reads as null, which
      // is defined but is no map.
      EXPECT_TRUE(status.IsDefined() && status.IsMap() && status.size() == 0)
          << file << ": the status subresource, {}";
    }
  }

  for (const kube::TypeEntry& e : scheme.Entries()) {
    const std::string key = e.kind.group + "/" + e.kind.kind;
    if (kRegisteredOnly.contains(key)) {
      // The message is evaluated on failure alone, when the key is already in the map. Evaluated
      // on success, file_of[key] would insert an empty entry and upset the count below.
      EXPECT_FALSE(file_of.contains(key)) << key << " is only registered: " << file_of[key];
    } else {
      EXPECT_TRUE(file_of.contains(key)) << "no definition for " << key;
    }
  }
  // 17 registered kinds less the 3 that are only registered leaves 14. Keys are unique by the
  // emplace above, so the map's size is the number of files.
  EXPECT_EQ(file_of.size(), scheme.Entries().size() - kRegisteredOnly.size());
}

// Short names no other kind of a cluster answers to, the category that lists the service kinds
// together, and columns of the status members the reconcilers write.
TEST(DeployCrds, ShortNamesCategoriesAndColumns) {
  // The short names of the core and built-in kinds.
  const std::set<std::string> kTaken = {
      "cm",  "cs",  "csr",    "crd",    "crds", "cj", "deploy", "ds",  "ep", "ev",
      "hpa", "ing", "limits", "netpol", "no",   "ns", "pc",     "pdb", "po", "psp",
      "pv",  "pvc", "quota",  "rc",     "rs",   "sa", "sc",     "sts", "svc"};
  // Filled across all the files, so a short name claimed by two definitions, or listed twice in
  // one, fails at the second emplace.
  std::map<std::string, std::string> owner_of;  // short name -> file
  for (const testing::CrdFile& f : testing::LoadCrdFiles(TESSALY_CRD_DIR)) {
    const YAML::Node spec = At(f.crd, "spec");
    const YAML::Node names = At(spec, "names");
    const YAML::Node short_names = At(names, "shortNames");
    const bool service_kind = Text(At(spec, "group")) == service::v1::kGroup;
    if (short_names.IsDefined()) {
      ASSERT_TRUE(short_names.IsSequence()) << f.name;
      for (const YAML::Node& n : short_names) {
        const std::string name = Text(n);
        EXPECT_FALSE(kTaken.contains(name)) << f.name << ": " << name << " is a core kind's";
        EXPECT_TRUE(owner_of.emplace(name, f.name).second)
            << name << " in " << f.name << " and " << owner_of[name];
      }
    }
    const YAML::Node categories = At(names, "categories");
    if (service_kind) {
      ASSERT_TRUE(categories.IsSequence() && categories.size() == 1) << f.name;
      EXPECT_EQ(Text(categories[0]), "qel") << f.name;
      // Short names are required of the service kinds and optional for the others, which in turn
      // must not join a category.
      EXPECT_TRUE(short_names.IsDefined()) << f.name << ": a service kind has a short name";
    } else {
      EXPECT_FALSE(categories.IsDefined()) << f.name;
    }

    const YAML::Node version = At(spec, "versions")[0];
    const YAML::Node columns = At(version, "additionalPrinterColumns");
    const YAML::Node status = At(At(testing::SchemaOf(f.crd), "properties"), "status");
    const YAML::Node status_members = At(status, "properties");
    std::vector<std::string> want;
    // A kind of another group, or one whose status has no phase, leaves want empty, so it may
    // declare no columns at all.
    if (service_kind && At(status_members, "phase").IsDefined()) {
      want = {"Phase=.status.phase", "Reason=.status.reason"};
      // The order counts, as the lists are compared element by element. For Provision it is Phase,
      // Reason, Progress, Age; the other kinds with a phase go straight from Reason to Age.
      if (Text(At(names, "kind")) == "Provision") want.push_back("Progress=.status.progress");
      want.push_back("Age=.metadata.creationTimestamp");
    }
    std::vector<std::string> got;
    if (columns.IsDefined()) {
      for (const YAML::Node& c : columns) {
        got.push_back(Text(At(c, "name")) + "=" + Text(At(c, "jsonPath")));
        const std::string path = Text(At(c, "jsonPath"));
        const std::string type = Text(At(c, "type"));
        if (path.starts_with(".status.")) {
          // ".status." is 8 characters, so ".status.phase" looks up "phase" among the status
          // members. The remainder is taken as a single key, so this fits direct members of the
          // status, not nested ones.
          const YAML::Node member = At(status_members, path.substr(8).c_str());
          EXPECT_EQ(Text(At(member, "type")), type) << f.name << ": " << path;
        } else {
          EXPECT_EQ(type, "date") << f.name << ": " << path;
        }
      }
    }
    // A definition without columns leaves got empty, which matches an empty want.
    EXPECT_EQ(got, want) << f.name;
  }
  // If no files were loaded, the loop would check nothing and pass; these two lookups fail in that
  // case.
  EXPECT_TRUE(owner_of.contains("prov"));
  EXPECT_TRUE(owner_of.contains("def"));
}

}  // namespace
}  // namespace tessaly
