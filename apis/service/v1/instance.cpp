#include "apis/service/v1/instance.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::InstanceDependency);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::InstanceSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::InstanceStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Instance);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::InstanceList);
