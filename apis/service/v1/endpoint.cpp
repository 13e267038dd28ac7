/*
 * Instantiates the record support for the types that the end of the header declares with the
 * matching macros, then registers nothing itself: the kind line pairs Endpoint with its list type.
 */
#include "apis/service/v1/endpoint.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointBackend);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointStatusWithVo);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Endpoint);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Endpoint, tessaly::service::v1::EndpointList);
