// The definition-side kinds against their real peers and registries: libprotobuf reads our
// encodings over the embedded descriptors, the protobuf registry holds the files' messages and map
// entries in order, and the type registry knows every kind of the group in order.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/definition_test_util.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/peer_test_util.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers

// Looks at the embedded descriptors as libprotobuf resolved them. The imports are compared as
// lists, so their order counts as well as their names.
TEST(DefinitionWire, DescriptorsResolveTheirImports) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  struct File {
    std::string_view name;
    std::vector<std::string> imports;
    int messages;
  };
  const std::string meta = "k8s.io/apimachinery/pkg/apis/meta/v1/generated.proto";
  const std::vector<File> files = {
      {kCommonProto, {"k8s.io/apimachinery/pkg/api/resource/generated.proto"}, 14},
      {kConfigProto, {meta, std::string(kCommonProto)}, 10},
      {kDefinitionProto,
       {"k8s.io/api/core/v1/generated.proto", meta, std::string(kCommonProto)},
       18},
      {kEnvironmentProto, {meta}, 2},
      {kSettingsProto, {meta, std::string(kCommonProto)}, 14},
  };
  for (const File& f : files) {
    const pb::FileDescriptor* fd = peer.pool().FindFileByName(std::string(f.name));
    // FindFileByName gives null for an unknown file, so the test has to stop here before the
    // pointer is used.
    ASSERT_NE(fd, nullptr) << f.name;
    EXPECT_EQ(fd->package(), kProtoPackage);
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << f.name;
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, f.imports) << f.name;
    // Counts top-level messages only. Map entries are nested types, so the definition file has 18
    // here while the registry test below lists 22 names for it, four of them entries.
    EXPECT_EQ(fd->message_type_count(), f.messages) << f.name;
  }
}

TEST(DefinitionWire, CrossCheckWithLibprotobuf) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  // libprotobuf writes a value for every map entry, so an absent value would come back present.
  Definition definition = SampleDefinition(false);
  definition.spec->extensions.erase("none");
  CrossCheck(peer, definition, true);
  CrossCheck(peer, *definition.spec, true);
  DefinitionList definitions;
  // The second item is empty on purpose: in a repeated field an empty message still takes a tag
  // and a zero length, so it must not vanish from the list.
  definitions.items = {definition, Definition{}};
  CrossCheck(peer, definitions, true);
  CrossCheck(peer, SampleSettings(), true);
  CrossCheck(peer, SampleConfig(), true);
  Environment environment;
  Frame(environment, "Environment");
  environment.data = Raw(R"({"a":1})");
  CrossCheck(peer, environment, true);

  // Every record empty, too.
  CrossCheck(peer, Definition{}, true);
  // The parts need checks of their own, since an empty parent does not reach them: Definition{}
  // has no spec, so encoding it says nothing about an empty DefinitionSpec.
  CrossCheck(peer, DefinitionSpec{}, true);
  CrossCheck(peer, ClusterDefinition{}, true);
  CrossCheck(peer, RunDependency{}, true);
  CrossCheck(peer, NodePredefinition{}, true);
  CrossCheck(peer, Settings{}, true);
  CrossCheck(peer, ClusterSettings{}, true);
  CrossCheck(peer, DependencySettings{}, true);
  CrossCheck(peer, NodePresetting{}, true);
  CrossCheck(peer, Config{}, true);
  CrossCheck(peer, ClusterConfig{}, true);
  CrossCheck(peer, EndpointConfig{}, true);
  CrossCheck(peer, EnvironmentList{}, true);
}

// The names registered for a file, in registration order, without the package.
std::vector<std::string> Registered(std::string_view file) {
  std::vector<std::string> names;
  // Includes the dot, because the loop cuts by length and does not compare the text.
  // "vorn.qel.service.v1.DefinitionSpec.DependenciesEntry" becomes
  // "DefinitionSpec.DependenciesEntry", so a nested name keeps its parent. Each message of the
  // file must therefore belong to this package.
  const std::string prefix = std::string(kProtoPackage) + ".";
  for (const proto::MessageInfo& m : proto::GlobalRegistry().Messages()) {
    if (m.file == file) names.push_back(m.name.substr(prefix.size()));
  }
  return names;
}

