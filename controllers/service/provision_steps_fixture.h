// The Provision reconciler's passes over the in-memory API: the fixture, the services it
// provisions and a companion whose answers a test scripts. Shared by the test files of the pass
// and of the teardown.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/labels.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/settings.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_companion.h"
#include "kube/apistore/store.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {

namespace kubefed = ::tessaly::kubefed::v1alpha1;
using namespace std::chrono_literals;

inline const std::string kDone = "ok:";  // phase "ok", no reason: the pass ran to its end

// The service: an own dependency (pg), an operator dependency (op) and two clusters with endpoints.
constexpr const char* kShopSpec = R"({"name":"shop","version":"1.0.0",
  "labels":{"tier":"frontend"},
  "settings":[{"name":"plan","from":["user"],"schema":{"type":"string","default":"gold"}}],
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "dependencies":{"db":{"vendor":"vendor","name":"pg","settings":[{"name":"plan","from":"setting","setting":"plan"}]},
                  "op":{"vendor":"vendor","name":"op"}},
  "clusters":[
    {"name":"db","sizing":{"initial":1,"minimum":1,"maximum":1},
     "provides":[{"name":"web","network":"direct","labels":{"ep":"web"},
                  "servicespec":{"ports":[{"port":80}]}}]},
    {"name":"shop-cache","sizing":{"initial":1,"minimum":1,"maximum":1},
     "provides":[{"name":"admin","network":"direct","servicespec":{"ports":[{"port":81}]}}]}]})";
constexpr const char* kPgSpec = R"({"name":"pg","version":"1.0.0",
  "settings":[{"name":"plan","from":["user"],"schema":{"type":"string"}}],
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"main","sizing":{"initial":1,"minimum":1,"maximum":1}}]})";
constexpr const char* kOpSpec = R"({"name":"op","version":"1.0.0",
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"ctl","sizing":{"initial":1,"minimum":1,"maximum":1}}],
  "operator":{"version":"1.0","flags":[{"key":"zone","value":"eu","to":"label"}]}})";

// An outcome with a fixed status.
class Outcome : public companion::ProvisionOperation {
 public:
  explicit Outcome(companion::ProvisionOperationStatus status) : status_(std::move(status)) {}
  companion::OperationStatus Status() const override {
    companion::OperationStatus s;
    s.status = status_;
    s.description = "for the agent";
    return s;
  }

 private:
  companion::ProvisionOperationStatus status_;
};

// What a hook of the scripted companion answers: an outcome of that status, no outcome, or an
// error of the hook itself. A hook the script does not name answers "success".
struct Answer {
  enum Kind { kStatus, kNothing, kHookError } kind = kStatus;
  companion::ProvisionOperationStatus status = companion::ProvisionOperationStatusSuccess;
};
using Script = std::map<std::string, Answer>;

// What the scripted companion was told of nodes across passes, as an agent would keep it: the
// nodes of every node hook, those told of going down (NodeDownBefore or NodeDownAfter) and those
// whose NodeDownAfter let the teardown go on.
struct ToldNodes {
  std::map<std::pair<std::string, std::string>, v1::Node> nodes;  // by Provision UID and name
  std::set<std::pair<std::string, std::string>> down;
  std::set<std::pair<std::string, std::string>> removed;
};

