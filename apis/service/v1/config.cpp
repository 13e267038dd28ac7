/*
 * Decides key by key which stored values follow the computed ones and which stay with another
 * owner, and turns stored values into plain text. ApplyOwnedExtensions runs ApplyOwnedValues on
 * each present extension's map. ApplyOwnedValues both fills and prunes, so each call needs the
 * complete set of computed keys: a system entry whose key is left out is removed.
 */
#include "apis/service/v1/config.h"

#include <nlohmann/json.hpp>

#include "apis/service/v1/runtime_record_impl.h"
#include "utils/error/plain_json.h"

TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ConfigExtension);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ConfigMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ConfigRuntimeMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeConfig);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointConfig);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterConfig);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::InstanceConfig);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ConfigStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Config);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ConfigList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Config, tessaly::service::v1::ConfigList);

namespace tessaly::service::v1 {

namespace {

// An entry written as {}: no value, no owner, no reason.
bool EntirelyEmpty(const OwnedValue& entry) noexcept {
  return entry.value.empty() && entry.owner.empty() && entry.reason.empty();
}

}  // namespace

std::unique_ptr<kube::Object> DeepCopyClientObject(const Config* config) {
  if (config == nullptr) return nullptr;
  return config->DeepCopyClientObject();
}

bool OwnedBySystem(const OwnedValue& entry) noexcept {
  return entry.owner.empty() || entry.owner == kSystemOwner;
}

void ApplyOwnedValues(OwnedValueMap& map, const ComputedValues& computed) {
  for (const auto& [key, value] : computed) {
    // Indexing adds a null entry for a new key, so missing and null keys share the branch below.
    Opt<OwnedValue>& entry = map[key];
    if (!entry.has_value() || EntirelyEmpty(*entry)) {
      entry = OwnedValue{.value = value, .owner = std::string(kSystemOwner), .reason = {}};
    } else if (OwnedBySystem(*entry)) {
      if (!value.empty()) entry->value = value;
      entry->owner = std::string(kSystemOwner);
    }
  }
  // Must follow the loop: by now each computed key holds an entry with an owner, so only keys
  // outside computed can be dropped.
  std::erase_if(map, [&computed](const auto& item) {
    const Opt<OwnedValue>& entry = item.second;
    if (!entry.has_value() || EntirelyEmpty(*entry)) return true;
    return OwnedBySystem(*entry) && !computed.contains(item.first);
  });
}

void ApplyOwnedExtensions(std::map<std::string, Opt<ConfigExtension>>& extensions,
                          const std::map<std::string, ComputedValues>& computed) {
  for (const auto& [name, values] : computed) {
    ApplyOwnedValues(extensions[name].Ensure().values, values);
  }
  // With nothing computed, every system entry counts as outdated and is pruned.
  static const ComputedValues kNone;
  for (auto& [name, extension] : extensions) {
    // Computed names were handled above; running them against the empty set would strip the
    // entries just written.
    if (extension.has_value() && !computed.contains(name))
      ApplyOwnedValues(extension->values, kNone);
  }
}

std::string OwnedValueText(const Opt<OwnedValue>& entry) {
  if (!entry.has_value() || entry->value.empty()) return {};
  nlohmann::json value;
  if (record::json::ParseJsonValue(entry->value.view(), value)) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return PlainText(value);
  return {};
}

}  // namespace tessaly::service::v1
