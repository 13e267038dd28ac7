// The builders of the Provision's derived objects on their own: expected content, the Config's
// owned values, the Config's mode, and what the server would refuse.
#include "controllers/service/provision_builders.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "companion/test_fixture.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builder_fixture.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_influence.h"
#include "kube/apistore/store.h"
#include "kube/client/client.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {
namespace {

namespace kubefed = ::tessaly::kubefed::v1alpha1;
using json = nlohmann::json;

// The owner name the builders record on values they compute themselves. A Config value under
// another owner, such as "ops" below, takes precedence over the computed one and keeps its owner.
constexpr const char* kSys = "service.qel.vorn";

using builder_fixture::Decode;

// The value is JSON text, not plain text, so a string has to bring its own quotes:
// Owned(R"("backend")", "ops") yields the label value backend. The reason stays empty.
v1::OwnedValue Owned(std::string raw, std::string owner) {
  return v1::OwnedValue{
      .value = v1::RawJson(std::move(raw)), .owner = std::move(owner), .reason = {}};
}

bool Permanent(const Error& err) { return reconciler::IsPermanent(err); }

using builder_fixture::EndpointSpecTest;
using builder_fixture::NodeSpecTest;

TEST(BuilderNamesTest, PrefixesOfGeneratedNames) {
  struct Case {
    std::string spec, element, want;
  } cases[] = {
      {"shop", "web", "shop-web-"},
      {"shop", "shop-admin", "shop-admin-"},
      {"shop", "db", "shop-db-"},
      {"shop", "shop-db", "shop-db-"},
  };
  // An element that already starts with the spec name and a dash is not prefixed again, so "shop"
  // with "shop-admin" gives "shop-admin-". The consequence is that "db" and "shop-db" share the
  // prefix "shop-db-", and a prefix alone cannot tell which element an object belongs to.
  for (const Case& c : cases) EXPECT_EQ(elementNamePrefix(c.spec, c.element), c.want) << c.element;

  // An Error tests true when it holds a failure, so EXPECT_FALSE means the name is accepted. The
  // last argument says whether the text is a prefix for a generated name: a trailing dash passes
  // with true, as in "shop-db-", and is refused with false, as in "shop-".
  EXPECT_FALSE(checkName("provision", "shop-db", false));
  EXPECT_FALSE(checkName("cluster", "shop-db-", true));
  for (const char* bad : {"shop-Db", "shop-a_b", "shop-"}) {
    Error err = checkName("provision", bad, false);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(Permanent(err));
    EXPECT_NE(err.Message().find(std::string("\"") + bad + "\""), std::string::npos)
        << err.Message();
  }
}

TEST(BuilderNamesTest, LabelsTheServerRefusesArePermanentAndNamed) {
  // A key with a domain prefix and an empty value are both legal for Kubernetes labels. The cases
  // below break the value's characters, the key's characters and the length in turn; 64 characters
  // is one more than the 63 a label value may have.
  record::Map<std::string> ok{{"a.b/c", "x-1"}, {"plain", ""}};
  EXPECT_FALSE(checkObjectLabels("provision ns/p", ok));
  struct Case {
    record::Map<std::string> labels;
    std::string want;
  } cases[] = {
      {{{"serviceflag.qel.vorn/zones", "a b"}},
       "provision ns/p: invalid value \"a b\" of label serviceflag.qel.vorn/zones"},
      {{{"bad key!", "v"}}, "provision ns/p: invalid label key bad key! (value \"v\")"},
      {{{"k", std::string(64, 'x')}}, "of label k"},
  };
  for (const Case& c : cases) {
    Error err = checkObjectLabels("provision ns/p", c.labels);
    ASSERT_TRUE(err);
    // Permanent marks an error that retrying cannot cure: the same labels would be refused again
    // until someone changes the input they come from.
    EXPECT_TRUE(Permanent(err));
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(BuilderNamesTest, OnlyOperatorVersionsOneAndOnePointZeroUseTheEventCompanion) {
  // The version is compared as text, not as a parsed version. "1.0.0", "v1" and "01" could all be
  // read as version one, yet they fall outside, and so does an empty version.
  for (const char* v : {"1", "1.0"}) EXPECT_TRUE(usesEventCompanion(v)) << v;
  for (const char* v : {"", "2", "1.0.0", "v1", "01"}) EXPECT_FALSE(usesEventCompanion(v)) << v;
}

TEST(BuilderNamesTest, CompactRawJsonKeepsMemberOrder) {
  // Only blanks outside strings go. The number 1.50 keeps its trailing zero because the text is
  // copied rather than parsed and printed again, and the escaped quote inside "x y \" z" does not
  // end the string, so the blanks around it stay.
  EXPECT_EQ(compactRawJson(R"( { "b" : 1 ,
     "a" : [ 1.50, "x y \" z" ] } )"),
            R"({"b":1,"a":[1.50,"x y \" z"]})");
  // The input is a quote, an a, two backslashes, a quote and a blank. The two backslashes are one
  // escaped backslash, so the quote after them closes the string and the blank is dropped. A scan
  // that looked only at the preceding character would take that quote for an escaped one and keep
  // the blank.
  EXPECT_EQ(compactRawJson("\"a\\\\\" "), "\"a\\\\\"");
}

// ---- DNS record objects ------------------------------------------------------------------------

