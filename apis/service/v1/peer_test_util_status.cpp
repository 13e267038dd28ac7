// CrossCheck (peer_test_util.h) compiled for the Node, Endpoint, State and Operation records.
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/peer_test_util_impl.h"
#include "apis/service/v1/state.h"
#include "apis/service/v1/test_records.h"

namespace tessaly::service::v1::testing {

// Every record list applies this macro to its types, so a record gets its explicit instantiation
// of CrossCheck by standing in a list. The macro brings its own semicolon, which is why the list
// lines have none.
#define TESSALY_CROSS_CHECK(T) template void CrossCheck<T>(Peer&, const T&, bool);
TESSALY_SERVICE_V1_NODE_RECORDS(TESSALY_CROSS_CHECK)
TESSALY_SERVICE_V1_ENDPOINT_RECORDS(TESSALY_CROSS_CHECK)
TESSALY_SERVICE_V1_STATE_RECORDS(TESSALY_CROSS_CHECK)
TESSALY_SERVICE_V1_OPERATION_RECORDS(TESSALY_CROSS_CHECK)
#undef TESSALY_CROSS_CHECK

}  // namespace tessaly::service::v1::testing
