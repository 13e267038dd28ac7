#include "apis/service/v1/node.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::NodeSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::NodeStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Node);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::NodeList);
