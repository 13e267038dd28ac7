// The road of a new Provision in one process: the Definition and Provision reconcilers in a running
// manager over the in-memory store. The Provision reaches the waiting status of the first step
// that is not built yet, with its labels, finalizer, pinned reference, Instance, Config and
// progress; a further pass sends nothing, and a lagging Instance watch makes no second Instance.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/config.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/manager_test_fixture.h"
#include "controllers/service/provision.h"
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
  "clusters":[{"name":"web","sizing":{"initial":2,"minimum":1,"maximum":3},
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
  bool Waiting() {
    auto p = Provision();
    return p && p->status && p->status->reason == kWaiting;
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

  static constexpr const char* kWaiting = "step stepEnrichInstance is not built yet";
  v1::Provision created_;

  std::optional<v1::Provision> Provision() {
    v1::Provision prv;
    if (client_.Get({"shop", "prov"}, prv)) return std::nullopt;
    return prv;
  }

  std::unique_ptr<DefinitionReconciler> definition_;
  std::unique_ptr<ProvisionReconciler> provision_;
};

TEST_F(ProvisionManagerTest, ANewProvisionReachesTheFirstStepNotBuilt) {
  ASSERT_NO_FATAL_FAILURE(PutDefinitionAndProvision());
  const v1::Provision prv = created_;

  // The Definition may not be ready at the first pass: the change of the Definition brings the
  // Provision back.
  ASSERT_TRUE(WaitFor([&] { return Waiting(); }, 20s))
      << (Provision() && Provision()->status ? Provision()->status->reason : "");
  const v1::Provision got = *Provision();
  EXPECT_EQ(got.status->phase, "waiting");
  EXPECT_EQ(got.spec->version, "1.0.0");
  EXPECT_EQ(got.labels.at(v1::LabelProvision), prv.uid);
  EXPECT_EQ(got.labels.at(v1::LabelDefinitionVersion), "1.0.0");
  EXPECT_EQ(std::vector<std::string>(got.finalizers), std::vector<std::string>{FinalizerProvision});
  EXPECT_FALSE(got.status->progress.empty());
  ASSERT_FALSE(got.spec->actual.empty());
  v1::Instance ins;
  ASSERT_FALSE(client_.Get({"shop", got.spec->actual}, ins));
  EXPECT_EQ(ins.owner_references.at(0).uid, prv.uid);
  v1::Config cnf;
  ASSERT_FALSE(client_.Get({"shop", got.spec->actual}, cnf));
  EXPECT_EQ(cnf.data->actual, ins.name);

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
  ASSERT_TRUE(WaitFor([&] { return Waiting(); }, 20s))
      << (Provision() && Provision()->status ? Provision()->status->reason : "");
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
  EXPECT_TRUE(Waiting());
}

}  // namespace
}  // namespace tessaly::controllers::service
