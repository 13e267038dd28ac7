// What every builder of a Provision pass shares: the checks of what the server would refuse, the
// settings and flags of an element entry, the builder rule, the skeleton that lays an element's
// expected content onto its object, and the lookups of named list entries. Used by the step files
// (provision_*.cpp) and their tests. Not for other reconcilers.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/record/containers.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "base/log/log.h"
#include "controllers/service/common.h"
#include "controllers/service/common_dns.h"
#include "controllers/service/provision_influence.h"
#include "controllers/service/provision_internal.h"
#include "controllers/service/provision_settings.h"
#include "kube/object/object.h"
#include "structmerge/structmerge.h"
#include "utils/error/error.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

using LabelMap = std::map<std::string, std::string>;

// Whether the Provision is being deleted, as beingDeleted of any object (common.h).
bool beingDeleted(const v1::Provision& prv);

// ---- checks of what the server would refuse ---------------------------------------------------

// A name (or with `prefix`, a generateName prefix) that the server would refuse: a permanent error
// naming the object kind and the name.
Error checkName(std::string_view kind, std::string_view name, bool prefix);

// The generated-name prefix of an element's object ("%s-"): the element's definition name when it
// begins with the Definition's spec name, else the spec name, "-" and the element's name.
std::string elementNamePrefix(const std::string& spec_name, const std::string& element_name);

// ---- settings and flags of an element entry -----------------------------------------------------

// The names of the required settings among `defs`, sorted.
std::vector<std::string> requiredNames(const std::vector<v1::Opt<v1::SettingDefinition>>& defs);
// Key -> decoded value of explicitly set flags.
nlohmann::json explicitFlags(const record::List<v1::Opt<v1::KeyValue>>& flags);
// The settings of a cluster, node or endpoint entry (`what` names it in the errors): its raw
// `settings` decoded ("unable to get %s settings: %w") and resolved against `defs` ("unable to
// resolve %s settings: %w").
Result<nlohmann::json> entrySettings(const provisionStepData& data,
                                     const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                     const v1::RawJson& raw, std::string_view what);

// The builder rule: a builder's error ends the step wrapped by `wrap`, except while the Provision
// is being deleted, when an error that wraps the not-found or the required sentinel is ignored.
Error builderError(bool deleting, const Error& err, std::string_view wrap);

// ---- the builder skeleton -----------------------------------------------------------------------

// Merges `src` into `dst` with the shared merge rules.
template <class T>
Error mergeInto(T& dst, const T& src) {
  return structmerge::Merge(&dst, src, &merge::MergeOptions);
}

// How a builder lays the expected content onto the object: by the Config's mode, then `labels`
// over it (the provision's, the cluster's and, until the name is recorded, the element's).
struct applyRule {
  v1::ConfigMode mode;
  const LabelMap& labels;  // the pass's labels (they outlive the rule)
  // The labels of the object as stored, if it is: the server accepted them, so the label check
  // passes over those it still has with the same value.
  const LabelMap* stored = nullptr;
  // The value of the element label laid over `labels`; none: `labels` as they are.
  std::optional<std::string> element;
};

// Calls lay(key, value) for every label of `labels`, with `element` (when given) as the value of
// the element label.
template <class F>
void eachLabel(const LabelMap& labels, const std::optional<std::string>& element, F&& lay) {
  for (const auto& [key, value] : labels) {
    if (!element || key != v1::LabelElement) lay(key, value);
  }
  if (element) lay(v1::LabelElement, *element);
}

// The mode of the Config of the pass; empty when there is none.
v1::ConfigMode configMode(const provisionStepData& data);

// Makes `labels` hold exactly the entries of `wanted` (pairs of key and value; of a key given more
// than once the last one), changing it in place: the entries it already holds with the same value
// stay as they are, so a converged object's labels cost no allocation.
void replaceLabels(record::Map<std::string>& labels,
                   std::vector<std::pair<const std::string*, const std::string*>> wanted);

// Lays the expected labels, annotations and spec onto the derived object `cur`: merged into what it
// holds in "merge" mode, in its place otherwise; then the pass's `labels` over them, keeping the
// object's own value of `element_label`.
template <class T>
Error applyExpected(T& cur, T& expected, const applyRule& rule, const std::string& element_label) {
  const v1::ConfigMode& mode = rule.mode;
  std::optional<std::string> own;
  if (auto it = cur.labels.find(element_label); it != cur.labels.end()) own = it->second;
  if (mode == v1::ConfigModeMerge) {
    if (Error err = mergeInto(cur.labels, expected.labels)) return err;
    if (Error err = mergeInto(cur.annotations, expected.annotations)) return err;
    if (!cur.spec) {
      cur.spec = std::move(expected.spec);
    } else if (Error err = mergeInto(*cur.spec, *expected.spec)) {
      return err;
    }
    eachLabel(rule.labels, rule.element, [&](const std::string& key, const std::string& value) {
      if (!own || key != element_label) cur.labels[key] = value;
    });
    if (own) cur.labels[element_label] = std::move(*own);
  } else {
    // The expected labels with the pass's over them take the place of the object's.
    std::vector<std::pair<const std::string*, const std::string*>> labels;
    labels.reserve(expected.labels.size() + rule.labels.size() + 2);
    for (const auto& [key, value] : expected.labels) labels.emplace_back(&key, &value);
    eachLabel(rule.labels, rule.element, [&](const std::string& key, const std::string& value) {
      if (!own || key != element_label) labels.emplace_back(&key, &value);
    });
    if (own) labels.emplace_back(&element_label, &*own);
    replaceLabels(cur.labels, std::move(labels));
    cur.annotations = std::move(expected.annotations);
    cur.spec = std::move(expected.spec);
  }
  cur.labels.MarkPresent();
  return {};
}

