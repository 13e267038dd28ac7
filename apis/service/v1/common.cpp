/*
 * Instantiates the JSON code for the fourteen common records, with the templates taken from
 * json_impl.h. Each line answers a TESSALY_RECORD_JSON line at the end of common.h, so a record
 * added there needs its line here too. The protobuf, text and comparison code is instantiated in
 * common_wire.cpp.
 */
#include "apis/service/v1/common.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::DefinitionReference);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Limits);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Flag);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::AssignedFlag);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::NodeFlag);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::KeyValue);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::OwnedValue);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::CommonStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::TopologyQuery);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ProtoPort);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointsGrouped);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointAddress);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::SizingRange);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ExtensionEntry);
