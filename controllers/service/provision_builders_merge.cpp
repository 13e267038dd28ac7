// Explicit instantiations for the Provision builders that the shared files do not hold: the type
// descriptions of decoded settings documents and extension maps for the merge rules, and below the
// comparison and text form of DNS record objects.
#include "structmerge/describe_impl.h"

#include "apis/record/json_value.h"
#include "apis/service/v1/common.h"

TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::record::JsonValue);
TESSALY_STRUCTMERGE_INSTANTIATE(
    tessaly::record::Map<tessaly::record::Opt<tessaly::service::v1::ExtensionEntry>>);

// The comparison and text form of DNS record objects, for the writes against their snapshots.
#include "apis/compare/compare_impl.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/textform/textform_impl.h"

TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpoint);
