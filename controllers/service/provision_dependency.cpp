// Dependency provisions: the builder of a dependency Provision's expected content.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "apis/record/json.h"
#include "apis/record/json_value.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision_builders.h"
#include "structmerge/structmerge.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/rules.h"
#include "valuepath/valuepath.h"

namespace tessaly::controllers::service {

namespace {

// Deep-merges `src` over `dst` with the shared rules.
Error mergeJson(nlohmann::json& dst, const nlohmann::json& src) {
  record::JsonValue d(std::move(dst));
  const record::JsonValue s(src);
  Error err = structmerge::Merge(&d, s, &merge::MergeOptions);
  dst = d.Get();
  return err;
}

std::optional<std::string_view> rawView(const v1::RawJson& raw) {
  if (raw.absent()) return std::nullopt;
  return raw.view();
}

}  // namespace

Error applyDependencyProvisionSpec(v1::Provision& dependency, const std::string& key,
                                   const v1::Provision& prv, const provisionFlagLookup& lookup,
                                   const v1::RunDependency& run, const LabelMap& labels) {
  v1::ProvisionSpec spec;
  spec.vendor = run.vendor;
  spec.name = run.name;
  spec.version = run.version;
  if (dependency.spec) {
    if (Error err = structmerge::Merge(&spec, *dependency.spec, &merge::MergeOptions)) {
      return Errorf("unable to merge: %w", err);
    }
  }

  auto current = conv::RawMessageToMapStrIntf(rawView(spec.settings));
  if (!current) return Errorf("unable to unmarshal: %w", current.error());
  nlohmann::json settings = current->value_or(nlohmann::json::object());

  valuepath::Context overrides(nlohmann::json::object());
  for (const auto& o : run.settings) {
    if (!o) continue;
    nlohmann::json value;
    if (o->from == v1::DependencySettingFromValue && !o->value.empty()) {
      value = conv::RawMessageToIntf(o->value.view());
    } else if (o->from == v1::DependencySettingFromSetting) {
      const std::string& name = o->setting.empty() ? o->name : o->setting;
      if (lookup.settings.is_object()) {
        if (auto it = lookup.settings.find(name); it != lookup.settings.end()) value = *it;
      }
    } else {
      continue;
    }
    if (Error err = overrides.SetValue(o->name, std::move(value))) {
      return Errorf("unable to set dependency setting %s: %w", o->name, err);
    }
  }
  auto document = overrides.GetValueE(".");
  if (!document) return Errorf("unable to dynamically read dependency settings: %w", document.error());
  if (Error err = mergeJson(settings, *document)) return err;

  if (prv.spec) {
    auto own = conv::RawMessageToMapStrIntf(rawView(prv.spec->settings));
    if (own && *own) {  // a document that does not decode counts as absent
      auto member = valuepath::Context(**own).GetValueE("dependencies", key);
      if (member) {
        if (Error err = mergeJson(settings, *member)) return err;
      } else if (!Is(member.error(), valuepath::ErrPathDoesNotExist)) {
        return Errorf("unable to find values for the dependency: %w", member.error());
      }
    }
    // The user's values of the dependency entry itself reach the dependency last.
    if (auto it = prv.spec->dependencies.find(key);
        it != prv.spec->dependencies.end() && it->second) {
      auto entry = conv::RawMessageToMapStrIntf(rawView(it->second->settings));
      if (!entry) {
        return Errorf("unable to read the settings of dependency %s: %w", key, entry.error());
      }
      if (*entry) {
        if (Error err = mergeJson(settings, **entry)) return err;
      }
    }
  }

  Result<std::string> encoded = record::json::WriteJsonValue(settings);
  if (!encoded) return encoded.error();
  spec.settings = v1::RawJson(std::move(*encoded));
  dependency.spec = std::move(spec);
  dependency.labels.MarkPresent();
  for (const auto& [k, v] : labels) dependency.labels[k] = v;
  return checkLabels("provision " + dependency.namespace_ + "/" +
                         (dependency.name.empty() ? dependency.generate_name : dependency.name),
                     dependency.labels);
}

}  // namespace tessaly::controllers::service
