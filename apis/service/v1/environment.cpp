/*
 * Instantiates the record support for Environment and its list, matching the macros that end the
 * header.
 */
#include "apis/service/v1/environment.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Environment);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EnvironmentList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Environment,
                              tessaly::service::v1::EnvironmentList);
