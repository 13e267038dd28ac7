// Environment: free-form JSON values that a vendor keeps in its own namespace, layered by the
// provisioning controller into the source "env" of setting and flag values. No spec, no status;
// the system never writes one. Messages of protos/service/v1/environment.proto.
#pragma once

#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

struct Environment : kube::ObjectBase<Environment>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  RawJson data;  // a JSON object whose members are the values, by name
};

struct EnvironmentList : kube::ListBase<EnvironmentList, Environment>,
                         meta::v1::TypeMeta,
                         meta::v1::ListMeta {
  record::List<Environment> items;
};

inline const bool kEnvironmentKindsQueued =
    QueueKind<Environment, EnvironmentList>("Environment", "EnvironmentList", "environments");

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_KIND(service::v1::kEnvironmentProto, Environment,
                     Field{&T::data,
                           {"Data", "data", 3},
                           "Values by name, taken by settings and flags whose source is env."});
TESSALY_SERVICE_LIST(service::v1::kEnvironmentProto, EnvironmentList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::Environment);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EnvironmentList);
TESSALY_KUBE_KIND(tessaly::service::v1::Environment, tessaly::service::v1::EnvironmentList);
