/*
 * Instantiates the JSON, protobuf, text and comparison engines for the package's records, and
 * connects the package to the process's protobuf registry and to a kube scheme. SetUpWire runs
 * during static initialization and adopts the error values before it registers the file; a failure
 * to adopt skips the registration. DescriptorOf looks messages up in that global registry, while
 * AddToScheme is a separate step left to the caller.
 */
#include "apis/qel/v1alpha1/operation.h"

#include "apis/compare/compare_impl.h"
#include "apis/proto/proto_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"
#include "protos/descriptors.h"

#define TESSALY_QEL_INSTANTIATE(T)     \
  TESSALY_RECORD_JSON_INSTANTIATE(T);  \
  TESSALY_RECORD_PROTO_INSTANTIATE(T); \
  TESSALY_RECORD_TEXT_INSTANTIATE(T);  \
  TESSALY_RECORD_COMPARE_INSTANTIATE(T)
TESSALY_QEL_INSTANTIATE(tessaly::qel::v1alpha1::OperationList);
TESSALY_QEL_INSTANTIATE(tessaly::qel::v1alpha1::Operation);
TESSALY_QEL_INSTANTIATE(tessaly::qel::v1alpha1::OperationSpec);
TESSALY_QEL_INSTANTIATE(tessaly::qel::v1alpha1::OperationStatus);
TESSALY_QEL_INSTANTIATE(tessaly::qel::v1alpha1::StatusCondition);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::qel::v1alpha1::Operation,
                              tessaly::qel::v1alpha1::OperationList);
#undef TESSALY_QEL_INSTANTIATE

namespace tessaly::qel::v1alpha1 {

// Message "Operation" is looked up as "vorn.qel.v1alpha1.Operation", and only in the global
// registry, whichever registry RegisterProtoFile was given.
Result<proto::DescriptorRef> DescriptorOf(std::string_view message) {
  return proto::GlobalRegistry().DescriptorOf(std::string(kProtoPackage) + "." +
                                              std::string(message));
}

Error RegisterProtoFile(proto::Registry& registry) {
  return protos::Register(registry, kProtoFile);
}

namespace {

// The package's error values become those its decoders return, then its file is registered.
Error SetUpWire() {
  if (Error err = proto::AdoptErrors(
          kProtoFile, {ErrNegativeLength, ErrIntegerOverflow, ErrUnexpectedGroupEnd})) {
    return err;
  }
  return RegisterProtoFile(proto::GlobalRegistry());
}

// Before main, while the package initialises: no decoder runs before the values are in place.
[[maybe_unused]] const Error kWireAtStart = SetUpWire();

}  // namespace

Error AddToScheme(kube::Scheme& scheme) {
  return scheme.Add<Operation, OperationList>(GroupVersion, "Operation", "OperationList",
                                              "operations");
}

}  // namespace tessaly::qel::v1alpha1
