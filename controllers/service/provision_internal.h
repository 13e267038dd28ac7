// The working record of one Provision pass and its progress, shared by the files of the Provision
// reconciler's steps (provision_*.cpp) and their tests. Not for other reconcilers.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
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
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "base/log/log.h"
#include "companion/companion.h"
#include "controllers/service/provision_node_queue.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

class ignoredOutcomes;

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
  struct Entry {
    const std::string& key;
    const std::string& value;
  };
  // The same labels with the key of every entry set to its value, in their order.
  provisionLabels With(std::initializer_list<Entry> entries) const {
    LabelMap copy = *labels_;
    for (const Entry& entry : entries) copy[entry.key] = entry.value;
    return provisionLabels(namespace_, std::move(copy));
  }
  provisionLabels With(const std::string& key, const std::string& value) const {
    return With({{key, value}});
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

// The work of one cluster entry of the pass, from step 15 on. The entries point into the
// Provision's and the Config's lists, which keep their elements in place for the whole pass.
struct clusterWork {
  const v1::ClusterDefinition* def = nullptr;  // the cluster definition of the entry
  v1::ClusterProvision* clsPrv = nullptr;      // the Provision's cluster entry
  v1::ClusterConfig* clsCnf = nullptr;         // the Config's cluster entry matched to it
  v1::Cluster cluster;                         // the prepared Cluster; as written from step 16 on
  v1::Cluster clsBefore;                       // its snapshot: the base of its write
  std::vector<v1::Node> nodes;                 // the listed Nodes of prepared nodes (step 18)
  std::vector<v1::Endpoint> endpoints;         // the Endpoints written for it (step 17)
  // The nodes prepared in step 18 whose Node does not exist yet, to be made by their tasks.
  std::vector<std::shared_ptr<nodeData>> made;
  // `prvLabels` with the Cluster's UID: the labels of its Endpoints, Nodes and their DNS record
  // objects (from step 16).
  std::map<std::string, std::string> labels;
};

// One pass's working record; fields in the order of their first use.
struct provisionStepData {
  log::Logger log;
  v1::Provision prv;
  v1::Provision prvBefore;
  // The stored document of a Provision being deleted that does not decode (`prv` then holds its
  // metadata alone): the teardown's write of the finalizers edits it.
  std::shared_ptr<const std::string> prvDocument;
  // A step changed `prv` for its next write (ProvisionReconciler::flushProvision); the changes of
  // the steps that only compute (the vendor filled in by step 3, the entries of step 9) are not
  // written on their own.
  bool prvUnwritten = false;
  std::optional<v1::Config> cnf;
  std::optional<v1::Config> cnfBefore;
  v1::Definition def;
  std::unique_ptr<companion::Provision> companion = std::make_unique<companion::NoopProvision>();
  v1::Settings set;
  std::optional<v1::Instance> ins;
  std::optional<v1::Instance> insBefore;
  std::map<ClusterKey, clusterWork> cls;       // the work of every prepared cluster entry (step 15)
  std::map<std::string, ClusterKey> clusters;  // the written Clusters by name (step 16)
  provisionLabels prvLabels;
  std::map<std::string, v1::Provision> prvDeps;
  provisionFlagLookup lookup;
  std::optional<v1::Operator> opDef;
  // The outcomes of the companion hooks of this pass in call order; an absent outcome is null.
  std::vector<std::unique_ptr<companion::ProvisionOperation>> ops;
  nodeQueues nodeQueue;  // the node tasks of steps 18 and 21
  // The changed outcomes the reconciler warned about, kept across its passes; none outside a
  // reconciler's pass (every changed outcome is then logged).
  ignoredOutcomes* ignored = nullptr;
  // Set when a write waits (ProvisionReconciler::RecordTargetsWait): the pass runs again after
  // this long.
  std::optional<std::chrono::nanoseconds> retryAfter;

  // The Cluster recorded under that name in step 16, or null.
  const v1::Cluster* ClusterNamed(const std::string& name) const {
    auto it = clusters.find(name);
    if (it == clusters.end()) return nullptr;
    auto work = cls.find(it->second);
    return work == cls.end() ? nullptr : &work->second.cluster;
  }
};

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
