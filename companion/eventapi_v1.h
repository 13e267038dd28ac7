// The event companion: hands each lifecycle event of a Provision to an outside agent as one
// service-group Operation and reads the agent's outcome back from it.
//
// Each hook finds the event's Operation (labelled with the Provision's UID, the procedure name and,
// for node events, the node's name) or creates it: generated name after the Provision's spec name,
// owned by the Provision, procedure "qelevent::" and the procedure name, the event's task request
// as JSON arguments. The create goes straight to the API server; in dry run nothing is created: the
// hook logs the Operation it would create and answers "waiting". An Operation is never changed or
// deleted here; a later call of the same hook reports from the one it finds.
//
// What the agent does: it sets the label service.qel.vorn/operationagent when it takes an Operation
// on, and reports in the status the phase "done" (success), "error" or "cancelled" (failure) or any
// other phase while it works, with optional `values`, a JSON object.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "apis/service/v1/operation.h"
#include "base/log/log.h"
#include "companion/companion.h"
#include "kube/client/client.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::companion {

// "qelevent::" and the procedure name: the spec procedure of the event companion's Operations.
std::string qelProcedure(std::string_view procedure);

// The outcome of a hook that found or created an Operation, read from the copy taken then.
class EventapiV1Operation : public ProvisionOperation {
 public:
  EventapiV1Operation(service::v1::Operation op, log::Logger logger)
      : operation(std::move(op)), log(std::move(logger)) {}
  OperationStatus Status() const override;

  service::v1::Operation operation;
  log::Logger log;
};

// An outcome that is always "waiting" with its description: NodeUpAfter's while the node is not
// ready for its setup task, and that of every hook that would create its Operation in dry run.
class EventapiV1Prerequisites : public ProvisionOperation {
 public:
  explicit EventapiV1Prerequisites(std::string text) : description(std::move(text)) {}
  OperationStatus Status() const override;

  ProvisionOperationStatus status = ProvisionOperationStatusWaiting;
  std::string description;
};

// The node's readiness for its setup task: empty when ready, else why not ("node %s has no status
// yet", "... has no ip yet", "... has no fqdn yet", "... is not scheduled yet", "... is not running
// yet").
std::string prerequisitesSetupNodeReady(const service::v1::Node& node);

class EventapiV1 : public Provision {
 public:
  // The manager's client (reads from the informer cache, writes to the API server). Not owned.
  kube::Client* Client = nullptr;
  // The type registry, for the owner reference. Not owned.
  const kube::Scheme* Scheme = nullptr;
  // The pass's logger with `companion` = "v1".
  log::Logger Log;
  // Nothing is created: a hook without its Operation logs what it would create ("dry run, event
  // task not created") and answers "waiting".
  bool DryRun = false;

  HookResult ServiceUpBefore(std::stop_token stop, const service::v1::Definition& def,
                             const service::v1::Provision& prov,
                             const service::v1::Instance& ins) override;
  HookResult ServiceUpAfter(std::stop_token stop, const service::v1::Definition& def,
                            const service::v1::Provision& prov, const service::v1::Instance& ins,
                            const ClusterRefs& clusters, const NodeRefs& nodes) override;
  HookResult NodeUpBefore(std::stop_token stop, const service::v1::Definition& def,
                          const service::v1::Provision& prov, const service::v1::Instance& ins,
                          const service::v1::Cluster& cluster,
                          const service::v1::Node& node) override;
  HookResult NodeUpAfter(std::stop_token stop, const service::v1::Definition& def,
                         const service::v1::Provision& prov, const service::v1::Instance& ins,
                         const service::v1::Cluster& cluster,
                         const service::v1::Node& node) override;
  HookResult ServiceDownBefore(std::stop_token stop, const service::v1::Definition& def,
                               const service::v1::Provision& prov, const service::v1::Instance& ins,
                               const ClusterRefs& clusters, const NodeRefs& nodes) override;
  HookResult ServiceDownAfter(std::stop_token stop, const service::v1::Definition& def,
                              const service::v1::Provision& prov,
                              const service::v1::Instance& ins) override;
  HookResult NodeDownBefore(std::stop_token stop, const service::v1::Definition& def,
                            const service::v1::Provision& prov, const service::v1::Instance& ins,
                            const service::v1::Cluster& cluster,
                            const service::v1::Node& node) override;
  HookResult NodeDownAfter(std::stop_token stop, const service::v1::Definition& def,
                           const service::v1::Provision& prov, const service::v1::Instance& ins,
                           const service::v1::Cluster& cluster,
                           const service::v1::Node& node) override;
  // The nodes named by the Provision's node-event Operations whose removed_node Operation is not
  // "done", each with the UID, labels, annotations and cluster name its latest request told (a
  // node no request told a UID of was never made, and is left out).
  Result<NodeList> NodesNotRemoved(std::stop_token stop,
                                   const service::v1::Provision& prov) override;
  // The nodes named by the Provision's evict_node and removed_node Operations, whatever their
  // phase.
  Result<std::set<std::string>> NodesGoingDown(std::stop_token stop,
                                               const service::v1::Provision& prov) override;

