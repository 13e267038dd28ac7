// The end of a Provision reconciler's pass: the companion's answers, the final status, and the
// teardown of a Provision being deleted, also when its Definition or its own spec is broken.
#include <gtest/gtest.h>

#include "controllers/service/provision_steps_fixture.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {
namespace {

template <class L>
bool Carries(const L& finalizers, const std::string& finalizer) {
  return std::find(finalizers.begin(), finalizers.end(), finalizer) != finalizers.end();
}

TEST_F(ProvisionStepsTest, AFullPassTellsTheCompanionAndEndsWithTheFinalStatus) {
  PutProvision("shop", "team-a");
  v1::Provision shown = Stored<v1::Provision>("shop", "team-a");
  shown.status.emplace().progress = "42%";
  ASSERT_FALSE(client_.UpdateStatus(shown));

  ProvisionReconciler r = Reconciler();
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 5min);
  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Outcome(prv), kDone);
  EXPECT_TRUE(prv.status->init_complete);
  EXPECT_EQ(prv.status->progress, "");
  // The hook after the service is up comes last, once every node is up.
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back(), "ServiceUpAfter");
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "NodeUpAfter"), 2);
  // The Config is written by the last step.
  const v1::Config cnf = Stored<v1::Config>(prv.spec->actual, "team-a");
  ASSERT_TRUE(cnf.data);
  EXPECT_EQ(cnf.data->clusters.size(), 2u);
}

TEST_F(ProvisionStepsTest, TheCompanionsAnswerAfterTheServiceIsUp) {
  struct Case {
    std::string name;
    Answer answer;
    std::string outcome;  // "phase:reason" afterwards
    bool init_complete;
    bool retried;  // the error goes back to the manager, which tries again
  };
  const Case cases[] = {
      {"waiting",
       {Answer::kStatus, companion::ProvisionOperationStatusWaiting},
       "waiting:for the agent",
       false,
       false},
      {"error",
       {Answer::kStatus, companion::ProvisionOperationStatusError},
       "error:operation failed: for the agent",
       false,
       false},
      {"nothing", {Answer::kNothing}, kDone, true, false},
      {"hook-error", {Answer::kHookError}, "error:hook ServiceUpAfter broke", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = {{"ServiceUpAfter", c.answer}};
    const std::string ns = "team-" + c.name;
    PutProvision("shop", ns);
    ProvisionReconciler r = Reconciler();
    EXPECT_EQ(!r.Reconcile({ns, "shop"}, {}).has_value(), c.retried);
    const v1::Provision prv = Stored<v1::Provision>("shop", ns);
    EXPECT_EQ(Outcome(prv), c.outcome);
    EXPECT_EQ(prv.status->init_complete, c.init_complete);
    // What was made before stays made.
    EXPECT_EQ(All<v1::NodeList>(ns).size(), 2u);
  }
  // A waiting Provision resumes once the companion answers "success".
  script_.clear();
  const v1::Provision resumed = Quiet("shop", "team-waiting");
  EXPECT_EQ(Outcome(resumed), kDone);
  EXPECT_TRUE(resumed.status->init_complete);
}

// A Node no entry accounts for any more is scaled down; the Provision is "ok" again only once its
// removal is answered "success", however many passes that takes after the Node is gone.
TEST_F(ProvisionStepsTest, AScaleDownCompletesOnlyWhenTheRemovalSucceeds) {
  PutProvision("shop", "team-a");
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  v1::Node extra = All<v1::NodeList>("team-a").front();
  extra.name = "extra";
  extra.uid.clear();
  extra.resource_version.clear();
  extra.labels.erase(v1::LabelNode);
  extra.spec->dns_endpoint.clear();  // the record stays the other Node's
  extra = Put(extra);
  script_ = {{"NodeDownAfter", Answer{Answer::kStatus, companion::ProvisionOperationStatusError}}};
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    calls_.clear();
    ProvisionReconciler r = Reconciler();
    (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Outcome(prv), "error:operation failed: for the agent");
    EXPECT_EQ(All<v1::NodeList>("team-a").size(), 2u);  // the extra Node went in the first pass
    const auto asked = std::count(calls_.begin(), calls_.end(), "NodeDownAfter");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "NodeDownBefore"), pass == 0 ? 1 : 0);
  }
  script_.clear();
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  // Removed for good: no later pass asks after it.
  calls_.clear();
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "NodeDownAfter"), 0);
}

