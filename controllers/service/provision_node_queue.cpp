// The node queues of a Provision pass and the tasks of one node: the companion's node hooks, the
// write of the Node and its teardown.
#include "controllers/service/provision_node_queue.h"

#include <set>
#include <string>
#include <utility>

#include "apis/compare/compare.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_element.h"
#include "controllers/service/provision_node.h"
#include "errlist/errlist.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

// Collects the work on single nodes as tasks, grouped by node object, and runs it later in one go.
// The upsert and teardown functions queue a companion hook, then the API write or delete, then a
// second hook, so a hook that does not succeed holds back what follows for that node. The tasks
// keep references to the reconciler and the step data, and both must outlive the queues.
// queueRemovedNodes reads the queues filled so far and belongs after the other two. Run gathers
// the errors and handleQueueErrors folds them into the step's result.
void nodeQueues::Add(const std::shared_ptr<nodeData>& node, nodeQueueTask task) {
  for (nodeQueue& q : queues_) {
    if (q.nData == node) {
      q.funcs.push_back(std::move(task));
      return;
    }
  }
  queues_.push_back(nodeQueue{node, {}});
  queues_.back().funcs.push_back(std::move(task));
}

// The queues are iterated in place and stay filled afterwards, so a task must not add to them
// while they run.
Error nodeQueues::Run() const {
  Error result;
  for (const nodeQueue& q : queues_) {
    for (const nodeQueueTask& task : q.funcs) {
      if (Error err = task()) {
        result = errlist::Append(result, err);
        // Leaves the inner loop alone; the next node's queue still runs.
        break;
      }
    }
  }
  return result;
}

// Matches by address, so it has to be called while the entry still exists. It works on tasks
// already queued because they share the nodeData and read its cnf when they run.
void nodeQueues::Detach(const v1::NodeConfig* cnf) {
  if (cnf == nullptr) return;
  for (nodeQueue& q : queues_) {
    if (q.nData && q.nData->cnf == cnf) q.nData->cnf = nullptr;
  }
}

Error handleQueueErrors(const Error& err) {
  if (!err) return {};
  std::vector<Error> errs = errlist::Errors(err);
  // An empty list means err is no multi-error: a single failure, or a single waiting error, goes
  // back as it came.
  if (errs.empty()) return err;
  std::string joined;
  std::vector<Error> others;
  for (const Error& e : errs) {
    if (!joined.empty()) joined += ", ";
    // Collects the texts of all the errors, but the result is used only when none of them is a
    // real failure.
    joined += e.Message();
    if (!reconciler::IsWaiting(e)) others.push_back(e);
  }
  // Waiting "A" and waiting "B" become one waiting error "A, B"; with a failure "boom" among them
  // the waiting texts are dropped and "boom" is returned.
  if (others.empty()) return reconciler::ErrWaiting(Error::New(std::move(joined)));
  return errlist::Append(Error(), std::span<const Error>(others));
}

namespace {

using nodeHook = companion::HookResult (companion::Provision::*)(
    std::stop_token, const v1::Definition&, const v1::Provision&, const v1::Instance&,
    const v1::Cluster&, const v1::Node&);

// One node hook of the companion as a task: the trace message, the hook, and whether an earlier
// pass went on from its success (its answer is then final; see companionCall).
struct nodeHookCall {
  const char* message;
  nodeHook hook;
  bool acted_on = false;
};

// Binds one hook to one node. The node is held by shared ownership, the reconciler and step data
// by reference, and acted_on is copied now, so the node's flag must be set before its tasks are
// queued.
nodeQueueTask companionTask(const ProvisionReconciler& r, std::stop_token stop,
                            provisionStepData& data, std::shared_ptr<nodeData> node,
                            nodeHookCall call) {
  return [&r, stop, &data, node = std::move(node), message = call.message, hook = call.hook,
          acted_on = call.acted_on]() -> Error {
    // The hooks take references, so an absent instance or cluster is passed as an empty object
    // instead of a null pointer.
    static const v1::Instance kNoInstance;
    static const v1::Cluster kNoCluster;
    r.Log.Trace(message, "node", node->cur.name);
    const v1::Instance& ins = data.ins ? *data.ins : kNoInstance;
    const v1::Cluster& cluster = node->cIns ? *node->cIns : kNoCluster;
    return companionCall(
        data, ((*data.companion).*hook)(stop, data.def, data.prv, ins, cluster, node->cur),
        acted_on, std::string(message) + " " + node->cur.name);
  };
}

}  // namespace

