// The companion: the party the Provision reconciler consults around the lifecycle of a service and
// of each of its nodes. Each hook returns an outcome that lets the reconciler proceed, wait or
// fail.
//
// What callers rely on: a hook's error stops the caller's step; otherwise the outcome's status
// decides ("error" fails for good with the description, "success" proceeds with the values,
// "waiting" and the empty status wait with the description); an error from `Status` means the
// outcome could not be determined. A hook may return no outcome and no error: nothing to wait for,
// the caller proceeds as for "success". Hooks are called again in every later pass, and a companion
// answers a repeated event from what it did the first time.
//
// A companion is made for one reconcile pass of one Provision and used by that pass alone.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/record/named_string.h"
#include "utils/error/error.h"

namespace tessaly::service::v1 {
struct Cluster;
struct Definition;
struct Instance;
struct Node;
struct Provision;
}  // namespace tessaly::service::v1

namespace tessaly::companion {

TESSALY_NAMED_STRING(ProvisionOperationStatus);
inline const ProvisionOperationStatus ProvisionOperationStatusSuccess{"success"};
inline const ProvisionOperationStatus ProvisionOperationStatusWaiting{"waiting"};
inline const ProvisionOperationStatus ProvisionOperationStatusError{"error"};
// No verdict yet: the agent has the task but reported nothing, or its report cannot be read.
inline const ProvisionOperationStatus ProvisionOperationStatusNone{""};

// What `Status` of an outcome gives.
struct OperationStatus {
  ProvisionOperationStatus status;
  std::string description;  // a human-readable reason; empty when nothing to say
  std::shared_ptr<const nlohmann::json> values;  // a JSON object of result values; null when none
  Error error;                                   // set only when the outcome cannot be determined
};

// The outcome of one hook. `Status` reads only what the hook captured.
class ProvisionOperation {
 public:
  virtual ~ProvisionOperation() = default;
  virtual OperationStatus Status() const = 0;
};

// A hook's answer: an outcome, none (nothing to wait for), or an error.
using HookResult = Result<std::unique_ptr<ProvisionOperation>>;

using NodeList = std::vector<service::v1::Node>;
// What the service hooks are shown of the Clusters and Nodes of a pass: the objects the pass holds,
// not copies of them (a hook needs them only for the operation it may make).
using ClusterRefs = std::vector<std::reference_wrapper<const service::v1::Cluster>>;
using NodeRefs = std::vector<std::reference_wrapper<const service::v1::Node>>;

// The hooks in the order of the lifecycle. Each takes the pass's stop token, the Provision's
// Definition, the Provision and its Instance.
class Provision {
 public:
  virtual ~Provision() = default;

  // Before the instance and the clusters are written.
  virtual HookResult ServiceUpBefore(std::stop_token stop, const service::v1::Definition& def,
                                     const service::v1::Provision& prov,
                                     const service::v1::Instance& ins) = 0;
  // After the clusters, endpoints and nodes are written.
  virtual HookResult ServiceUpAfter(std::stop_token stop, const service::v1::Definition& def,
                                    const service::v1::Provision& prov,
                                    const service::v1::Instance& ins, const ClusterRefs& clusters,
                                    const NodeRefs& nodes) = 0;
  // Before and after one node is written.
  virtual HookResult NodeUpBefore(std::stop_token stop, const service::v1::Definition& def,
                                  const service::v1::Provision& prov,
                                  const service::v1::Instance& ins,
                                  const service::v1::Cluster& cluster,
                                  const service::v1::Node& node) = 0;
  virtual HookResult NodeUpAfter(std::stop_token stop, const service::v1::Definition& def,
                                 const service::v1::Provision& prov,
                                 const service::v1::Instance& ins,
                                 const service::v1::Cluster& cluster,
                                 const service::v1::Node& node) = 0;
  // While the Provision is being deleted: before anything is torn down, and after nodes and
  // endpoints are gone.
  virtual HookResult ServiceDownBefore(std::stop_token stop, const service::v1::Definition& def,
                                       const service::v1::Provision& prov,
                                       const service::v1::Instance& ins,
                                       const ClusterRefs& clusters, const NodeRefs& nodes) = 0;
  virtual HookResult ServiceDownAfter(std::stop_token stop, const service::v1::Definition& def,
                                      const service::v1::Provision& prov,
                                      const service::v1::Instance& ins) = 0;
  // Before and after one node is deleted.
  virtual HookResult NodeDownBefore(std::stop_token stop, const service::v1::Definition& def,
                                    const service::v1::Provision& prov,
                                    const service::v1::Instance& ins,
                                    const service::v1::Cluster& cluster,
                                    const service::v1::Node& node) = 0;
  virtual HookResult NodeDownAfter(std::stop_token stop, const service::v1::Definition& def,
                                   const service::v1::Provision& prov,
                                   const service::v1::Instance& ins,
                                   const service::v1::Cluster& cluster,
                                   const service::v1::Node& node) = 0;

  // The nodes of the Provision that this companion was told of and whose removal it has not heard
  // answered "success": a node whose Node is gone is asked NodeDownAfter until it is. Each Node
  // holds what the companion knows of it (name, namespace, UID, its cluster's name in the spec).
  // A companion that keeps nothing knows of none.
  virtual Result<NodeList> NodesNotRemoved(std::stop_token stop,
                                           const service::v1::Provision& prov);
  // The names of the Provision's Nodes whose going down this companion was told of (evicted or
  // removed): such a Node is on its way out and is never taken for an entry again. A companion
  // that keeps nothing knows of none.
  virtual Result<std::set<std::string>> NodesGoingDown(std::stop_token stop,
                                                       const service::v1::Provision& prov);
};

// Lets every event pass at once: "success", no description, no values.
class NoopProvisionOperation : public ProvisionOperation {
 public:
  OperationStatus Status() const override;
};

// Every hook ignores its arguments and answers a NoopProvisionOperation. The default companion.
class NoopProvision : public Provision {
 public:
  HookResult ServiceUpBefore(std::stop_token, const service::v1::Definition&,
                             const service::v1::Provision&, const service::v1::Instance&) override;
  HookResult ServiceUpAfter(std::stop_token, const service::v1::Definition&,
                            const service::v1::Provision&, const service::v1::Instance&,
                            const ClusterRefs&, const NodeRefs&) override;
  HookResult NodeUpBefore(std::stop_token, const service::v1::Definition&,
                          const service::v1::Provision&, const service::v1::Instance&,
                          const service::v1::Cluster&, const service::v1::Node&) override;
  HookResult NodeUpAfter(std::stop_token, const service::v1::Definition&,
                         const service::v1::Provision&, const service::v1::Instance&,
                         const service::v1::Cluster&, const service::v1::Node&) override;
  HookResult ServiceDownBefore(std::stop_token, const service::v1::Definition&,
                               const service::v1::Provision&, const service::v1::Instance&,
                               const ClusterRefs&, const NodeRefs&) override;
  HookResult ServiceDownAfter(std::stop_token, const service::v1::Definition&,
                              const service::v1::Provision&, const service::v1::Instance&) override;
  HookResult NodeDownBefore(std::stop_token, const service::v1::Definition&,
                            const service::v1::Provision&, const service::v1::Instance&,
                            const service::v1::Cluster&, const service::v1::Node&) override;
  HookResult NodeDownAfter(std::stop_token, const service::v1::Definition&,
                           const service::v1::Provision&, const service::v1::Instance&,
                           const service::v1::Cluster&, const service::v1::Node&) override;
};

}  // namespace tessaly::companion