TEST_F(ProvisionStepsTest, AConfigWriteThatFailsInTheLastStepIsShownAndThePassCompletes) {
  PutProvision("shop", "team-a");
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kCreate,
                                         .kind = {"", "", "Config"},
                                         .error = Error::New("config store full"),
                                         .times = 1});
  ProvisionReconciler r = Reconciler();
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 5min);
  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_NE(Reason(prv).find("config store full"), std::string::npos) << Reason(prv);
  EXPECT_TRUE(prv.status->init_complete);
  // The next pass writes it.
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  EXPECT_TRUE(Stored<v1::Config>(prv.spec->actual, "team-a").data);
}

class ProvisionTeardownTest : public ProvisionStepsTest {
 protected:
  // A provisioned Provision with a record of a removed entry and one of another Provision beside
  // its own, then deleted.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProvisionStepsTest::SetUp());
    created_ = PutProvision("shop", "team-a");
    ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
    // The shared operator Provision has its Instance, which the next pass records: the
    // operator's agent can be asked.
    auto shared = All<v1::ProvisionList>("vendor");
    ASSERT_EQ(shared.size(), 1u);
    shared[0].spec->actual = "op-instance";
    ASSERT_FALSE(client_.Update(shared[0]));
    prv_ = Quiet("shop", "team-a");
    ASSERT_EQ(Outcome(prv_), kDone);
    ASSERT_EQ(Stored<v1::Instance>(prv_.spec->actual, "team-a").spec->dependencies.at("op")->actual,
              "op-instance");
    ASSERT_EQ(All<v1::NodeList>("team-a").size(), 2u);
    ASSERT_EQ(All<v1::EndpointList>("team-a").size(), 2u);
    for (const auto& [name, owner] : {std::pair{"left-behind", created_.uid},
                                      std::pair{"another", std::string("uid-of-another")}}) {
      kubefed::DNSEndpoint dns;
      dns.name = name;
      dns.namespace_ = "qel-system";
      dns.labels = {{v1::LabelProvision, owner}};
      Put(dns);
    }
    calls_.clear();
    ASSERT_FALSE(client_.Delete(prv_));
  }
  bool Gone() {
    v1::Provision prv;
    return kube::IsNotFound(client_.Get({"team-a", "shop"}, prv));
  }
  // One pass; the Provision as it is afterwards, when it is still there.
  std::optional<v1::Provision> Pass(bool retried = false) {
    ProvisionReconciler r = Reconciler();
    auto result = r.Reconcile({"team-a", "shop"}, {});
    EXPECT_EQ(!result.has_value(), retried);
    v1::Provision prv;
    if (client_.Get({"team-a", "shop"}, prv)) return std::nullopt;
    return prv;
  }
  // The errors of the warnings that a teardown goes on from what was recorded.
  std::vector<std::string> Warned() {
    std::vector<std::string> out;
    for (const log::Record& r : handler_->Records()) {
      if (r.level != log::LevelWarn ||
          r.message !=
              "unable to set up the provision being deleted, tearing down what it recorded") {
        continue;
      }
      out.push_back(log::testing::RecordingLogger::Attribute(r, "error"));
    }
    return out;
  }
  std::vector<std::string> Records() {
    std::vector<std::string> names;
    for (const auto& dns : All<kubefed::DNSEndpointList>("qel-system")) names.push_back(dns.name);
    return names;
  }
  v1::Provision created_;
  v1::Provision prv_;
};

