/*
 * Turns lifecycle events of a Provision into Operation objects in the cluster and reads the report
 * on each back as the event's outcome. The hooks share one path: look for the operation by its
 * labels, judge it if found, otherwise check readiness where asked, build the JSON request and
 * create the operation. The operations serve as the memory between passes: they are found again by
 * the Provision's UID, the event and, for node events, the node's name, so the labels written on
 * creation must match those searched for. The two node queries rebuild their answers from the same
 * operations.
 */
#include "companion/eventapi_v1.h"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "apis/meta/v1/labels.h"
#include "apis/record/json.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "apis/task/v1/task.h"
#include "companion/request.h"
#include "reconciler/owner.h"
#include "utils/conv/cut.h"
#include "utils/conv/raw_json.h"
#include "utils/objerror/objerror.h"

namespace tessaly::companion {

namespace v1 = ::tessaly::service::v1;
namespace task = ::tessaly::task::v1;
using meta::v1::LabelOf;

namespace {

// Phases are compared by exact text. Status treats a phase outside these three as unfinished, and
// NodesNotRemoved takes only kPhaseDone as proof of a removal.
constexpr std::string_view kPhaseDone = "done";
constexpr std::string_view kPhaseError = "error";
constexpr std::string_view kPhaseCancelled = "cancelled";
constexpr std::string_view kPodRunning = "Running";
// The most bytes of an agent's reason that an unsuccessful operation's text carries.
constexpr std::size_t kMaxAgentReason = 256;

// The label that names a node event's node, formed from the node label at each use.
std::string nodeNameLabel() { return v1::LabelNode + "-name"; }

template <class Request>
Result<std::string> encode(const Request& request) {
  return record::json::Marshal(request);
}

// The definition and service of every request.
template <class Request>
Error fillService(Request& request, const v1::Definition& def, const v1::Instance& ins) {
  request.definition = toEventTaskDefinition(def);
  Result<task::Service> service = toEventTaskService(ins);
  if (!service) return service.error();
  request.service = std::move(*service);
  return {};
}

// For events that concern the service alone. A failed conversion returns before encoding, so a
// partly filled request never leaves this function.
template <class Request>
Result<std::string> serviceEventRequest(const v1::Definition& def, const v1::Instance& ins) {
  Request request;
  if (Error err = fillService(request, def, ins)) return Fail(std::move(err));
  return encode(request);
}

// For service events that also tell of the clusters and nodes. The node conversion is given the
// clusters as well, so both lists should come from the same pass. The first conversion that fails
// ends the build with its error.
template <class Request>
Result<std::string> serviceListRequest(const v1::Definition& def, const v1::Instance& ins,
                                       const ClusterRefs& clusters, const NodeRefs& nodes) {
  Request request;
  if (Error err = fillService(request, def, ins)) return Fail(std::move(err));
  Result<record::List<task::Cluster>> cluster_records = toEventTaskClusters(ins, clusters);
  if (!cluster_records) return Fail(std::move(cluster_records).error());
  request.clusters = std::move(*cluster_records);
  Result<record::List<task::Node>> node_records = toEventTaskNodes(ins, clusters, nodes);
  if (!node_records) return Fail(std::move(node_records).error());
  request.nodes = std::move(*node_records);
  return encode(request);
}

// Encodes all four node events with the same fields: definition, service, cluster and node.
// NodesNotRemoved depends on this when it reads each of them back as a RemovedNodeRequest.
template <class Request>
Result<std::string> nodeEventRequest(const v1::Definition& def, const v1::Instance& ins,
                                     const v1::Cluster& cluster, const v1::Node& node) {
  Request request;
  if (Error err = fillService(request, def, ins)) return Fail(std::move(err));
  Result<task::Cluster> cluster_record = toEventTaskCluster(ins, cluster);
  if (!cluster_record) return Fail(std::move(cluster_record).error());
  request.cluster = std::move(*cluster_record);
  Result<task::Node> node_record = toEventTaskNode(ins, cluster, node);
  if (!node_record) return Fail(std::move(node_record).error());
  request.node = std::move(*node_record);
  return encode(request);
}

}  // namespace

// Forms the name that goes into the operation's spec: "x" becomes "qelevent::x". The event label
// keeps the bare procedure, and the lookups compare that one.
std::string qelProcedure(std::string_view procedure) {
  return "qelevent::" + std::string(procedure);
}

// ---- outcomes -----------------------------------------------------------------------------------

OperationStatus EventapiV1Operation::Status() const {
  // Works on the operation as captured when it was found or created and makes no request, so
  // progress shows only when a later pass finds the operation again.
  const std::string& name = operation.name;
  const std::string procedure = operation.spec.has_value() ? operation.spec->procedure : "";
  // Without a status the agent label decides. If it is set, an agent has the task and the answer
  // is the empty status; if not, the answer is "waiting" with a text that says the operation is
  // still to be picked up.
  if (!operation.status.has_value()) {
    if (!LabelOf(operation, v1::LabelOperationAgent).empty()) {
      return OperationStatus{.status = ProvisionOperationStatusNone};
    }
    return OperationStatus{
        .status = ProvisionOperationStatusWaiting,
        .description = Sprintf("for operation %s procedure %s to be picked up", name, procedure)};
  }
  const v1::OperationStatus& status = *operation.status;
  // The values are decoded before the phase is looked at, so values that cannot be read give an
  // error even for an operation whose phase is "done". Absent values are passed on as nullopt
  // rather than as empty text.
  Result<std::optional<nlohmann::json>> decoded = conv::RawMessageToMapStrIntf(
      status.values.present() ? std::optional<std::string_view>(status.values.view())
                              : std::nullopt);
  if (!decoded) {
    return OperationStatus{.status = ProvisionOperationStatusNone, .error = decoded.error()};
  }
  std::shared_ptr<const nlohmann::json> values;
  if (decoded->has_value()) values = std::make_shared<const nlohmann::json>(std::move(**decoded));
  const std::string& provision = LabelOf(operation, v1::LabelProvision);
  // A finished operation gives its values but no description; a reason the agent may have set is
  // not passed on.
  if (status.phase == kPhaseDone) {
    return OperationStatus{.status = ProvisionOperationStatusSuccess, .values = std::move(values)};
  }
  // A cancelled operation is as final as a failed one: both answer "error", which the contract
  // treats as failing for good.
  if (status.phase == kPhaseError || status.phase == kPhaseCancelled) {
    log.Debug("event task not successfully finished", "procedure", procedure, "operation", name,
              "provision", provision, "phase", status.phase);
    std::string description = Sprintf("operation %s procedure %s unsuccessful", name, procedure);
    // The agent's own reason follows, cut to a bound: it reaches the Provision's status.
    if (!status.reason.empty()) {
      const std::string_view reason = conv::CutUtf8(status.reason, kMaxAgentReason);
      description += ": ";
      description += reason;
      // The dots mark a shortened reason. A reason of 300 ASCII bytes is cut to 256 and gets
      // "...", while one of 256 bytes or fewer is carried whole.
      if (reason.size() < status.reason.size()) description += "...";
    }
    return OperationStatus{.status = ProvisionOperationStatusError,
                           .description = std::move(description),
                           .values = std::move(values)};
  }
  // Any other phase, an empty one included, counts as still in progress. Values reported so far
  // are handed on with the "waiting" status.
  log.Debug("event task not completed yet", "procedure", procedure, "operation", name, "provision",
            provision);
  return OperationStatus{
      .status = ProvisionOperationStatusWaiting,
      .description = Sprintf("for operation %s procedure %s to complete", name, procedure),
      .values = std::move(values)};
}

// Answers what was stored at construction. No operation stands behind this outcome, so it changes
// only when a later pass runs the hook again.
OperationStatus EventapiV1Prerequisites::Status() const {
  return OperationStatus{.status = status, .description = description};
}

// Returns the first thing the node still lacks, or an empty string when it is ready; hook relies
// on the empty string meaning ready. A node n1 with an ip but no fqdn gives "node n1 has no fqdn
// yet", even if it is not scheduled either.
std::string prerequisitesSetupNodeReady(const v1::Node& node) {
  if (!node.status.has_value()) return Sprintf("node %s has no status yet", node.name);
  const v1::NodeStatus& status = *node.status;
  if (status.ip.empty()) return Sprintf("node %s has no ip yet", node.name);
  if (status.fqdn.empty()) return Sprintf("node %s has no fqdn yet", node.name);
  if (status.minion.empty()) return Sprintf("node %s is not scheduled yet", node.name);
  if (status.pod_phase != kPodRunning) return Sprintf("node %s is not running yet", node.name);
  return {};
}

// ---- finding and creating -----------------------------------------------------------------------

Result<std::optional<v1::Operation>> EventapiV1::findOperation(std::stop_token stop,
                                                               const v1::Provision& prov,
                                                               const v1::Node* node,
                                                               std::string_view procedure) {
  // Gives nullopt when no operation exists, the operation when there is exactly one, and an error
  // when there are several. A null node means a service event.
  kube::ListOptions options;
  options.namespace_ = node != nullptr ? node->namespace_ : prov.namespace_;
  options.labels = {{v1::LabelProvision, prov.uid},
                    {v1::LabelOperationEvent, std::string(procedure)}};
  // Node events need the name as well, since every node of the Provision has its own operation for
  // the same procedure. Service events have procedures of their own and do without it.
  if (node != nullptr) options.labels.emplace(nodeNameLabel(), node->name);
  v1::OperationList list;
  if (Error err = Client->List(list, options, stop)) return Fail(std::move(err));
  if (list.items.empty()) return std::optional<v1::Operation>();
  // With several matches there is no telling whose report counts, so the pass gets an error
  // instead of an arbitrary pick. The cast gives both arms of the conditional the common base
  // type, as Node and Provision are different types.
  if (list.items.size() > 1) {
    const kube::Object& object = node != nullptr ? static_cast<const kube::Object&>(*node) : prov;
    return Fail(objerror::NewObjectError("multiple commands for " + std::string(procedure), object,
                                         objerror::NotSingleResult(list)));
  }
  return std::optional<v1::Operation>(std::move(list.items.front()));
}

// Takes the encoded request as a Result so that the builders below can pass an encoding failure
// straight through. It is returned first, before anything is built or sent.
Result<v1::Operation> EventapiV1::createOperation(std::stop_token stop, const v1::Provision& prov,
                                                  const v1::Node* node, std::string_view procedure,
                                                  Result<std::string> arguments) {
  if (!arguments) return Fail(std::move(arguments).error());
  v1::Operation op;
  // After the spec's name; a Provision whose spec could not be read goes by its own name.
  op.generate_name =
      (prov.spec.has_value() && !prov.spec->name.empty() ? prov.spec->name : prov.name) + "-";
  op.namespace_ = prov.namespace_;
  // These must stay the labels that findOperation selects on. If they drift apart, a later pass
  // does not find this operation and creates another for the same event.
  op.labels = {{v1::LabelProvision, prov.uid}, {v1::LabelOperationEvent, std::string(procedure)}};
  if (node != nullptr) op.labels.emplace(nodeNameLabel(), node->name);
  op.spec.emplace(v1::OperationSpec{.procedure = qelProcedure(procedure),
                                    .arguments = record::RawJson(std::move(*arguments))});
  // Owned by the Provision, so that it goes with it; not while the Provision is being deleted: a
  // deletion in the foreground would make the collector take it before its outcome is read. The
  // teardown deletes those at its end, and the Provision finds them by its UID label.
  const bool deleting = prov.deletion_timestamp.has_value() && !prov.deletion_timestamp->IsZero();
  if (!deleting) {
    if (Error err = reconciler::SetControllerReference(prov, op, *Scheme))
      return Fail(std::move(err));
  }
  // Straight to the API server: not a write of the reconciler.
  if (DryRun) {
    // A dry run gets here only after the request was encoded and the owner set, so failures of
    // those steps still show. The operation returned has not been sent to the API server.
    Log.Info("dry run, event task not created", "procedure", op.spec->procedure, "provision",
             prov.namespace_ + "/" + prov.name, "node",
             node != nullptr ? node->name : std::string());
    return op;
  }
  if (Error err = Client->Create(op, stop)) return Fail(std::move(err));
  return op;
}

// The common path of the hooks. `create` runs at most once, and only when no operation exists, so
// the request is built from the objects of the pass that creates it and later passes do not alter
// it. `node` must not be null when `check_ready` is true.
template <class Create>
HookResult EventapiV1::hook(std::stop_token stop, const v1::Provision& prov, const v1::Node* node,
                            std::string_view procedure, bool check_ready, Create&& create) {
  Result<std::optional<v1::Operation>> found = findOperation(stop, prov, node, procedure);
  if (!found) return Fail(std::move(found).error());
  // The lookup comes before the readiness check: once the operation exists its own report decides,
  // even if the node has since stopped running. A dry run also reports on an operation it finds.
  if (found->has_value()) {
    return std::make_unique<EventapiV1Operation>(std::move(**found), Log);
  }
  // A node that is not ready gets no operation yet. The outcome carries the reason, and the check
  // is made again the next time the hook is called.
  if (check_ready) {
    std::string not_ready = prerequisitesSetupNodeReady(*node);
    if (!not_ready.empty()) return std::make_unique<EventapiV1Prerequisites>(std::move(not_ready));
  }
  Result<v1::Operation> created = create();
  if (!created) return Fail(std::move(created).error());
  // There is no operation to follow here, so the outcome only says what was left undone.
  if (DryRun) {
    return std::make_unique<EventapiV1Prerequisites>(
        Sprintf("dry run: operation for procedure %s not created", created->spec->procedure));
  }
  Log.Debug("created event task", "procedure",
            created->spec.has_value() ? created->spec->procedure : std::string(), "operation",
            created->name, "provision", LabelOf(*created, v1::LabelProvision));
  // As built by createOperation the operation has neither a status nor an agent label, so in that
  // state Status answers that it waits to be picked up.
  return std::make_unique<EventapiV1Operation>(std::move(*created), Log);
}

// ---- hooks --------------------------------------------------------------------------------------

HookResult EventapiV1::ServiceUpBefore(std::stop_token stop, const v1::Definition& def,
                                       const v1::Provision& prov, const v1::Instance& ins) {
  // The lambda captures by reference, which holds because hook runs it before returning; it must
  // not be kept for later.
  return hook(stop, prov, nullptr, task::ProcedureInitService, false,
              [&] { return createOperationInitService(stop, def, prov, ins); });
}

// The clusters and nodes are converted only if the operation has to be created. Nodes added after
// that do not change the request already made.
HookResult EventapiV1::ServiceUpAfter(std::stop_token stop, const v1::Definition& def,
                                      const v1::Provision& prov, const v1::Instance& ins,
                                      const ClusterRefs& clusters, const NodeRefs& nodes) {
  return hook(stop, prov, nullptr, task::ProcedureSetupService, false,
              [&] { return createOperationSetupService(stop, def, prov, ins, clusters, nodes); });
}

HookResult EventapiV1::NodeUpBefore(std::stop_token stop, const v1::Definition& def,
                                    const v1::Provision& prov, const v1::Instance& ins,
                                    const v1::Cluster& cluster, const v1::Node& node) {
  // No readiness check: this event comes before the node is written, when it cannot be expected to
  // run.
  return hook(stop, prov, &node, task::ProcedureInitNode, false,
              [&] { return createOperationInitNode(stop, def, prov, ins, cluster, node); });
}

HookResult EventapiV1::NodeUpAfter(std::stop_token stop, const v1::Definition& def,
                                   const v1::Provision& prov, const v1::Instance& ins,
                                   const v1::Cluster& cluster, const v1::Node& node) {
  // The only hook that asks for readiness. The setup event is held back until the node has an ip,
  // an fqdn and a minion and its pod is running.
  return hook(stop, prov, &node, task::ProcedureSetupNode, true,
              [&] { return createOperationSetupNode(stop, def, prov, ins, cluster, node); });
}

HookResult EventapiV1::ServiceDownBefore(std::stop_token stop, const v1::Definition& def,
                                         const v1::Provision& prov, const v1::Instance& ins,
                                         const ClusterRefs& clusters, const NodeRefs& nodes) {
  // Called while the Provision is being deleted, so an operation created here normally gets no
  // owner reference; see createOperation.
  return hook(stop, prov, nullptr, task::ProcedureEvictService, false,
              [&] { return createOperationEvictService(stop, def, prov, ins, clusters, nodes); });
}

HookResult EventapiV1::ServiceDownAfter(std::stop_token stop, const v1::Definition& def,
                                        const v1::Provision& prov, const v1::Instance& ins) {
  return hook(stop, prov, nullptr, task::ProcedureRemovedService, false,
              [&] { return createOperationRemovedService(stop, def, prov, ins); });
}

// A node without a UID gets a null outcome and no error, which by the contract lets the caller
// proceed. The test comes before the lookup, so such a node costs no request.
HookResult EventapiV1::NodeDownBefore(std::stop_token stop, const v1::Definition& def,
                                      const v1::Provision& prov, const v1::Instance& ins,
                                      const v1::Cluster& cluster, const v1::Node& node) {
  if (node.uid.empty()) return nullptr;  // never created: nothing to hand on
  return hook(stop, prov, &node, task::ProcedureEvictNode, false,
              [&] { return createOperationEvictNode(stop, def, prov, ins, cluster, node); });
}

// May be called for a node that is already gone, with a Node rebuilt by NodesNotRemoved. That one
// always has a UID, so it gets past the test below.
HookResult EventapiV1::NodeDownAfter(std::stop_token stop, const v1::Definition& def,
                                     const v1::Provision& prov, const v1::Instance& ins,
                                     const v1::Cluster& cluster, const v1::Node& node) {
  if (node.uid.empty()) return nullptr;  // never created: nothing to hand on
  return hook(stop, prov, &node, task::ProcedureRemovedNode, false,
              [&] { return createOperationRemovedNode(stop, def, prov, ins, cluster, node); });
}

// Works in two steps: gathers the Provision's operations by node name, keeping the latest readable
// request of each node, then lists the nodes without a finished removal.
Result<NodeList> EventapiV1::NodesNotRemoved(std::stop_token stop, const v1::Provision& prov) {
  kube::ListOptions options;
  options.namespace_ = prov.namespace_;
  // No event in the selection, so one request brings the operations of all events; the loop sorts
  // them out.
  options.labels = {{v1::LabelProvision, prov.uid}};
  v1::OperationList list;
  if (Error err = Client->List(list, options, stop)) return Fail(std::move(err));
  // The later a node's event, the more its request tells of the node as it was last.
  static const std::map<std::string_view, int> kLater = {{task::ProcedureInitNode, 1},
                                                         {task::ProcedureSetupNode, 2},
                                                         {task::ProcedureEvictNode, 3},
                                                         {task::ProcedureRemovedNode, 4}};
  // What the operations say of one node: the Node as last told, the rank of the event it was taken
  // from (0 while no request could be used), and whether its removal is done.
  struct told {
    v1::Node node;
    int later = 0;
    bool removed = false;
  };
  std::map<std::string, told> nodes;
  const std::string node_label = nodeNameLabel();
  for (const v1::Operation& op : list.items) {
    const std::string& name = LabelOf(op, node_label);
    auto event = kLater.find(LabelOf(op, v1::LabelOperationEvent));
    // Service events carry no node name and events outside kLater have no rank; neither tells of a
    // node here.
    if (name.empty() || event == kLater.end()) continue;
    told& t = nodes[name];
    // Noted before the request is read, so a finished removal counts even when its request is
    // unusable. A removal in phase "error" or "cancelled" does not count, and the node stays
    // listed.
    if (event->first == task::ProcedureRemovedNode && op.status.has_value() &&
        op.status->phase == kPhaseDone) {
      t.removed = true;
    }
    task::RemovedNodeRequest request;
    // The rank is compared first, so an older event is not parsed. With setup (2), init (1) and
    // evict (3) in that order, the record comes from setup, init is skipped, and evict replaces
    // it. The spec is tested before it is dereferenced, and a request without a UID is of no use
    // because NodeDownBefore and NodeDownAfter pass over such a node.
    if (event->second <= t.later || !op.spec.has_value() || op.spec->arguments.absent() ||
        record::json::Unmarshal(op.spec->arguments.view(), request) || request.node.uid.empty()) {
      continue;
    }
    t.later = event->second;
    // Starts from an empty Node so that nothing from an earlier event of lower rank is left over.
    t.node = v1::Node{};
    t.node.name = name;
    t.node.namespace_ = op.namespace_;
    t.node.uid = request.node.uid;
    t.node.labels = std::move(request.node.labels);
    t.node.annotations = std::move(request.node.annotations);
    t.node.spec.emplace().cluster = request.cluster.name;
  }
  NodeList out;
  for (auto& [name, t] : nodes) {
    // A node whose removal is still waiting is listed; one whose removal is "done" is not, nor is
    // one with no usable request. The map is ordered by name, and so is the list.
    if (!t.removed && t.later > 0) out.push_back(std::move(t.node));
  }
  return out;
}

// The mere existence of an evict or removed operation is enough, whatever its phase: a node whose
// eviction failed or has not started is still going down.
Result<std::set<std::string>> EventapiV1::NodesGoingDown(std::stop_token stop,
                                                         const v1::Provision& prov) {
  kube::ListOptions options;
  options.namespace_ = prov.namespace_;
  options.labels = {{v1::LabelProvision, prov.uid}};
  const std::string node_label = nodeNameLabel();
  // The loop below uses nothing of an operation but its labels, and this names just that part.
  options.parts = {{"metadata", "labels"}};
  v1::OperationList list;
  if (Error err = Client->List(list, options, stop)) return Fail(std::move(err));
  std::set<std::string> out;
  for (const v1::Operation& op : list.items) {
    const std::string& event = LabelOf(op, v1::LabelOperationEvent);
    if (event != task::ProcedureEvictNode && event != task::ProcedureRemovedNode) continue;
    const std::string& name = LabelOf(op, node_label);
    // A node with both an evict and a removed operation appears once, since the set absorbs the
    // second insert.
    if (!name.empty()) out.insert(name);
  }
  return out;
}

// ---- request builders ---------------------------------------------------------------------------

Result<v1::Operation> EventapiV1::createOperationInitService(std::stop_token stop,
                                                             const v1::Definition& def,
                                                             const v1::Provision& prov,
                                                             const v1::Instance& ins) {
  // The procedure given here must be the one the hook searches for. With two different ones the
  // lookup would miss the operation and each pass would create another.
  return createOperation(stop, prov, nullptr, task::ProcedureInitService,
                         serviceEventRequest<task::InitServiceRequest>(def, ins));
}

Result<v1::Operation> EventapiV1::createOperationSetupService(
    std::stop_token stop, const v1::Definition& def, const v1::Provision& prov,
    const v1::Instance& ins, const ClusterRefs& clusters, const NodeRefs& nodes) {
  // The request is encoded before createOperation is entered, so a conversion error comes back
  // without a call to the API server.
  return createOperation(stop, prov, nullptr, task::ProcedureSetupService,
                         serviceListRequest<task::SetupServiceRequest>(def, ins, clusters, nodes));
}

Result<v1::Operation> EventapiV1::createOperationEvictService(
    std::stop_token stop, const v1::Definition& def, const v1::Provision& prov,
    const v1::Instance& ins, const ClusterRefs& clusters, const NodeRefs& nodes) {
  return createOperation(stop, prov, nullptr, task::ProcedureEvictService,
                         serviceListRequest<task::EvictServiceRequest>(def, ins, clusters, nodes));
}

Result<v1::Operation> EventapiV1::createOperationRemovedService(std::stop_token stop,
                                                                const v1::Definition& def,
                                                                const v1::Provision& prov,
                                                                const v1::Instance& ins) {
  return createOperation(stop, prov, nullptr, task::ProcedureRemovedService,
                         serviceEventRequest<task::RemovedServiceRequest>(def, ins));
}

Result<v1::Operation> EventapiV1::createOperationInitNode(
    std::stop_token stop, const v1::Definition& def, const v1::Provision& prov,
    const v1::Instance& ins, const v1::Cluster& cluster, const v1::Node& node) {
  // Passing the node adds its name label, without which findOperation and the node queries could
  // not tell whose operation this is.
  return createOperation(stop, prov, &node, task::ProcedureInitNode,
                         nodeEventRequest<task::InitNodeRequest>(def, ins, cluster, node));
}

Result<v1::Operation> EventapiV1::createOperationSetupNode(
    std::stop_token stop, const v1::Definition& def, const v1::Provision& prov,
    const v1::Instance& ins, const v1::Cluster& cluster, const v1::Node& node) {
  return createOperation(stop, prov, &node, task::ProcedureSetupNode,
                         nodeEventRequest<task::SetupNodeRequest>(def, ins, cluster, node));
}

Result<v1::Operation> EventapiV1::createOperationEvictNode(
    std::stop_token stop, const v1::Definition& def, const v1::Provision& prov,
    const v1::Instance& ins, const v1::Cluster& cluster, const v1::Node& node) {
  return createOperation(stop, prov, &node, task::ProcedureEvictNode,
                         nodeEventRequest<task::EvictNodeRequest>(def, ins, cluster, node));
}

Result<v1::Operation> EventapiV1::createOperationRemovedNode(
    std::stop_token stop, const v1::Definition& def, const v1::Provision& prov,
    const v1::Instance& ins, const v1::Cluster& cluster, const v1::Node& node) {
  // This is the request type NodesNotRemoved decodes for all node events; a change to its node or
  // cluster fields has to keep the other three readable through it.
  return createOperation(stop, prov, &node, task::ProcedureRemovedNode,
                         nodeEventRequest<task::RemovedNodeRequest>(def, ins, cluster, node));
}

}  // namespace tessaly::companion
