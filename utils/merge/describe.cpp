// Type descriptions of the values merged through structmerge::Merge<T> with the shared rules,
// in three files so that none compiles long: here the common records and the Kubernetes types.
// A type merged elsewhere is added to one of them.
#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/meta.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/config.h"
#include "structmerge/describe_impl.h"

namespace sv = tessaly::service::v1;

TESSALY_STRUCTMERGE_INSTANTIATE(std::string);
TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::record::Map<std::string>);
TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::record::List<tessaly::record::Opt<sv::NodeFlag>>);
TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::core::v1::PodSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::core::v1::ServiceSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::meta::v1::ObjectMeta);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::Limits);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::OwnedValue);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::OwnedValueMap);
TESSALY_STRUCTMERGE_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpointSpec);