// The expected content of one element (the Instance, a Cluster, an Endpoint, a Node) built and laid
// onto its object `cur`, in this order: the labels and annotations of the definition level and of
// the entry; the kind's own spec fields; the settings, influenced by the Config entry; the flags
// resolved from them; the Config's influence on annotations, labels, flags and the kind's own
// owned values; the extensions of definition and entry, influenced; the content applied by
// `rule`; the check of the object's labels. The first error ends it.
//
// `K` describes the kind: `def`, `entry` and `cnf` (the definition, the Provision's entry, the
// Config's entry), `kFlags` (the element in "unable to resolve %s flags: %w" and in the errors of
// entrySettings), and
//   const std::string& Label()        the label the object keeps its own value of;
//   Error Content(Spec&)              the kind's own spec fields, before the settings;
//   std::string Describe(const T&)    the object as the label check names it;
// and where the kind has them:
//   nlohmann::json* SharedSettings()  settings of the pass in place of the entry's (entrySettings);
//   void Flags(std::vector<v1::NodeFlag>&)  the resolved flags before they join the spec;
//   Error Owned(Spec&)                the influence on the kind's own owned values.
template <class T, class K>
Error buildElement(T& cur, const provisionStepData& data, K& kind, const applyRule& rule) {
  T expected;
  auto& spec = expected.spec.emplace();
  expected.labels.MarkPresent();
  expected.annotations.MarkPresent();
  if (Error err = mergeInto(expected.labels, kind.def.labels)) return err;
  if (Error err = mergeInto(expected.labels, kind.entry.labels)) return err;
  if (Error err = mergeInto(expected.annotations, kind.def.annotations)) return err;
  if (Error err = mergeInto(expected.annotations, kind.entry.annotations)) return err;
  if (Error err = kind.Content(spec)) return err;

  nlohmann::json own;
  nlohmann::json* settings = &own;
  if constexpr (requires { kind.SharedSettings(); }) {
    settings = kind.SharedSettings();
  } else {
    auto resolved = entrySettings(data, kind.def.settings, kind.entry.settings, K::kFlags);
    if (!resolved) return resolved.error();
    own = std::move(*resolved);
  }
  if (Error err = influenceMapStrIntf(&kind.cnf.settings, settings)) return err;
  auto flags = resolveNodeFlags(kind.def.flags, explicitFlags(kind.entry.flags), *settings,
                                data.lookup.env, requiredNames(kind.def.settings));
  if (!flags) return Errorf("unable to resolve %s flags: %w", K::kFlags, flags.error());
  if constexpr (requires { kind.Flags(*flags); }) kind.Flags(*flags);
  spec.flags.MarkPresent();
  for (v1::NodeFlag& flag : *flags) spec.flags.push_back(std::move(flag));

  if (Error err = influenceMapStrStr(&kind.cnf.annotations, &expected.annotations)) return err;
  if (Error err = influenceMapStrStr(&kind.cnf.labels, &expected.labels)) return err;
  if (Error err = influenceNodeFlags(&kind.cnf.flags, &spec.flags)) return err;
  if constexpr (requires { kind.Owned(spec); }) {
    if (Error err = kind.Owned(spec)) return err;
  }

  record::Map<v1::Opt<v1::ExtensionEntry>> extensions;
  if (Error err = mergeInto(extensions, kind.def.extensions)) return err;
  if (Error err = mergeInto(extensions, kind.entry.extensions)) return err;
  if (Error err = influenceExtensions(&kind.cnf.extensions, &extensions)) return err;

  if (Error err = applyExpected(cur, expected, rule, K::Label())) return err;
  return checkObjectLabels(kind.Describe(cur), cur.labels, rule.stored);
}

// ---- names recorded in the entries ------------------------------------------------------------

// The labels by which this Provision's objects are found without their names, with their element
// label where they have one: its Instance and Clusters by the Provision's UID alone, the
// Endpoints, Nodes and DNS record objects of a cluster with the Cluster's UID as well. None of the
// Definition's labels: a version (or Definition) written since the object was made, while its
// name was not recorded, must not make a second one.
LabelMap provisionUIDLabels(const provisionStepData& data);
LabelMap adoptionLabels(const provisionStepData& data, const clusterWork& work);

// The DNS record object's name in the entry (`dnsName`) when the object (an Endpoint, a Node) is
// served by a record object of another name: one made again after it was deleted by hand.
template <class T, class E>
void recordDNSName(const T& object, E& entry) {
  if (!object.spec || object.spec->dns_endpoint.empty()) return;
  if (object.spec->dns_endpoint != object.name) entry.dns_name = object.spec->dns_endpoint;
}

// Records an existing object (an Endpoint, a Node) of the Provision in its entry, which had no
// recorded name, with the name of its DNS record object.
template <class T, class E>
void adoptRecorded(const log::Logger& log, std::string_view kind, const T& object, E& entry) {
  log.Info("adopting the provision's existing object", "kind", kind, "name",
           object.namespace_ + "/" + object.name);
  entry.actual = object.name;
  recordDNSName(object, entry);
}

}  // namespace tessaly::controllers::service