TEST_F(ProvisionTeardownTest, EverythingGoesInOnePassAndTheFinalizerIsReleased) {
  EXPECT_FALSE(Pass().has_value());
  EXPECT_TRUE(Gone());
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"ServiceDownBefore", "NodeDownBefore", "NodeDownAfter",
                                      "NodeDownBefore", "NodeDownAfter", "ServiceDownAfter"}));
  EXPECT_TRUE(All<v1::NodeList>("team-a").empty());
  EXPECT_TRUE(All<v1::EndpointList>("team-a").empty());
  // The Instance and the Clusters are the collector's, after the Provision went.
  ASSERT_TRUE(store_.WaitCollected(10s));
  EXPECT_TRUE(All<v1::InstanceList>("team-a").empty());
  EXPECT_TRUE(All<v1::ClusterList>("team-a").empty());
  // Only the other Provision's record is left: the Provision's own records went with their Nodes
  // and Endpoints, the one of a removed entry with the sweep.
  EXPECT_EQ(Records(), std::vector<std::string>{"another"});
  // The shared operator Provision stays.
  EXPECT_EQ(All<v1::ProvisionList>("vendor").size(), 1u);
}

TEST_F(ProvisionTeardownTest, ANodeOrEndpointAlreadyGoneCountsAsDeleted) {
  const std::string node = prv_.spec->clusters[0]->nodes[0]->actual;
  const std::string ep = prv_.spec->clusters[1]->endpoints[0]->actual;
  store_.Inject(kube::testing::Injection{
      .verb = kube::testing::Verb::kDelete,
      .kind = {"", "", "Node"},
      .name = node,
      .error = kube::NewNotFound({std::string(v1::kGroup), "nodes"}, node)});
  store_.Inject(kube::testing::Injection{
      .verb = kube::testing::Verb::kDelete,
      .kind = {"", "", "Endpoint"},
      .name = ep,
      .error = kube::NewNotFound({std::string(v1::kGroup), "endpoints"}, ep)});
  EXPECT_FALSE(Pass().has_value());
  EXPECT_TRUE(Gone());
  // Their records go all the same.
  EXPECT_EQ(Records(), std::vector<std::string>{"another"});
}

