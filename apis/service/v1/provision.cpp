#include "apis/service/v1/provision.h"

#include "apis/service/v1/provision_nesting.h"
#include "apis/service/v1/runtime_record_impl.h"

// The nested dependency entries (values of MetaDependencyProvision::dependencies) come from users,
// so both readers count the levels they descend through and refuse one too deep before they read
// it. The engines read such a value through the functions specialised here.

namespace tessaly::record::json::impl {

template <>
bool ReadValue(Reader& r, Opt<service::v1::MetaDependencyProvision>& v) {
  return service::v1::ReadNestedJson(r, v, 1);
}

}  // namespace tessaly::record::json::impl

namespace tessaly::proto::impl {

template <>
Error ReadPayload(std::string_view payload, record::Opt<service::v1::MetaDependencyProvision>& v,
                  const Ctx& ctx, int depth) {
  return service::v1::ReadNestedWire(payload, v, ctx, depth, 1);
}

}  // namespace tessaly::proto::impl

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ProvisionMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::RuntimeProvisionMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::MetaDependencyProvision);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::PrimaryDependencyProvision);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointProvision);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeProvision);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterProvision);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ProvisionSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ProvisionStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Provision);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ProvisionList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Provision, tessaly::service::v1::ProvisionList);

namespace tessaly::service::v1 {

bool operator==(const MetaDependencyProvision& a, const MetaDependencyProvision& b) {
  return a.settings == b.settings && a.dependencies == b.dependencies;
}

const std::string& GetInstanceNamespace(const Provision* provision) noexcept {
  static const std::string kNone;
  return provision != nullptr ? provision->GetInstanceNamespace() : kNone;
}

}  // namespace tessaly::service::v1

namespace tessaly::service::v1 {

thread_local int DependencyLevel::depth_ = 0;

std::string DependencyLevel::Message() {
  return Sprintf("dependencies nested deeper than %d levels", kMaxDependencyNesting);
}

}  // namespace tessaly::service::v1
