// ExpectDeepCopy and ExpectBadInputHandled (runtime_test_util.h) compiled for the definition-side
// kinds.
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/record_checks_impl.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/test_records.h"

namespace tessaly::service::v1::testing {

// Explicitly instantiates both check templates for the records that the list macro hands over, so
// tests that see just the declarations in runtime_test_util.h can link to them; adding a record to
// the list is enough to cover it here.
#define TESSALY_RECORD_CHECKS(T)                     \
  template void ExpectDeepCopy<v1::T>(const v1::T&); \
  template void ExpectBadInputHandled<v1::T>(const v1::T&);
TESSALY_SERVICE_V1_CHECKED_DEFINITION_RECORDS(TESSALY_RECORD_CHECKS)
#undef TESSALY_RECORD_CHECKS

}  // namespace tessaly::service::v1::testing