TEST_F(ProvisionTeardownTest, EachAnswerOtherThanSuccessStopsTheTeardownWhereItIs) {
  const std::string before = "ServiceDownBefore", node_before = "NodeDownBefore",
                    node_after = "NodeDownAfter", after = "ServiceDownAfter";
  struct Case {
    std::string hook;
    companion::ProvisionOperationStatus status;
    int passes;  // passes in a row with that answer, each held at the same place
    std::size_t nodes_left, endpoints_left;
    std::string outcome;
    bool retried;
    std::vector<std::string> first_calls, later_calls;  // the hooks asked in the first pass, later
  };
  const Case cases[] = {
      {"ServiceDownBefore",
       companion::ProvisionOperationStatusWaiting,
       2,
       2,
       2,
       "waiting:for the agent",
       false,
       {before},
       {before}},
      // Every node's tasks wait: one waiting error of both.
      {"NodeDownBefore",
       companion::ProvisionOperationStatusWaiting,
       2,
       2,
       2,
       "waiting:for the agent, for the agent",
       false,
       {before, node_before, node_before},
       {before, node_before, node_before}},
      // Two failed nodes: an error of both, which the manager tries again. Their Nodes are gone
      // after the first pass, yet every later pass asks again after their removal and stops there.
      {"NodeDownAfter",
       companion::ProvisionOperationStatusError,
       3,
       0,
       2,
       "error:2 errors: operation failed: for the agent, operation failed: for the agent",
       true,
       {before, node_before, node_after, node_before, node_after},
       {before, node_after, node_after}},
      // The removals answered at last: the teardown goes on to the end and waits there.
      {"ServiceDownAfter",
       companion::ProvisionOperationStatusWaiting,
       2,
       0,
       0,
       "waiting:for the agent",
       false,
       {before, node_after, node_after, after},
       {before, after}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    script_ = {{c.hook, Answer{Answer::kStatus, c.status}}};
    for (int pass = 0; pass < c.passes; ++pass) {
      SCOPED_TRACE(pass);
      calls_.clear();
      const std::optional<v1::Provision> held = Pass(c.retried);
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(Outcome(*held), c.outcome);
      EXPECT_EQ(std::vector<std::string>(held->finalizers),
                std::vector<std::string>{FinalizerProvision});
      EXPECT_EQ(All<v1::NodeList>("team-a").size(), c.nodes_left);
      EXPECT_EQ(All<v1::EndpointList>("team-a").size(), c.endpoints_left);
      EXPECT_EQ(calls_, pass == 0 ? c.first_calls : c.later_calls);
    }
  }
  // Answered at last: the next pass repeats the teardown and finishes it.
  script_.clear();
  calls_.clear();
  EXPECT_FALSE(Pass().has_value());
  EXPECT_TRUE(Gone());
  EXPECT_EQ(calls_, (std::vector<std::string>{before, after}));
  EXPECT_EQ(Records(), std::vector<std::string>{"another"});
}

// Once an earlier pass went on from the answer before the service goes (an Operation of a later
// teardown hook is there), that answer rewritten to "error" is logged and ignored, and the teardown
// goes on; before, the same answer stops it.
TEST_F(ProvisionTeardownTest, TheAnswerBeforeTheServiceGoesIsFinalOnceTheTeardownWentOn) {
  script_ = {
      {"ServiceDownBefore", Answer{Answer::kStatus, companion::ProvisionOperationStatusError}}};
  const std::optional<v1::Provision> held = Pass();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(Outcome(*held), "error:operation failed: for the agent");
  EXPECT_EQ(All<v1::NodeList>("team-a").size(), 2u);

  v1::Operation evicted;
  evicted.name = "evict-node";
  evicted.namespace_ = "team-a";
  evicted.labels = {{v1::LabelProvision, created_.uid}, {v1::LabelOperationEvent, "evict_node"}};
  Put(evicted);
  EXPECT_FALSE(Pass().has_value());
  EXPECT_TRUE(Gone());
  int ignored = 0;
  for (const log::Record& r : handler_->Records()) {
    if (r.level == log::LevelWarn &&
        r.message == "companion outcome changed after it was acted on, ignored") {
      ++ignored;
    }
  }
  EXPECT_EQ(ignored, 1);
}

// An answer rewritten after the pass acted on it is met again by every later pass: each change of
// each hook's answer is warned about once, however many passes meet it, and a change that follows
// a settled answer is a new one.
TEST_F(ProvisionStepsTest, AnAnswerChangedAfterItWasActedOnIsWarnedAboutOncePerChange) {
  PutProvision("shop", "team-a");
  ProvisionReconciler r = Reconciler();
  const auto warnings = [this] {
    const std::vector<log::Record> records = handler_->Records();
    return std::count_if(records.begin(), records.end(), [](const log::Record& rec) {
      return rec.level == log::LevelWarn &&
             rec.message == "companion outcome changed after it was acted on, ignored";
    });
  };
  const Answer error{Answer::kStatus, companion::ProvisionOperationStatusError};
  const Answer waiting{Answer::kStatus, companion::ProvisionOperationStatusWaiting};
  const struct Pass {
    const char* name;
    Script script;
    long warned;  // new warnings of the pass
  } passes[] = {
      {"all answered", {}, 0},
      {"rewritten to error", {{"ServiceUpBefore", error}}, 1},
      {"the same again", {{"ServiceUpBefore", error}}, 0},
      {"and again", {{"ServiceUpBefore", error}}, 0},
      {"rewritten to waiting", {{"ServiceUpBefore", waiting}}, 1},
      {"answered again", {}, 0},
      {"rewritten after it settled", {{"ServiceUpBefore", waiting}}, 1},
      {"another hook rewritten", {{"ServiceUpBefore", waiting}, {"ServiceUpAfter", error}}, 1},
      {"both again", {{"ServiceUpBefore", waiting}, {"ServiceUpAfter", error}}, 0},
      // One for each node: the two Nodes are two calls.
      {"a node hook rewritten", {{"NodeUpBefore", error}}, 2},
      {"the node hook again", {{"NodeUpBefore", error}}, 0},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    script_ = pass.script;
    const long before = warnings();
    auto result = r.Reconcile({"team-a", "shop"}, {});
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(Outcome(Stored<v1::Provision>("shop", "team-a")), kDone);
    EXPECT_EQ(warnings() - before, pass.warned);
  }
  // The Provision made again under its name is another one: its change is told anew.
  DeleteForGood(Stored<v1::Provision>("shop", "team-a"));
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  // What the old one owned is gone before the new one's first pass.
  ASSERT_TRUE(store_.WaitCollected(10s));
  script_.clear();
  PutProvision("shop", "team-a");
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  script_ = {{"ServiceUpBefore", error}};
  const long before = warnings();
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  EXPECT_EQ(warnings() - before, 1);
}

// Once the Provision's finalizer is gone, another finalizer or a deletion in the foreground that
// waits for the collector may keep the Provision: a later pass asks no hook again and writes
// nothing. A finalizer removed by hand before any teardown: the pass only lets go of what the
// teardown would have held, so that it can go.
TEST_F(ProvisionStepsTest, APassOverADeletedProvisionWithoutItsFinalizerTearsNothingDown) {
  const kube::GroupVersionKind kind{std::string(v1::kGroup), std::string(v1::kVersion),
                                    "Provision"};
  const std::string keep = "example.com/keep";
  struct Case {
    std::string name;
    kube::testing::Propagation propagation;
    bool removed_by_hand;
  };
  const Case cases[] = {
      {"second-finalizer", kube::testing::Propagation::kBackground, false},
      {"foreground", kube::testing::Propagation::kForeground, false},
      {"removed-by-hand", kube::testing::Propagation::kBackground, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = "team-" + c.name;
    PutProvision("shop", ns);
    ASSERT_EQ(Outcome(Quiet("shop", ns)), kDone);
    // The shared operator Provision has its Instance, which the next pass records: the
    // operator's agent is asked.
    auto shared = All<v1::ProvisionList>("vendor");
    ASSERT_EQ(shared.size(), 1u);
    if (shared[0].spec->actual.empty()) {
      shared[0].spec->actual = "op-instance";
      ASSERT_FALSE(client_.Update(shared[0]));
    }
    v1::Provision prv = Quiet("shop", ns);
    ASSERT_EQ(Outcome(prv), kDone);
    prv.finalizers.push_back(keep);
    ASSERT_FALSE(client_.Update(prv));
    ASSERT_TRUE(store_.Delete(kind, ns, "shop", c.propagation).has_value());
    if (c.removed_by_hand) {
      prv = Stored<v1::Provision>("shop", ns);
      std::erase(prv.finalizers, FinalizerProvision);
      ASSERT_FALSE(client_.Update(prv));
    } else {
      // The teardown, to its end: a write that meets the collector's work is tried again.
      calls_.clear();
      for (int pass = 0;
           pass < 3 && Carries(Stored<v1::Provision>("shop", ns).finalizers, FinalizerProvision);
           ++pass) {
        ProvisionReconciler r = Reconciler();
        (void)r.Reconcile({ns, "shop"}, {});
      }
      ASSERT_GE(std::count(calls_.begin(), calls_.end(), "ServiceDownAfter"), 1);
    }
    // The collector is done with what the deletion asked of it.
    ASSERT_TRUE(store_.WaitCollected(10s));
    prv = Stored<v1::Provision>("shop", ns);
    ASSERT_FALSE(Carries(prv.finalizers, FinalizerProvision));
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      calls_.clear();
      store_.ClearWrites();
      ProvisionReconciler r = Reconciler();
      auto result = r.Reconcile({ns, "shop"}, {});
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_TRUE(calls_.empty()) << ::testing::PrintToString(calls_);
      for (const auto& w : store_.Writes()) {
        EXPECT_TRUE(c.removed_by_hand && pass == 0 && IsRelease(w)) << w.kind.kind << " " << w.name;
      }
    }
    // Nothing is held for a teardown any more.
    auto held = [&](const auto& items) {
      std::size_t n = 0;
      for (const auto& item : items) n += Carries(item.finalizers, FinalizerTeardown);
      return n;
    };
    EXPECT_EQ(held(All<v1::InstanceList>(ns)) + held(All<v1::ClusterList>(ns)) +
                  held(All<v1::NodeList>(ns)) + held(All<v1::EndpointList>(ns)),
              0u);
    prv = Stored<v1::Provision>("shop", ns);
    prv.finalizers.clear();
    ASSERT_FALSE(client_.Update(prv));
  }
}

// The Provision's finalizer is stored before its Instance is made: a Provision deleted between the
// two is torn down all the same. Where the finalizer cannot be written, nothing is made.
TEST_F(ProvisionStepsTest, TheFinalizerIsStoredBeforeTheInstanceIsMade) {
  struct Case {
    std::string name;
    std::string refused_kind;
    kube::testing::Verb refused_verb;
    bool finalizer_stored;
  };
  const Case cases[] = {
      {"instance-create-refused", "Instance", kube::testing::Verb::kCreate, true},
      {"provision-write-refused", "Provision", kube::testing::Verb::kUpdate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = "team-" + c.name;
    PutProvision("shop", ns);
    store_.Inject(kube::testing::Injection{.verb = c.refused_verb,
                                           .kind = {"", "", c.refused_kind},
                                           .namespace_ = ns,
                                           .error = kube::NewInternal("refused"),
                                           .times = 1});
    store_.ClearWrites();
    ProvisionReconciler r = Reconciler();
    (void)r.Reconcile({ns, "shop"}, {});
    EXPECT_TRUE(All<v1::InstanceList>(ns).empty());
    EXPECT_EQ(Carries(Stored<v1::Provision>("shop", ns).finalizers, FinalizerProvision),
              c.finalizer_stored);
    // The next pass makes the Instance, after the finalizer.
    store_.ClearWrites();
    EXPECT_EQ(Outcome(Quiet("shop", ns)), kDone);
    const auto writes = store_.Writes();
    const auto instance = std::ranges::find_if(writes, [](const auto& w) {
      return w.kind.kind == "Instance" && w.verb == kube::testing::Verb::kCreate;
    });
    ASSERT_NE(instance, writes.end());
    if (!c.finalizer_stored) {
      const auto provision = std::ranges::find_if(writes, [](const auto& w) {
        return w.kind.kind == "Provision" && w.verb == kube::testing::Verb::kUpdate;
      });
      EXPECT_LT(provision, instance);
    }
  }
}

// Stopped at its settings, the Provision never recorded its operator dependency in its Instance
// (whether the shared Provision was made by another or not at all): no agent would answer it, so
// its teardown does not wait for one.
TEST_F(ProvisionStepsTest, AProvisionThatNeverReachedItsOperatorIsTornDownWithoutIt) {
  for (bool other_made_it : {false, true}) {
    SCOPED_TRACE(other_made_it);
    const std::string ns = other_made_it ? "team-b" : "team-a";
    if (other_made_it) {
      PutProvision("shop", "team-c");
      ASSERT_EQ(Outcome(Quiet("shop", "team-c")), kDone);
      ASSERT_EQ(All<v1::ProvisionList>("vendor").size(), 1u);
    }
    AStoppedProvisionGoesWhenDeleted(ns);
  }
}

}  // namespace

void ProvisionStepsTest::AStoppedProvisionGoesWhenDeleted(const std::string& ns) {
  PutProvision("shop", ns, R"({"settings":{"plan":5}})");
  ProvisionReconciler first(common_, "cluster.local", merger_);
  (void)first.Reconcile({ns, "shop"}, {});
  v1::Provision prv = Stored<v1::Provision>("shop", ns);
  ASSERT_EQ(Phase(prv), "error");
  ASSERT_FALSE(client_.Delete(prv));
  script_ = {
      {"ServiceDownBefore", Answer{Answer::kStatus, companion::ProvisionOperationStatusWaiting}}};
  companions_made_ = 0;
  ProvisionReconciler r = Reconciler();
  auto result = r.Reconcile({ns, "shop"}, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(companions_made_, 0);
  v1::Provision gone;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({ns, "shop"}, gone)));
}