// A companion that answers each hook as the script says and keeps the names of the hooks called.
class ScriptedCompanion : public companion::NoopProvision {
 public:
  ScriptedCompanion(const Script* script, std::vector<std::string>* calls, ToldNodes* told)
      : script_(script), calls_(calls), told_(told) {}
  Result<companion::NodeList> NodesNotRemoved(std::stop_token, const v1::Provision& prv) override {
    companion::NodeList out;
    for (const auto& [key, node] : told_->nodes) {
      if (key.first == prv.uid && !told_->removed.contains(key)) out.push_back(node);
    }
    return out;
  }
  Result<std::set<std::string>> NodesGoingDown(std::stop_token, const v1::Provision& prv) override {
    std::set<std::string> out;
    for (const auto& [uid, name] : told_->down) {
      if (uid == prv.uid) out.insert(name);
    }
    return out;
  }
  companion::HookResult ServiceUpBefore(std::stop_token, const v1::Definition&,
                                        const v1::Provision&, const v1::Instance&) override {
    return Reply("ServiceUpBefore");
  }
  companion::HookResult ServiceUpAfter(std::stop_token, const v1::Definition&, const v1::Provision&,
                                       const v1::Instance&, const companion::ClusterRefs&,
                                       const companion::NodeRefs&) override {
    return Reply("ServiceUpAfter");
  }
  companion::HookResult NodeUpBefore(std::stop_token, const v1::Definition&,
                                     const v1::Provision& prv, const v1::Instance&,
                                     const v1::Cluster&, const v1::Node& node) override {
    return ReplyNode("NodeUpBefore", prv, node);
  }
  companion::HookResult NodeUpAfter(std::stop_token, const v1::Definition&,
                                    const v1::Provision& prv, const v1::Instance&,
                                    const v1::Cluster&, const v1::Node& node) override {
    return ReplyNode("NodeUpAfter", prv, node);
  }
  companion::HookResult ServiceDownBefore(std::stop_token, const v1::Definition&,
                                          const v1::Provision&, const v1::Instance&,
                                          const companion::ClusterRefs&,
                                          const companion::NodeRefs&) override {
    return Reply("ServiceDownBefore");
  }
  companion::HookResult ServiceDownAfter(std::stop_token, const v1::Definition&,
                                         const v1::Provision&, const v1::Instance&) override {
    return Reply("ServiceDownAfter");
  }
  companion::HookResult NodeDownBefore(std::stop_token, const v1::Definition&,
                                       const v1::Provision& prv, const v1::Instance&,
                                       const v1::Cluster&, const v1::Node& node) override {
    return ReplyNode("NodeDownBefore", prv, node);
  }
  companion::HookResult NodeDownAfter(std::stop_token, const v1::Definition&,
                                      const v1::Provision& prv, const v1::Instance&,
                                      const v1::Cluster&, const v1::Node& node) override {
    return ReplyNode("NodeDownAfter", prv, node);
  }

 private:
  companion::HookResult Reply(const std::string& hook) {
    calls_->push_back(hook);
    auto it = script_->find(hook);
    const Answer answer = it == script_->end() ? Answer{} : it->second;
    switch (answer.kind) {
      case Answer::kNothing:
        return std::unique_ptr<companion::ProvisionOperation>();
      case Answer::kHookError:
        return Fail(Error::New("hook " + hook + " broke"));
      case Answer::kStatus:
        break;
    }
    return std::unique_ptr<companion::ProvisionOperation>(std::make_unique<Outcome>(answer.status));
  }
  companion::HookResult ReplyNode(const std::string& hook, const v1::Provision& prv,
                                  const v1::Node& node) {
    if (!node.uid.empty()) told_->nodes[{prv.uid, node.name}] = node;
    if (hook.starts_with("NodeDown")) told_->down.insert({prv.uid, node.name});
    companion::HookResult result = Reply(hook);
    if (hook == "NodeDownAfter" && result &&
        (!*result || (*result)->Status().status == companion::ProvisionOperationStatusSuccess)) {
      told_->removed.insert({prv.uid, node.name});
    }
    return result;
  }
  const Script* script_;
  std::vector<std::string>* calls_;
  ToldNodes* told_;
};

class ProvisionStepsTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    ASSERT_FALSE(kubefed::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    ASSERT_FALSE(qel::v1alpha1::AddToScheme(scheme_));  // registered, not served
    common_.Client = &client_;
    common_.Log = log_.With("controller", "Provision");
    common_.Scheme = &scheme_;
    common_.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&client_)};
    merger_ = merger;
    companion_ = [this](kube::Client*, const kube::Scheme*, log::Logger, bool) {
      ++companions_made_;
      return std::unique_ptr<companion::Provision>(
          std::make_unique<ScriptedCompanion>(&script_, &calls_, &told_));
    };
    ReadyDefinition(kPgSpec, "pg-1");
    ReadyDefinition(kOpSpec, "op-1");
    ReadyDefinition(kShopSpec, "shop-1");
  }

  // The reconciler of a pass, with the fixture's companion (`companion_`) and another client or
  // logger where `common` gives them.
  ProvisionReconciler Reconciler(const reconciler::CommonReconciler& common) const {
    ProvisionReconciler r(common, "cluster.local", merger_);
    r.EventCompanion = companion_;
    // No Node or Endpoint reconciler runs here to take the element labels off (the pass does) or
    // to show the addresses a DNS record waits for.
    r.ElementLabelWait = {};
    r.RecordTargetsWait = {};
    return r;
  }
  ProvisionReconciler Reconciler() const { return Reconciler(common_); }

  void ReadyDefinition(std::string_view spec_json, const std::string& name) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    Error err = record::json::Unmarshal(spec_json, def.spec.emplace());
    ASSERT_FALSE(err) << err.Message();
    Put(def);
    DefinitionReconciler r(common_, merger_);
    auto result = r.Reconcile({"vendor", name}, {});
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    def = Stored<v1::Definition>(name, "vendor");
    ASSERT_EQ(def.status ? def.status->phase.str() : "", "ready") << def.status->reason;
  }
  v1::Provision PutProvision(const std::string& name, const std::string& ns,
                             const std::string& spec_json = "{}") {
    v1::Provision prv;
    prv.name = name;
    prv.namespace_ = ns;
    Error err = record::json::Unmarshal(spec_json, prv.spec.emplace());
    EXPECT_FALSE(err) << err.Message();
    prv.spec->vendor = "vendor";
    prv.spec->name = "shop";
    return Put(prv);
  }
  v1::Provision Quiet(const std::string& name, const std::string& ns) {
    ProvisionReconciler r = Reconciler();
    auto result = r.Reconcile({ns, name}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    return Stored<v1::Provision>(name, ns);
  }
  // Runs a pass over a Provision being deleted, which succeeds; whether the Provision went.
  bool PassTakesItAway(const std::string& name, const std::string& ns) {
    ProvisionReconciler r = Reconciler();
    auto result = r.Reconcile({ns, name}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    v1::Provision gone;
    return result.has_value() && kube::IsNotFound(client_.Get({ns, name}, gone));
  }
  static std::string Reason(const v1::Provision& p) { return p.status ? p.status->reason : ""; }
  // "phase:reason" of the status.
  static std::string Outcome(const v1::Provision& p) {
    return p.status ? p.status->phase.str() + ":" + p.status->reason : "";
  }
  static std::string Phase(const v1::Provision& p) { return p.status ? p.status->phase.str() : ""; }

  // Deletes the object for good: the finalizer that holds it for the teardown goes first.
  template <class T>
  void DeleteForGood(T object) {
    object.finalizers.clear();
    ASSERT_FALSE(client_.Update(object));
    ASSERT_FALSE(client_.Delete(object));
  }
  // Whether the write is one by which a teardown releases an object it held.
  static bool IsRelease(const kube::testing::WriteRecord& w) {
    return w.verb == kube::testing::Verb::kUpdate &&
           (w.kind.kind == "Instance" || w.kind.kind == "Cluster" || w.kind.kind == "Node" ||
            w.kind.kind == "Endpoint");
  }

  // Puts a Provision whose settings break the schema, deletes it after its first pass and
  // expects the next pass to release it without a companion.
  void AStoppedProvisionGoesWhenDeleted(const std::string& ns);

  reconciler::CommonReconciler common_;
  std::shared_ptr<const merge::Definition> merger_;
  // Makes the companion of every pass: a ScriptedCompanion over script_, calls_ and told_ unless a
  // test sets another.
  eventCompanionFactory companion_;
  Script script_;
  std::vector<std::string> calls_;
  ToldNodes told_;
  int companions_made_ = 0;
};

}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
