/*
 * Instantiates the runtime record code for the cluster records declared in cluster.h, and the kind
 * code that ties Cluster to ClusterList.
 */
#include "apis/service/v1/cluster.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterStatusWithEndpoints);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Cluster);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Cluster, tessaly::service::v1::ClusterList);