namespace {

// The Definition (and with it its Settings) deleted before the Provision: the teardown works from
// what the Provision recorded, with the companion its Instance recorded. A failure of the server
// on the way stops the pass as on any other, so the pass is tried again, not given up.
TEST_F(ProvisionTeardownTest, ADeletedDefinitionDoesNotHoldTheTeardown) {
  v1::Instance op;
  op.name = "op-instance";
  op.namespace_ = "vendor";
  op.labels = {{v1::LabelDefinitionVendor, "vendor"},
               {v1::LabelDefinitionName, "op"},
               {v1::LabelDefinitionVersion, "1.0.0"}};
  Put(op);
  ASSERT_FALSE(client_.Delete(Stored<v1::Definition>("shop-1", "vendor")));
  // Its Settings go by the collector, after the answer.
  ASSERT_TRUE(store_.WaitCollected(10s));
  v1::Settings set;
  ASSERT_TRUE(kube::IsNotFound(client_.Get({"vendor", "shop-1"}, set)));

  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kList,
                                         .kind = {"", "", "Definition"},
                                         .error = kube::NewInternal("the store is down"),
                                         .times = 1});
  const std::optional<v1::Provision> held = Pass(true);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::vector<std::string>(held->finalizers),
            std::vector<std::string>{FinalizerProvision});
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Warned().empty());

  companions_made_ = 0;
  EXPECT_FALSE(Pass().has_value());
  EXPECT_TRUE(Gone());
  // What is missing is named once, in a warning.
  const std::vector<std::string> warned = Warned();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("unable to fetch definition: ")) << warned[0];
  EXPECT_EQ(companions_made_, 1);
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"ServiceDownBefore", "NodeDownBefore", "NodeDownAfter",
                                      "NodeDownBefore", "NodeDownAfter", "ServiceDownAfter"}));
  EXPECT_TRUE(All<v1::NodeList>("team-a").empty());
  EXPECT_TRUE(All<v1::EndpointList>("team-a").empty());
  ASSERT_TRUE(store_.WaitCollected(10s));
  EXPECT_TRUE(All<v1::ClusterList>("team-a").empty());
  EXPECT_EQ(Records(), std::vector<std::string>{"another"});
}

