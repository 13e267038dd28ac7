// The objects a Provision's teardown holds (its Instance, Clusters, Nodes and Endpoints) as their
// own reconcilers see them while they are being deleted: released once no teardown of their
// Provision will ever release them, and never given a new dependent (a State, config map, pod or
// core service) that a deletion in the foreground would take again.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apis/service/v1/provision.h"
#include "apis/service/v1/state.h"
#include "controllers/service/cluster.h"
#include "controllers/service/endpoint.h"
#include "controllers/service/instance.h"
#include "controllers/service/node.h"
#include "controllers/service/provision.h"
#include "controllers/service/resource_fixture.h"
#include "controllers/service/state.h"
#include "reconciler/owner.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using namespace std::chrono_literals;

// Holds every object being deleted in these tests after the reconcilers let go, so that what
// they left on it can be read.
const std::string kKeep = "example.com/keep";

constexpr const char* kServiceTemplate = R"({"ports":[{"name":"sql","port":5432}]})";

class HeldObjectsTest : public testing::ResourceFixture {
 protected:
  // The Provision "prov" with `finalizers`, and the world (Instance "ins", Cluster "c1"), the Node
  // "n1" and the loadbalanced Endpoint "e1" with their DNS records, each of the four controlled by
  // it, and the State "st" in phase "ok".
  v1::Provision PutHeld(std::vector<std::string> finalizers = {FinalizerProvision}) {
    v1::Provision prv;
    prv.name = "prov";
    prv.namespace_ = "ns";
    for (const std::string& f : finalizers) prv.finalizers.push_back(f);
    prv = Put(std::move(prv));
    PutWorld();
    PutDNS("n1", {"10.0.0.9"});
    PutDNS("e1", {"10.96.0.9"});
    Put(NewNode("n1", "n1"));
    Put(NewEndpoint("e1", v1::NetworkModeLoadbalanced, "e1", kServiceTemplate));
    const auto own = [&](kube::Object& object) {
      ASSERT_FALSE(reconciler::SetControllerReference(prv, object, scheme_));
    };
    Change<v1::Instance>("ins", own);
    Change<v1::Cluster>("c1", own);
    Change<v1::Node>("n1", own);
    Change<v1::Endpoint>("e1", own);
    v1::State st;
    st.name = "st";
    st.namespace_ = "ns";
    st = Put(std::move(st));
    st.status = v1::StateStatus{{.phase = v1::StatusPhaseOk}};
    Error err = client_.UpdateStatus(st);
    EXPECT_FALSE(err) << err.Message();
    return prv;
  }

  // The name of the object of `kind` in the world of PutHeld.
  static std::string NameOf(const std::string& kind) {
    if (kind == "Instance") return "ins";
    if (kind == "Cluster") return "c1";
    if (kind == "Node") return "n1";
    if (kind == "Endpoint") return "e1";
    return "st";
  }

  // One pass of the reconciler of `kind` over its object.
  Result<kube::ReconcileResult> Pass(const std::string& kind) {
    const kube::Request request{"ns", NameOf(kind)};
    if (kind == "Instance") {
      InstanceReconciler r(common_);
      r.StateWriteInterval = {};  // a new State is made at once
      return r.Reconcile(request, {});
    }
    if (kind == "Cluster") return ClusterReconciler(common_, nullptr).Reconcile(request, {});
    if (kind == "Node") return NodeReconciler(common_).Reconcile(request, {});
    if (kind == "Endpoint") return EndpointReconciler(common_).Reconcile(request, {});
    return StateReconciler(common_).Reconcile(request, {});
  }

  // Gives the object of `kind` the finalizers and, with `deleting`, deletes it.
  void Hold(const std::string& kind, std::vector<std::string> finalizers, bool deleting) {
    const std::string name = NameOf(kind);
    Error err;
    const auto hold = [&]<class T>(T*) {
      Change<T>(name, [&](T& object) {
        object.finalizers.clear();
        for (const std::string& f : finalizers) object.finalizers.push_back(f);
      });
      if (deleting) err = client_.Delete(Stored<T>(name));
    };
    if (kind == "Instance") hold(static_cast<v1::Instance*>(nullptr));
    if (kind == "Cluster") hold(static_cast<v1::Cluster*>(nullptr));
    if (kind == "Node") hold(static_cast<v1::Node*>(nullptr));
    if (kind == "Endpoint") hold(static_cast<v1::Endpoint*>(nullptr));
    if (kind == "State") hold(static_cast<v1::State*>(nullptr));
    ASSERT_FALSE(err) << err.Message();
  }

