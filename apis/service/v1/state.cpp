#include "apis/service/v1/state.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::StateMeta);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::DependencyState);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::NodeState);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointState);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ClusterState);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::InstanceState);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::StateStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::State);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::StateList);
