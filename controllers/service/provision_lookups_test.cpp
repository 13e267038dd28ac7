// Passes of the Provision reconciler over the in-memory API that find objects without their
// recorded names: by the Provision's UID and the entry alone whatever the Definition's version,
// never a Node of an entry that was replaced or one going down, and the DNS record objects that
// nothing names any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "controllers/service/provision_steps_fixture.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {
namespace {

using meta::v1::LabelOf;

class ProvisionLookupsTest : public ProvisionStepsTest {
 protected:
  // Every object of the Provision "shop" in `ns`: kind -> UIDs.
  std::map<std::string, std::set<std::string>> Objects(const std::string& ns = "team-a") {
    const std::string uid = Stored<v1::Provision>("shop", ns).uid;
    std::map<std::string, std::set<std::string>> out;
    for (const auto& o : All<v1::InstanceList>(ns)) out["instance"].insert(o.uid);
    for (const auto& o : All<v1::ClusterList>(ns)) out["cluster"].insert(o.uid);
    for (const auto& o : All<v1::EndpointList>(ns)) out["endpoint"].insert(o.uid);
    for (const auto& o : All<v1::NodeList>(ns)) out["node"].insert(o.uid);
    for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) {
      if (LabelOf(o, v1::LabelProvision) == uid) out["dns"].insert(o.uid);
    }
    return out;
  }
  void Passes(int n, const std::string& ns = "team-a") {
    ProvisionReconciler r = Reconciler();
    for (int pass = 0; pass < n; ++pass) (void)r.Reconcile({ns, "shop"}, {});
  }
  // The Node of the db cluster's one node entry.
  v1::Node DbNode() {
    const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
    return Stored<v1::Node>(prv.spec->clusters[0]->nodes[0]->actual, "team-a");
  }
};

// A spec written with a new version while the recorded names are lost takes the running objects
// over: the labels of the Definition's version are not part of a lookup.
TEST_F(ProvisionLookupsTest, ANewVersionWithoutRecordedNamesMakesNoSecondObject) {
  std::string newer = kShopSpec;
  newer.replace(newer.find("\"1.0.0\""), 7, "\"1.1.0\"");
  ReadyDefinition(newer, "shop-2");
  struct Case {
    const char* name;
    std::string ns;
    int passes_before;  // passes laying the Provision before its names go
  } cases[] = {
      // kubectl replace from a file without the recorded names.
      {"the whole spec written again", "team-a", 3},
      // The first pass's objects, still with their element labels, whose names were never
      // written (a lost batched write).
      {"the names of a first pass lost", "team-b", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutProvision("shop", c.ns, R"({"version":"1.0.0"})");
    Passes(c.passes_before, c.ns);
    const auto laid = Objects(c.ns);
    ASSERT_EQ(laid.at("instance").size(), 1u);
    v1::Provision prv = Stored<v1::Provision>("shop", c.ns);
    v1::ProvisionSpec fresh;
    fresh.vendor = prv.spec->vendor;
    fresh.name = prv.spec->name;
    fresh.version = "1.1.0";
    *prv.spec = fresh;
    ASSERT_FALSE(client_.Update(prv));
    Passes(3, c.ns);
    const v1::Provision after = Stored<v1::Provision>("shop", c.ns);
    EXPECT_EQ(Outcome(after), kDone);
    EXPECT_EQ(Objects(c.ns), laid);
    EXPECT_EQ(LabelOf(Stored<v1::Instance>(after.spec->actual, c.ns), v1::LabelDefinitionVersion),
              "1.1.0");
    for (const auto& o : All<v1::NodeList>(c.ns)) {
      EXPECT_EQ(LabelOf(o, v1::LabelDefinitionVersion), "1.1.0") << o.name;
    }
  }
}

// A node entry without a recorded name is a new node unless the whole spec lost its names, and
// even then a Node going down is never taken for it: the old Node is evicted and a new one made.
TEST_F(ProvisionLookupsTest, ANodeOfAReplacedEntryOrGoingDownIsNotAdopted) {
  struct Case {
    const char* name;
    std::function<void(v1::Provision&)> edit;
  } cases[] = {
      // Entry X dropped and `{}` appended in one edit: the only way at minimum = maximum.
      {"an entry replaced",
       [](v1::Provision& p) {
         auto& nodes = p.spec->clusters[0]->nodes;
         nodes.erase(nodes.begin());
         nodes.push_back(v1::NodeProvision{});
       }},
      // The whole spec written again while the companion was told the Node goes down.
      {"a spec written whole beside a node going down",
       [this](v1::Provision& p) {
         told_.down.insert({p.uid, p.spec->clusters[0]->nodes[0]->actual});
         v1::ProvisionSpec fresh;
         fresh.vendor = p.spec->vendor;
         fresh.name = p.spec->name;
         *p.spec = fresh;
       }},
  };
  PutProvision("shop", "team-a");
  Passes(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const v1::Node old = DbNode();
    const std::size_t nodes = All<v1::NodeList>("team-a").size();
    v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
    c.edit(prv);
    ASSERT_FALSE(client_.Update(prv));
    calls_.clear();
    Passes(4);
    EXPECT_EQ(Outcome(Stored<v1::Provision>("shop", "team-a")), kDone);
    const v1::Node now = DbNode();
    EXPECT_FALSE(now.uid.empty());
    EXPECT_NE(now.uid, old.uid);
    v1::Node gone;
    EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", old.name}, gone))) << old.name;
    EXPECT_EQ(All<v1::NodeList>("team-a").size(), nodes);
    EXPECT_TRUE(told_.removed.contains({prv.uid, old.name}));
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "NodeDownBefore"), 1);
    EXPECT_TRUE(told_.nodes.contains({prv.uid, now.name}));
  }
}

// The DNS record object of a Node that went while the record's delete failed goes with a later
// pass; no record of the Provision that a Node or Endpoint names goes.
TEST_F(ProvisionLookupsTest, ADNSRecordObjectNothingNamesGoes) {
  PutProvision("shop", "team-a");
  Passes(3);
  const std::size_t records = All<kubefed::DNSEndpointList>("qel-system").size();
  const v1::Node old = DbNode();
  ASSERT_TRUE(old.spec);
  const std::string record = old.spec->dns_endpoint;
  ASSERT_FALSE(record.empty());
  // Replaced in one edit: the old Node is torn down, and its record's delete fails once.
  v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  auto& nodes = prv.spec->clusters[0]->nodes;
  nodes.erase(nodes.begin());
  nodes.push_back(v1::NodeProvision{});
  ASSERT_FALSE(client_.Update(prv));
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kDelete,
                                         .kind = {"", "", "DNSEndpoint"},
                                         .name = record,
                                         .error = Error::New("unavailable"),
                                         .times = 1});
  Passes(1);
  v1::Node gone;
  ASSERT_TRUE(kube::IsNotFound(client_.Get({"team-a", old.name}, gone)));
  Passes(3);
  EXPECT_EQ(Outcome(Stored<v1::Provision>("shop", "team-a")), kDone);
  kubefed::DNSEndpoint left;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"qel-system", record}, left))) << record;
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), records);
  // Every record left is named by a Node or an Endpoint.
  std::set<std::string> named;
  for (const auto& o : All<v1::NodeList>("team-a")) named.insert(o.spec->dns_endpoint);
  for (const auto& o : All<v1::EndpointList>("team-a")) named.insert(o.spec->dns_endpoint);
  for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) {
    EXPECT_TRUE(named.contains(o.name)) << o.name;
  }
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