  std::vector<std::string> Finalizers(const std::string& kind) {
    record::List<std::string> list;
    const std::string name = NameOf(kind);
    if (kind == "Instance") list = Stored<v1::Instance>(name).finalizers;
    if (kind == "Cluster") list = Stored<v1::Cluster>(name).finalizers;
    if (kind == "Node") list = Stored<v1::Node>(name).finalizers;
    if (kind == "Endpoint") list = Stored<v1::Endpoint>(name).finalizers;
    return {list.begin(), list.end()};
  }

  // Whether the dependent the reconciler of `kind` makes exists.
  bool DependentExists(const std::string& kind) {
    if (kind == "Instance") return Exists<v1::State>("ins");
    if (kind == "Cluster") return Exists<core::v1::ConfigMap>("c1-qel");
    if (kind == "Node") return Exists<upod::v1::UpdatablePod>("n1");
    if (kind == "Endpoint") return Exists<core::v1::Service>("e1");
    return Exists<core::v1::ConfigMap>("st-qel");
  }

  int Warnings(const std::string& message) {
    int n = 0;
    for (const log::Record& r : handler_->Records()) {
      n += r.level == log::LevelWarn && r.message == message ? 1 : 0;
    }
    return n;
  }
};

const char* const kHeldKinds[] = {"Instance", "Cluster", "Node", "Endpoint"};

// The Provision that controls a held object, as a case leaves it.
enum class Owner { kLives, kTearingDown, kGone, kAnotherUid, kDeletedWithoutItsFinalizer };

struct ReleaseCase {
  const char* name;
  Owner owner;
  bool object_deleting;
  bool released;
};

const ReleaseCase kReleaseCases[] = {
    // Its teardown reads it and then releases it.
    {"TeardownUnderWay", Owner::kTearingDown, true, false},
    {"ProvisionLives", Owner::kLives, true, false},
    // Its finalizer removed by hand, replaced away, or deleted before its finalizer was written.
    {"ProvisionGone", Owner::kGone, true, true},
    {"ProvisionMadeAgainUnderTheName", Owner::kAnotherUid, true, true},
    // Held by a finalizer of another tool, or by a deletion in the foreground that waits for this
    // very object: no teardown runs without the Provision's own finalizer.
    {"ProvisionDeletedWithoutItsFinalizer", Owner::kDeletedWithoutItsFinalizer, true, true},
    // Not being deleted: the finalizer holds nothing yet, and is left alone.
    {"ObjectNotBeingDeleted", Owner::kGone, false, false},
};

class HeldObjectRelease
    : public HeldObjectsTest,
      public ::testing::WithParamInterface<std::tuple<ReleaseCase, const char*>> {};

