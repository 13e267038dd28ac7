/*
 * Holds the parts of the Settings records that are compiled once: the two reader specialisations
 * for an optional DependencySettings, the record instantiations, the handwritten equality and the
 * copy that accepts null. Both specialisations pass their input to the shared nesting readers with
 * a level count starting at 0.
 */
#include "apis/service/v1/settings.h"

#include "apis/service/v1/provision_nesting.h"

// The dependency records nest through DependencySettings::dependencies and a Settings object can
// be written by anyone with access to the API, so both readers bound the nesting as they do for a
// Provision's dependency entries.

namespace tessaly::record::json::impl {

template <>
bool ReadValue(Reader& r, Opt<service::v1::DependencySettings>& v) {
  return service::v1::ReadNestedJson(r, v, 0);
}

}  // namespace tessaly::record::json::impl

namespace tessaly::proto::impl {

template <>
Error ReadPayload(std::string_view payload, record::Opt<service::v1::DependencySettings>& v,
                  const Ctx& ctx, int depth) {
  // The caller's depth goes on unchanged; the final 0 is a separate starting value.
  return service::v1::ReadNestedWire(payload, v, ctx, depth, 0);
}

}  // namespace tessaly::proto::impl

// The specialisations above must stay ahead of these lines, because C++ wants an explicit
// specialisation declared before the first use that would instantiate it.
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SettingsMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::RuntimeSettingsMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodePresetting);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SetupPresetting);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SizingSettings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeSettings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointSettings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterSettings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::DependencySettings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::OperatorSettings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SettingsSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SettingsStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Settings);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SettingsList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Settings, tessaly::service::v1::SettingsList);

namespace tessaly::service::v1 {

bool operator==(const DependencySettings& a, const DependencySettings& b) {
  // The casts select the base comparison; without them this operator would call itself endlessly.
  // A field added to the record must be added here by hand.
  return static_cast<const RuntimeSettingsMeta&>(a) == static_cast<const RuntimeSettingsMeta&>(b) &&
         a.clusters == b.clusters && a.dependencies == b.dependencies;
}

std::unique_ptr<kube::Object> DeepCopyClientObject(const Settings* settings) {
  if (settings == nullptr) return nullptr;
  return settings->DeepCopyClientObject();
}

}  // namespace tessaly::service::v1