TEST(ReplaceLabelsTest, HoldsExactlyTheWantedEntriesChangingOnlyWhatDiffers) {
  using Wanted = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    LabelMap held;
    Wanted wanted;  // in the order given
    LabelMap after;
  };
  const Case cases[] = {
      {"into nothing", {}, {{"b", "2"}, {"a", "1"}}, {{"a", "1"}, {"b", "2"}}},
      {"to nothing", {{"a", "1"}}, {}, {}},
      {"the same", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}, {"a", "1"}}, {{"a", "1"}, {"b", "2"}}},
      {"others go, values change, new ones come",
       {{"a", "1"}, {"c", "old"}, {"d", "4"}, {"z", "9"}},
       {{"c", "new"}, {"b", "2"}, {"e", "5"}},
       {{"b", "2"}, {"c", "new"}, {"e", "5"}}},
      {"of a key given twice the last",
       {{"a", "1"}},
       {{"a", "x"}, {"b", "2"}, {"a", "y"}},
       {{"a", "y"}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record::Map<std::string> labels = c.held;
    // The addresses are taken from the working copy before the call, so they can be compared with
    // the entries left in the same map afterwards. Of the cases above, "the same" is the one whose
    // entries keep their values and so reach that comparison.
    std::map<std::string, const std::string*> places;  // where each held value lives
    for (const auto& [key, value] : labels) places[key] = &value;
    // The function takes pointers to keys and values instead of copies. They point into the case
    // table, which outlives the call; a caller that builds the strings on the fly has to keep them
    // alive just as long.
    std::vector<std::pair<const std::string*, const std::string*>> wanted;
    for (const auto& [key, value] : c.wanted) wanted.emplace_back(&key, &value);
    replaceLabels(labels, wanted);
    EXPECT_EQ(static_cast<const LabelMap&>(labels), c.after);
    // An entry held with the value it keeps is the same entry.
    for (const auto& [key, value] : labels) {
      // Equal content is not enough here: erasing everything and inserting it again would pass the
      // comparison above, but an unchanged label should keep its entry in place.
      if (c.held.contains(key) && c.held.at(key) == value) EXPECT_EQ(places[key], &value) << key;
    }
  }
}

TEST(DNSEndpointSpecTest, NewObjectCarriesItsLabelsAndNamedOneItsRecord) {
  const LabelMap labels{{v1::LabelProvision, "uid-1"}, {v1::LabelElement, "web"}};
  kubefed::DNSEndpoint dns;
  dns.namespace_ = kDNSNamespace;
  dns.generate_name = "shop-web-";
  // An object created with generate_name has no name until the server answers. The record's DNS
  // name is built from the object's name, so the first pass can set only the labels and a later
  // pass has to add the record.
  ASSERT_FALSE(applyDNSEndpointSpec(dns, labels, "cluster.local"));
  EXPECT_EQ(dns.labels.at(v1::LabelProvision), "uid-1");
  EXPECT_EQ(dns.labels.at(v1::LabelElement), "web");
  EXPECT_TRUE(dns.spec.endpoints.empty());  // no name, no record yet

  dns.name = "shop-web-x7k2p";  // the server named it
  dns.labels["other"] = "kept";
  // This pass joins name and domain, "shop-web-x7k2p" and "cluster.local", into the record name.
  // It adds to the labels instead of replacing them, which is why "other" remains.
  ASSERT_FALSE(applyDNSEndpointSpec(dns, labels, "cluster.local"));
  ASSERT_EQ(dns.spec.endpoints.size(), 1u);
  const kubefed::Endpoint& rec = *dns.spec.endpoints[0];
  EXPECT_EQ(rec.dns_name, "shop-web-x7k2p.cluster.local");
  EXPECT_EQ(rec.record_type, "A");
  EXPECT_EQ(rec.record_ttl, 180);
  EXPECT_EQ(dns.labels.at("other"), "kept");

  // Targets written by the Endpoint reconciler survive every later pass.
  dns.spec.endpoints[0]->targets = {"10.0.0.7"};
  // The time to live belongs to the builder and goes back from 30 to 180, while the targets belong
  // to another writer. Building the record anew would lose the address until that writer ran
  // again.
  dns.spec.endpoints[0]->record_ttl = 30;
  ASSERT_FALSE(applyDNSEndpointSpec(dns, labels, "cluster.local"));
  ASSERT_EQ(dns.spec.endpoints.size(), 1u);
  EXPECT_EQ(dns.spec.endpoints[0]->targets, kubefed::Targets({"10.0.0.7"}));
  EXPECT_EQ(dns.spec.endpoints[0]->record_ttl, 180);

  // The refused label value contains a blank. The message names the object by namespace and name,
  // so the failure can be traced to one record.
  Error err = applyDNSEndpointSpec(dns, {{v1::LabelElement, "a b"}}, "cluster.local");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Permanent(err));
  EXPECT_NE(err.Message().find("dnsendpoint qel-system/shop-web-x7k2p"), std::string::npos);
}

