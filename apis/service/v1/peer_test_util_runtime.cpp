// CrossCheck (peer_test_util.h) compiled for the Provision, Instance and Cluster records.
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/peer_test_util_impl.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/test_records.h"

namespace tessaly::service::v1::testing {

#define TESSALY_CROSS_CHECK(T) template void CrossCheck<T>(Peer&, const T&, bool);
TESSALY_SERVICE_V1_PROVISION_RECORDS(TESSALY_CROSS_CHECK)
TESSALY_SERVICE_V1_INSTANCE_RECORDS(TESSALY_CROSS_CHECK)
TESSALY_SERVICE_V1_CLUSTER_RECORDS(TESSALY_CROSS_CHECK)
#undef TESSALY_CROSS_CHECK

}  // namespace tessaly::service::v1::testing