// Queues three tasks under the same node object, which keeps them in one queue and makes the write
// depend on the first hook's success.
void upsertNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                          provisionStepData& data, const std::shared_ptr<nodeData>& node) {
  data.nodeQueue.Add(node, companionTask(r, stop, data, node,
                                         {.message = "nodeQueue nodeUpBefore",
                                          .hook = &companion::Provision::NodeUpBefore,
                                          .acted_on = node->up_before_acted_on}));
  data.nodeQueue.Add(node, [&r, stop, &data, node]() -> Error {
    r.Log.Trace("nodeQueue upsert", "node", node->cur.name);
    // A snapshot without a UID marks a Node that does not exist yet; an existing one skips this
    // check and is still updated while the Provision is being deleted.
    if (node->Snapshot().uid.empty()) {
      if (Error err = r.stopWhenDeletionRequested(stop, data)) return err;
    }
    // A Node equal to its listed snapshot is not written (as Upsert would not write it), and
    // the listed Node stays as it was listed when it is.
    if (node->listed_in != nullptr && !compare::Equal(node->cur, node->Snapshot())) {
      // Copy first, then clear listed_in: Snapshot() follows listed_in, and once that is null it
      // would return the still unfilled before.
      node->before = node->Snapshot();
      node->listed_in = nullptr;
    }
    // listed_in is still set here only when the Node equals its listing, which is the case that
    // needs no write.
    if (node->listed_in == nullptr) {
      if (Error err = r.Upsert(stop, node->cur, node->before)) return err;
    }
    // Reached after the write succeeded or was not needed, so a Node that could not be written
    // leaves no name in either entry.
    if (node->prv != nullptr) node->prv->actual = node->cur.name;
    if (node->cnf != nullptr) node->cnf->actual = node->cur.name;
    data.prvUnwritten = true;  // written at the end of the step, with the other nodes' names
    return {};
  });
  data.nodeQueue.Add(node, companionTask(r, stop, data, node,
                                         {.message = "nodeQueue nodeUpAfter",
                                          .hook = &companion::Provision::NodeUpAfter}));
}

void teardownNodeForCluster(const ProvisionReconciler& r, std::stop_token stop,
                            provisionStepData& data, const std::shared_ptr<nodeData>& node) {
  data.nodeQueue.Add(node, companionTask(r, stop, data, node,
                                         {.message = "nodeQueue nodeDownBefore",
                                          .hook = &companion::Provision::NodeDownBefore}));
  data.nodeQueue.Add(node, [&r, stop, &data, node]() -> Error {
    r.Log.Trace("nodeQueue delete", "node", node->cur.name);
    // Without a UID there is nothing to delete; returning success still lets NodeDownAfter be
    // asked, and the DNS record object is left alone.
    if (node->cur.uid.empty()) return {};
    // Has to succeed before the deletion is requested; its failure ends the queue with the Node
    // undeleted.
    if (Error err = releaseFromTeardown(r, stop, node->cur)) {
      return objerror::NewObjectError("unable to teardown", node->cur, err);
    }
    // Not found passes as success, so the DNS record object is still cleaned up for a Node that
    // vanished earlier.
    if (Error err = r.Delete(stop, node->cur); err && !kube::IsNotFound(err)) {
      return objerror::NewObjectError("unable to teardown", node->cur, err);
    }
    if (!node->cur.spec) return {};
    return teardownDNSEndpointRef(r, stop, data.log, node->cur.spec->dns_endpoint, data.prv.uid);
  });
  data.nodeQueue.Add(node, companionTask(r, stop, data, node,
                                         {.message = "nodeQueue nodeDownAfter",
                                          .hook = &companion::Provision::NodeDownAfter}));
}

Error queueRemovedNodes(const ProvisionReconciler& r, std::stop_token stop,
                        provisionStepData& data) {
  // Asked before anything is queued, so a failure here leaves the queues as they were.
  auto told = data.companion->NodesNotRemoved(stop, data.prv);
  if (!told) return told.error();
  // Compared by name, because the companion's Nodes are other objects than the queued ones. Both
  // written and torn-down nodes count.
  std::set<std::string> queued;
  for (const nodeQueue& q : data.nodeQueue.Queues()) {
    if (q.nData) queued.insert(q.nData->cur.name);
  }
  for (v1::Node& node : *told) {
    if (queued.contains(node.name)) continue;
    auto gone = std::make_shared<nodeData>();
    // The cluster is looked up before node is moved from on the next line. It may be null, in
    // which case the hook gets an empty Cluster.
    gone->cIns = data.ClusterNamed(node.spec ? node.spec->cluster : std::string());
    gone->cur = std::move(node);
    data.nodeQueue.Add(gone, companionTask(r, stop, data, gone,
                                           {.message = "nodeQueue nodeDownAfter",
                                            .hook = &companion::Provision::NodeDownAfter}));
  }
  return {};
}

}  // namespace tessaly::controllers::service
