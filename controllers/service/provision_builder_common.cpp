// The checks, entry settings and rules that every builder of a Provision pass shares.
#include "controllers/service/provision_builder_common.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "controllers/service/common_dns.h"
#include "controllers/service/provision.h"
#include "kube/client/validation.h"
#include "reconciler/reconciler.h"
#include "utils/conv/join.h"
#include "utils/conv/raw_json.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

// Stateless helpers that supply the pieces buildElement and applyExpected assemble. For an element
// without shared settings, entrySettings decodes and resolves the entry's settings first;
// requiredNames and explicitFlags then feed the flag resolution that reads them. When the mode is
// not merge, replaceLabels finishes the work by editing the object's labels in place. checkName
// and builderError shape how a failure leaves a step: permanent, wrapped, or dropped during
// deletion.
bool beingDeleted(const v1::Provision& prv) {
  // A timestamp that is present but zero counts as not being deleted.
  return prv.deletion_timestamp.has_value() && !prv.deletion_timestamp->IsZero();
}

Error checkName(std::string_view kind, std::string_view name, bool prefix) {
  if (auto errs = kube::NameErrors(name, kube::NameRule::kSubdomain, prefix); !errs.empty()) {
    return reconciler::ErrPermanent(Errorf("invalid %s %s \"%s\": %s", kind,
                                           prefix ? "name prefix" : "name", name,
                                           conv::Join(errs, "; ")));
  }
  return {};
}

// Walks both sequences once in key order. Labels {a:1, c:3} with wanted b=2, c=3, c=4 lose a, gain
// b and end with c=4. The pointers must not refer into `labels`, whose entries are erased and
// overwritten on the way.
void replaceLabels(record::Map<std::string>& labels,
                   std::vector<std::pair<const std::string*, const std::string*>> wanted) {
  // By key; of the entries of one key the last given stays.
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const auto& a, const auto& b) { return *a.first < *b.first; });
  auto held = labels.begin();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // The stable sort kept equal keys in the order given, so skipping all but the last lets the
    // pass's labels override the expected ones.
    if (i + 1 < wanted.size() && *wanted[i + 1].first == *wanted[i].first) continue;
    const std::string& key = *wanted[i].first;
    const std::string& value = *wanted[i].second;
    while (held != labels.end() && held->first < key) held = labels.erase(held);
    if (held != labels.end() && held->first == key) {
      if (held->second != value) held->second = value;
      ++held;
    } else {
      labels.emplace_hint(held, key, value);
    }
  }
  // What remains sorts after every wanted key; an empty `wanted` clears the map here.
  labels.erase(held, labels.end());
}

std::string elementNamePrefix(const std::string& spec_name, const std::string& element_name) {
  // With spec name "shop", the elements "db" and "shop-db" both give "shop-db-", so the spec name
  // is not doubled.
  if (element_name.starts_with(spec_name)) return element_name + "-";
  return spec_name + "-" + element_name + "-";
}

std::vector<std::string> requiredNames(const std::vector<v1::Opt<v1::SettingDefinition>>& defs) {
  std::vector<std::string> names;
  for (const auto& s : defs) {
    if (s && s->required) names.push_back(s->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::json explicitFlags(const record::List<v1::Opt<v1::KeyValue>>& flags) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto& flag : flags) {
    // Null entries are skipped, and a repeated key keeps its last value.
    if (flag) values[flag->key] = conv::RawMessageToIntf(flag->value.view());
  }
  return values;
}

Result<nlohmann::json> entrySettings(const provisionStepData& data,
                                     const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                     const v1::RawJson& raw, std::string_view what) {
  auto user = conv::RawMessageToMapStrIntf(
      raw.present() ? std::optional<std::string_view>(raw.view()) : std::nullopt);
  if (!user) return Fail(Errorf("unable to get %s settings: %w", what, user.error()));
  auto settings = resolveSettings(defs, data.lookup.env, *user, data.prv.uid);
  if (!settings) return Fail(Errorf("unable to resolve %s settings: %w", what, settings.error()));
  return settings;
}

Error builderError(bool deleting, const Error& err, std::string_view wrap) {
  if (!err) return {};
  // Other errors still end the step during deletion.
  if (deleting && (Is(err, objerror::ErrNotFound) || Is(err, ErrRequired))) return {};
  // `wrap` is itself the format, so it needs a verb for `err`.
  return Errorf(wrap, err);
}

LabelMap provisionUIDLabels(const provisionStepData& data) {
  return {{v1::LabelProvision, data.prv.uid}};
}

LabelMap adoptionLabels(const provisionStepData& data, const clusterWork& work) {
  // The Cluster needs its UID by now, as it is copied unchecked.
  return {{v1::LabelProvision, data.prv.uid}, {v1::LabelCluster, work.cluster.uid}};
}

v1::ConfigMode configMode(const provisionStepData& data) {
  // An empty mode makes applyExpected replace, not merge.
  return data.cnf && data.cnf->data ? data.cnf->data->mode : v1::ConfigMode();
}

}  // namespace tessaly::controllers::service
