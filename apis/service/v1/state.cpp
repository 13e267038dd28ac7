/*
 * Instantiates the record templates for the state types and the kind templates for State with its
 * list; it holds no logic of its own.
 */
#include "apis/service/v1/state.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::StateMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::DependencyState);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeState);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointState);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterState);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::InstanceState);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::StateStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::State);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::StateList);
// The object and its list are passed together, in that order, after both have had their record
// instantiation above.
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::State, tessaly::service::v1::StateList);
