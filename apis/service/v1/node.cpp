/*
 * Instantiates, in this one unit, the runtime record code of the four Node types and the kind code
 * of Node and NodeList.
 */
#include "apis/service/v1/node.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Node);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Node, tessaly::service::v1::NodeList);