// Provisions whose set-up fails on their own spec, some after their first objects were written:
// each goes when deleted, and nothing of it is left, DNS record objects included.
TEST_F(ProvisionStepsTest, AProvisionThatCannotBeSetUpGoesWhenDeleted) {
  const std::map<std::string, std::string> cases = {
      {"settings-list", R"({"settings":[1,2]})"},
      {"settings-string", R"({"settings":"gold"})"},
      {"label-key", R"({"clusters":[{"name":"db","nodes":[{"labels":{"bad key!":"x"}}]}]})"},
      {"label-value", R"({"labels":{"tier":"has spaces"}})"},
      {"unknown-cluster", R"({"clusters":[{"name":"cache"}]})"},
      {"too-many-nodes", R"({"clusters":[{"name":"db","nodes":[{},{},{}]}]})"},
      {"endpoint-label", R"({"clusters":[{"name":"shop-cache","endpoints":[
          {"name":"admin","labels":{"-bad":"x"}}]}]})"},
  };
  for (const auto& [name, spec] : cases) {
    SCOPED_TRACE(name);
    const v1::Provision created = PutProvision(name, "team-h", spec);
    for (int pass = 0; pass < 3; ++pass) {
      ProvisionReconciler r = Reconciler();
      (void)r.Reconcile({"team-h", name}, {});
    }
    v1::Provision prv = Stored<v1::Provision>(name, "team-h");
    EXPECT_NE(Phase(prv), "ok") << "the case does not break the set-up";
    ASSERT_FALSE(client_.Delete(prv));
    ProvisionReconciler r = Reconciler();
    auto result = r.Reconcile({"team-h", name}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    v1::Provision gone;
    EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-h", name}, gone)))
        << Outcome(Stored<v1::Provision>(name, "team-h"));
    // What the collector takes is gone once it is done.
    ASSERT_TRUE(store_.WaitCollected(10s));
    auto carrying = [&](const auto& items) {
      std::size_t n = 0;
      for (const auto& item : items)
        n += meta::v1::LabelOf(item, v1::LabelProvision) == created.uid;
      return n;
    };
    EXPECT_EQ(carrying(All<kubefed::DNSEndpointList>("qel-system")), 0u);
    EXPECT_EQ(carrying(All<v1::NodeList>("team-h")), 0u);
    EXPECT_EQ(carrying(All<v1::EndpointList>("team-h")), 0u);
    EXPECT_EQ(carrying(All<v1::ClusterList>("team-h")), 0u);
    EXPECT_EQ(carrying(All<v1::InstanceList>("team-h")), 0u);
  }
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
