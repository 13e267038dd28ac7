// One pass of the Operation reconciler over the in-memory API: the first status, the operator
// labels, and every way the lookup of the operator instance can end.
#include "controllers/service/operation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "companion/test_fixture.h"
#include "kube/apistore/store.h"
#include "reconciler/owner.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kDefinitionLabels(const std::string& name) {
  return {{v1::LabelDefinitionVendor, "vendor"},
          {v1::LabelDefinitionName, name},
          {v1::LabelDefinitionVersion, "1.0"}};
}

class OperationReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    common_ = Common("Operation");
  }

  // An Instance of a definition; `deps` by key: (namespace, actual).
  v1::Instance PutInstance(const std::string& ns, const std::string& name,
                           std::map<std::string, std::string> labels,
                           std::map<std::string, std::pair<std::string, std::string>> deps = {}) {
    v1::Instance ins = NewInstance(name, std::move(labels));
    ins.namespace_ = ns;
    if (!deps.empty()) {
      v1::InstanceSpec& spec = ins.spec.emplace();
      for (auto& [key, dep] : deps) {
        spec.dependencies[key].emplace(
            v1::InstanceDependency{.actual = dep.second, .namespace_ = dep.first});
      }
    }
    return Put(std::move(ins));
  }
  // The Settings of definition `name` in the vendor namespace, with or without an operator block.
  void PutSettings(const std::string& name, bool with_operator) {
    v1::Settings s;
    s.name = name;
    s.namespace_ = "vendor";
    s.labels = {{v1::LabelSpecName, name}, {v1::LabelSpecVersion, "1.0"}};
    v1::SettingsSpec& spec = s.spec.emplace();
    if (with_operator) spec.operator_.emplace();
    Put(std::move(s));
  }
  v1::Operation PutOperation(std::map<std::string, std::string> labels, bool with_spec = true,
                             const std::string& ns = "ns") {
    v1::Operation op;
    op.name = "op-1";
    op.namespace_ = ns;
    op.labels = std::move(labels);
    if (with_spec) {
      op.spec.emplace(v1::OperationSpec{
          .procedure = "qelevent::init_service",
          .arguments = record::RawJson(std::string_view("{ \"a\" : [1, 2.50] }"))});
    }
    return Put(std::move(op));
  }
  // The operator's world: the service Instance "ins" (provision label "u-p") with dependency "db"
  // (no operator) and "op" (in namespace opns, with an operator).
  void PutOperatorWorld() {
    PutInstance("ns", "ins", {{v1::LabelProvision, "u-p"}, {v1::LabelInstance, "u-ins"}},
                {{"b-db", {"", "db"}}, {"c-op", {"opns", "op"}}});
    PutInstance("ns", "db", kDefinitionLabels("db"));
    operator_ = PutInstance("opns", "op", kDefinitionLabels("operator"));
    PutSettings("db", false);
    PutSettings("operator", true);
  }

  // Every way the lookup of the operator instance can fail, each with the world it needs in the
  // namespace given, the Operation's labels, the reason and phase a failed step writes, and
  // whether the manager retries.
  struct LookupCase {
    std::string what;
    std::function<void(const std::string& ns)> world;
    std::map<std::string, std::string> labels;
    std::string reason;
    std::string phase = "error";
    bool retried = true;                       // with the manager's growing back-off
    std::chrono::nanoseconds requeue_after{};  // else: when the pass comes again (0: on a change)
  };
  std::vector<LookupCase> LookupCases() {
    const std::map<std::string, std::string> by_provision = {{v1::LabelProvision, "u-p"}};
    return {
        {"no instance label",
         [](const std::string&) {},
         {{v1::LabelInstance, ""}},
         "unable to lookup operator: no suitable label provided"},
        {"no instance", [](const std::string&) {}, by_provision,
         "unable to lookup: instance not found"},
        {"two instances",
         [=, this](const std::string& ns) {
           PutInstance(ns, "a", by_provision);
           PutInstance(ns, "b", by_provision);
         },
         by_provision,
         "unable to lookup\nexpected exactly one result: too many Instance found: [a b]"},
        {"listing fails",
         [=, this](const std::string&) {
           store_.Inject(Injection{.verb = Verb::kList,
                                   .kind = {"service.qel.vorn", "v1", "Instance"},
                                   .error = Error::New("list refused")});
         },
         by_provision, "unable to lookup\nlist refused"},
        {"instance without spec",
         [=, this](const std::string& ns) { PutInstance(ns, "ins", by_provision); }, by_provision,
         "for operator instance", "waiting", false},
        {"skipped dependencies",
         [=, this](const std::string& ns) {
           PutInstance(ns, "ins", by_provision, {{"a", {"", ""}}, {"b", {"", "gone"}}});
         },
         by_provision, "for operator instance", "waiting", false},
        {"dependency without settings first",
         [=, this](const std::string& ns) {
           PutInstance(ns, "ins", by_provision, {{"a", {"", "nosettings"}}, {"b", {"opns", "op"}}});
           PutInstance(ns, "nosettings", kDefinitionLabels("missing"));
           PutInstance("opns", "op", kDefinitionLabels("operator"));
           PutSettings("operator", true);
         },
         // The Settings come with their Definition's pass, which wakes no Operation: the pass
         // comes again after a bound, not the back-off that grows with every failure.
         by_provision, "looking for operator settings: unable to lookup: settings not found",
         "error", false, 10s},
        {"dependency get fails",
         [=, this](const std::string& ns) {
           PutInstance(ns, "ins", by_provision, {{"a", {"", "dep"}}});
           store_.Inject(Injection{.verb = Verb::kGet,
                                   .kind = {"service.qel.vorn", "v1", "Instance"},
                                   .name = "dep",
                                   .error = Error::New("get refused")});
         },
         by_provision, "looking for operator instance: get refused"},
    };
  }

  static v1::OperationStatus Answer(const std::string& phase, const std::string& reason,
                                    std::string_view values) {
    v1::OperationStatus status;
    status.phase = phase;
    status.reason = reason;
    status.values = record::RawJson(values);
    return status;
  }

  Result<kube::ReconcileResult> Pass(const std::string& ns = "ns") {
    OperationReconciler r(common_);
    return r.Reconcile({ns, "op-1"}, {});
  }

  reconciler::CommonReconciler common_;
  v1::Instance operator_;
};

