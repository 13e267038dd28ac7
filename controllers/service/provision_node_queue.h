// The node queues of a Provision pass: the writes and companion calls that concern one node are
// queued as tasks of that node and run later, one after another; a failing task skips only the
// rest of its own node's tasks. Part of the pass's step data (provision_internal.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

// One node being prepared or torn down. The pointers name objects of the pass's step data (the
// Provision's node entry, the Config's node config entry, the Cluster) or of the merged
// Definition; a torn-down node has no entry, no config entry and no cluster definition.
struct nodeData {
  std::size_t index = 0;
  v1::Node cur;     // the Node as it will be written, or the listed Node to tear down
  v1::Node before;  // snapshot of `cur` for its write; empty when `cur` is new (see Snapshot)
  // Where the snapshot went when the Node was listed at the version it was read: the cluster's
  // listed Nodes (clusterWork::nodes, at `listed_at`) took it rather than a copy. They keep it as
  // listed: a write of the Node copies it back into `before` first.
  const std::vector<v1::Node>* listed_in = nullptr;
  std::size_t listed_at = 0;
  const v1::NodeDefinition* def = nullptr;
  v1::NodeProvision* prv = nullptr;
  v1::NodeConfig* cnf = nullptr;
  const v1::Cluster* cIns = nullptr;
  const v1::ClusterDefinition* cDef = nullptr;
  // The Node existed before the pass: an earlier pass went on from NodeUpBefore's success to
  // write it, so that answer is final (a later change is logged and ignored).
  bool up_before_acted_on = false;

  // The snapshot of `cur`, wherever it is.
  const v1::Node& Snapshot() const {
    return listed_in != nullptr ? (*listed_in)[listed_at] : before;
  }
};

// A task of a node: absent error on success.
using nodeQueueTask = std::function<Error()>;

struct nodeQueue {
  std::shared_ptr<nodeData> nData;   // the node the tasks are about
  std::vector<nodeQueueTask> funcs;  // in the order added
};

// The queues of a pass, in the order in which each node was first added.
class nodeQueues {
 public:
  // Appends the task to the queue of that same node object (identity, not equal content), or a
  // new queue with the one task.
  void Add(const std::shared_ptr<nodeData>& node, nodeQueueTask task);
  // Runs every queue in order, each task in order; a failure skips the rest of its queue. No
  // failure: no error; one: that error; more: one multi-error of all, in queue order, flattened.
  Error Run() const;
  // A node config entry about to leave the Config: the queued nodes that name it forget it, so
  // that their tasks record nothing there.
  void Detach(const v1::NodeConfig* cnf);
  void Clear() { queues_.clear(); }

  const std::vector<nodeQueue>& Queues() const noexcept { return queues_; }

 private:
  std::vector<nodeQueue> queues_;
};

// The result of Run as one step error: a multi-error of waiting errors only becomes one waiting
// error with their texts joined by ", "; of a mix, only the errors that do not wait stay.
Error handleQueueErrors(const Error& err);

}  // namespace tessaly::controllers::service
