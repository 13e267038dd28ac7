// The road of a new Provision in one process: the Definition and Provision reconcilers in a running
// manager over the in-memory store. The Provision of 3 nodes reaches "ok" with its labels,
// finalizer, pinned reference, Instance, Config, Nodes and their records; a further pass sends
// nothing; a removed node entry takes its Node and record; a deletion tears everything down and
// releases the Provision, deleted in the background or in the foreground; a lagging Instance watch
// makes no second Instance.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/manager_test_fixture.h"
#include "controllers/service/provision.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using kube::testing::Verb;
using namespace std::chrono_literals;

constexpr const char* kSpec = R"({"name":"app","version":"1.0.0",
  "settings":[{"name":"size","from":["user"],"required":true,"schema":{"type":"integer"}}],
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"web","sizing":{"initial":3,"minimum":1,"maximum":3},
    "provides":[{"name":"web","network":"direct","servicespec":{"ports":[{"port":80}]}}]}]})";

class ProvisionManagerTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ManagerFixture::SetUp());
    ASSERT_FALSE(kubefed::v1alpha1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    ASSERT_FALSE(qel::v1alpha1::AddToScheme(scheme_));  // registered, not served
    ASSERT_NO_FATAL_FAILURE(NewManager());
    auto merger = NewMerger();
    definition_ = std::make_unique<DefinitionReconciler>(Common("Definition"), merger);
    provision_ = std::make_unique<ProvisionReconciler>(Common("Provision"), "example.org", merger);
    provision_->RecordTargetsWait = {};  // no Node reconciler shows the addresses records wait for
    ASSERT_FALSE(definition_->SetupWithManager(*manager_));
    ASSERT_FALSE(provision_->SetupWithManager(*manager_));
    Start();
  }

  void PutDefinitionAndProvision() {
    v1::Definition def;
    def.name = "app-1";
    def.namespace_ = "vendor";
    ASSERT_FALSE(record::json::Unmarshal(kSpec, def.spec.emplace()));
    Put(def);
    v1::Provision prv;
    prv.name = "prov";
    prv.namespace_ = "shop";
    prv.spec.emplace().vendor = "vendor";
    prv.spec->name = "app";
    prv.spec->settings = v1::RawJson(std::string_view(R"({"size":3})"));
    created_ = Put(prv);
  }
  bool Ok() {
    auto p = Provision();
    return p && p->status && p->status->phase == v1::StatusPhaseOk;
  }
  std::string Shown() {
    auto p = Provision();
    return p && p->status ? p->status->phase.str() + ": " + p->status->reason : "";
  }
  template <class L>
  std::size_t Count(const std::string& ns, const std::string& uid) {
    L list;
    kube::ListOptions options;
    options.namespace_ = ns;
    options.labels[v1::LabelProvision] = uid;
    EXPECT_FALSE(client_.List(list, options));
    return list.items.size();
  }
  std::size_t InstanceCreates() {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) {
      n += w.verb == Verb::kCreate && w.kind.kind == "Instance" && w.code == 0;
    }
    return n;
  }
  std::size_t StoredInstances() {
    v1::InstanceList list;
    kube::ListOptions options;
    options.namespace_ = "shop";
    EXPECT_FALSE(client_.List(list, options));
    return list.items.size();
  }

  v1::Provision created_;

  std::optional<v1::Provision> Provision() {
    v1::Provision prv;
    if (client_.Get({"shop", "prov"}, prv)) return std::nullopt;
    return prv;
  }

  std::unique_ptr<DefinitionReconciler> definition_;
  std::unique_ptr<ProvisionReconciler> provision_;
};