TEST_F(OperationReconcilerTest, FirstPassAddressesTheOperation) {
  PutOperatorWorld();
  PutOperation({{v1::LabelProvision, "u-p"}}, false);
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 5min);
  const v1::Operation op = Stored<v1::Operation>("op-1");
  ASSERT_TRUE(op.status.has_value());
  EXPECT_EQ(op.status->phase, "waiting");
  EXPECT_EQ(op.status->reason, "for agent to pick up");
  EXPECT_TRUE(op.status->values.absent());
  EXPECT_EQ(op.labels,
            (std::map<std::string, std::string>{{v1::LabelProvision, "u-p"},
                                                {v1::LabelInstance, "u-ins"},
                                                {v1::LabelProvisionName, ""},
                                                {v1::LabelOperator, operator_.uid},
                                                {v1::LabelOperatorReference, "opns_op"}}));
  EXPECT_TRUE(op.spec.has_value());  // the empty spec, written with the labels

  // Every later pass finds nothing to do.
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
}

TEST_F(OperationReconcilerTest, ArgumentsKeepTheirBytes) {
  PutOperatorWorld();
  PutOperation({{v1::LabelInstance, ""}, {v1::LabelProvision, "u-p"}});
  const std::string arguments(Stored<v1::Operation>("op-1").spec->arguments.view());
  ASSERT_TRUE(Pass().has_value());
  const v1::Operation op = Stored<v1::Operation>("op-1");
  EXPECT_EQ(op.labels.at(v1::LabelOperatorReference), "opns_op");
  EXPECT_EQ(op.labels.at(v1::LabelInstance), "u-ins");  // found by the provision label
  EXPECT_EQ(op.spec->procedure, "qelevent::init_service");
  EXPECT_EQ(op.spec->arguments.view(), arguments);  // what the store held, byte for byte
}

