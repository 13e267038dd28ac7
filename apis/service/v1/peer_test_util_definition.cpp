// CrossCheck (peer_test_util.h) compiled for the Definition and Environment records.
#include "apis/service/v1/definition.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/peer_test_util_impl.h"
#include "apis/service/v1/test_records.h"

namespace tessaly::service::v1::testing {

#define TESSALY_CROSS_CHECK(T) template void CrossCheck<T>(Peer&, const T&, bool);
TESSALY_SERVICE_V1_DEFINITION_RECORDS(TESSALY_CROSS_CHECK)
TESSALY_SERVICE_V1_ENVIRONMENT_RECORDS(TESSALY_CROSS_CHECK)
#undef TESSALY_CROSS_CHECK

}  // namespace tessaly::service::v1::testing
