// Type descriptions of the values merged through structmerge::Merge<T> with the shared rules,
// in three files so that none compiles long: here the runtime side.
// A type merged elsewhere is added to one of them.
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "structmerge/describe_impl.h"

namespace sv = tessaly::service::v1;

TESSALY_STRUCTMERGE_INSTANTIATE(sv::InstanceConfig);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::ProvisionSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::InstanceSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::ClusterSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::NodeSpec);
TESSALY_STRUCTMERGE_INSTANTIATE(sv::EndpointSpec);