// The record as it was edited by hand, and what the next pass makes of it: its type and time to
// live come back, its targets stay, a record of another name stays beside it.
TEST(DNSEndpointSpecTest, RecordEditedByHandIsMendedAndKeepsItsTargets) {
  const LabelMap labels{{v1::LabelProvision, "uid-1"}};
  const std::string own = "shop-web-x7k2p.cluster.local";
  // Builds one record in full, so that held and expected lists can be compared whole and a change
  // to a field the case does not mention is noticed too.
  const auto record = [](std::string name, std::string type, std::int64_t ttl,
                         kubefed::Targets targets) {
    kubefed::Endpoint r;
    r.dns_name = std::move(name);
    r.record_type = std::move(type);
    r.record_ttl = ttl;
    r.targets = std::move(targets);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<kubefed::Endpoint> held;
    std::vector<kubefed::Endpoint> want;
  };
  const std::vector<Case> cases = {
      {"as written", {record(own, "A", 180, {"10.0.0.7"})}, {record(own, "A", 180, {"10.0.0.7"})}},
      {"type changed",
       {record(own, "CNAME", 180, {"10.0.0.7"})},
       {record(own, "A", 180, {"10.0.0.7"})}},
      {"ttl changed", {record(own, "A", 5, {})}, {record(own, "A", 180, {})}},
      {"another record only",
       {record("other.example", "A", 60, {"10.0.0.9"})},
       {record("other.example", "A", 60, {"10.0.0.9"}), record(own, "A", 180, {})}},
      {"another record beside",
       {record("other.example", "A", 60, {}), record(own, "A", 180, {"10.0.0.7"})},
       {record("other.example", "A", 60, {}), record(own, "A", 180, {"10.0.0.7"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kubefed::DNSEndpoint dns;
    dns.namespace_ = kDNSNamespace;
    dns.name = "shop-web-x7k2p";
    for (const kubefed::Endpoint& r : c.held) dns.spec.endpoints.push_back(r);
    ASSERT_FALSE(applyDNSEndpointSpec(dns, labels, "cluster.local"));
    // The order matters as well as the content: a foreign record stays at its index and a new own
    // record goes behind it. The assertion on the size also guards the indexing in the loop below.
    ASSERT_EQ(dns.spec.endpoints.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_TRUE(dns.spec.endpoints[i].has_value());
      EXPECT_EQ(*dns.spec.endpoints[i], c.want[i]) << i;
    }
  }
}

// ---- Endpoints ---------------------------------------------------------------------------------

TEST_F(EndpointSpecTest, ExpectedContentWithRawEntryFlagsAndOwnedValues) {
  v1::Endpoint ep;
  ep.name = dns_.name;
  // One call fills two objects: the Endpoint gets its labels, annotations and spec, and the
  // fixture's Config gets the values that went into them. Both sides are checked, since a value
  // written to just one of them would let the two drift apart.
  ASSERT_FALSE(Apply(ep, v1::ConfigModeReplace));
  ASSERT_TRUE(ep.spec);
  EXPECT_EQ(ep.spec->cluster, "shop-db-abcde");
  EXPECT_EQ(ep.spec->name, "web");
  EXPECT_EQ(ep.spec->dns_endpoint, "shop-web-x7k2p");
  EXPECT_EQ(ep.spec->network, v1::NetworkModeDirect);
  ASSERT_EQ(ep.spec->filter.size(), 1u);
  ASSERT_EQ(ep.spec->flags.size(), 2u);
  EXPECT_EQ(ep.spec->flags[0]->key, "conf");
  EXPECT_EQ(ep.spec->flags[0]->value.view(), R"({"b":1,"a":2.50})");  // as written in the entry
  EXPECT_EQ(ep.spec->flags[0]->to, "");
  EXPECT_EQ(ep.spec->flags[1]->value.view(), "8080");
  EXPECT_EQ(ep.labels.at("tier"), "frontend");
  EXPECT_EQ(ep.labels.at("team"), "a");
  EXPECT_EQ(ep.labels.at(v1::LabelProvision), "uid-1");
  EXPECT_EQ(ep.annotations.at("a"), "1");
  // Everything computed is in the Config as the system's own.
  EXPECT_EQ(cnf_.labels.at("tier")->owner, kSys);
  EXPECT_EQ(cnf_.settings.at("port")->value.view(), "8080");
  EXPECT_EQ(cnf_.flags.at("conf")->value.view(), R"({"b":1,"a":2.50})");
  EXPECT_EQ(cnf_.extensions.at("metrics")->values.at("on")->value.view(), "true");
}

TEST_F(EndpointSpecTest, ModeDecidesWhetherOthersLabelsStay) {
  for (const auto& [mode, keeps] : builder_fixture::ModesKeepingOthers()) {
    SCOPED_TRACE(mode.str());
    v1::Endpoint ep;
    // Two labels the builder does not compute for this Endpoint: a stranger's, whose fate depends
    // on the mode, and the one with the object's own UID, which has to survive even the modes that
    // drop strangers.
    ep.labels = {{"someone", "else"}, {v1::LabelEndpoint, "ep-uid"}};
    // Apply writes its computed values into the Config, so without this reset the values of one
    // mode would still be there when the next one runs.
    cnf_ = {};
    // The computed value for this label would be "frontend", as the test above shows. With "ops"
    // as owner in the Config, "backend" has to reach the Endpoint, and the recorded owner must not
    // turn into the system's.
    cnf_.labels["tier"] = Owned(R"("backend")", "ops");
    ASSERT_FALSE(Apply(ep, mode));
    EXPECT_EQ(ep.labels.contains("someone"), keeps);
    EXPECT_EQ(ep.labels.at(v1::LabelEndpoint), "ep-uid");
    EXPECT_EQ(ep.labels.at(v1::LabelCluster), "cuid");
    EXPECT_EQ(ep.labels.at("tier"), "backend");  // another owner's value wins
    EXPECT_EQ(cnf_.labels.at("tier")->owner, "ops");
  }
}

// The failures of the Endpoint and Node builders name their cause alike, each with its kind.
template <class Kind>
class BuilderFailureTest : public Kind {};
using BuilderKinds = ::testing::Types<EndpointSpecTest, NodeSpecTest>;
TYPED_TEST_SUITE(BuilderFailureTest, BuilderKinds);

// Runs once for each fixture type, with kKind supplying the word that differs in the messages. The
// fixture is a dependent base class here, so its members are reachable only through this->.
TYPED_TEST(BuilderFailureTest, FailuresNameTheirCause) {
  const std::string kind = TypeParam::kKind;
  struct Case {
    const char* name;
    std::string settings;
    std::string flags;
    std::string want;
  } cases[] = {
      {"settings that are no object", "[1]", "", "unable to get " + kind + " settings: "},
      {"a required setting without value", R"({"other":1})", "",
       "unable to resolve " + kind + " settings: "},
      {"a flag from a missing env key", "", R"([{"key":"e","from":"env"}])",
       "unable to resolve " + kind + " flags: flag e value from env not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is called by hand because a case changes the entry and the definition. Otherwise the
    // required setting "must" of the second case would still be there in the third and fail before
    // the flags are looked at.
    this->SetUp();
    if (!c.settings.empty()) this->entry_.settings = v1::RawJson(c.settings);
    // The required setting is added only when the settings are an object. It accepts a value from
    // the user alone and the settings hold just "other", so resolving fails; "[1]" already fails
    // when the settings are read.
    if (c.settings.starts_with("{")) {
      this->def_.settings.push_back(
          Decode<v1::SettingDefinition>(R"({"name":"must","required":true,"from":["user"]})"));
    }
    if (!c.flags.empty()) {
      // The flags are given as a bare JSON array, which is wrapped in an object so that the
      // decoder of the surrounding type can read it.
      this->def_.flags = Decode<v1::DefinitionMeta>(R"({"flags":)" + c.flags + "}").flags;
    }
    Error err = this->ApplyReplace();
    ASSERT_TRUE(err);
    // A result of 0 from rfind with start position 0 means the message begins with the expected
    // text. What follows comes from the underlying error and is left open.
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
  }
  this->SetUp();
  this->labels_[v1::LabelElement] = "not a value";
  Error err = this->ApplyReplace();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Permanent(err));
}

// ---- the Instance and the Clusters --------------------------------------------------------------

TEST(ClusterSanityTest, EveryDefinitionAndEntryPairs) {
  auto defs = Decode<v1::DefinitionSpec>(R"({"clusters":[{"name":"db"},{"name":"web"}]})").clusters;
  auto entries =
      Decode<v1::ProvisionSpec>(R"({"clusters":[{"name":"web"},{"name":"db","actual":"x"}]})")
          .clusters;
  // Pairing goes by name: neither the order of the two lists nor an "actual" on an entry matters.
  EXPECT_FALSE(sanityCheckClusters(defs, entries));

  // The entry "db" covers the first definition and nothing covers "web", so the error names "web".
  // Is() recognises the kind of failure through the wrapped text, and callers need not compare
  // messages.
  Error err = sanityCheckClusters(
      defs, Decode<v1::ProvisionSpec>(R"({"clusters":[{"name":"db"}]})").clusters);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDefinitionWithoutProvision));
  EXPECT_EQ(err.Message(),
            "sanity check clusters failes: definition without provision: there is "
            "no provision for cluster definition web");

  // Only a definition without clusters and a Provision with an entry reach the second message.
  err = sanityCheckClusters(
      {}, Decode<v1::ProvisionSpec>(R"({"clusters":[{"name":"cache","actual":"shop-cache-1"}]})")
              .clusters);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrProvisionWithoutDefinition));
  EXPECT_EQ(err.Message(),
            "sanity check clusters failes: provision without definition: there is "
            "no cluster definition cache, used in provision shop-cache-1");
}

