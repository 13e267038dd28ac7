/*
 * Checks how a provision's settings document is split up, by comparing the resulting entries and
 * the remaining top-level text. MakeDefinition supplies a definition with one cluster and one
 * endpoint, and the dependency test adds to it. The texts are compared exactly, so the
 * expectations also pin compact output and sorted keys. The last test gathers inputs that fail,
 * stay as they are or are merely re-encoded.
 */
#include "utils/migrate.h"

#include <gtest/gtest.h>

#include <string>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/provision.h"

namespace tessaly::utils {
namespace {

using service::v1::ClusterDefinition;
using service::v1::Definition;
using service::v1::DefinitionSpec;
using service::v1::EndpointDefinition;
using service::v1::Opt;
using service::v1::ProvisionSpec;
using service::v1::RawJson;
using service::v1::RunDependency;

// Ensure fills the optional spec and entries, so the nested names can be set directly.
Definition MakeDefinition(const std::string& cluster, const std::string& endpoint) {
  Definition d;
  DefinitionSpec& spec = d.spec.Ensure();
  ClusterDefinition& c = spec.clusters.emplace_back(ClusterDefinition{}).Ensure();
  c.name = cluster;
  c.provides.emplace_back(EndpointDefinition{}).Ensure().name = endpoint;
  return d;
}

RawJson Raw(std::string_view text) { return RawJson(text); }

std::string Settings(const ProvisionSpec& spec) { return std::string(spec.settings.view()); }

// Endpoint e9 and cluster c9 are not declared, so both disappear: neither shows up as an entry, in
// the settings of c1 or at the top level. The unrelated member x stays.
TEST(MigrateProvisionSettings, MovesClusterAndEndpointPartsAndDropsUnknownOnes) {
  ProvisionSpec spec;
  spec.settings =
      Raw(R"({"clusters":{"c1":{"a":1,"endpoints":{"e1":{"p":2},"e9":{}}},"c9":{}},"x":3})");
  ASSERT_FALSE(MigrateProvisionSettings(spec, MakeDefinition("c1", "e1")));
  ASSERT_EQ(spec.clusters.size(), 1U);
  const auto& c1 = *spec.clusters[0];
  EXPECT_EQ(c1.name, "c1");
  EXPECT_EQ(c1.settings.view(), R"({"a":1})");
  ASSERT_EQ(c1.endpoints.size(), 1U);
  EXPECT_EQ(c1.endpoints[0]->name, "e1");
  EXPECT_EQ(c1.endpoints[0]->settings.view(), R"({"p":2})");
  EXPECT_EQ(Settings(spec), R"({"x":3})");
}

TEST(MigrateProvisionSettings, FindsExistingEntriesAndHostileNames) {
  // The names hold quotes, a backslash, dots and "\(", which begins an interpolation in a jq
  // string. Without escaping, the paths would break or point elsewhere.
  const std::string cluster = "my \"db\"\\.x";
  const std::string endpoint = "e.1 \\(x)";
  ProvisionSpec spec;
  spec.clusters.emplace_back(std::nullopt);  // a null entry matches nothing
  auto& existing = spec.clusters.emplace_back(service::v1::ClusterProvision{}).Ensure();
  existing.name = cluster;
  existing.settings = Raw(R"({"old":1})");
  existing.target = "kept";
  // The delimiter J is needed because the text contains )" after the endpoint name, which would
  // end a plain raw string early.
  std::string doc = R"J({"clusters":{"my \"db\"\\.x":{"b":2,"endpoints":{"e.1 \\(x)":[1]}}}})J";
  spec.settings = Raw(doc);
  ASSERT_FALSE(MigrateProvisionSettings(spec, MakeDefinition(cluster, endpoint)));
  // Still the null entry and the existing one: the cluster was found, not appended, so the
  // reference taken above can still be read.
  ASSERT_EQ(spec.clusters.size(), 2U);
  EXPECT_EQ(existing.settings.view(), R"({"b":2})");  // replaced
  EXPECT_EQ(existing.target, "kept");
  ASSERT_EQ(existing.endpoints.size(), 1U);
  EXPECT_EQ(existing.endpoints[0]->settings.view(), "[1]");
  // Top-level settings that end up empty remain as "{}", unlike an empty dependencies member.
  EXPECT_EQ(Settings(spec), "{}");
}

