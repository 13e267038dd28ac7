// The working record of one Provision pass and its companions, shared by the files of the
// Provision reconciler's steps (provision_*.cpp) and their tests. Not for other reconcilers.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "base/log/log.h"
#include "companion/companion.h"
#include "controllers/service/provision_node_queue.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/jsonschema/jsonschema.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

// A Cluster of the pass is known by the position of its entry in the Provision's `clusters`: stable
// for the whole pass, whatever the Cluster's name (empty until the server generated it).
using ClusterKey = std::size_t;

// The namespace and labels of every object derived from the Provision. Adding a key makes a new
// value with its own map; a map handed out earlier never changes.
class provisionLabels {
 public:
  using LabelMap = std::map<std::string, std::string>;

  provisionLabels() : labels_(std::make_shared<const LabelMap>()) {}
  provisionLabels(std::string ns, LabelMap labels)
      : namespace_(std::move(ns)), labels_(std::make_shared<const LabelMap>(std::move(labels))) {}

  const std::string& Namespace() const noexcept { return namespace_; }
  const LabelMap& Labels() const noexcept { return *labels_; }
  // The same labels with `key` set to `value`.
  provisionLabels With(const std::string& key, const std::string& value) const {
    LabelMap copy = *labels_;
    copy[key] = value;
    return provisionLabels(namespace_, std::move(copy));
  }

 private:
  std::string namespace_;
  std::shared_ptr<const LabelMap> labels_;  // never null
};

// Where setting and flag values come from; each is a JSON object of decoded values by name.
struct provisionFlagLookup {
  std::optional<nlohmann::json> user;  // the Provision's settings; none when it has none
  nlohmann::json settings = nlohmann::json::object();  // the resolved instance settings
  nlohmann::json env = nlohmann::json::object();       // the layered Environment values
};

// One pass's working record; fields in the order of their first use.
struct provisionStepData {
  log::Logger log;
  v1::Provision prv;
  v1::Provision prvBefore;
  std::optional<v1::Config> cnf;
  std::optional<v1::Config> cnfBefore;
  v1::Definition def;
  std::unique_ptr<companion::Provision> companion = std::make_unique<companion::NoopProvision>();
  v1::Settings set;
  std::optional<v1::Instance> ins;
  std::optional<v1::Instance> insBefore;
  std::map<ClusterKey, v1::Cluster> clsBefore;
  std::map<ClusterKey, v1::Cluster> clsPrepared;  // the prepared Clusters themselves (step 15)
  std::map<ClusterKey, v1::ClusterProvision> clsPrv;
  std::map<ClusterKey, v1::ClusterConfig> clsCnf;
  std::map<std::string, v1::Cluster> clusters;
  std::map<ClusterKey, std::vector<v1::Node>> nodes;
  std::map<ClusterKey, std::vector<v1::Endpoint>> endpoints;
  provisionLabels prvLabels;
  std::map<std::string, v1::Provision> prvDeps;
  provisionFlagLookup lookup;
  std::optional<v1::Operator> opDef;
  // The outcomes of the companion hooks of this pass in call order; an absent outcome is null.
  std::vector<std::unique_ptr<companion::ProvisionOperation>> ops;
  nodeQueues nodeQueue;  // the node tasks of steps 18 and 21
};

// Whether the object is being deleted (a deletion timestamp that is not the zero time).
bool beingDeleted(const kube::Object& object);
bool beingDeleted(const v1::Provision& prv);

// The progress of the pass from its step data, or -1 for nothing to show. Reads only.
class provisionProgress {
 public:
  explicit provisionProgress(const provisionStepData& data) : d_(data) {}

  int Calculate() const;

  int setup() const;
  int teardown() const;
  bool hasInit() const;
  int instance() const;
  int clusters() const;
  int cluster(const v1::Cluster* cluster) const;
  int endpoints() const;
  int endpoint(const v1::Endpoint* endpoint) const;
  int nodes() const;
  int node(const v1::Node* node) const;
  int ops() const;
  int op(const companion::ProvisionOperation* outcome) const;

 private:
  const provisionStepData& d_;
};

// The progress text of a status for the progress value `v` of Calculate.
void applyProgressText(v1::ProvisionStatus& status, int v);

}  // namespace tessaly::controllers::service

