#include "apis/service/v1/provision.h"

#include "apis/record/json_impl.h"
#include "apis/service/v1/provision_nesting.h"

namespace tessaly::record::json::impl {

// A nested dependency entry (a value of MetaDependencyProvision::dependencies): one level deeper.
// The entries come from users, so the depth is bounded before the reader descends into them.
template <>
bool ReadValue(Reader& r, Opt<service::v1::MetaDependencyProvision>& v) {
  if (r.Peek() == Reader::Token::kNull) {
    v.reset();
    return r.ReadNull();
  }
  const service::v1::DependencyLevel level;
  if (level.TooDeep()) return r.FieldError(service::v1::DependencyLevel::Message());
  return ReadRecord(r, v.Ensure());
}

}  // namespace tessaly::record::json::impl

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ProvisionMeta);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::RuntimeProvisionMeta);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::MetaDependencyProvision);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::PrimaryDependencyProvision);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::EndpointProvision);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::NodeProvision);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ClusterProvision);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ProvisionSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ProvisionStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::Provision);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::service::v1::ProvisionList);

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