TEST(DefinitionWire, ProtobufRegistryOrder) {
  using V = std::vector<std::string>;
  // Map entries come straight after the message that holds them and before the next message. The
  // parentheses around V{...} keep the preprocessor from splitting the macro's arguments at the
  // commas.
  EXPECT_EQ(
      Registered(kConfigProto),
      (V{"ConfigList", "Config", "InstanceConfig", "InstanceConfig.CredentialsEntry",
         "ClusterConfig", "NodeConfig", "EndpointConfig", "ConfigStatus", "ConfigMeta",
         "ConfigMeta.AnnotationsEntry", "ConfigMeta.ExtensionsEntry", "ConfigMeta.FlagsEntry",
         "ConfigMeta.LabelsEntry", "ConfigMeta.SettingsEntry", "ConfigExtension",
         "ConfigExtension.ValuesEntry", "ConfigRuntimeMeta", "ConfigRuntimeMeta.LimitsEntry"}));
  EXPECT_EQ(Registered(kDefinitionProto), (V{"DefinitionList",
                                             "Definition",
                                             "DefinitionSpec",
                                             "DefinitionSpec.DependenciesEntry",
                                             "DefinitionStatus",
                                             "SettingDefinition",
                                             "RunDependency",
                                             "SettingOverride",
                                             "Operator",
                                             "ClusterDefinition",
                                             "ClusterSizing",
                                             "SpecificSizingDefinition",
                                             "NodeDefinition",
                                             "DefinitionMeta",
                                             "DefinitionMeta.AnnotationsEntry",
                                             "DefinitionMeta.ExtensionsEntry",
                                             "DefinitionMeta.LabelsEntry",
                                             "RuntimeDefinitionMeta",
                                             "EndpointDefinition",
                                             "EndpointAssignment",
                                             "SetupPredefinition",
                                             "NodePredefinition"}));
  EXPECT_EQ(Registered(kEnvironmentProto), (V{"EnvironmentList", "Environment"}));
  EXPECT_EQ(Registered(kSettingsProto),
            (V{"SettingsList", "Settings", "SettingsSpec", "SettingsSpec.DependenciesEntry",
               "ClusterSettings", "SizingSettings", "EndpointSettings", "NodeSettings",
               "DependencySettings", "DependencySettings.DependenciesEntry", "OperatorSettings",
               "SettingsStatus", "SettingsMeta", "RuntimeSettingsMeta", "SetupPresetting",
               "NodePresetting"}));
  // 58 messages and 15 map entries over the five files, common included.
  int messages = 0;
  int entries = 0;
  for (std::string_view file :
       {kCommonProto, kConfigProto, kDefinitionProto, kEnvironmentProto, kSettingsProto}) {
    for (const proto::MessageInfo& m : proto::GlobalRegistry().Messages()) {
      if (m.file != file) continue;
      (m.map_entry ? entries : messages) += 1;
    }
    // Messages name their file by text only, so the file's own registration is checked separately.
    EXPECT_NE(proto::GlobalRegistry().FindFile(file), nullptr) << file;
  }
  // The sum of the counts in the descriptor test: 14 + 10 + 18 + 2 + 14. Of the 15 entries, 8 are
  // in config, 4 in definition and 2 in settings, which leaves 1 for common.
  EXPECT_EQ(messages, 58);
  EXPECT_EQ(entries, 15);

  const proto::MessageInfo* deps =
      proto::GlobalRegistry().FindMessage("vorn.qel.service.v1.DefinitionSpec.DependenciesEntry");
  ASSERT_NE(deps, nullptr);
  // The value type is registered under its full name, package included, unlike the shortened names
  // that Registered returns.
  EXPECT_EQ(deps->value_type, "vorn.qel.service.v1.RunDependency");
  // An index is the zero-based place among the file's top-level messages, with map entries left
  // out. NodePredefinition is the 22nd name registered for its file but the 18th message, hence
  // 17. Adding or moving a message shifts the index of those after it.
  EXPECT_EQ(Descriptor<Definition>()->index, std::vector<int>{1});
  EXPECT_EQ(Descriptor<NodePredefinition>()->index, std::vector<int>{17});
  EXPECT_EQ(Descriptor<ConfigRuntimeMeta>()->index, std::vector<int>{9});
  EXPECT_EQ(Descriptor<NodePresetting>()->index, std::vector<int>{13});
  EXPECT_EQ(Descriptor<Environment>()->index, std::vector<int>{1});

  // The files come in the package's order: cluster, common, config, definition, endpoint, ...
  std::vector<std::string> files;
  // The whole registry is compared, so this also fails when a file from elsewhere, such as an
  // imported Kubernetes one, is registered here.
  for (const proto::FileInfo& f : proto::GlobalRegistry().Files()) files.push_back(f.name);
  const std::string p = "protos/service/v1/";
  EXPECT_EQ(files, (V{p + "cluster.proto", p + "common.proto", p + "config.proto",
                      p + "definition.proto", p + "endpoint.proto", p + "environment.proto",
                      p + "instance.proto", p + "node.proto", p + "operation.proto",
                      p + "provision.proto", p + "settings.proto", p + "state.proto"}));
}

