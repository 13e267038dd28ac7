/*
 * Instantiates the record support for the instance types, from the dependency entry up to the
 * list, matching the macros at the end of the header; the last line pairs Instance with
 * InstanceList.
 */
#include "apis/service/v1/instance.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::InstanceDependency);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::InstanceSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::InstanceStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Instance);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::InstanceList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Instance, tessaly::service::v1::InstanceList);
