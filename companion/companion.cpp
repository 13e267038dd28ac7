/*
 * Implements the companion that keeps no record and holds nothing up. The two queries on the base
 * class answer with empty collections, so a companion has to override them only if it remembers
 * nodes. The hooks of NoopProvision ignore their arguments and all go through one helper, which
 * makes a fresh successful outcome for each call.
 */
#include "companion/companion.h"

#include "apis/service/v1/node.h"

namespace tessaly::companion {

namespace v1 = ::tessaly::service::v1;

Result<NodeList> Provision::NodesNotRemoved(std::stop_token, const v1::Provision&) {
  // The header only forward declares Node; building and destroying this vector needs the complete
  // type, hence the include of node.h above.
  return NodeList{};
}

Result<std::set<std::string>> Provision::NodesGoingDown(std::stop_token, const v1::Provision&) {
  return std::set<std::string>{};
}

OperationStatus NoopProvisionOperation::Status() const {
  // Only the status is set: the description stays empty, the values null and the error unset.
  return OperationStatus{.status = ProvisionOperationStatusSuccess};
}

namespace {

// Allocates on each call because a HookResult owns its outcome through a unique_ptr. The outcome
// has no state, so one is as good as another.
HookResult noop() { return std::make_unique<NoopProvisionOperation>(); }

}  // namespace

HookResult NoopProvision::ServiceUpBefore(std::stop_token, const v1::Definition&,
                                          const v1::Provision&, const v1::Instance&) {
  // The contract allows a null outcome, but this companion does not use it: a caller can ask
  // Status of whatever these hooks return.
  return noop();
}
HookResult NoopProvision::ServiceUpAfter(std::stop_token, const v1::Definition&,
                                         const v1::Provision&, const v1::Instance&,
                                         const ClusterRefs&, const NodeRefs&) {
  return noop();
}
HookResult NoopProvision::NodeUpBefore(std::stop_token, const v1::Definition&, const v1::Provision&,
                                       const v1::Instance&, const v1::Cluster&, const v1::Node&) {
  return noop();
}
HookResult NoopProvision::NodeUpAfter(std::stop_token, const v1::Definition&, const v1::Provision&,
                                      const v1::Instance&, const v1::Cluster&, const v1::Node&) {
  return noop();
}
HookResult NoopProvision::ServiceDownBefore(std::stop_token, const v1::Definition&,
                                            const v1::Provision&, const v1::Instance&,
                                            const ClusterRefs&, const NodeRefs&) {
  return noop();
}
HookResult NoopProvision::ServiceDownAfter(std::stop_token, const v1::Definition&,
                                           const v1::Provision&, const v1::Instance&) {
  return noop();
}
HookResult NoopProvision::NodeDownBefore(std::stop_token, const v1::Definition&,
                                         const v1::Provision&, const v1::Instance&,
                                         const v1::Cluster&, const v1::Node&) {
  return noop();
}
HookResult NoopProvision::NodeDownAfter(std::stop_token, const v1::Definition&,
                                        const v1::Provision&, const v1::Instance&,
                                        const v1::Cluster&, const v1::Node&) {
  return noop();
}

}  // namespace tessaly::companion
