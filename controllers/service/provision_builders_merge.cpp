// Explicit instantiations for the Provision builders that the shared files do not hold: the type
// descriptions of decoded settings documents and extension maps for the merge rules.
#include "apis/record/json_value.h"
#include "apis/service/v1/common.h"
#include "structmerge/describe_impl.h"

TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::record::JsonValue);
TESSALY_STRUCTMERGE_INSTANTIATE(
    tessaly::record::Map<tessaly::record::Opt<tessaly::service::v1::ExtensionEntry>>);
