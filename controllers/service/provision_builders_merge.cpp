// Type descriptions of the values the Provision's builders merge that the shared describe files
// do not hold: decoded settings documents and extension maps.
#include "structmerge/describe_impl.h"

#include "apis/record/json_value.h"
#include "apis/service/v1/common.h"

TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::record::JsonValue);
TESSALY_STRUCTMERGE_INSTANTIATE(
    tessaly::record::Map<tessaly::record::Opt<tessaly::service::v1::ExtensionEntry>>);
