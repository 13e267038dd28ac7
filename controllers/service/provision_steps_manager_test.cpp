// The road of a Provision in one process: the Definition and Provision reconcilers in a running
// manager over the in-memory store provision a Definition with an own and an operator dependency
// and two clusters with endpoints to "ok"; a watch that lags behind the store makes no duplicate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/provision.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/manager_test_fixture.h"
#include "controllers/service/provision.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace {

namespace kubefed = ::tessaly::kubefed::v1alpha1;
namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kShop = R"({"name":"shop","version":"1.0.0",
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "dependencies":{"db":{"vendor":"vendor","name":"pg"},"op":{"vendor":"vendor","name":"op"}},
  "clusters":[
    {"name":"db","sizing":{"initial":1,"minimum":1,"maximum":1},
     "provides":[{"name":"web","network":"direct","servicespec":{"ports":[{"port":80}]}}]},
    {"name":"cache","sizing":{"initial":1,"minimum":1,"maximum":1},
     "provides":[{"name":"admin","network":"direct","servicespec":{"ports":[{"port":81}]}}]}]})";
constexpr const char* kPg = R"({"name":"pg","version":"1.0.0",
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"main","sizing":{"initial":1,"minimum":1,"maximum":1}}]})";
// An operator whose version keeps the pass's own companion.
constexpr const char* kOp = R"({"name":"op","version":"1.0.0",
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"ctl","sizing":{"initial":1,"minimum":1,"maximum":1}}],
  "operator":{"version":"2","flags":[{"key":"zone","value":"eu"}]}})";

class ProvisionStepsManagerTest : public testing::ProvisionManagerFixture {
 protected:
  void PutDef(const std::string& name, std::string_view spec_json) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    ASSERT_FALSE(record::json::Unmarshal(spec_json, def.spec.emplace()));
    Put(std::move(def));
  }
  // "phase:reason" of the Provision's status.
  std::string Outcome(const std::string& name, const std::string& ns) {
    v1::Provision prv;
    if (client_.Get({ns, name}, prv) || !prv.status) return "";
    return prv.status->phase.str() + ":" + prv.status->reason;
  }
  // The objects in the namespace, of the Provision with that UID when one is given (the dependency
  // Provisions are provisioned too and have objects of their own).
  template <class L>
  std::size_t Count(const std::string& ns, const std::string& uid = "") {
    L list;
    kube::ListOptions options;
    options.namespace_ = ns;
    if (!uid.empty()) options.labels[v1::LabelProvision] = uid;
    EXPECT_FALSE(client_.List(list, options));
    return list.items.size();
  }
};

TEST_F(ProvisionStepsManagerTest, AProvisionIsLaidOutOnceWhileTheClusterWatchLags) {
  const kube::GroupVersionKind cluster_kind{std::string(v1::kGroup), std::string(v1::kVersion),
                                            "Cluster"};
  ASSERT_TRUE(WaitFor([&] {
    v1::ClusterList cached;
    return !manager_->GetClient().List(cached);
  }));
  client_.HoldWatch(cluster_kind);
  PutDef("pg-1", kPg);
  PutDef("op-1", kOp);
  PutDef("shop-1", kShop);
  v1::Provision prv;
  prv.name = "shop";
  prv.namespace_ = "team-a";
  prv.spec.emplace().vendor = "vendor";
  prv.spec->name = "shop";
  // The Definitions become ready meanwhile; until then the Provision waits for them.
  Put(prv);
  const std::string kDone = "ok:";
  ASSERT_TRUE(WaitFor([&] { return Outcome("shop", "team-a") == kDone; }))
      << Outcome("shop", "team-a");
  const std::string uid = Stored<v1::Provision>("shop", "team-a").uid;
  // Later passes (the Provision's own writes start them) found the Clusters they made.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count<v1::ClusterList>("team-a", uid), 2u);
  client_.ReleaseWatch(cluster_kind);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Outcome("shop", "team-a"), kDone);
  EXPECT_EQ(Count<v1::ClusterList>("team-a", uid), 2u);
  EXPECT_EQ(Count<v1::EndpointList>("team-a", uid), 2u);
  EXPECT_EQ(Count<kubefed::DNSEndpointList>("qel-system", uid), 4u);  // 2 endpoints, 2 nodes
  EXPECT_EQ(Count<v1::NodeList>("team-a", uid), 2u);
  EXPECT_EQ(Count<v1::InstanceList>("team-a", uid), 1u);
  // The dependencies are provisioned in their turn.
  EXPECT_TRUE(WaitFor([&] { return Outcome("shop-db", "team-a") == kDone; }));
  EXPECT_EQ(Count<v1::ProvisionList>("vendor"), 1u);  // the shared dependency
  EXPECT_EQ(Count<v1::ProvisionList>("team-a"), 2u);  // the Provision and its own dependency

  // The Config holds the names of what was made.
  const v1::Provision stored = Stored<v1::Provision>("shop", "team-a");
  const v1::Config cnf = Stored<v1::Config>(stored.spec->actual, "team-a");
  ASSERT_TRUE(cnf.data);
  ASSERT_EQ(cnf.data->clusters.size(), 2u);
  EXPECT_EQ(cnf.data->clusters[0]->actual, stored.spec->clusters[0]->actual);
  EXPECT_EQ(cnf.data->clusters[1]->endpoints.at(0)->actual,
            stored.spec->clusters[1]->endpoints.at(0)->actual);
}

}  // namespace
}  // namespace tessaly::controllers::service
