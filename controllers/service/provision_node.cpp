// The nodes of a Provision pass: the sizing check of a cluster's node entries, the presets of an
// empty node entry and the builder of the expected Node.
#include "controllers/service/provision_node.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/service/v1/group.h"
#include "controllers/service/provision_influence.h"
#include "structmerge/structmerge.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

namespace {

template <class T>
Error mergeInto(T& dst, const T& src) {
  return structmerge::Merge(&dst, src, &merge::MergeOptions);
}

}  // namespace

Error sanityCheckNodes(const v1::ClusterSizing& sizing,
                       const record::List<v1::Opt<v1::NodeProvision>>& entries) {
  const std::size_t n = entries.size();
  if (n < sizing.minimum) {
    return Errorf("%w: node provisions list does not meet sizing minimum", ErrInvalidSize);
  }
  if (n > sizing.maximum) {
    return Errorf("%w: node provisions list does not meet sizing maximum", ErrInvalidSize);
  }
  if (sizing.increment != 0 && (n - sizing.minimum) % sizing.increment != 0) {
    return Errorf("%w: node provisions list does not meet sizing increment", ErrInvalidSize);
  }
  return {};
}

Error enrichNodeProvision(const provisionStepData& data, nodeData& node) {
  if (node.def == nullptr || node.prv == nullptr) return {};
  const v1::NodeDefinition& def = *node.def;
  v1::NodeProvision& entry = *node.prv;
  if (def.flags.empty() && def.settings.empty()) return {};
  if (!entry.flags.empty() || entry.settings.present()) return {};

  std::set<std::string> value_keys;
  for (const auto& flag : def.flags) {
    if (flag && flag->from == v1::FlagFromValue) value_keys.insert(flag->key);
  }
  if (!value_keys.empty() && node.cur.spec && !node.cur.spec->flags.empty()) {
    for (const auto& flag : node.cur.spec->flags) {
      if (!flag || !value_keys.contains(flag->key)) continue;
      entry.flags.push_back(v1::KeyValue{.key = flag->key, .value = flag->value});
    }
    return {};
  }

  if (node.cDef == nullptr || !node.cDef->sizing || !node.cDef->sizing->setup) return {};
  const v1::SetupPredefinition& setup = *node.cDef->sizing->setup;
  const v1::NodePredefinition* preset = setup.additional ? setup.additional.get() : nullptr;
  const bool init_complete = data.prv.status && data.prv.status->init_complete;
  if (!init_complete && node.index < setup.initial.size()) {
    preset = setup.initial[node.index] ? setup.initial[node.index].get() : nullptr;
  }
  if (preset == nullptr) return {};
  if (!preset->flags.empty()) entry.flags = preset->flags;
  if (!preset->settings.empty()) {
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& kv : preset->settings) {
      if (!kv) continue;
      settings[kv->key] = conv::RawMessageToIntf(kv->value.view());
    }
    try {
      entry.settings = v1::RawJson(settings.dump());
    } catch (const std::exception& e) {
      return Errorf("%s", e.what());
    }
  }
  return {};
}

Error applyNodeSpec(const provisionStepData& data, nodeData& node,
                    const kubefed::v1alpha1::DNSEndpoint& dns, const v1::ConfigMode& mode,
                    const std::string& ns, const LabelMap& labels) {
  static const v1::NodeDefinition kNoDefinition;
  static const v1::NodeProvision kNoEntry;
  const v1::NodeDefinition& def = node.def ? *node.def : kNoDefinition;
  const v1::NodeProvision& entry = node.prv ? *node.prv : kNoEntry;
  v1::NodeConfig scratch;
  v1::NodeConfig& cnf = node.cnf ? *node.cnf : scratch;
  v1::Node& cur = node.cur;

  v1::Node expected;
  expected.labels.MarkPresent();
  expected.annotations.MarkPresent();
  v1::NodeSpec& spec = expected.spec.emplace();
  spec.cluster = node.cIns ? node.cIns->name : std::string();
  spec.limits.emplace();

  if (Error err = mergeInto(expected.labels, def.labels)) return err;
  if (Error err = mergeInto(expected.labels, entry.labels)) return err;
  if (Error err = mergeInto(expected.annotations, def.annotations)) return err;
  if (Error err = mergeInto(expected.annotations, entry.annotations)) return err;
  if (def.limits) {
    if (Error err = mergeInto(*spec.limits, *def.limits)) return err;
  }
  if (entry.limits) {
    if (Error err = mergeInto(*spec.limits, *entry.limits)) return err;
  }

  auto user = conv::RawMessageToMapStrIntf(
      entry.settings.present() ? std::optional<std::string_view>(entry.settings.view())
                               : std::nullopt);
  if (!user) return Errorf("unable to get node settings: %w", user.error());
  auto settings = resolveSettings(def.settings, data.lookup.env, *user, data.prv.uid);
  if (!settings) return Errorf("unable to resolve node settings: %w", settings.error());
  if (Error err = influenceMapStrIntf(&cnf.settings, &*settings)) return err;

  std::vector<std::string> required;
  for (const auto& s : def.settings) {
    if (s && s->required) required.push_back(s->name);
  }
  std::sort(required.begin(), required.end());
  nlohmann::json explicit_values = nlohmann::json::object();
  for (const auto& flag : entry.flags) {
    if (flag) explicit_values[flag->key] = conv::RawMessageToIntf(flag->value.view());
  }
  auto flags = resolveNodeFlags(def.flags, explicit_values, *settings, data.lookup.env, required);
  if (!flags) return Errorf("unable to resolve node flags: %w", flags.error());
  spec.flags.MarkPresent();
  for (v1::NodeFlag& flag : *flags) {
    if (flag.to.empty()) flag.to = v1::FlagToAnnotation;
    spec.flags.push_back(std::move(flag));
  }

  spec.minion = entry.minion;
  spec.pod_spec = def.pod_spec;
  spec.dns_endpoint = dns.name;

  if (Error err = influenceMapStrStr(&cnf.annotations, &expected.annotations)) return err;
  if (Error err = influenceMapStrStr(&cnf.labels, &expected.labels)) return err;
  if (Error err = influenceNodeFlags(&cnf.flags, &spec.flags)) return err;
  if (Error err = influenceLimits(&cnf.limits, &spec.limits)) return err;

  record::Map<v1::Opt<v1::ExtensionEntry>> extensions;
  if (Error err = mergeInto(extensions, def.extensions)) return err;
  if (Error err = mergeInto(extensions, entry.extensions)) return err;
  if (Error err = influenceExtensions(&cnf.extensions, &extensions)) return err;

  LabelMap apply = labels;
  if (auto it = cur.labels.find(v1::LabelNode); it != cur.labels.end()) {
    apply[v1::LabelNode] = it->second;
  }
  if (mode == v1::ConfigModeMerge) {
    if (Error err = mergeInto(cur.labels, expected.labels)) return err;
    if (Error err = mergeInto(cur.annotations, expected.annotations)) return err;
    if (!cur.spec) {
      cur.spec = std::move(expected.spec);
    } else if (Error err = mergeInto(*cur.spec, *expected.spec)) {
      return err;
    }
  } else {
    cur.labels = std::move(expected.labels);
    cur.annotations = std::move(expected.annotations);
    cur.spec = std::move(expected.spec);
  }
  cur.labels.MarkPresent();
  for (const auto& [key, value] : apply) cur.labels[key] = value;
  return checkLabels("node " + (cur.namespace_.empty() ? ns : cur.namespace_) + "/" + cur.name,
                     cur.labels);
}

}  // namespace tessaly::controllers::service
