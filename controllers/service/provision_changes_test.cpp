// Passes of the Provision reconciler over the in-memory API while something changes under them:
// an answer rewritten after the pass went on from it, and a deletion that arrives while a pass
// makes objects.
#include <gtest/gtest.h>

#include <functional>

#include "controllers/service/provision_steps_fixture.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {
namespace {

TEST_F(ProvisionStepsTest, AnAnswerChangedAfterThePassWentOnFromItIsIgnored) {
  // The service comes up, then its Clusters are written: from then on the answer before the
  // service comes up is final, though the pass has not yet completed (a node waits).
  script_["NodeUpBefore"].status = companion::ProvisionOperationStatusWaiting;
  PutProvision("shop", "team-a");
  EXPECT_EQ(Phase(Quiet("shop", "team-a")), "waiting");
  ASSERT_FALSE(All<v1::ClusterList>("team-a").empty());
  script_["ServiceUpBefore"].status = companion::ProvisionOperationStatusError;
  EXPECT_EQ(Phase(Quiet("shop", "team-a")), "waiting");  // still the node's wait, no failure
  script_.erase("NodeUpBefore");
  ASSERT_EQ(Phase(Quiet("shop", "team-a")), "ok");

  // Once set-up completed, neither service-up answer can take it back.
  for (const char* hook : {"ServiceUpBefore", "ServiceUpAfter"}) {
    for (const auto& status :
         {companion::ProvisionOperationStatusError, companion::ProvisionOperationStatusWaiting}) {
      SCOPED_TRACE(std::string(hook) + " " + status.str());
      script_.clear();
      script_[hook].status = status;
      const v1::Provision prv = Quiet("shop", "team-a");
      EXPECT_EQ(Phase(prv), "ok");
      EXPECT_EQ(Reason(prv), "");
    }
  }
}

TEST_F(ProvisionStepsTest, ANodeWrittenMakesTheAnswerBeforeItFinal) {
  // The Nodes are written, then the pass waits after them.
  script_["NodeUpAfter"].status = companion::ProvisionOperationStatusWaiting;
  PutProvision("shop", "team-a");
  ASSERT_EQ(Phase(Quiet("shop", "team-a")), "waiting");
  ASSERT_EQ(All<v1::NodeList>("team-a").size(), 2u);
  script_.clear();
  script_["NodeUpBefore"].status = companion::ProvisionOperationStatusError;
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  // A Node deleted by hand is a new node: it is made again only on a new answer.
  v1::Node gone = All<v1::NodeList>("team-a")[0];
  ASSERT_FALSE(client_.Delete(gone));
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), "error:operation failed: for the agent");
  EXPECT_EQ(All<v1::NodeList>("team-a").size(), 1u);
}

// A client that deletes the Provision team-a/shop right after the first create that `trigger`
// picks: the deletion arrives while the pass writes.
class DeletingClient final : public kube::Client {
 public:
  DeletingClient(kube::Client& inner, std::function<bool(const kube::Object&)> trigger)
      : inner_(inner), trigger_(std::move(trigger)) {}
  const kube::Scheme& Scheme() const override { return inner_.Scheme(); }

 protected:
  Error DoGet(const kube::ObjectKey& key, kube::Object& out, std::stop_token stop) override {
    return inner_.Get(key, out, stop);
  }
  Error DoList(kube::List& out, const kube::ListOptions& options, std::stop_token stop) override {
    return inner_.List(out, options, stop);
  }
  Error DoCreate(kube::Object& o, std::stop_token stop) override {
    Error err = inner_.Create(o, stop);
    if (!err && !deleted_ && trigger_(o)) {
      v1::Provision prv;
      EXPECT_FALSE(inner_.Get({"team-a", "shop"}, prv));
      EXPECT_FALSE(inner_.Delete(prv));
      deleted_ = true;
    }
    return err;
  }
  Error DoUpdate(kube::Object& o, std::stop_token stop) override { return inner_.Update(o, stop); }
  Error DoUpdateStatus(kube::Object& o, std::stop_token stop) override {
    return inner_.UpdateStatus(o, stop);
  }
  Error DoDelete(const kube::Object& o, std::stop_token stop) override {
    return inner_.Delete(o, stop);
  }

 private:
  kube::Client& inner_;
  std::function<bool(const kube::Object&)> trigger_;
  bool deleted_ = false;
};

template <class T>
bool IsA(const kube::Object& o) {
  return dynamic_cast<const T*>(&o) != nullptr;
}

TEST_F(ProvisionStepsTest, APassMakesNoMoreObjectsOnceItsProvisionIsBeingDeleted) {
  struct Case {
    const char* name;
    std::function<bool(const kube::Object&)> trigger;
    // What the first pass leaves: Clusters, Endpoints, Nodes and DNS record objects.
    std::size_t clusters, endpoints, nodes, records;
  } cases[] = {
      {"after the first Cluster", IsA<v1::Cluster>, 1, 0, 0, 0},
      // The second Endpoint's record is not made either.
      {"after the first Endpoint", IsA<v1::Endpoint>, 2, 1, 0, 1},
      // The nodes' records are made before the Nodes.
      {"after the first Node", IsA<v1::Node>, 2, 2, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutProvision("shop", "team-a");
    DeletingClient deleting(client_, c.trigger);
    reconciler::CommonReconciler common = common_;
    common.Client = &deleting;
    ProvisionReconciler r = Reconciler(common);
    // The pass stops where it would make the next object; it meets the changed Provision, so
    // the manager runs it again.
    EXPECT_FALSE(r.Reconcile({"team-a", "shop"}, {}).has_value());
    EXPECT_EQ(All<v1::ClusterList>("team-a").size(), c.clusters);
    EXPECT_EQ(All<v1::EndpointList>("team-a").size(), c.endpoints);
    EXPECT_EQ(All<v1::NodeList>("team-a").size(), c.nodes);
    EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), c.records);

    // The next pass tears down what the first one made, and the Provision goes.
    EXPECT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
    v1::Provision gone;
    EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", "shop"}, gone)));
    // What the collector takes is gone once it is done.
    ASSERT_TRUE(store_.WaitCollected(10s));
    EXPECT_TRUE(All<v1::ClusterList>("team-a").empty());
    EXPECT_TRUE(All<v1::EndpointList>("team-a").empty());
    EXPECT_TRUE(All<v1::NodeList>("team-a").empty());
    EXPECT_TRUE(All<kubefed::DNSEndpointList>("qel-system").empty());
  }
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