TEST(ClusterConfigMatchTest, ByNameAndActualOrActualAlone) {
  const auto def = Decode<v1::DefinitionSpec>(R"({"clusters":[{"name":"db"},{"name":"web"}]})");
  const auto prv = Decode<v1::ProvisionSpec>(R"({"clusters":[{"name":"db","actual":"db-1"},
    {"name":"web","actual":"web-1"},{"name":"db"},{"name":"nodef"}]})");
  auto cnf =
      Decode<v1::InstanceConfig>(R"({"clusters":[{"actual":"web-1"},{"name":"web","actual":"db-1"},
    null,{"name":"db","actual":"db-1"}]})");
  // The result maps the position of a cluster entry in the Provision to the position of its config
  // entry. Provision entry 0 (db, db-1) finds config entry 3; config entry 1 has the right actual
  // but is named web, so it is passed over. Provision entry 1 finds the nameless config entry 0 by
  // web-1, and the null config entry is skipped.
  const auto matches = matchClusterConfigs(prv, def, cnf, false);
  // The entry without a name matches by `actual` even standing first; a named one must agree.
  EXPECT_EQ(matches, (std::map<ClusterKey, std::size_t>{{0, 3}, {1, 0}}));
  // With creation on, Provision entry 2, which has no actual, gets a new config entry at the end,
  // index 4. Entry 3, "nodef", gets none because no cluster definition has that name. The config
  // list thus grows from 4 to 5, and the indices found before stay valid.
  const auto created = matchClusterConfigs(prv, def, cnf, true);
  EXPECT_EQ(created, (std::map<ClusterKey, std::size_t>{{0, 3}, {1, 0}, {2, 4}}));
  EXPECT_EQ(cnf.clusters.size(), 5u);
}

class InstanceClusterSpecTest : public ::testing::Test {
 protected:
  // The definition and the Provision overlap on purpose, so a result shows which one won: label p
  // is 0 in the definition and 1 in the Provision, flag size is 1 and 3, and the db cluster's cpu
  // limit is 1, 2 or 3 depending on the level. Memory is set at one level only, the Provision's.
  void SetUp() override {
    data_.prv.uid = "uid-1";
    data_.prv.name = "shop";
    data_.prv.namespace_ = "team-a";
    data_.prv.spec =
        Decode<v1::ProvisionSpec>(R"({"labels":{"p":"1"},"flags":[{"key":"size","value":3}],
      "limits":{"ram":"1Gi"},"dependencies":{"db":{"namespace":"ops"}},
      "clusters":[{"name":"db","limits":{"cpu":"3"},"flags":[{"key":"c","value":"x"}]}]})");
    data_.def.spec = Decode<v1::DefinitionSpec>(R"({"name":"shop","labels":{"d":"1","p":"0"},
      "limits":{"cpu":"1"},
      "flags":[{"key":"size","from":"value","value":1,"to":"label"},{"key":"z","from":"value","value":"z"}],
      "dependencies":{"db":{"vendor":"v","name":"pg"}},
      "podspec":{"containers":[{"name":"m","image":"i"}]},
      "clusters":[{"name":"db","limits":{"cpu":"2"},
        "settings":[{"name":"mode","from":["user"],"schema":{"type":"string","default":"fast"}}],
        "flags":[{"key":"c","from":"value","value":"d"},{"key":"mode","from":"setting","setting":"mode"}],
        "podspec":{"containers":[{"name":"m","image":"j"}]}}]})");
    data_.prvLabels = provisionLabels("team-a", {{v1::LabelProvision, "uid-1"}});
    data_.ins.emplace().name = "shop-abcde";
    // The dependency's own Provision supplies the name of the running instance through
    // spec.actual. The namespace comes from the parent's dependency entry instead, so the
    // Instance's dependency is put together from two objects.
    v1::Provision dep;
    dep.spec.emplace().actual = "pg-instance";
    data_.prvDeps["db"] = dep;
    cnf_.mode = v1::ConfigModeReplace;
  }

  // The work of one cluster over its definition, entry and config entry.
  static clusterWork Work(const v1::ClusterDefinition& def, v1::ClusterProvision& entry,
                          v1::ClusterConfig& ccnf) {
    // The work holds pointers only. The definition, the entry and the config entry have to outlive
    // it, and the builder writes its owned values through clsCnf into the caller's object.
    clusterWork work;
    work.def = &def;
    work.clsPrv = &entry;
    work.clsCnf = &ccnf;
    return work;
  }

  provisionStepData data_;
  v1::InstanceConfig cnf_;
};