TEST_F(OperationReconcilerTest, KeepsWhatIsThere) {
  // An existing status, even an empty one, is kept; an operator label, even empty, ends the work.
  v1::Operation op = PutOperation({{v1::LabelOperator, ""}});
  op.status.emplace();
  ASSERT_FALSE(client_.UpdateStatus(op));
  store_.ClearWrites();
  store_.Inject(Injection{.verb = Verb::kList, .error = Error::New("must not list")});
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 5min);
  EXPECT_TRUE(store_.Writes().empty());
  const v1::Operation stored = Stored<v1::Operation>("op-1");
  ASSERT_TRUE(stored.status.has_value());
  EXPECT_EQ(stored.status->phase, "");
}

// Every way the lookup ends: the reason and phase written, whether the manager retries, and that
// no operator label (nor any copied label) reaches the store. Each case in a namespace of its own.
TEST_F(OperationReconcilerTest, LookupFailures) {
  int n = 0;
  for (const LookupCase& c : LookupCases()) {
    SCOPED_TRACE(c.what);
    const std::string ns = "case-" + std::to_string(n++);
    c.world(ns);
    PutOperation(c.labels, true, ns);
    Result<kube::ReconcileResult> result = Pass(ns);
    store_.ClearInjections();
    EXPECT_EQ(!result.has_value(), c.retried);
    if (!result.has_value()) EXPECT_EQ(result.error().Message(), c.reason);
    if (result.has_value()) EXPECT_EQ(result->requeue_after, c.requeue_after);
    const v1::Operation op = Stored<v1::Operation>("op-1", ns);
    ASSERT_TRUE(op.status.has_value());
    EXPECT_EQ(op.status->phase, c.phase);
    EXPECT_EQ(op.status->reason, c.reason);
    EXPECT_EQ(op.labels, c.labels);
  }
}

// An Operation the agent answered before the pass: whatever the lookup meets, its phase, reason
// and values stay as the agent wrote them, the manager retries as it would without the answer,
// and the failure is logged once at debug for two passes over the same version.
TEST_F(OperationReconcilerTest, AnAnswerIsNeverWrittenOver) {
  int n = 0;
  for (const LookupCase& c : LookupCases()) {
    const std::string ns = "answered-" + std::to_string(n++);
    c.world(ns);
    for (const std::string phase : {"done", "error", "cancelled"}) {
      SCOPED_TRACE(c.what + ", " + phase);
      v1::Operation op;
      op.name = "op-" + phase;
      op.namespace_ = ns;
      op.labels = c.labels;
      op.labels[v1::LabelOperationAgent] = "agent-1";
      op.spec.emplace(v1::OperationSpec{.procedure = "qelevent::init_service"});
      op = Put(std::move(op));
      op.status = Answer(phase, "by the agent", R"({"x":1})");
      ASSERT_FALSE(client_.UpdateStatus(op));
      const std::size_t debug_before = Logged(log::LevelDebug).size();
      OperationReconciler r(common_);
      for (int pass = 0; pass < 2; ++pass) {
        Result<kube::ReconcileResult> result = r.Reconcile({ns, op.name}, {});
        EXPECT_EQ(!result.has_value(), c.retried);
        if (!result.has_value()) EXPECT_EQ(result.error().Message(), c.reason);
        if (result.has_value()) EXPECT_EQ(result->requeue_after, c.requeue_after);
      }
      const v1::Operation stored = Stored<v1::Operation>(op.name, ns);
      ASSERT_TRUE(stored.status.has_value());
      EXPECT_EQ(stored.status->phase, phase);
      EXPECT_EQ(stored.status->reason, "by the agent");
      EXPECT_EQ(stored.status->values.view(), R"({"x":1})");
      EXPECT_EQ(stored.labels, op.labels);
      const std::vector<std::string> debug = Logged(log::LevelDebug);
      ASSERT_EQ(debug.size(), debug_before + 1);
      EXPECT_TRUE(debug.back().starts_with(
          "answered operation not addressed to its operator yet controller=Operation Operation=" +
          ns + "/" + op.name + " phase=" + phase + " error="))
          << debug.back();
    }
    store_.ClearInjections();
  }
}

