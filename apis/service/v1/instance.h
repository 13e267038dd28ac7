// Instance: the running service made for one Provision, in its namespace and owned by it. Its spec
// records where the instances of the service's dependencies are, the instance's flags and its named
// credentials; its status carries the common phase and reason. Messages of
// protos/service/v1/instance.proto.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

// Where a dependency's own instance is.
struct InstanceDependency {
  std::string actual;      // its name; empty until it exists
  std::string namespace_;  // empty: the namespace of the instance that holds the entry
  friend bool operator==(const InstanceDependency&, const InstanceDependency&) = default;
};

struct InstanceSpec {
  record::Map<Opt<InstanceDependency>> dependencies;  // by dependency name
  record::List<Opt<NodeFlag>> flags;
  // Secret values: masked wherever a rendering may reach a log.
  record::Map<std::string> credentials;
  friend bool operator==(const InstanceSpec&, const InstanceSpec&) = default;
};

struct InstanceStatus : CommonStatus {
  friend bool operator==(const InstanceStatus&, const InstanceStatus&) = default;
};

struct Instance : kube::ObjectBase<Instance>,
                  CommonStatusHolder,
                  meta::v1::TypeMeta,
                  meta::v1::ObjectMeta {
  Opt<InstanceSpec> spec;
  Opt<InstanceStatus> status;

  // Gives the instance an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
};

struct InstanceList : kube::ListBase<InstanceList, Instance>,
                      meta::v1::TypeMeta,
                      meta::v1::ListMeta {
  record::List<Instance> items;
};

inline const bool kInstanceKindsQueued =
    QueueKind<Instance, InstanceList>("Instance", "InstanceList", "instances");

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_RECORD(service::v1::kInstanceProto, InstanceDependency,
                       Field{&T::actual,
                             {"Actual", "actual", 1},
                             "The name of the dependency's instance; empty until it exists."},
                       Field{&T::namespace_,
                             {"Namespace", "namespace", 2},
                             "The namespace of the dependency's instance; empty: this one's."});
TESSALY_SERVICE_RECORD(
    service::v1::kInstanceProto, InstanceSpec,
    Field{&T::dependencies,
          {"Dependencies", "dependencies", 1},
          "Where the dependencies' instances are, by dependency name."},
    Field{&T::flags, {"Flags", "flags", 2}, "The flags of the instance."},
    Field{&T::credentials,
          {.name = "Credentials", .json = "credentials", .number = 3, .secret = true},
          "Named credentials of the instance (secret)."});
TESSALY_SERVICE_RECORD(service::v1::kInstanceProto, InstanceStatus,
                       Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}});
TESSALY_SERVICE_KIND(service::v1::kInstanceProto, Instance,
                     Field{&T::spec,
                           {"Spec", "spec", 3},
                           "Where the dependencies are, the flags and the credentials."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The phase and reason of the instance."});
TESSALY_SERVICE_LIST(service::v1::kInstanceProto, InstanceList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::InstanceDependency);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::InstanceSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::InstanceStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Instance);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::InstanceList);
TESSALY_KUBE_KIND(tessaly::service::v1::Instance, tessaly::service::v1::InstanceList);
