// The node builders on their own: the sizing check, the presets of an empty node entry and the
// expected Node with the Config's owned values and mode.
#include "controllers/service/provision_node.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision_builder_fixture.h"

namespace tessaly::controllers::service {
namespace {

namespace kubefed = ::tessaly::kubefed::v1alpha1;
using json = nlohmann::json;
using builder_fixture::Decode;
using builder_fixture::NodeSpecTest;

// The entries are present but empty, so a case's outcome can depend only on how many there are; n
// = 0 gives an empty list.
record::List<v1::Opt<v1::NodeProvision>> Entries(std::size_t n) {
  record::List<v1::Opt<v1::NodeProvision>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(v1::NodeProvision{});
  return out;
}

// Each row gives a sizing and a count. With minimum 2, maximum 5 and increment 3, counts 2 and 5
// pass because they are the minimum plus a whole number of increments. 3 and 4 lie in range but
// leave a remainder of 1 and 2, while 1 and 6 fail on the bounds.
TEST(NodeSanityTest, CountAgainstSizing) {
  struct Case {
    std::uint32_t minimum, maximum, increment;
    std::size_t n;
    const char* want;  // empty: passes
  } cases[] = {
      {2, 5, 3, 2, ""},
      {2, 5, 3, 5, ""},
      {2, 5, 3, 3, "increment: cluster \"web\" has 3 node provisions, minimum 2, increment 3"},
      {2, 5, 3, 4, "increment: cluster \"web\" has 4 node provisions, minimum 2, increment 3"},
      {2, 5, 3, 1, "minimum: cluster \"web\" has 1 node provisions, minimum 2"},
      {2, 5, 3, 6, "maximum: cluster \"web\" has 6 node provisions, maximum 5"},
      {0, 0, 0, 0, ""},
      // a maximum of 0 admits no node entry
      {0, 0, 0, 1, "maximum: cluster \"web\" has 1 node provisions, maximum 0"},
      {1, 9, 0, 7, ""},  // no increment: any count in range
      // the minimum is checked first
      {3, 2, 0, 2, "minimum: cluster \"web\" has 2 node provisions, minimum 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.minimum << ".." << c.maximum << " +" << c.increment << " n=" << c.n);
    v1::ClusterSizing sizing;
    sizing.minimum = c.minimum;
    sizing.maximum = c.maximum;
    sizing.increment = c.increment;
    Error err = sanityCheckNodes(sizing, Entries(c.n), "web");
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // Stops this test if there is no error, since the checks below read its kind and message.
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrInvalidSize));
    // The whole message is compared, so any rewording in the check, even of the shared prefix, has
    // to be repeated here.
    EXPECT_EQ(err.Message(),
              std::string("invalid size: node provisions list does not meet sizing ") + c.want);
  }
}

// Fixture for enrichNodeProvision, which gets its input through pointers to these members and
// writes the preset into entry_. Tests therefore change the members in place and read the result
// from entry_, not from a return value.
class NodePresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two flags differ in their source on purpose: "role" carries a plain value, while "mem"
    // is derived from a setting. Only the first kind is taken back from an existing node.
    def_ = Decode<v1::NodeDefinition>(R"({"name":"db",
      "flags":[{"key":"role","from":"value","value":"replica"},
               {"key":"mem","from":"setting","setting":"mem"}],
      "settings":[{"name":"mem","from":["user"],"schema":{"type":"integer","default":1}}]})");
    // Every preset has its own "mem" value (4, 2, 3 and 1), so the settings found afterwards show
    // which one was applied. The third has no flags, and "tag" appears only in the additional
    // preset.
    cdef_ = Decode<v1::ClusterDefinition>(R"({"name":"db","sizing":{"minimum":1,"maximum":9,
      "setup":{"initial":[
          {"flags":[{"key":"role","value":"primary"}],"settings":[{"key":"mem","value":4}]},
          {"flags":[{"key":"role","value":"replica"}],"settings":[{"key":"mem","value":2}]},
          {"settings":[{"key":"mem","value":3}]}],
        "additional":{"flags":[{"key":"role","value":"extra"}],
                      "settings":[{"key":"mem","value":1},{"key":"tag","value":"x"}]}}}})");
  }
  // Nothing is copied: the returned nodeData points into the fixture and must not outlive it. Its
  // cur stays default, which stands for a node that does not exist yet.
  nodeData Node(std::size_t index) {
    nodeData n;
    n.index = index;
    n.def = &def_;
    n.prv = &entry_;
    n.cDef = &cdef_;
    return n;
  }

  provisionStepData data_;
  v1::NodeDefinition def_;
  v1::ClusterDefinition cdef_;
  v1::NodeProvision entry_;
};

