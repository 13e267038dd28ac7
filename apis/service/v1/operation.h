// Operation: one procedure request to an outside agent and the agent's answer. The companion hooks
// create one per lifecycle event of a service or node; the agent sets a terminal phase ("done",
// "error" or "cancelled") with result values. Messages of protos/service/v1/operation.proto.
#pragma once

#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

struct OperationSpec {
  std::string procedure;  // "qelevent::" and the procedure name for companion operations
  RawJson arguments;      // for companion operations the task request, a JSON object
  bool cancel = false;    // a cancel request; nothing in the system writes or reads it
  friend bool operator==(const OperationSpec&, const OperationSpec&) = default;
};

struct OperationStatus : CommonStatus {
  RawJson values;  // the procedure's result values, set by the agent
  friend bool operator==(const OperationStatus&, const OperationStatus&) = default;
};

struct Operation : kube::ObjectBase<Operation>,
                   CommonStatusHolder,
                   meta::v1::TypeMeta,
                   meta::v1::ObjectMeta {
  Opt<OperationSpec> spec;
  Opt<OperationStatus> status;

  // Gives the operation an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
  // True when the status phase is exactly "done", "error" or "cancelled"; false without a status.
  bool IsTerminalPhase() const noexcept;
};

struct OperationList : kube::ListBase<OperationList, Operation>,
                       meta::v1::TypeMeta,
                       meta::v1::ListMeta {
  record::List<Operation> items;
};

inline const bool kOperationKindsQueued =
    QueueKind<Operation, OperationList>("Operation", "OperationList", "operations");

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_RECORD(
    service::v1::kOperationProto, OperationSpec,
    Field{&T::procedure, {"Procedure", "procedure", 1}, "The procedure to run."},
    Field{&T::arguments, {"Arguments", "arguments", 2}, "The procedure's arguments (any JSON)."},
    Field{&T::cancel, {"Cancel", "cancel", 3}, "A request to cancel the operation."});
TESSALY_SERVICE_RECORD(service::v1::kOperationProto, OperationStatus,
                       Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}},
                       Field{&T::values,
                             {"Values", "values", 2},
                             "The procedure's result values, set by the agent (any JSON)."});
TESSALY_SERVICE_KIND(service::v1::kOperationProto, Operation,
                     Field{&T::spec, {"Spec", "spec", 3}, "The procedure requested of the agent."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The agent's answer: phase, reason and values."});
TESSALY_SERVICE_LIST(service::v1::kOperationProto, OperationList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::OperationSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::OperationStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Operation);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::OperationList);
TESSALY_KUBE_KIND(tessaly::service::v1::Operation, tessaly::service::v1::OperationList);