namespace tessaly::controllers::service {

// One companion hook call: a hook error ends the caller unwrapped; the outcome (also an absent
// one) joins `ops` before it is examined; the error of handleCompanionOperationStatus ends the
// caller.
Error companionCall(provisionStepData& data, companion::HookResult result);

}  // namespace tessaly::controllers::service

// ---- the element lookup: finding a derived object whose name the server generated ----------

namespace tessaly::controllers::service {

struct elementQuery {
  std::string name;                           // the recorded name; empty: find it by its labels
  std::string namespace_;                     // empty with all_namespaces
  std::map<std::string, std::string> labels;  // the lookup labels
  std::string element;              // the element key; empty: no element label (the Instance)
  bool keep_element_label = false;  // dependency provisions carry it on
  bool deleting = false;
};

enum class elementSource {
  kRecorded,  // read by its recorded name
  kListed,    // the one object with the lookup labels
  kNew,     // none: a new object to prepare (its snapshot is empty, so its first write creates it)
  kAbsent,  // the recorded object could not be read while the Provision is being deleted
};

// Finds the object of a query into `object`, with its snapshot. A failed read of the recorded name
// is `read_error` of the read's error (ignored while deleting: kAbsent with empty objects); a
// failed listing is `lookup_error` of its error; more than one listed object is NotSingleResult. A
// new object carries the element label; an object read by its recorded name loses it (unless kept).
template <reconciler::Kind T, class L>
Result<elementSource> findElement(const reconciler::CommonReconciler& rec, std::stop_token stop,
                                  const elementQuery& q, T& object, T& snapshot,
                                  const std::function<Error(const Error&)>& read_error,
                                  const std::function<Error(const Error&)>& lookup_error) {
  object = T{};
  snapshot = T{};
  if (!q.name.empty()) {
    if (Error err =
            rec.GetWithCopy(stop, kube::ObjectKey{q.namespace_, q.name}, object, snapshot)) {
      object = T{};
      snapshot = T{};
      if (q.deleting) return elementSource::kAbsent;
      return Fail(read_error(err));
    }
    if (!q.element.empty() && !q.keep_element_label) object.labels.erase(v1::LabelElement);
    return elementSource::kRecorded;
  }
  L list;
  kube::ListOptions options;
  options.namespace_ = q.namespace_;
  options.labels = q.labels;
  if (!q.element.empty()) options.labels[v1::LabelElement] = q.element;
  if (Error err = rec.Client->List(list, options, stop)) return Fail(lookup_error(err));
  if (list.items.size() > 1) return Fail(objerror::NotSingleResult(list));
  if (list.items.size() == 1) {
    object = list.items.front();
    snapshot = object;
    return elementSource::kListed;
  }
  if (!q.element.empty()) object.labels[v1::LabelElement] = q.element;
  return elementSource::kNew;
}

}  // namespace tessaly::controllers::service

// ---- settings validation and resolution -------------------------------------------------------

namespace tessaly::controllers::service {

// Validates a raw JSON document against a raw JSON schema (absent: "{}" each); `path` names the
// document in the messages.
Error validateSettings(const v1::RawJson& schema, const v1::RawJson& document,
                       const std::string& path);
// The failures of one document, each as path + field + description, sorted, joined by ", ".
std::string prettierSchemaValidationError(const std::string& path,
                                          const std::vector<jsonschema::Failure>& failures);
// The layered Environment values of the Provision's definition vendor (a JSON object).
Result<nlohmann::json> getDefinitionEnv(std::stop_token stop, kube::Client& client,
                                        const v1::Provision& prv);
// The values of setting definitions from their schema defaults and sources.
Result<nlohmann::json> resolveSettings(const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                       const nlohmann::json& env,
                                       const std::optional<nlohmann::json>& user,
                                       const std::string& uid,
                                       std::optional<nlohmann::json> result = std::nullopt);
// The values of assigned flags.
Result<std::vector<v1::NodeFlag>> resolveNodeFlags(
    const std::vector<v1::Opt<v1::AssignedFlag>>& flags, const nlohmann::json& explicit_values,
    const nlohmann::json& settings, const nlohmann::json& env,
    const std::vector<std::string>& required_names);

}  // namespace tessaly::controllers::service
