// ExpectDeepCopy and ExpectBadInputHandled (runtime_test_util.h) compiled for the runtime kinds.
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/record_checks_impl.h"
#include "apis/service/v1/state.h"
#include "apis/service/v1/test_records.h"

namespace tessaly::service::v1::testing {

// Makes the linkable bodies of both checks for the runtime records: the list macro applies
// TESSALY_RECORD_CHECKS to each name it holds, and the templates come from record_checks_impl.h,
// which the tests themselves need not include or compile.
#define TESSALY_RECORD_CHECKS(T)                     \
  template void ExpectDeepCopy<v1::T>(const v1::T&); \
  template void ExpectBadInputHandled<v1::T>(const v1::T&);
TESSALY_SERVICE_V1_CHECKED_RUNTIME_RECORDS(TESSALY_RECORD_CHECKS)
#undef TESSALY_RECORD_CHECKS

}  // namespace tessaly::service::v1::testing