TEST_F(InstanceClusterSpecTest, InstanceContent) {
  v1::Operator op;
  op.version = "2";
  op.flags.push_back(Decode<v1::AssignedFlag>(R"({"key":"operator","value":"on","to":"label"})"));
  data_.opDef = op;
  // Credentials pass through the Config as JSON text, quotes included, and arrive in the Instance
  // as the plain string s3cret.
  cnf_.credentials["password"] = Owned(R"("s3cret")", "vault");
  v1::Instance ins;
  ins.labels = {{"foreign", "x"}, {v1::LabelInstance, "ins-uid"}};
  ASSERT_FALSE(applyInstanceSpec(ins, data_, cnf_, cnf_.mode));
  // The whole map is compared, so nothing extra may slip in. Replace mode drops "foreign" but
  // keeps the Instance's UID label, and the Provision's p=1 beats the definition's p=0. The flags
  // aimed at "label" appear in the spec's flag list, not as labels of the Instance itself.
  EXPECT_EQ(
      ins.labels,
      (record::Map<std::string>{
          {"d", "1"}, {"p", "1"}, {v1::LabelProvision, "uid-1"}, {v1::LabelInstance, "ins-uid"}}));
  ASSERT_TRUE(ins.spec);
  ASSERT_EQ(ins.spec->flags.size(), 3u);  // sorted by key
  EXPECT_EQ(ins.spec->flags[0]->key, "operator");
  EXPECT_EQ(ins.spec->flags[1]->key, "size");
  // The Provision's value 3 replaces the definition's 1, while the target "label" still comes from
  // the definition: an override changes the value and leaves the rest of the flag.
  EXPECT_EQ(ins.spec->flags[1]->value.view(), "3");
  EXPECT_EQ(ins.spec->flags[1]->to, "label");
  EXPECT_EQ(ins.spec->flags[2]->key, "z");
  ASSERT_TRUE(ins.spec->dependencies.at("db"));
  EXPECT_EQ(ins.spec->dependencies.at("db")->actual, "pg-instance");
  EXPECT_EQ(ins.spec->dependencies.at("db")->namespace_, "ops");
  EXPECT_EQ(ins.spec->credentials.at("password"), "s3cret");
  EXPECT_EQ(cnf_.labels.at("d")->owner, kSys);
  EXPECT_EQ(cnf_.flags.at("size")->value.view(), "3");

  // With "merge" the label someone else set stays.
  v1::Instance merged;
  merged.labels = {{"foreign", "x"}};
  // This pass reuses the Config filled by the first one. Values recorded there as the system's own
  // do not get in the way of computing them again.
  ASSERT_FALSE(applyInstanceSpec(merged, data_, cnf_, v1::ConfigModeMerge));
  EXPECT_EQ(merged.labels.at("foreign"), "x");
  EXPECT_EQ(merged.labels.at("d"), "1");

  // No Config: nowhere to record the owned values, so the step builds nothing.
  ProvisionReconciler r({}, "cluster.local", nullptr);
  data_.ins.emplace().name = "shop-abcde";
  // The calls above were handed the Config directly; data_ itself has none. The step then ends
  // without an error and leaves the fresh Instance untouched, so the pass can go on.
  ASSERT_FALSE(r.stepPrepareInstance({}, data_));
  EXPECT_EQ(data_.ins->spec, v1::Opt<v1::InstanceSpec>());
  EXPECT_TRUE(data_.ins->labels.empty());
}

TEST_F(InstanceClusterSpecTest, InstanceFlagFromMissingEnv) {
  // The flag has neither a value of its own nor an environment key to read, so there is nothing to
  // fall back on and the builder has to fail.
  data_.def.spec->flags.push_back(Decode<v1::AssignedFlag>(R"({"key":"region","from":"env"})"));
  v1::Instance ins;
  Error err = applyInstanceSpec(ins, data_, cnf_, cnf_.mode);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, objerror::ErrNotFound));
  EXPECT_EQ(err.Message(), "unable to resolve node flags: flag region value from env not found");
  // While deleting, the builder rule lets the pass go on.
  EXPECT_FALSE(builderError(true, err, "unable to apply expected instance fields: %w"));
  EXPECT_TRUE(builderError(false, err, "unable to apply expected instance fields: %w"));
}