// Index 3 is past the three initial presets, so it gets the additional one even before init is
// complete. Once init is complete, index 1 gets the additional one too, although an initial preset
// exists for it.
TEST_F(NodePresetTest, InitialByIndexUntilInitCompleteThenAdditional) {
  struct Case {
    bool init_complete;
    std::size_t index;
    std::string flags;     // the entry's flags afterwards, as JSON
    std::string settings;  // the entry's settings afterwards
  } cases[] = {
      {false, 1, R"([{"key":"role","value":"replica"}])", R"({"mem":2})"},
      {false, 0, R"([{"key":"role","value":"primary"}])", R"({"mem":4})"},
      {false, 2, "[]", R"({"mem":3})"},  // a preset without flags leaves the flags empty
      {false, 3, R"([{"key":"role","value":"extra"}])", R"({"mem":1,"tag":"x"})"},
      {true, 1, R"([{"key":"role","value":"extra"}])", R"({"mem":1,"tag":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "init " << c.init_complete << " index " << c.index);
    // A preset goes only into an entry without values, so what the previous case filled in would
    // otherwise block this one.
    entry_ = {};
    data_.prv.status.Ensure().init_complete = c.init_complete;
    nodeData n = Node(c.index);
    ASSERT_FALSE(enrichNodeProvision(data_, n));
    // Starts as an array because a default json is null, which would not equal the "[]" expected
    // when no flags were set.
    json flags = json::array();
    for (const auto& f : entry_.flags) {
      flags.push_back({{"key", f->key}, {"value", json::parse(f->value.view())}});
    }
    EXPECT_EQ(flags, json::parse(c.flags));
    // Both sides are parsed, so member order and spacing in the stored text do not matter.
    EXPECT_EQ(json::parse(entry_.settings.view()), json::parse(c.settings));
  }
}

// Index 0 would also get "primary" from its initial preset, so the flag alone does not prove where
// it came from. The absent settings do: the preset would have brought "mem" 4.
TEST_F(NodePresetTest, ValueFlagsOfTheExistingNodeComeBackFirst) {
  nodeData n = Node(0);
  n.cur.spec.emplace().flags =
      Decode<v1::NodeSpec>(
          R"({"flags":[{"key":"mem","value":7},{"key":"role","value":"primary","to":"label"}]})")
          .flags;
  ASSERT_FALSE(enrichNodeProvision(data_, n));
  ASSERT_EQ(entry_.flags.size(), 1u);  // only the value flag, not the one from a setting
  EXPECT_EQ(entry_.flags[0]->key, "role");
  EXPECT_EQ(entry_.flags[0]->value.view(), R"("primary")");
  EXPECT_FALSE(entry_.settings.present());  // no preset on top
}

// Three cases leave the entry alone: it has only settings, it has only flags, or the definition
// declares neither. A partly filled entry is not completed from the preset, so "role" stays unset
// beside "mem" 9.
TEST_F(NodePresetTest, EntriesWithValuesAndDefinitionsWithoutAnyStayAsTheyAre) {
  entry_.settings = v1::RawJson(std::string(R"({"mem":9})"));
  nodeData n = Node(0);
  ASSERT_FALSE(enrichNodeProvision(data_, n));
  EXPECT_TRUE(entry_.flags.empty());
  EXPECT_EQ(entry_.settings.view(), R"({"mem":9})");

  entry_ = {};
  entry_.flags.push_back(
      v1::KeyValue{.key = "role", .value = v1::RawJson(std::string(R"("mine")"))});
  n = Node(0);
  ASSERT_FALSE(enrichNodeProvision(data_, n));
  EXPECT_EQ(entry_.flags.size(), 1u);
  EXPECT_FALSE(entry_.settings.present());

  entry_ = {};
  // Node() points at def_, so clearing it here changes what the builder sees. The initial preset
  // for index 0 still has values, yet none may be applied.
  def_.flags.clear();
  def_.settings.clear();
  n = Node(0);
  ASSERT_FALSE(enrichNodeProvision(data_, n));
  EXPECT_TRUE(entry_.flags.empty());
  EXPECT_FALSE(entry_.settings.present());
}

TEST_F(NodePresetTest, APresetValueThatIsNoJsonStillGivesAJsonDocument) {
  // Without initial presets, index 0 falls through to the additional one, whose first setting is
  // then spoiled.
  cdef_.sizing->setup->initial.clear();
  // The byte 0xff is never valid in UTF-8, so this quoted string does not parse as JSON. The
  // setting has to become null while "tag" survives, keeping the whole document parseable.
  cdef_.sizing->setup->additional->settings[0]->value = v1::RawJson(std::string("\"\xff\""));
  nodeData n = Node(0);
  ASSERT_FALSE(enrichNodeProvision(data_, n));
  EXPECT_EQ(json::parse(entry_.settings.view()), json::parse(R"({"mem":null,"tag":"x"})"));
}

// ---- the expected Node --------------------------------------------------------------------------

TEST_F(NodeSpecTest, ExpectedContentWithDecodedFlagsAndOwnedValues) {
  node_.cur.labels[v1::LabelNode] = "node-uid";  // set by the Node's own reconciler
  ASSERT_FALSE(Apply(v1::ConfigModeReplace));
  const v1::Node& n = node_.cur;
  ASSERT_TRUE(n.spec);
  EXPECT_EQ(n.spec->cluster, "shop-db-abcde");
  EXPECT_EQ(n.spec->dns_endpoint, "shop-db-x7k2p");
  EXPECT_EQ(n.spec->minion, "host-1");
  ASSERT_TRUE(n.spec->pod_spec);
  EXPECT_EQ(n.spec->pod_spec->Get().at("containers").size(), 1u);
  ASSERT_TRUE(n.spec->limits);
  EXPECT_EQ(n.spec->limits->cpu->String(), "1");
  EXPECT_EQ(n.spec->limits->ram->String(), "2Gi");  // the entry's over the definition's
  ASSERT_EQ(n.spec->flags.size(), 2u);
  EXPECT_EQ(n.spec->flags[0]->key, "mem");
  // The raw text is compared here, so the number must be written as 4 and not as a quoted string.
  EXPECT_EQ(n.spec->flags[0]->value.view(), "4");
  EXPECT_EQ(n.spec->flags[0]->to, v1::FlagToLabel);
  EXPECT_EQ(n.spec->flags[1]->key, "role");
  // Parsed before comparing, as only the decoded content matters and not its formatting.
  EXPECT_EQ(json::parse(n.spec->flags[1]->value.view()), json::parse(R"({"b":1})"));  // decoded
  EXPECT_EQ(n.spec->flags[1]->to, v1::FlagToAnnotation);  // no target: an annotation
  EXPECT_EQ(n.labels.at("tier"), "data");
  EXPECT_EQ(n.labels.at("team"), "a");
  EXPECT_EQ(n.labels.at(v1::LabelCluster), "cuid");
  EXPECT_EQ(n.labels.at(v1::LabelNode), "node-uid");
  EXPECT_EQ(n.annotations.at("a"), "1");
  // From here on the Config is checked: after the same Apply it must hold the label with its
  // owner, the setting, the limit and the extension value.
  EXPECT_EQ(cnf_.labels.at("tier")->owner, "service.qel.vorn");
  EXPECT_EQ(cnf_.settings.at("mem")->value.view(), "4");
  EXPECT_TRUE(cnf_.limits.contains("ram"));
  EXPECT_EQ(cnf_.extensions.at("metrics")->values.at("on")->value.view(), "true");
}

// Each pair names a mode and whether a label set by someone else survives it. The owned value and
// the provision label must come out the same in every mode.
TEST_F(NodeSpecTest, ModeDecidesWhetherOthersValuesStayAndOwnedValuesWin) {
  for (const auto& [mode, keeps] : builder_fixture::ModesKeepingOthers()) {
    SCOPED_TRACE(mode.str());
    // GoogleTest calls SetUp once per test, so the loop repeats it for each mode.
    SetUp();
    // Replaces the whole map, so the node label is absent beforehand; the check below then shows
    // that the builder does not add it by itself.
    node_.cur.labels = {{"someone", "else"}};
    // Owned by "ops" with the value "hot", this must win over the "data" that the label gets
    // otherwise.
    cnf_.labels["tier"] =
        v1::OwnedValue{.value = v1::RawJson(std::string(R"("hot")")), .owner = "ops", .reason = {}};
    ASSERT_FALSE(Apply(mode));
    EXPECT_EQ(node_.cur.labels.contains("someone"), keeps);
    EXPECT_FALSE(node_.cur.labels.contains(v1::LabelNode));
    EXPECT_EQ(node_.cur.labels.at("tier"), "hot");
    EXPECT_EQ(node_.cur.labels.at(v1::LabelProvision), "uid-1");
  }
}

// The failures it shares with the Endpoint's builder are in provision_builders_test.cpp; a
// permanent one names the Node.
TEST_F(NodeSpecTest, APermanentFailureNamesTheNode) {
  // Spaces are not allowed in a Kubernetes label value, so trying again with the same input cannot
  // succeed and the error has to be permanent.
  labels_[v1::LabelElement] = "not a value";
  Error err = Apply(v1::ConfigModeReplace);
  ASSERT_TRUE(err);
  EXPECT_TRUE(reconciler::IsPermanent(err));
  // Only the kind, namespace and name are searched for, which leaves the rest of the wording free
  // to change.
  EXPECT_NE(err.Message().find("node team-a/shop-db-x7k2p"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::controllers::service