TEST(MigrateProvisionSettings, DependencyPartsInKeyOrderAndAnEmptyMemberDropped) {
  Definition d = MakeDefinition("c1", "e1");
  RunDependency a;
  a.name = "shared";
  RunDependency b = a;
  // Inserted in reverse order, to show that the order of the keys decides and not that of
  // insertion.
  d.spec->dependencies["b-second"] = b;
  d.spec->dependencies["a-first"] = a;
  RunDependency other;
  other.name = "other";
  d.spec->dependencies["z"] = other;

  ProvisionSpec spec;
  spec.settings = Raw(R"({"dependencies":{"shared":{"s":1},"other":{"o":2}},"y":1})");
  ASSERT_FALSE(MigrateProvisionSettings(spec, d));
  ASSERT_TRUE(spec.dependencies.contains("a-first"));  // the first key takes the part
  EXPECT_EQ(spec.dependencies["a-first"]->settings.view(), R"({"s":1})");
  EXPECT_FALSE(spec.dependencies.contains("b-second"));
  EXPECT_EQ(spec.dependencies["z"]->settings.view(), R"({"o":2})");
  EXPECT_EQ(Settings(spec), R"({"y":1})");  // no empty dependencies member is left

  spec = ProvisionSpec{};
  // The part of "other" is popped although it is just {}, while "unknown" keeps the dependencies
  // member from being empty.
  spec.settings = Raw(R"({"dependencies":{"unknown":{"u":1},"other":{}}})");
  ASSERT_FALSE(MigrateProvisionSettings(spec, d));
  EXPECT_EQ(Settings(spec), R"({"dependencies":{"unknown":{"u":1}}})");  // unknown parts stay
}

TEST(MigrateProvisionSettings, BadAndAbsentDocuments) {
  const Definition d = MakeDefinition("c1", "e1");
  // The input, whether an error is expected, and the top-level settings afterwards, which must
  // equal the input when the call fails.
  struct Case {
    std::string settings;
    bool fails;
    std::string after;
  };
  const Case cases[] = {
      {"[1,2]", true, "[1,2]"},  // a list: the jq error, settings unchanged
      {"\"text\"", true, "\"text\""},
      {R"({"clusters":5})", true, R"({"clusters":5})"},
      {"null", false, "null"},                  // nothing moves, the former value stays
      {"{broken", false, "{broken"},            // does not decode: kept
      {R"({ "x" : 1 })", false, R"({"x":1})"},  // re-encoded
      // No part to move: re-encoded, compact with sorted keys, numbers as they were read.
      {R"({"b":{"y":2,"x":1.50},"a":[],"c":null})", false,
       R"({"a":[],"b":{"x":1.5,"y":2},"c":null})"},
      {"{}", false, "{}"},
  };
  // None of these inputs holds a movable cluster part, so no cluster entry can appear, not even on
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ProvisionSpec spec;
    spec.settings = Raw(c.settings);
    const Error err = MigrateProvisionSettings(spec, d);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    EXPECT_EQ(Settings(spec), c.after);
    EXPECT_TRUE(spec.clusters.empty());
  }
  ProvisionSpec absent;
  ASSERT_FALSE(MigrateProvisionSettings(absent, d));
  EXPECT_TRUE(absent.settings.absent());
  // Without a spec no cluster is declared, so nothing moves, yet the clusters member is dropped
  // all the same.
  ProvisionSpec no_spec;
  no_spec.settings = Raw(R"({"clusters":{"c1":{}},"x":1})");
  ASSERT_FALSE(MigrateProvisionSettings(no_spec, Definition{}));
  EXPECT_EQ(Settings(no_spec), R"({"x":1})");
}

}  // namespace
}  // namespace tessaly::utils