TEST_F(InstanceClusterSpecTest, ClusterContent) {
  v1::ClusterConfig ccnf;
  // A flag that neither the definition nor the entry knows. It exists only in the Config and still
  // has to reach the Cluster, where it is given the target "annotation".
  ccnf.flags["extra"] = Owned(R"("e")", "ops");
  v1::Cluster cls;
  cls.generate_name = "shop-db-";
  cls.labels = {{v1::LabelCluster, "c-uid"}, {"foreign", "x"}};
  const LabelMap labels{{v1::LabelProvision, "uid-1"}, {v1::LabelElement, "db-0"}};
  // The rule carries the mode and the labels every pass must set. In replace mode "foreign" goes,
  // while the Cluster's own UID label stays beside the two labels from the rule.
  ASSERT_FALSE(applyClusterSpec(
      cls, data_, Work(*data_.def.spec->clusters[0], *data_.prv.spec->clusters[0], ccnf),
      applyRule{v1::ConfigModeReplace, labels}));
  ASSERT_TRUE(cls.spec);
  EXPECT_EQ(cls.spec->instance, "shop-abcde");
  EXPECT_EQ(cls.spec->name, "db");
  ASSERT_TRUE(cls.spec->limits);
  // Limits merge resource by resource, the most specific level winning: cpu goes from 1
  // (definition) over 2 (cluster definition) to 3 (cluster entry), and ram, absent from the
  // cluster levels, falls through to the Provision's 1Gi.
  EXPECT_EQ(cls.spec->limits->cpu->String(), "3");
  EXPECT_EQ(cls.spec->limits->ram->String(), "1Gi");
  ASSERT_TRUE(cls.spec->pod_spec);
  ASSERT_EQ(cls.spec->flags.size(), 3u);
  EXPECT_EQ(cls.spec->flags[0]->key, "c");
  EXPECT_EQ(cls.spec->flags[0]->value.view(), R"("x")");
  EXPECT_EQ(cls.spec->flags[1]->key, "extra");
  EXPECT_EQ(cls.spec->flags[1]->to, "annotation");
  // The third flag reads the setting "mode". The entry gives no settings, so the schema's default
  // "fast" is used, first for the setting and then for the flag.
  EXPECT_EQ(cls.spec->flags[2]->value.view(), R"("fast")");
  EXPECT_EQ(cls.labels, (record::Map<std::string>{{v1::LabelCluster, "c-uid"},
                                                  {v1::LabelProvision, "uid-1"},
                                                  {v1::LabelElement, "db-0"}}));
  EXPECT_EQ(ccnf.settings.at("mode")->value.view(), R"("fast")");
  // The Config keeps the limit as JSON text with quotes, whereas the Cluster's spec holds it as a
  // parsed quantity.
  EXPECT_EQ(ccnf.limits.at("cpu")->value.view(), R"("3")");

  struct Case {
    const char* name;
    std::string settings;
    std::string want;
  } cases[] = {
      {"settings that are no object", R"("x")", "unable to get cluster settings: "},
      {"a required setting without value", R"({"mode":"slow"})",
       "unable to resolve cluster settings: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry and the definition are copied because each case changes them; the fixture's
    // originals are needed again after the loop. Both cases add the required setting, but a bare
    // string as settings fails earlier, when it is read.
    v1::ClusterProvision entry = *data_.prv.spec->clusters[0];
    v1::ClusterDefinition def = *data_.def.spec->clusters[0];
    def.settings.push_back(
        Decode<v1::SettingDefinition>(R"({"name":"must","required":true,"from":["user"]})"));
    entry.settings = v1::RawJson(c.settings);
    v1::Cluster fresh;
    Error err = applyClusterSpec(fresh, data_, Work(def, entry, ccnf),
                                 applyRule{v1::ConfigModeReplace, labels});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
  }
  // The limit of another owner takes precedence over the Provision's 1Gi, and "much" is no
  // quantity. The build has to fail here rather than fall back to the value it overrode.
  ccnf.limits["ram"] = Owned(R"("much")", "ops");
  v1::Cluster fresh;
  EXPECT_TRUE(applyClusterSpec(
      fresh, data_, Work(*data_.def.spec->clusters[0], *data_.prv.spec->clusters[0], ccnf),
      applyRule{v1::ConfigModeReplace, labels}));
}

// ---- dependency provisions ---------------------------------------------------------------------

TEST(DependencyProvisionSpecTest, ReferenceSettingsAndLabels) {
  v1::Provision prv;
  prv.spec =
      Decode<v1::ProvisionSpec>(R"({"settings":{"dependencies":{"db":{"size":5,"tier":"own"}}},
    "dependencies":{"db":{"settings":{"tier":"entry"}}}})");
  provisionFlagLookup lookup;
  lookup.settings = {{"plan", "gold"}};
  // The overrides show the ways a value can turn out. A dotted name makes nested objects, so
  // "cfg.plan" becomes {"cfg":{"plan":"gold"}}; a setting the lookup does not have is left out
  // instead of written as null; an unknown "from" is skipped without an error.
  const auto run = Decode<v1::RunDependency>(R"({"vendor":"v","name":"pg","version":"1.0.0",
    "settings":[{"name":"cfg.plan","from":"setting","setting":"plan"},
                {"name":"cfg.unset","from":"setting","setting":"nothing"},
                {"name":"size","from":"value","value":3},
                {"name":"skipped","from":"elsewhere","value":1}]})");
  v1::Provision dep;
  dep.spec = Decode<v1::ProvisionSpec>(R"({"version":"0.9.0","settings":{"kept":true}})");
  const LabelMap labels{{v1::LabelDependant, "uid-1"}, {v1::LabelElement, "db"}};
  ASSERT_FALSE(applyDependencyProvisionSpec(dep, "db", prv, lookup, run, labels));
  ASSERT_TRUE(dep.spec);
  EXPECT_EQ(dep.spec->vendor, "v");
  EXPECT_EQ(dep.spec->name, "pg");
  EXPECT_EQ(dep.spec->version, "0.9.0");  // what the existing object sets wins
  // The sources apply in turn. The override sets size to 3 and the Provision's own settings raise
  // it to 5; these also give tier "own", which the dependency entry changes to "entry". Both sides
  // are parsed before comparing, so member order does not count.
  EXPECT_EQ(json::parse(dep.spec->settings.view()),
            json::parse(R"({"kept":true,"cfg":{"plan":"gold"},"size":5,"tier":"entry"})"));
  EXPECT_EQ(dep.labels.at(v1::LabelDependant), "uid-1");
  EXPECT_EQ(dep.labels.at(v1::LabelElement), "db");
}