// The answer stays while the operator labels are added once the operator instance is found; an
// "error" without the agent label is this reconciler's own and is written as before the answer.
TEST_F(OperationReconcilerTest, AnAnsweredOperationIsStillAddressed) {
  PutOperatorWorld();
  v1::Operation op =
      PutOperation({{v1::LabelProvision, "u-p"}, {v1::LabelOperationAgent, "agent-1"}});
  op.status = Answer("done", "", "[1]");
  ASSERT_FALSE(client_.UpdateStatus(op));
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  const v1::Operation stored = Stored<v1::Operation>("op-1");
  EXPECT_EQ(stored.labels.at(v1::LabelOperator), operator_.uid);
  EXPECT_EQ(stored.labels.at(v1::LabelOperatorReference), "opns_op");
  EXPECT_EQ(stored.status->phase, "done");
  EXPECT_EQ(stored.status->reason, "");
  EXPECT_EQ(stored.status->values.view(), "[1]");

  op = PutOperation({{v1::LabelProvision, "u-p"}}, true, "own-error");
  op.status = Answer("error", "earlier", "null");
  ASSERT_FALSE(client_.UpdateStatus(op));
  ASSERT_FALSE(Pass("own-error").has_value());
  EXPECT_EQ(Stored<v1::Operation>("op-1", "own-error").status->reason,
            "unable to lookup: instance not found");
}

// The operator reference "<namespace>_<name>" of an operator Instance in "opns": written up to the
// server's 63 characters; one longer fails the Operation for good with a reason naming key and
// value, and no operator label (nor any copied label) reaches the store.
TEST_F(OperationReconcilerTest, OperatorReferencesUpToTheLabelLimit) {
  PutSettings("operator", true);
  const std::map<std::string, std::string> by_provision = {{v1::LabelProvision, "u-p"}};
  for (const std::size_t length : {62U, 63U, 64U}) {
    SCOPED_TRACE(length);
    const std::string ns = "len-" + std::to_string(length);
    const std::string name(length - 5, 'o');
    PutInstance(ns, "ins", by_provision, {{"op", {"opns", name}}});
    const v1::Instance op_ins = PutInstance("opns", name, kDefinitionLabels("operator"));
    PutOperation(by_provision, true, ns);
    Result<kube::ReconcileResult> result = Pass(ns);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    const v1::Operation op = Stored<v1::Operation>("op-1", ns);
    ASSERT_TRUE(op.status.has_value());
    if (length <= 63) {
      EXPECT_EQ(op.labels.at(v1::LabelOperator), op_ins.uid);
      EXPECT_EQ(op.labels.at(v1::LabelOperatorReference), "opns_" + name);
      EXPECT_EQ(op.status->reason, "for agent to pick up");
      continue;
    }
    EXPECT_EQ(op.status->phase, "error");
    EXPECT_EQ(op.status->reason,
              "invalid value \"opns_" + name +
                  "\" of label service.qel.vorn/operatorreference: must be no more than 63 "
                  "characters");
    EXPECT_EQ(op.labels, by_provision);
  }
}

TEST_F(OperationReconcilerTest, SkippedDependenciesAreLogged) {
  PutInstance("ns", "ins", {{v1::LabelProvision, "u-p"}},
              {{"a", {"", "gone"}}, {"b", {"", "nosettings"}}, {"c", {"opns", "op"}}});
  // Settings whose lookup answers an API not-found are skipped with a warning too.
  PutInstance("ns", "nosettings", kDefinitionLabels("x"));
  store_.Inject(Injection{.verb = Verb::kList,
                          .kind = {"service.qel.vorn", "v1", "Settings"},
                          .error = kube::NewNotFound({"service.qel.vorn", "settings"}, "x"),
                          .times = 1});
  operator_ = PutInstance("opns", "op", kDefinitionLabels("operator"));
  PutSettings("operator", true);
  PutOperation({{v1::LabelProvision, "u-p"}});
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(Stored<v1::Operation>("op-1").labels.at(v1::LabelOperator), operator_.uid);
  const std::vector<std::string> warnings = Logged(log::LevelWarn);
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_TRUE(
      warnings[0].starts_with("error fetching instance looking for operator controller="
                              "Operation Operation=ns/op-1 error="))
      << warnings[0];
  EXPECT_TRUE(
      warnings[1].starts_with("error fetching settings looking for operator controller="
                              "Operation Operation=ns/op-1 instance=ns/nosettings error="))
      << warnings[1];
}

