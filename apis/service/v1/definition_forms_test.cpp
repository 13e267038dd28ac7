// The Definition kind's text forms, reference, status and copies, the migration of the older
// sizing form and bad input (its JSON and protobuf forms are in definition_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/definition_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers

// Pins the exact text of the debug forms. A record printed on its own starts with an ampersand and
// its type name, absent optional parts print as nil, and lists and maps print their element type
// even when empty. A change to a field's name or order in any of these records shows up here.
TEST(Definition, TextForms) {
  DefinitionList list;
  list.items.resize(2);
  list.items[0].name = "a";
  list.items[1].name = "b";
  const std::string list_text = textform::String(list);
  EXPECT_EQ(
      list_text.rfind(
          "&DefinitionList{TypeMeta:{ },ListMeta:{   <nil>},Items:[]Definition{Definition{", 0),
      0U)
      << list_text;
  // List items are held by value, so an item inside the list prints its type name without the
  // ampersand that a record printed alone gets.
  EXPECT_EQ(list_text.find("&Definition{"), std::string::npos) << list_text;

  DefinitionSpec spec;
  // "b" goes in before "a", yet the expected text has a first: map entries print in key order, not
  // insertion order. The reference inside an entry prints its three parts bare and separated by
  // spaces, so a name of x with no vendor or version gives { x }.
  spec.dependencies["b"].wait = true;
  spec.dependencies["a"].name = "x";
  const std::string spec_text = textform::String(spec);
  EXPECT_NE(spec_text.find(
                "Dependencies:map[string]RunDependency{a: {{ x } false []},b: {{  } true []},}"),
            std::string::npos)
      << spec_text;

  RunDependency dep;
  dep.vendor = "acme";
  dep.name = "db";
  dep.version = "1";
  dep.settings = {SettingOverride{"n", DependencySettingFromValue, Raw("1"), ""}};
  Operator op;
  op.flags = {Assigned("k", FlagFromValue, "1", FlagToLabel)};
  ClusterSizing sizing;
  sizing.initial = 1;
  // Initial 1 and maximum 3 print as the first and last of the four bare numbers in {1 0 0 3}; the
  // two unset bounds between them print as 0 rather than being left out.
  sizing.maximum = 3;
  RuntimeDefinitionMeta with_pod;
  // Only the tail from "PodSpec:" on is compared for this record, since the empty fields before it
  // are already covered by the ClusterDefinition case. The pod template itself prints as JSON.
  with_pod.pod_spec = Pod("x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {textform::String(Setting("a", true, {SettingFromUser, SettingFromUser}, "{}")),
       "&SettingDefinition{Name:a,Required:true,From:[user user],Schema:{},}"},
      {textform::String(dep),
       "&RunDependency{DefinitionReference:{acme db 1},Wait:false,"
       "Settings:[]*SettingOverride{&SettingOverride{Name:n,From:value,Value:1,Setting:,},},}"},
      {textform::String(op),
       "&Operator{Version:,Flags:[]*AssignedFlag{&AssignedFlag{Flag:Flag{Key:k,From:value,"
       "Value:1,Setting:,Env:,Event:,},To:label,},},}"},
      {textform::String(sizing), "&ClusterSizing{SizingRange:{1 0 0 3},Specific:nil,Setup:nil,}"},
      {textform::String(ClusterDefinition{}),
       "&ClusterDefinition{RuntimeDefinitionMeta:RuntimeDefinitionMeta{DefinitionMeta:"
       "DefinitionMeta{"
       "Name:,Labels:map[string]string{},Annotations:map[string]string{},Flags:[]*AssignedFlag{},"
       "Settings:[]*SettingDefinition{},Extensions:map[string]*ExtensionEntry{},},Limits:nil,"
       "PodSpec:nil,},Sizing:nil,TopologyQueries:[]*TopologyQuery{},Provides:[]*EndpointDefinition{"
       "},"
       "Consumes:[]*EndpointAssignment{},Nodes:nil,}"},
      {textform::String(with_pod).substr(textform::String(with_pod).find("PodSpec:")),
       R"(PodSpec:&v11.PodSpec{"containers":[{"image":"x","name":"main"}]},})"},
      {textform::String(static_cast<const Definition*>(nullptr)), "nil"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Definition, ReferenceStatusAndCopies) {
  Definition d;
  d.namespace_ = "acme";
  // With no spec the reference still carries the namespace as its vendor and leaves name and
  // version empty, so asking for it needs no check for a spec first.
  EXPECT_EQ(d.GetDefinitionReference(), (DefinitionReference{"acme", "", ""}));
  d.spec.Ensure().name = "db";
  d.spec->version = "1.2.0";
  DefinitionReference ref = d.GetDefinitionReference();
  EXPECT_EQ(ref, (DefinitionReference{"acme", "db", "1.2.0"}));
  EXPECT_EQ(ref.Pretty(), "acme/db@1.2.0");
  ref.name = "other";  // the caller's own
  EXPECT_EQ(d.spec->name, "db");

  // CommonStatus creates the status once and hands out the object's own pair.
  CommonStatus* first = d.CommonStatus();
  ASSERT_TRUE(d.status.has_value());
  EXPECT_EQ(d.CommonStatus(), first);
  // Writing through the returned pointer has to show in d.status, which proves that it points into
  // the object and not at a temporary.
  first->phase = StatusPhaseReady;
  EXPECT_EQ(d.status->phase, StatusPhaseReady);

  // The copy comes back as the base type, so the cast also checks that its dynamic type is still
  // Definition.
  std::unique_ptr<kube::Object> copy = d.DeepCopyClientObject();
  auto* typed = dynamic_cast<Definition*>(copy.get());
  ASSERT_NE(typed, nullptr);
  // Both optional parts of the copy are changed, and the original must keep Ready and "db". If the
  // copy shared its spec or status with the original, the two checks below would fail.
  typed->status->phase = StatusPhaseError;
  typed->spec->name = "changed";
  EXPECT_EQ(d.status->phase, StatusPhaseReady);
  EXPECT_EQ(d.spec->name, "db");
  EXPECT_EQ(DeepCopyClientObject(static_cast<const Definition*>(nullptr)), nullptr);

  // The sample with templates is used so that the pod and service templates are copied too; the
  // empty Definition covers absent spec and status.
  ExpectDeepCopy(SampleDefinition(true));
  ExpectDeepCopy(Definition{});
  DefinitionList list;
  list.items = {SampleDefinition(true), Definition{}};
  ExpectDeepCopy(list);
}

TEST(Definition, MigratesTheOlderSizingForm) {
  // Builds one node of the older form. Each node also carries a setting named "ignored", which the
  // expected presets below lack, so the test notices if migration starts to carry settings over.
  auto node = [](std::string name, std::vector<AssignedFlag> flags, bool limits) {
    NodeDefinition n;
    n.name = std::move(name);
    for (AssignedFlag& f : flags) n.flags.emplace_back(std::move(f));
    n.settings = {Setting("ignored", false, {SettingFromUser}, "{}")};
    if (limits) n.limits = SampleLimits();
    return n;
  };
  auto spec_with = [](ClusterSizing sizing, Opt<NodeDefinition> nodes) {
    DefinitionSpec spec;
    ClusterDefinition cluster;
    cluster.sizing = std::move(sizing);
    cluster.nodes = std::move(nodes);
    // The sizing under test sits at index 1, between an absent cluster and one without sizing.
    // Migration has to step over both neighbours without failing.
    spec.clusters = {Opt<ClusterDefinition>(), cluster, ClusterDefinition{}};
    return spec;
  };

  // initial "a", "*", "b" and an additional node: two presets at 0 and 1, the additional one
  // also becomes the cluster's nodes.
  ClusterSizing older;
  older.minimum = 1;
  // The absent entry gives no preset either, so "b" moves from index 3 to index 1. Its flag has an
  // empty source, which is converted just like the explicit value source of "a".
  older.specific.Ensure().initial = {
      node("a", {Assigned("zone", FlagFromValue, R"("x")", FlagToLabel)}, true),
      node("*", {}, false), Opt<NodeDefinition>(),
      node("b", {Assigned("zone", "", R"("y")", FlagToLabel)}, false)};
  older.specific->additional = node("more", {}, true);
  // The cluster starts with nodes named "replaced", so the later check for "more" shows that the
  // additional node overwrites existing nodes and does not only fill a gap.
  DefinitionSpec spec = spec_with(older, node("replaced", {}, false));
  ASSERT_FALSE(MigrateSpecificToSetupFields(&spec));
  const ClusterDefinition& cluster = *spec.clusters[1];
  EXPECT_FALSE(cluster.sizing->specific.has_value());
  EXPECT_EQ(cluster.sizing->minimum, 1U);
  const SetupPredefinition& setup = *cluster.sizing->setup;
  ASSERT_EQ(setup.initial.size(), 2U);
  // A preset keeps only key and value of a flag, plus the limits. The node's name, the flag's
  // source and its label target are all gone.
  EXPECT_EQ(Json(*setup.initial[0]),
            R"({"flags":[{"key":"zone","value":"x"}],"limits":{"cpu":"500m","ram":"1Gi"}})");
  EXPECT_EQ(Json(*setup.initial[1]), R"({"flags":[{"key":"zone","value":"y"}]})");
  EXPECT_EQ(Json(*setup.additional), R"({"limits":{"cpu":"500m","ram":"1Gi"}})");
  EXPECT_EQ(cluster.nodes->name, "more");

  // A sizing with both keeps its setup and loses specific; one without specific is untouched.
  ClusterSizing both;
  // The setup has only an additional node while specific has an initial one. The initial list
  // staying empty shows that the two forms are not merged.
  both.setup.Ensure().additional = NodePredefinition{};
  both.specific.Ensure().initial = {node("a", {}, false)};
  DefinitionSpec kept = spec_with(both, Opt<NodeDefinition>());
  ASSERT_FALSE(MigrateSpecificToSetupFields(&kept));
  EXPECT_FALSE(kept.clusters[1]->sizing->specific.has_value());
  EXPECT_TRUE(kept.clusters[1]->sizing->setup->initial.empty());
  EXPECT_FALSE(kept.clusters[1]->nodes.has_value());
  EXPECT_FALSE(kept.clusters[2]->sizing.has_value());

  // A flag from another source cannot be converted.
  ClusterSizing bad;
  bad.specific.Ensure().initial = {
      node("a", {Assigned("zone", FlagFromEnv, "", FlagToLabel)}, false)};
  DefinitionSpec refused = spec_with(bad, Opt<NodeDefinition>());
  const Error err = MigrateSpecificToSetupFields(&refused);
  EXPECT_EQ(err.Message(),
            "cannot migrate flag zone from specific node definition, please update definition");
  // The exact message and the match with ErrMigrate are both checked, so the error must keep its
  // sentinel although the sentinel is not visible in the text.
  EXPECT_TRUE(Is(err, ErrMigrate));
  // A null spec counts as nothing to migrate and gives no error.
  EXPECT_FALSE(MigrateSpecificToSetupFields(nullptr));
}

// Both samples are needed: the one without templates can be written as protobuf, while the one
// with them cannot but brings the templates into the JSON form.
TEST(Definition, BadInputNeverCrashes) {
  ExpectBadInputHandled(SampleDefinition(false));
  ExpectBadInputHandled(SampleDefinition(true));
}

}  // namespace
}  // namespace tessaly::service::v1
