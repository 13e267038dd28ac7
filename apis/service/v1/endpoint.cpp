#include "apis/service/v1/endpoint.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointBackend);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointStatusWithVo);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Endpoint);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointList);