  // The request builders: each fills its event's request, encodes it and creates the Operation.
  Result<service::v1::Operation> createOperationInitService(std::stop_token stop,
                                                            const service::v1::Definition& def,
                                                            const service::v1::Provision& prov,
                                                            const service::v1::Instance& ins);
  Result<service::v1::Operation> createOperationSetupService(
      std::stop_token stop, const service::v1::Definition& def, const service::v1::Provision& prov,
      const service::v1::Instance& ins, const ClusterRefs& clusters, const NodeRefs& nodes);
  Result<service::v1::Operation> createOperationEvictService(
      std::stop_token stop, const service::v1::Definition& def, const service::v1::Provision& prov,
      const service::v1::Instance& ins, const ClusterRefs& clusters, const NodeRefs& nodes);
  Result<service::v1::Operation> createOperationRemovedService(std::stop_token stop,
                                                               const service::v1::Definition& def,
                                                               const service::v1::Provision& prov,
                                                               const service::v1::Instance& ins);
  Result<service::v1::Operation> createOperationInitNode(std::stop_token stop,
                                                         const service::v1::Definition& def,
                                                         const service::v1::Provision& prov,
                                                         const service::v1::Instance& ins,
                                                         const service::v1::Cluster& cluster,
                                                         const service::v1::Node& node);
  Result<service::v1::Operation> createOperationSetupNode(std::stop_token stop,
                                                          const service::v1::Definition& def,
                                                          const service::v1::Provision& prov,
                                                          const service::v1::Instance& ins,
                                                          const service::v1::Cluster& cluster,
                                                          const service::v1::Node& node);
  Result<service::v1::Operation> createOperationEvictNode(std::stop_token stop,
                                                          const service::v1::Definition& def,
                                                          const service::v1::Provision& prov,
                                                          const service::v1::Instance& ins,
                                                          const service::v1::Cluster& cluster,
                                                          const service::v1::Node& node);
  Result<service::v1::Operation> createOperationRemovedNode(std::stop_token stop,
                                                            const service::v1::Definition& def,
                                                            const service::v1::Provision& prov,
                                                            const service::v1::Instance& ins,
                                                            const service::v1::Cluster& cluster,
                                                            const service::v1::Node& node);

 private:
  // Creates the event's Operation (a node event's when `node` is given) from its request text, or
  // returns the error of building that text.
  Result<service::v1::Operation> createOperation(std::stop_token stop,
                                                 const service::v1::Provision& prov,
                                                 const service::v1::Node* node,
                                                 std::string_view procedure,
                                                 Result<std::string> arguments);
  // The event's one Operation, none, or "multiple commands for <procedure> ...".
  Result<std::optional<service::v1::Operation>> findOperation(std::stop_token stop,
                                                              const service::v1::Provision& prov,
                                                              const service::v1::Node* node,
                                                              std::string_view procedure);
  // The hook's steps around a found or new Operation; `create` builds and creates it. With
  // `check_ready` the node's readiness is checked before anything is created.
  template <class Create>
  HookResult hook(std::stop_token stop, const service::v1::Provision& prov,
                  const service::v1::Node* node, std::string_view procedure, bool check_ready,
                  Create&& create);
};

}  // namespace tessaly::companion