TEST_F(ProvisionManagerTest, ANewProvisionOfThreeNodesReachesOk) {
  ASSERT_NO_FATAL_FAILURE(PutDefinitionAndProvision());
  const v1::Provision prv = created_;

  // The Definition may not be ready at the first pass: the change of the Definition brings the
  // Provision back.
  ASSERT_TRUE(WaitFor([&] { return Ok(); }, 20s)) << Shown();
  const v1::Provision got = *Provision();
  EXPECT_EQ(got.status->reason, "");
  EXPECT_TRUE(got.status->init_complete);
  EXPECT_EQ(got.status->progress, "");
  EXPECT_EQ(got.spec->version, "1.0.0");
  EXPECT_EQ(got.labels.at(v1::LabelProvision), prv.uid);
  EXPECT_EQ(got.labels.at(v1::LabelDefinitionVersion), "1.0.0");
  EXPECT_EQ(std::vector<std::string>(got.finalizers), std::vector<std::string>{FinalizerProvision});
  ASSERT_FALSE(got.spec->actual.empty());
  v1::Instance ins;
  ASSERT_FALSE(client_.Get({"shop", got.spec->actual}, ins));
  EXPECT_EQ(ins.owner_references.at(0).uid, prv.uid);
  v1::Config cnf;
  ASSERT_FALSE(client_.Get({"shop", got.spec->actual}, cnf));
  EXPECT_EQ(cnf.data->actual, ins.name);
  ASSERT_EQ(cnf.data->clusters.size(), 1u);
  EXPECT_EQ(Count<v1::NodeList>("shop", prv.uid), 3u);
  // The node config entries are there from the pass that made their Nodes.
  ASSERT_EQ(cnf.data->clusters[0]->nodes.size(), 3u);
  for (const auto& entry : cnf.data->clusters[0]->nodes) {
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->actual.empty());
  }
  EXPECT_EQ(Count<kubefed::v1alpha1::DNSEndpointList>("qel-system", prv.uid), 4u);

  // Settled: nothing more is sent, and there is one Instance.
  std::this_thread::sleep_for(300ms);
  store_.ClearWrites();
  v1::Provision touch = *Provision();
  touch.annotations["touched"] = "yes";
  ASSERT_FALSE(client_.Update(touch));
  store_.ClearWrites();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(store_.Writes().empty()) << store_.Writes().size() << " " << store_.Writes()[0].name;
  v1::InstanceList list;
  kube::ListOptions options;
  options.namespace_ = "shop";
  ASSERT_FALSE(client_.List(list, options));
  EXPECT_EQ(list.items.size(), 1u);
}

// The writes of a new Provision's road, kind by kind, at most: each object is made with what it
// can be made with, and what several steps record in the Provision goes in one write. A step that
// writes what a later write of the same pass replaces shows here.
TEST_F(ProvisionManagerTest, ANewProvisionTakesNoWriteALaterOneReplaces) {
  v1::Definition def;
  def.name = "app-1";
  def.namespace_ = "vendor";
  ASSERT_FALSE(record::json::Unmarshal(kSpec, def.spec.emplace()));
  Put(def);
  ASSERT_TRUE(WaitFor([&] {
    v1::Definition got;
    return !client_.Get({"vendor", "app-1"}, got) && got.status &&
           got.status->phase == v1::StatusPhaseReady;
  }));
  store_.ClearWrites();
  v1::Provision prv;
  prv.name = "prov";
  prv.namespace_ = "shop";
  prv.spec.emplace().vendor = "vendor";
  prv.spec->name = "app";
  prv.spec->settings = v1::RawJson(std::string_view(R"({"size":3})"));
  Put(prv);
  ASSERT_TRUE(WaitFor([&] { return Ok(); }, 20s)) << Shown();
  std::this_thread::sleep_for(300ms);  // the passes the last writes bring, which remove labels

  std::map<std::string, std::map<Verb, std::size_t>> writes;
  for (const auto& w : store_.Writes()) {
    ASSERT_EQ(w.code, 0) << w.kind.kind << " " << w.name;
    ++writes[w.kind.kind][w.verb];
  }
  // One Cluster, one endpoint and three nodes: a DNS record object each. The objects made with a
  // generated name lose their element label in the pass after the one that recorded their names;
  // an endpoint's DNS record gets its record (which holds its name) with a second write.
  struct Most {
    const char* kind;
    Verb verb;
    std::size_t most;
  };
  const Most kMost[] = {
      {"Provision", Verb::kCreate, 1},  // the test's own
      // Labels, finalizer and reference before the Instance is made; its name with the others'
      {"Provision", Verb::kUpdate, 2},
      {"Provision", Verb::kUpdateStatus, 1},
      {"Instance", Verb::kCreate, 1},
      {"Instance", Verb::kUpdate, 1},
      {"Config", Verb::kCreate, 1},  // with its node entries
      {"Config", Verb::kUpdate, 0},
      {"Cluster", Verb::kCreate, 1},
      {"Cluster", Verb::kUpdate, 1},
      {"Endpoint", Verb::kCreate, 1},
      {"Endpoint", Verb::kUpdate, 1},
      {"Node", Verb::kCreate, 3},
      {"Node", Verb::kUpdate, 3},
      {"DNSEndpoint", Verb::kCreate, 4},
      {"DNSEndpoint", Verb::kUpdate, 8},
  };
  std::size_t allowed = 0;
  for (const Most& m : kMost) {
    EXPECT_LE(writes[m.kind][m.verb], m.most) << m.kind << " " << static_cast<int>(m.verb);
    allowed += m.most;
  }
  std::size_t all = 0;
  for (const auto& [kind, verbs] : writes) {
    for (const auto& [verb, n] : verbs) all += n;
  }
  EXPECT_LE(all, allowed) << "a kind or verb the table does not name was written";
}