TEST_P(HeldObjectRelease, ReleasedOnlyWhenNoTeardownWillReleaseIt) {
  const auto& [c, kind] = GetParam();
  v1::Provision prv = PutHeld({FinalizerProvision, kKeep});
  switch (c.owner) {
    case Owner::kLives:
      break;
    case Owner::kTearingDown:
      ASSERT_FALSE(client_.Delete(prv));
      break;
    case Owner::kDeletedWithoutItsFinalizer:
      ASSERT_NO_FATAL_FAILURE(
          Change<v1::Provision>("prov", [](v1::Provision& p) { p.finalizers = {kKeep}; }));
      ASSERT_FALSE(client_.Delete(prv));
      break;
    case Owner::kGone:
    case Owner::kAnotherUid:
      ASSERT_NO_FATAL_FAILURE(
          Change<v1::Provision>("prov", [](v1::Provision& p) { p.finalizers.clear(); }));
      ASSERT_FALSE(client_.Delete(prv));
      ASSERT_FALSE(Exists<v1::Provision>("prov"));
      if (c.owner == Owner::kAnotherUid) {
        v1::Provision again;
        again.name = "prov";
        again.namespace_ = "ns";
        again.finalizers.push_back(FinalizerProvision);
        Put(std::move(again));
      }
      break;
  }
  ASSERT_NO_FATAL_FAILURE(Hold(kind, {FinalizerTeardown, kKeep}, c.object_deleting));

  Result<kube::ReconcileResult> result = Pass(kind);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  const std::vector<std::string> want = c.released
                                            ? std::vector<std::string>{kKeep}
                                            : std::vector<std::string>{FinalizerTeardown, kKeep};
  EXPECT_EQ(Finalizers(kind), want);
  EXPECT_EQ(Warnings("no teardown will release the object, releasing it"), c.released ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Owners, HeldObjectRelease,
                         ::testing::Combine(::testing::ValuesIn(kReleaseCases),
                                            ::testing::ValuesIn(kHeldKinds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

// A read of the Provision that fails is no sign that it went: the object stays held and the pass
// is retried.
TEST_F(HeldObjectsTest, AFailedReadOfTheProvisionKeepsTheObjectHeld) {
  PutHeld();
  for (const char* kind : kHeldKinds) {
    SCOPED_TRACE(kind);
    ASSERT_NO_FATAL_FAILURE(Hold(kind, {FinalizerTeardown, kKeep}, true));
    store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kGet,
                                           .kind = {"service.qel.vorn", "v1", "Provision"},
                                           .error = Error::New("refused"),
                                           .times = 1});
    Result<kube::ReconcileResult> result = Pass(kind);
    store_.ClearInjections();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Message().find("unable to fetch provision: "), std::string::npos)
        << result.error().Message();
    EXPECT_EQ(Finalizers(kind), (std::vector<std::string>{FinalizerTeardown, kKeep}));
  }
}

// Each kind that makes a dependent makes it for an object that lives, and never for one being
// deleted: in a deletion in the foreground the collector has taken it, and would take it again.
class DependentOfObjectBeingDeleted
    : public HeldObjectsTest,
      public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(DependentOfObjectBeingDeleted, IsMadeOnlyWhileTheObjectLives) {
  const auto& [kind, deleting] = GetParam();
  PutHeld();
  ASSERT_NO_FATAL_FAILURE(Hold(kind, {kKeep}, deleting));
  Result<kube::ReconcileResult> result = Pass(kind);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(DependentExists(kind), !deleting);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DependentOfObjectBeingDeleted,
                         ::testing::Combine(::testing::Values("Instance", "Cluster", "Node",
                                                              "Endpoint", "State"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_BeingDeleted" : "_Living");
                         });

// A Node or an Endpoint being deleted whose pod or core service is gone (taken by the collector)
// keeps its DNS record's target and its status: the teardown's hooks still read them, and the
// record goes with the teardown.
TEST_F(HeldObjectsTest, WithoutItsDependentTheRecordAndStatusStay) {
  PutHeld();
  v1::Node n = Stored<v1::Node>("n1");
  n.status.emplace().phase = v1::StatusPhaseOk;
  n.status->ip = "10.0.0.9";
  ASSERT_FALSE(client_.UpdateStatus(n));
  v1::Endpoint e = Stored<v1::Endpoint>("e1");
  e.status.emplace().phase = v1::StatusPhaseOk;
  e.status->ips_vo = "10.96.0.9";
  ASSERT_FALSE(client_.UpdateStatus(e));
  const auto node_status = Stored<v1::Node>("n1").status;
  const auto endpoint_status = Stored<v1::Endpoint>("e1").status;
  for (const char* kind : {"Node", "Endpoint"}) {
    SCOPED_TRACE(kind);
    ASSERT_NO_FATAL_FAILURE(Hold(kind, {FinalizerTeardown}, true));
    Result<kube::ReconcileResult> result = Pass(kind);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_FALSE(DependentExists(kind));
  }
  EXPECT_EQ(Stored<v1::Node>("n1").status, node_status);
  EXPECT_EQ(Stored<v1::Endpoint>("e1").status, endpoint_status);
  for (const auto& [name, target] : {std::pair{"n1", "10.0.0.9"}, std::pair{"e1", "10.96.0.9"}}) {
    const auto dns = Stored<kubefed::v1alpha1::DNSEndpoint>(name, "qel-system");
    ASSERT_EQ(dns.spec.endpoints.size(), 1U);
    ASSERT_TRUE(dns.spec.endpoints[0].has_value());
    EXPECT_EQ(std::vector<std::string>(dns.spec.endpoints[0]->targets.begin(),
                                       dns.spec.endpoints[0]->targets.end()),
              std::vector<std::string>{target})
        << name;
  }
}

}  // namespace
}  // namespace tessaly::controllers::service
