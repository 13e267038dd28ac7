/*
 * Instantiates the runtime record and kind code of the four Operation types and defines the check
 * for a finished operation.
 */
#include "apis/service/v1/operation.h"

#include "apis/service/v1/runtime_record_impl.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::OperationSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::OperationStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Operation);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::OperationList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Operation, tessaly::service::v1::OperationList);

namespace tessaly::service::v1 {

bool Operation::IsTerminalPhase() const noexcept {
  // CommonStatus() would create a missing status, so this const method reads the optional itself.
  if (!status) return false;
  const StatusPhase& phase = status->phase;
  return phase == StatusPhaseDone || phase == StatusPhaseError || phase == StatusPhaseCancelled;
}

}  // namespace tessaly::service::v1