TEST_F(ProvisionManagerTest, AHeldBackInstanceWatchStillGivesOneInstance) {
  // The cache shows no Instance until the end: every pass after the create finds it through the
  // manager's client, which reads its own writes.
  const kube::GroupVersionKind kind{std::string(v1::kGroup), std::string(v1::kVersion), "Instance"};
  ASSERT_TRUE(WaitFor([&] {
    v1::InstanceList cached;
    return !manager_->GetClient().List(cached);
  }));
  client_.HoldWatch(kind);
  ASSERT_NO_FATAL_FAILURE(PutDefinitionAndProvision());
  ASSERT_TRUE(WaitFor([&] { return Ok(); }, 20s)) << Shown();
  for (int touch = 0; touch < 3; ++touch) {
    v1::Provision p = *Provision();
    p.annotations["touched"] = std::to_string(touch);
    ASSERT_FALSE(client_.Update(p));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StoredInstances(), 1u);
  EXPECT_EQ(InstanceCreates(), 1u);
  client_.ReleaseWatch(kind);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(StoredInstances(), 1u);
  EXPECT_TRUE(Ok());
}

TEST_F(ProvisionManagerTest, ARemovedNodeEntryTakesItsNodeAndRecord) {
  ASSERT_NO_FATAL_FAILURE(PutDefinitionAndProvision());
  ASSERT_TRUE(WaitFor([&] { return Ok(); }, 20s)) << Shown();
  v1::Provision prv = *Provision();
  auto& nodes = prv.spec->clusters[0]->nodes;
  ASSERT_EQ(nodes.size(), 3u);
  const std::string removed = nodes[1]->actual;
  nodes.erase(nodes.begin() + 1);
  ASSERT_FALSE(client_.Update(prv));
  ASSERT_TRUE(WaitFor([&] { return Count<v1::NodeList>("shop", prv.uid) == 2; }, 20s));
  ASSERT_TRUE(WaitFor([&] {
    kubefed::v1alpha1::DNSEndpoint dns;
    return kube::IsNotFound(client_.Get({"qel-system", removed}, dns));
  }));
  ASSERT_TRUE(WaitFor([&] {
    v1::Config cnf;
    return !client_.Get({"shop", prv.spec->actual}, cnf) &&
           cnf.data->clusters[0]->nodes.size() == 2;
  }));
  EXPECT_TRUE(Ok()) << Shown();
  EXPECT_EQ(Count<kubefed::v1alpha1::DNSEndpointList>("qel-system", prv.uid), 3u);
}

