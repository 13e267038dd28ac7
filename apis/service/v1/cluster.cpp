#include "apis/service/v1/cluster.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ClusterSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ClusterStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ClusterStatusWithEndpoints);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Cluster);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ClusterList);