// What the parent names reaches an existing dependency as it is, through each of the three ways
// the parent gives values: an override of the run dependency, its member of the Provision's own
// settings and the settings of its dependency entry.
TEST(DependencyProvisionSpecTest, TheNamedMembersReplaceTheDependencysAndTheOthersStay) {
  struct Case {
    const char* name;
    std::string current;   // the dependency's settings as they are
    std::string override;  // a value override of the run dependency, "name=value", when set
    std::string member;    // the Provision's settings member "dependencies.db", when set
    std::string entry;     // the settings of the dependency entry db, when set
    std::string want;
  } cases[] = {
      {"true to false by an override", R"({"tls":true,"kept":1})", "tls=false", "", "",
       R"({"tls":false,"kept":1})"},
      {"5 to 0 by the member", R"({"size":5,"kept":1})", "", R"({"size":0})", "",
       R"({"size":0,"kept":1})"},
      {"a text emptied by the entry", R"({"name":"x","kept":1})", "", "", R"({"name":""})",
       R"({"name":"","kept":1})"},
      {"a list shortened", R"({"zones":["a","b","c"]})", "", R"({"zones":["a"]})", "",
       R"({"zones":["a"]})"},
      {"a list emptied", R"({"zones":["a","b"]})", "", "", R"({"zones":[]})", R"({"zones":[]})"},
      {"a member removed by null", R"({"old":"v","kept":1})", "", "", R"({"old":null})",
       R"({"kept":1})"},
      {"an object patched member by member", R"({"cfg":{"a":1,"b":2,"c":3}})", "",
       R"({"cfg":{"b":null,"c":4}})", "", R"({"cfg":{"a":1,"c":4}})"},
      {"an object replaced by a scalar", R"({"cfg":{"a":1}})", "", "", R"({"cfg":"off"})",
       R"({"cfg":"off"})"},
      {"the entry named last wins", R"({"tier":"a"})", R"(tier="b")", R"({"tier":"c"})",
       R"({"tier":"d"})", R"({"tier":"d"})"},
      {"nothing named: all kept", R"({"kept":{"deep":[1,2]}})", "", "", "",
       R"({"kept":{"deep":[1,2]}})"},
      {"a null member names nothing", R"({"kept":1})", "", "null", "", R"({"kept":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Decode<v1::RunDependency>(R"({"vendor":"v","name":"pg"})");
    // The text is split at the first equals sign and what follows is taken as JSON, which is why
    // the string override is written tier="b" with quotes.
    if (const auto eq = c.override.find('='); eq != std::string::npos) {
      run.settings.push_back(v1::SettingOverride{.name = c.override.substr(0, eq),
                                                 .from = v1::DependencySettingFromValue,
                                                 .value = v1::RawJson(c.override.substr(eq + 1)),
                                                 .setting = {}});
    }
    v1::Provision prv;
    auto& spec = prv.spec.emplace();
    if (!c.member.empty())
      spec.settings = v1::RawJson(R"({"dependencies":{"db":)" + c.member + "}}");
    if (!c.entry.empty()) spec.dependencies["db"].Ensure().settings = v1::RawJson(c.entry);
    v1::Provision dep;
    dep.spec.emplace().settings = v1::RawJson(c.current);
    // The values act as a merge patch. Objects merge member by member and a null inside one
    // removes that member: {"b":null,"c":4} on {"a":1,"b":2,"c":3} leaves {"a":1,"c":4}. Lists and
    // scalars are replaced whole, so false, 0, "" and [] count as values and not as unset. A null
    // in place of the whole member changes nothing.
    ASSERT_FALSE(applyDependencyProvisionSpec(dep, "db", prv, {}, run, {}));
    EXPECT_EQ(json::parse(dep.spec->settings.view()), json::parse(c.want))
        << dep.spec->settings.view();
  }
}

TEST(DependencyProvisionSpecTest, Failures) {
  const auto run = Decode<v1::RunDependency>(R"({"vendor":"v","name":"pg"})");
  struct Case {
    const char* name;
    std::string dep_settings;
    std::string prv_settings;
    LabelMap labels;
    std::string want;
  } cases[] = {
      {"settings of the dependency that are no object", "[1]", "", {}, "unable to unmarshal: "},
      {"a list where the member is looked up",
       "",
       R"({"dependencies":[1]})",
       {},
       "unable to find values for the dependency: "},
      {"a member that is no object",
       R"({"kept":1})",
       R"({"dependencies":{"db":"x"}})",
       {},
       "values of type string are no settings object"},
      {"an operator flag label with blanks",
       "",
       "",
       {{"serviceflag.qel.vorn/zones", "a b"}},
       "provision shared/pg-: invalid value \"a b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Provision prv;
    auto& spec = prv.spec.emplace();
    if (!c.prv_settings.empty()) spec.settings = v1::RawJson(c.prv_settings);
    v1::Provision dep;
    dep.namespace_ = "shared";
    // The dependency has no name yet, so messages have to fall back on the prefix: the label
    // failure reads "provision shared/pg-".
    dep.generate_name = "pg-";
    if (!c.dep_settings.empty()) dep.spec.emplace().settings = v1::RawJson(c.dep_settings);
    Error err = applyDependencyProvisionSpec(dep, "db", prv, {}, run, c.labels);
    ASSERT_TRUE(err);
    // The expected text may stand anywhere in the message, since some of these causes are wrapped
    // in further context.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
  // An override path deeper than any document may nest.
  std::string deep = "a";
  // Each dotted part is one level of nesting, so this path asks for 601 of them. It has to end in
  // an error that names the path.
  for (int i = 0; i < 600; ++i) deep += ".a";
  auto bad_path = run;
  bad_path.settings.push_back(v1::SettingOverride{.name = deep,
                                                  .from = v1::DependencySettingFromValue,
                                                  .value = v1::RawJson(std::string_view("1")),
                                                  .setting = {}});
  v1::Provision owner;
  owner.spec.emplace();
  v1::Provision deep_dep;
  Error deep_err = applyDependencyProvisionSpec(deep_dep, "db", owner, {}, bad_path, {});
  ASSERT_TRUE(deep_err);
  EXPECT_EQ(deep_err.Message().rfind("unable to set dependency setting a.a.a", 0), 0u)
      << deep_err.Message();

  // Settings of the Provision that are no JSON document count as absent.
  v1::Provision prv;
  // Compare the case with "dependencies":[1] above: that text parses but has the wrong shape and
  // is an error, while text that does not parse at all is passed over and the dependency is built
  // without it.
  prv.spec.emplace().settings = v1::RawJson(std::string_view("{broken"));
  v1::Provision dep;
  EXPECT_FALSE(applyDependencyProvisionSpec(dep, "db", prv, {}, run, {}));
}

// ---- teardown ----------------------------------------------------------------------------------

class TeardownDNSTest : public companion::testing::ServiceStoreFixture {
 protected:
  // The order counts: the base class prepares the store and client, the DNSEndpoint type joins the
  // scheme, and then the store is told to serve that scheme. The reconciler only points at the
  // fixture's client and scheme.
  void SetUp() override {
    ServiceStoreFixture::SetUp();
    ASSERT_FALSE(kubefed::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    rec_.Client = &client_;
    rec_.Scheme = &scheme_;
    rec_.Log = log_;
  }
  void PutDNS(const std::string& name, const std::string& owner) {
    kubefed::DNSEndpoint dns;
    dns.namespace_ = kDNSNamespace;
    dns.name = name;
    // Without an owner the label is left off altogether, which is not the same as a label with an
    // empty value.
    if (!owner.empty()) dns.labels[v1::LabelProvision] = owner;
    Put(dns);
  }
  bool Exists(const std::string& name) {
    kubefed::DNSEndpoint dns;
    // Any error from Get counts as absent, not just a missing object.
    return !client_.Get({kDNSNamespace, name}, dns);
  }
  reconciler::CommonReconciler rec_;
};

// The name comes from a spec that users can edit: only the Provision's own record goes.
TEST_F(TeardownDNSTest, DeletesOnlyTheProvisionsOwnRecord) {
  PutDNS("mine", "uid-1");
  PutDNS("theirs", "uid-2");
  PutDNS("unlabelled", "");
  struct Case {
    std::string name;
    bool deleted;  // the record is gone afterwards
    bool delete_sent;
    bool warned;
  };
  // The cases run in order against one store. The second "mine" finds the record already deleted
  // by the first, which must be silent: no delete request, no warning, no error. A record with
  // another owner or none is kept with a warning, and an empty name does nothing.
  for (const Case& c : {Case{"mine", true, true, false}, Case{"mine", true, false, false},
                        Case{"theirs", false, false, true}, Case{"unlabelled", false, false, true},
                        Case{"", false, false, false}}) {
    SCOPED_TRACE(c.name);
    // The request and log counts run on over the whole test, so each case compares with the
    // numbers taken just before its call.
    const std::size_t deletes = store_.Requests(kube::testing::Verb::kDelete);
    const std::size_t warns = Logged(log::LevelWarn).size();
    EXPECT_FALSE(teardownDNSEndpointRef(rec_, {}, log_, c.name, "uid-1"));
    EXPECT_EQ(store_.Requests(kube::testing::Verb::kDelete) - deletes, c.delete_sent ? 1u : 0u);
    EXPECT_EQ(Logged(log::LevelWarn).size() - warns, c.warned ? 1u : 0u);
    if (!c.name.empty()) EXPECT_EQ(Exists(c.name), !c.deleted);
  }
  // The first warning belongs to "theirs", the earliest case that is refused, and it must name the
  // record that was left behind.
  EXPECT_NE(Logged(log::LevelWarn).front().find("dnsendpoint=qel-system/theirs"), std::string::npos)
      << Logged(log::LevelWarn).front();

  // From here deletes fail in the store. The record is the Provision's own, so the teardown does
  // send the delete, and its failure has to come back to the caller; otherwise the record would be
  // left over without anyone trying again.
  store_.Inject(
      kube::testing::Injection{.verb = kube::testing::Verb::kDelete, .error = Error::New("boom")});
  PutDNS("mine-too", "uid-1");
  Error err = teardownDNSEndpointRef(rec_, {}, log_, "mine-too", "uid-1");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unable to teardown"), std::string::npos) << err.Message();
}

TEST_F(TeardownDNSTest, TheSweepTakesEveryRecordOfTheProvisionAndNoOther) {
  PutDNS("a", "uid-1");
  PutDNS("b", "uid-1");
  PutDNS("c", "uid-2");
  // The sweep selects by the Provision's label and needs no names, so it also reaches records that
  // no spec refers to.
  EXPECT_FALSE(teardownDNSEndpointsOf(rec_, {}, log_, "uid-1"));
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("b"));
  EXPECT_TRUE(Exists("c"));
  // A Provision without a UID selects nothing (an empty selector value would match unlabelled
  // records).
  EXPECT_FALSE(teardownDNSEndpointsOf(rec_, {}, log_, ""));
  EXPECT_TRUE(Exists("c"));
}

}  // namespace
}  // namespace tessaly::controllers::service