TEST_F(ProvisionManagerTest, ADeletionTearsDownAndReleasesTheProvisionWhateverItsPropagation) {
  const kube::GroupVersionKind kind{std::string(v1::kGroup), std::string(v1::kVersion),
                                    "Provision"};
  const struct {
    const char* name;
    kube::testing::Propagation propagation;
  } cases[] = {
      {"background", kube::testing::Propagation::kBackground},
      // The collector deletes the dependents first while the Provision waits: what the teardown
      // reads is held for it all the same.
      {"foreground", kube::testing::Propagation::kForeground},
  };
  ASSERT_NO_FATAL_FAILURE(PutDefinitionAndProvision());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!Provision()) {
      v1::Provision again;
      again.name = "prov";
      again.namespace_ = "shop";
      again.spec.emplace().vendor = "vendor";
      again.spec->name = "app";
      again.spec->settings = v1::RawJson(std::string_view(R"({"size":3})"));
      Put(again);
    }
    ASSERT_TRUE(WaitFor([&] { return Ok(); }, 20s)) << Shown();
    const v1::Provision prv = *Provision();
    v1::Instance ins;
    ASSERT_FALSE(client_.Get({"shop", prv.spec->actual}, ins));
    EXPECT_EQ(std::vector<std::string>(ins.finalizers),
              std::vector<std::string>{FinalizerTeardown});
    store_.ClearWrites();
    ASSERT_TRUE(store_.Delete(kind, "shop", "prov", c.propagation).has_value());
    ASSERT_TRUE(WaitFor([&] { return !Provision().has_value(); }, 20s)) << Shown();
    // Nothing of it is left, nothing held by a finalizer.
    EXPECT_TRUE(WaitFor([&] {
      return Count<v1::NodeList>("shop", prv.uid) + Count<v1::EndpointList>("shop", prv.uid) +
                 Count<v1::InstanceList>("shop", prv.uid) +
                 Count<v1::ClusterList>("shop", prv.uid) + Count<v1::ConfigList>("shop", prv.uid) ==
             0;
    }));
    EXPECT_EQ(Count<kubefed::v1alpha1::DNSEndpointList>("qel-system", prv.uid), 0u);
    // One teardown: each Node, Endpoint and record is deleted by it once, and none is made again.
    // (Marked for deletion already, a Node or Endpoint goes when it is released: its delete then
    // finds it gone.)
    std::map<std::string, int> deletes;
    for (const auto& w : store_.Writes()) {
      if (w.kind.kind != "Node" && w.kind.kind != "Endpoint" && w.kind.kind != "DNSEndpoint")
        continue;
      EXPECT_NE(w.verb, Verb::kCreate) << w.kind.kind << " " << w.name;
      if (w.verb == Verb::kDelete) ++deletes[w.kind.kind + " " + w.name];
    }
    EXPECT_EQ(deletes.size(), 3u + 1u + 4u) << ::testing::PrintToString(deletes);
    for (const auto& [what, n] : deletes) EXPECT_EQ(n, 1) << what;
  }
}

// A Provision whose stored spec no longer decodes (a member of another type) is torn down from
// what it recorded when it is deleted, and released by an edit of its stored document: nothing of
// it is left, and nothing waits for someone to mend the member.
TEST_F(ProvisionManagerTest, AProvisionThatDoesNotDecodeIsTornDownWhenDeleted) {
  const kube::GroupVersionKind kind{std::string(v1::kGroup), std::string(v1::kVersion),
                                    "Provision"};
  ASSERT_NO_FATAL_FAILURE(PutDefinitionAndProvision());
  ASSERT_TRUE(WaitFor([&] { return Ok(); }, 20s)) << Shown();
  const v1::Provision prv = *Provision();
  ASSERT_EQ(Count<v1::NodeList>("shop", prv.uid), 3u);
  Result<std::string> stored = store_.Get(kind, "shop", "prov");
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  nlohmann::json doc = nlohmann::json::parse(*stored);
  doc["spec"]["clusters"][0]["nodes"] = "three";
  ASSERT_TRUE(store_.Update(kind, "shop", "prov", doc.dump()).has_value());
  // Told while it is not being deleted.
  ASSERT_TRUE(WaitFor([&] {
    Result<std::string> now = store_.Get(kind, "shop", "prov");
    return now.has_value() && now->find("unable to decode") != std::string::npos;
  })) << *store_.Get(kind, "shop", "prov");
  ASSERT_TRUE(
      store_.Delete(kind, "shop", "prov", kube::testing::Propagation::kBackground).has_value());
  ASSERT_TRUE(WaitFor([&] { return !store_.Get(kind, "shop", "prov").has_value(); }, 20s))
      << *store_.Get(kind, "shop", "prov");
  EXPECT_TRUE(WaitFor([&] {
    return Count<v1::NodeList>("shop", prv.uid) + Count<v1::EndpointList>("shop", prv.uid) +
               Count<v1::InstanceList>("shop", prv.uid) + Count<v1::ClusterList>("shop", prv.uid) +
               Count<v1::ConfigList>("shop", prv.uid) ==
           0;
  }));
  EXPECT_EQ(Count<kubefed::v1alpha1::DNSEndpointList>("qel-system", prv.uid), 0u);
}

}  // namespace
}  // namespace tessaly::controllers::service
