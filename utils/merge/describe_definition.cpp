// Type descriptions of the values merged through structmerge::Merge<T> with the shared rules,
// in three files so that none compiles long: here the definition side.
// A type merged elsewhere is added to one of them.
#include "apis/service/v1/definition.h"
#include "apis/service/v1/settings.h"
#include "structmerge/describe_impl.h"

namespace sv = tessaly::service::v1;

TESSALY_STRUCTMERGE_INSTANTIATE(sv::DefinitionSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::ClusterDefinition);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::DefinitionMeta);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::RuntimeDefinitionMeta);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::NodeDefinition);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::EndpointDefinition);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::SettingsSpec);