TEST_F(OperationReconcilerTest, DryRunSendsNothing) {
  PutOperatorWorld();
  PutOperation({{v1::LabelProvision, "u-p"}});
  common_.DryRun = true;
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
  const v1::Operation op = Stored<v1::Operation>("op-1");
  EXPECT_FALSE(op.status.has_value());
  EXPECT_FALSE(op.labels.contains(v1::LabelOperator));
  std::vector<std::string> info = Logged(log::LevelInfo);
  ASSERT_EQ(info.size(), 2U);
  EXPECT_TRUE(info[0].starts_with("update resource status ")) << info[0];
  EXPECT_TRUE(info[1].starts_with("update resource ")) << info[1];
}

// A teardown deletes its Operations once its Provision is released; one whose delete failed then
// is deleted by its own pass once it is answered and its Provision is gone. Every other stays.
TEST_F(OperationReconcilerTest, AnAnsweredOperationATeardownLeftBehindGoes) {
  v1::Provision live = NewProvision("live");
  live.namespace_ = "ns";
  live = Put(live);
  struct Case {
    std::string what;
    std::string event = "removed_service";
    std::string provision_uid = "u-gone";
    std::string provision_name;  // the name label, when set
    bool answered = true;
    bool owned = false;
    bool deleted;
  };
  const Case cases[] = {
      {.what = "provision gone", .deleted = true},
      {.what = "evict_node of a provision gone", .event = "evict_node", .deleted = true},
      {.what = "name label of a provision gone", .provision_name = "gone", .deleted = true},
      {.what = "the name made again with another uid", .provision_name = "live", .deleted = true},
      {.what = "provision there by uid", .provision_uid = live.uid, .deleted = false},
      {.what = "provision there by name",
       .provision_uid = live.uid,
       .provision_name = "live",
       .deleted = false},
      {.what = "not answered yet", .answered = false, .deleted = false},
      {.what = "owned", .owned = true, .deleted = false},
      {.what = "an event of the set-up", .event = "setup_service", .deleted = false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1::Operation op;
    op.name = "op-" + std::to_string(n++);
    op.namespace_ = "ns";
    op.labels = {{v1::LabelProvision, c.provision_uid},
                 {v1::LabelOperationEvent, c.event},
                 {v1::LabelOperationAgent, "agent-1"}};
    if (!c.provision_name.empty()) op.labels[v1::LabelProvisionName] = c.provision_name;
    if (c.owned) ASSERT_FALSE(reconciler::SetControllerReference(live, op, scheme_));
    op.spec.emplace(v1::OperationSpec{.procedure = "qelevent::" + c.event});
    op = Put(std::move(op));
    if (c.answered) {
      op.status = Answer("done", "", "{}");
      ASSERT_FALSE(client_.UpdateStatus(op));
    }
    OperationReconciler r(common_);
    (void)r.Reconcile({"ns", op.name}, {});
    v1::Operation stored;
    EXPECT_EQ(kube::IsNotFound(client_.Get({"ns", op.name}, stored)), c.deleted);
  }
}

TEST_F(OperationReconcilerTest, ReadFailures) {
  Result<kube::ReconcileResult> gone = Pass();  // no such Operation: a quiet end
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, kube::ReconcileResult{});
  store_.Inject(Injection{.verb = Verb::kGet, .error = Error::New("get refused"), .times = 1});
  Result<kube::ReconcileResult> failed = Pass();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "unable to fetch object: get refused");
}

TEST_F(OperationReconcilerTest, PassRecords) {
  PutOperatorWorld();
  PutOperation({{v1::LabelProvision, "u-p"}});
  ASSERT_TRUE(Pass().has_value());
  std::vector<std::string> trace;
  for (const log::Record& r : Records()) {
    if (r.level == log::LevelTrace && r.message.starts_with("reconcile"))
      trace.push_back(r.message);
  }
  EXPECT_EQ(trace,
            (std::vector<std::string>{"reconcile started", "reconcile finished successful"}));
}

}  // namespace
}  // namespace tessaly::controllers::service
