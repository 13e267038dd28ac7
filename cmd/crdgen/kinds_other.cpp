// The schemas of the kinds outside the service group: updatable pods, legacy operations and the
// DNS records.
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/upod/v1/upod.h"
#include "cmd/crdgen/schema_impl.h"

TESSALY_CRDGEN_KIND(tessaly::upod::v1::UpdatablePod);
TESSALY_CRDGEN_KIND(tessaly::qel::v1alpha1::Operation);
TESSALY_CRDGEN_KIND(tessaly::kubefed::v1alpha1::DNSEndpoint);