TEST(DefinitionWire, TypeRegistryOrder) {
  kube::Scheme scheme;
  // The returned Error is false on success. The scheme is local, so its entries come from this
  // call alone.
  ASSERT_FALSE(AddToScheme(scheme));
  std::vector<std::string> kinds;
  for (const kube::TypeEntry& e : scheme.Entries()) {
    EXPECT_EQ(e.kind.group, "service.qel.vorn");
    EXPECT_EQ(e.kind.version, "v1");
    EXPECT_EQ(e.list_kind, e.kind.kind + "List");
    kinds.push_back(e.kind.kind);
  }
  // The kinds are gathered in the order of the entries, so a kind that is missing, added or moved
  // breaks the comparison.
  EXPECT_EQ(kinds, kKindOrder);
  EXPECT_TRUE(scheme.Recognizes({"service.qel.vorn", "v1", "Definition"}));
  // The list kind is recognised as well, although Entries() shows it only as the list_kind of its
  // item's entry.
  EXPECT_TRUE(scheme.Recognizes({"service.qel.vorn", "v1", "DefinitionList"}));
  auto settings = scheme.New({"service.qel.vorn", "v1", "Settings"});
  ASSERT_TRUE(settings.has_value());
  // New returns a pointer to a general object, so the cast is what proves that a Settings was
  // really made.
  EXPECT_NE(dynamic_cast<Settings*>(settings->get()), nullptr);
  // The lookup in the other direction, from the C++ type to its kind.
  EXPECT_EQ(scheme.KindFor(typeid(Environment))->kind, "Environment");
  EXPECT_EQ(scheme.Lookup({"service.qel.vorn", "v1", "Config"})->resource, "configs");
}

TEST(DefinitionWire, SchemeBuilderPlacesKindsByTheirOrder) {
  // The list fixes the order in which the kinds' steps run, whatever the order of the Register
  // calls below.
  SchemeBuilder builder(GroupVersion, {"A", "B", "C"});
  std::vector<std::string> ran;
  // The returned step holds its name by value, because the parameter is gone when the step runs.
  // It holds ran by reference, so ran has to outlive the builder's run.
  auto step = [&ran](std::string name) {
    return [&ran, name](kube::Scheme&) {
      ran.push_back(name);
      return Error();
    };
  };
  builder.Register("C", step("C"));
  // Registered without a kind, so the list gives it no place; "X" below has a kind, but one that
  // the list does not hold.
  builder.Register(step("plain"));
  builder.Register("A", step("A1"));
  builder.Register("X", step("X"));
  builder.Register("B", step("B"));
  builder.Register("A", step("A2"));
  kube::Scheme scheme;
  // The steps run here and not at registration; otherwise "C" would come first in ran.
  ASSERT_FALSE(builder.AddToScheme(scheme));
  // Registered as C, plain, A1, X, B, A2. Listed kinds go first in list order, and the two steps
  // of A keep their own order. The steps without a place, plain and X, follow in the order they
  // were registered.
  EXPECT_EQ(ran, (std::vector<std::string>{"A1", "A2", "B", "C", "plain", "X"}));
}

}  // namespace
}  // namespace tessaly::service::v1
