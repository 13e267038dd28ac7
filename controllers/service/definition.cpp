#include "controllers/service/definition.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "controllers/service/common.h"
#include "kube/client/validation.h"
#include "kube/manager/controller.h"
#include "reconciler/owner.h"
#include "utils/conv/join.h"
#include "utils/jq.h"
#include "utils/objerror/objerror.h"
#include "utils/schema/schema.h"
#include "utils/validate/validate.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error DefinitionReconciler::SetupWithManager(kube::Manager& manager) {
  // A changed Definition also reaches every Definition whose Settings are made from it: those
  // that include or extend it or depend on it, along the whole chain (a dependency's own includes
  // and dependencies among them); each names the Definitions of its chain in labels of their UIDs.
  return kube::NewControllerManagedBy(manager)
      .For<v1::Definition>()
      .Owns<v1::Settings>()
      .Watches<v1::Definition>(
          uidKeyMapper<v1::DefinitionList>(*this, v1::LabelPrefixIncludes, kAllNamespaces))
      .Complete(*this);
}

namespace {

// The most Definitions one Definition's chain of includes and extends is followed through.
constexpr std::size_t kMaxReferenced = 64;

// The UIDs of the Definitions that `def` includes, extends or depends on, theirs in turn and so
// on (the Settings carry the schemas of the dependencies, merged with their own chains), as the
// lookupers find them now (a reference without vendor beside its referring Definition first, as
// the lookup does); a reference that finds nothing is passed over, so the Definitions found still
// wake this one.
std::set<std::string> referencedDefinitions(std::stop_token stop,
                                            const lookup::DefinitionLookupers& lookupers,
                                            const v1::Definition& def) {
  std::set<std::string> uids;
  std::vector<v1::Definition> pending{def};
  while (!pending.empty() && uids.size() < kMaxReferenced) {
    const v1::Definition referring = std::move(pending.back());
    pending.pop_back();
    if (!referring.spec) continue;
    const auto follow = [&](const v1::DefinitionReference& reference) {
      if (uids.size() >= kMaxReferenced) return;
      Result<v1::Definition> found = lookupers.FindReferenced(stop, reference, referring);
      if (!found || found->uid.empty() || found->uid == def.uid) return;
      if (uids.insert(found->uid).second) pending.push_back(*std::move(found));
    };
    for (const auto* list : {&referring.spec->includes, &referring.spec->extends}) {
      for (const auto& entry : *list) {
        if (entry) follow(*entry);
      }
    }
    for (const auto& [key, dependency] : referring.spec->dependencies) follow(dependency);
  }
  return uids;
}

const v1::DefinitionSpec& SpecOf(const v1::Definition& def) {
  static const v1::DefinitionSpec kEmpty;
  return def.spec.has_value() ? *def.spec : kEmpty;
}

bool OnlyInclude(const definitionStepData& data) { return SpecOf(data.def).only_include; }

// A copy of the spec to validate: the validator migrates older fields of what it is given, and the
// Definition itself must stay as it was read, so that an unchanged one writes nothing.
Error ValidateCopy(const v1::Definition& def, bool partial) {
  std::optional<v1::DefinitionSpec> copy;
  if (def.spec.has_value()) copy = *def.spec;
  return validate::DefinitionSpec(copy ? &*copy : nullptr, {"spec"}, partial);
}

// A label the store would refuse: failed for good with the field and the rule, since an update the
// server refuses as invalid would be retried with no reason shown.
Error CheckLabelValue(std::string_view field, std::string_view value) {
  const std::vector<std::string> faults = kube::LabelValueErrors(value);
  if (faults.empty()) return {};
  return reconciler::ErrPermanent(
      Errorf("invalid label value \"%s\" of %s: %s", value, field, conv::Join(faults, "; ")));
}

// The member at the end of `keys` taken out of the document: the object members named by `keys`,
// one level each, as the jq path ."k1"."k2"... selects them (null when a level is missing). The
// document is the settings schema, whose levels are all objects; it stays decoded for the whole
// build instead of being encoded and decoded again for every fragment.
nlohmann::json Pop(nlohmann::json& document, std::initializer_list<std::string_view> keys) {
  nlohmann::json* at = &document;
  const std::string_view* key = keys.begin();
  for (; key + 1 != keys.end(); ++key) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(*key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  if (!at->is_object()) return nullptr;
  auto it = at->find(*key);
  if (it == at->end()) return nullptr;
  nlohmann::json out = std::move(*it);
  at->erase(it);
  return out;
}

// The fragment as the text of a schema field when it has properties (`.properties | length` above
// 0: every `properties` of the document is an object, the schema layer checked that); nullopt
// otherwise.
Result<std::optional<record::RawJson>> Fragment(const nlohmann::json& fragment) {
  if (!fragment.is_object()) return std::optional<record::RawJson>();
  auto props = fragment.find("properties");
  if (props == fragment.end() || !props->is_object() || props->empty()) {
    return std::optional<record::RawJson>();
  }
  Result<std::string> text = record::json::WriteJsonValue(fragment);
  if (!text) return Fail(text.error());
  return std::optional<record::RawJson>(record::RawJson(*std::move(text)));
}

Error JqInPlace(nlohmann::json& document, std::string_view query) {
  Result<nlohmann::json> out = utils::JqRun(document, query);
  if (!out) return out.error();
  document = *std::move(out);
  return {};
}

// The ports of a service template as written (name, protocol, port).
record::List<v1::ProtoPort> PortsOf(const v1::EndpointDefinition& endpoint) {
  record::List<v1::ProtoPort> out;
  out.MarkPresent();
  if (!endpoint.service_spec.has_value()) return out;
  const nlohmann::json& spec = endpoint.service_spec->Get();
  if (!spec.is_object()) return out;
  auto ports = spec.find("ports");
  if (ports == spec.end() || !ports->is_array()) return out;
  for (const nlohmann::json& p : *ports) {
    if (!p.is_object()) continue;
    v1::ProtoPort port;
    if (auto it = p.find("name"); it != p.end() && it->is_string()) port.name = *it;
    if (auto it = p.find("protocol"); it != p.end() && it->is_string()) port.protocol = *it;
    // A number the port field cannot hold stays 0, as an unreadable one does.
    if (auto it = p.find("port"); it != p.end() && it->is_number_integer()) {
      constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
      if (it->is_number_unsigned()) {
        const std::uint64_t n = it->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(kMax)) port.port = static_cast<std::int32_t>(n);
      } else {
        const std::int64_t n = it->get<std::int64_t>();
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= kMax) {
          port.port = static_cast<std::int32_t>(n);
        }
      }
    }
    out.push_back(std::move(port));
  }
  return out;
}

v1::NodePresetting Preset(const v1::NodePredefinition* node) {
  v1::NodePresetting out;
  if (node != nullptr) {
    out.settings = node->settings;
    out.limits = node->limits;
  }
  return out;
}

}  // namespace

Result<kube::ReconcileResult> DefinitionReconciler::Reconcile(const kube::Request& request,
                                                              std::stop_token stop) {
  definitionStepData data;
  data.log = Log.With("Definition", request.String());
  if (auto ended = FetchObject(stop, request, data.def, data.defBefore)) return *ended;
  return runSteps(
      *this, stop, data, data.def,
      {&DefinitionReconciler::stepInitDefinition, &DefinitionReconciler::stepPatchDefinitionLabels,
       &DefinitionReconciler::stepPreValidation, &DefinitionReconciler::stepUniqueDefinition,
       &DefinitionReconciler::stepMerge, &DefinitionReconciler::stepCalculateSchema,
       &DefinitionReconciler::stepPostValidation, &DefinitionReconciler::stepUpsertSettings,
       &DefinitionReconciler::stepUpdateDefinition});
}

Error DefinitionReconciler::stepInitDefinition(std::stop_token /*stop*/,
                                               definitionStepData& data) const {
  data.def.labels.MarkPresent();
  if (data.def.spec.has_value()) data.def.spec->dependencies.MarkPresent();
  return {};
}

Error DefinitionReconciler::stepPatchDefinitionLabels(std::stop_token stop,
                                                      definitionStepData& data) const {
  const v1::DefinitionSpec& spec = SpecOf(data.def);
  if (Error err = CheckLabelValue("spec.name", spec.name)) return err;
  if (Error err = CheckLabelValue("spec.version", spec.version)) return err;
  if (Error err = CheckLabelValue("metadata.uid", data.def.uid)) return err;
  data.def.labels[v1::LabelSpecName] = spec.name;
  data.def.labels[v1::LabelSpecVersion] = spec.version;
  data.def.labels[v1::LabelDefinition] = data.def.uid;
  // A Definition only included is merged by those that include it, never on its own.
  labelRelatedUIDs(data.def.labels, v1::LabelPrefixIncludes,
                   OnlyInclude(data)
                       ? std::set<std::string>()
                       : referencedDefinitions(stop, DefinitionMerger->Lookupers, data.def),
                   true);
  return Update(stop, data.def, data.defBefore);
}

Error DefinitionReconciler::stepPreValidation(std::stop_token /*stop*/,
                                              definitionStepData& data) const {
  if (Error err = ValidateCopy(data.def, true)) return Errorf("pre validation %w", err);
  return {};
}

Error DefinitionReconciler::stepUniqueDefinition(std::stop_token stop,
                                                 definitionStepData& data) const {
  const v1::DefinitionSpec& spec = SpecOf(data.def);
  v1::DefinitionList list;
  kube::ListOptions options;
  options.namespace_ = data.def.namespace_;
  options.labels = {{v1::LabelSpecName, spec.name}, {v1::LabelSpecVersion, spec.version}};
  if (Error err = Client->List(list, options, stop)) return err;
  if (list.items.empty()) return reconciler::ErrWaiting(Error::New("registering version"));
  if (list.items.size() > 1) {
    return objerror::JoinErrors(objerror::ErrUnableToLookup, objerror::NotSingleResult(list));
  }
  return {};
}

Error DefinitionReconciler::stepMerge(std::stop_token stop, definitionStepData& data) const {
  if (OnlyInclude(data)) return {};
  data.defMerged = data.def;
  return DefinitionMerger->Recursive(stop, &*data.defMerged);
}

Error DefinitionReconciler::stepCalculateSchema(std::stop_token stop,
                                                definitionStepData& data) const {
  if (OnlyInclude(data)) return {};
  const schema::Definition builder(*DefinitionMerger);
  Result<std::optional<schema::Schema>> computed = builder.GetRecursive(stop, *data.defMerged, {});
  if (!computed) return computed.error();
  if (!*computed || !(*computed)->HasProperties()) return {};
  schema::Schema& document = **computed;
  for (const std::string& name : document.PropertyNames()) {
    data.schema.SetProperty(name, std::move(*document.Property(name)));
  }
  for (const std::string& name : document.Required()) data.schema.AppendRequired(name);
  return {};
}

Error DefinitionReconciler::stepPostValidation(std::stop_token /*stop*/,
                                               definitionStepData& data) const {
  // The merged copy is the pass's own and may be checked in place.
  Error err = OnlyInclude(data)
                  ? ValidateCopy(data.def, false)
                  : validate::DefinitionSpec(
                        data.defMerged->spec.has_value() ? &*data.defMerged->spec : nullptr,
                        {"spec"}, false);
  if (err) return Errorf("post validation %w", err);
  return {};
}

Error DefinitionReconciler::stepUpsertSettings(std::stop_token stop,
                                               definitionStepData& data) const {
  if (OnlyInclude(data)) return {};
  if (!data.set.has_value()) {
    v1::Settings found;
    if (Error err = Client->Get({data.def.namespace_, data.def.name}, found, stop)) {
      if (!kube::IsNotFound(err)) return Errorf("unable to fetch settings: %w", err);
    } else {
      data.set = std::move(found);
    }
  }
  if (data.set.has_value()) {
    data.setBefore = *data.set;
  } else {
    v1::Settings& set = data.set.emplace();
    set.name = data.def.name;
    set.namespace_ = data.def.namespace_;
    set.spec.emplace();
    if (Error err = reconciler::SetControllerReference(data.def, set, *Scheme)) {
      data.set.reset();
      return err;
    }
    data.setBefore.emplace();
  }
  v1::Settings& set = *data.set;
  set.labels.MarkPresent();
  set.annotations.MarkPresent();
  if (Error err = applySettingsSpec(set, data)) return err;
  return Upsert(stop, set, *data.setBefore);
}

Error DefinitionReconciler::stepUpdateDefinition(std::stop_token stop,
                                                 definitionStepData& data) const {
  v1::DefinitionStatus& status = data.def.status.emplace();
  status.phase = OnlyInclude(data) ? v1::StatusPhaseOk : v1::StatusPhaseReady;
  return UpdateStatus(stop, data.def, data.defBefore);
}

namespace {

// The settings of one cluster of the merged Definition; its parts of the schema document (its
// nodes', each provided endpoint's and its own) leave `document` for them.
Result<v1::ClusterSettings> clusterSettingsOf(const v1::ClusterDefinition& cluster,
                                              nlohmann::json& document) {
  v1::ClusterSettings out;
  out.name = cluster.name;
  out.limits = cluster.limits;
  if (cluster.sizing.has_value()) {
    const v1::ClusterSizing& sizing = *cluster.sizing;
    static_cast<v1::SizingRange&>(out.sizing) = static_cast<const v1::SizingRange&>(sizing);
    if (sizing.setup.has_value()) {
      const v1::SetupPredefinition& setup = *sizing.setup;
      v1::SetupPresetting presets;
      for (const auto& node : setup.initial) {
        presets.initial.emplace_back(Preset(node.has_value() ? &*node : nullptr));
      }
      if (setup.additional.has_value() &&
          (setup.additional->limits.has_value() || setup.additional->settings.present())) {
        presets.additional.emplace(Preset(&*setup.additional));
      }
      if (!presets.initial.empty() || presets.additional.has_value()) {
        out.sizing.setup.emplace(std::move(presets));
      }
    }
  }
  const std::string_view name = cluster.name;
  if (cluster.nodes.has_value()) {
    Result<std::optional<record::RawJson>> nodes = Fragment(
        Pop(document, {"properties", "clusters", "properties", name, "properties", "nodes"}));
    if (!nodes) return Fail(nodes.error());
    if (*nodes) out.nodes.emplace().schema = **std::move(nodes);
  }
  for (const auto& provided : cluster.provides) {
    if (!provided.has_value()) continue;
    v1::EndpointSettings endpoint;
    endpoint.name = provided->name;
    endpoint.network = provided->network;
    endpoint.ports = PortsOf(*provided);
    Result<std::optional<record::RawJson>> fragment =
        Fragment(Pop(document, {"properties", "clusters", "properties", name, "properties",
                                "endpoints", "properties", provided->name}));
    if (!fragment) return Fail(fragment.error());
    if (*fragment) endpoint.schema = **std::move(fragment);
    out.endpoints.emplace_back(std::move(endpoint));
  }
  // What is left of the cluster's endpoints object goes.
  (void)Pop(document, {"properties", "clusters", "properties", name, "properties", "endpoints"});
  Result<std::optional<record::RawJson>> own =
      Fragment(Pop(document, {"properties", "clusters", "properties", name}));
  if (!own) return Fail(own.error());
  if (*own) out.schema = **std::move(own);
  return out;
}

}  // namespace

Error applySettingsSpec(v1::Settings& set, const definitionStepData& data) {
  static const v1::Definition kNone;
  const v1::DefinitionSpec& merged = SpecOf(data.defMerged ? *data.defMerged : kNone);
  v1::SettingsSpec& spec = set.spec.has_value() ? *set.spec : set.spec.emplace();

  // Name, version, labels and the layout annotation.
  spec.name = merged.name;
  spec.version = merged.version;
  set.labels[v1::LabelDefinition] = data.def.uid;
  set.labels[v1::LabelSpecName] = merged.name;
  set.labels[v1::LabelSpecVersion] = merged.version;
  set.annotations[v1::AnnotationSettingsVersion] = v1::CurrentSettingsVersion;

  // The working copy of the schema document, decoded.
  nlohmann::json document = data.schema.ToJson();

  // Limits, and every cluster rebuilt.
  spec.limits = merged.limits;
  spec.clusters.clear();
  for (const auto& entry : merged.clusters) {
    if (!entry.has_value()) continue;
    Result<v1::ClusterSettings> out = clusterSettingsOf(*entry, document);
    if (!out) return out.error();
    spec.clusters.emplace_back(*std::move(out));
  }

  // The clusters part leaves the service's own schema.
  if (Error err = JqInPlace(document, "del(.properties.clusters)")) return err;
  if (Error err = JqInPlace(
          document,
          R"(if .required != null then del(.required[] | select(. == "clusters")) else . end)")) {
    return err;
  }

  // Dependencies; entries of names the definition no longer has stay.
  if (merged.dependencies.present() && spec.dependencies.absent()) {
    spec.dependencies.MarkPresent();
  }
  for (const auto& [key, _] : merged.dependencies) {
    Result<std::optional<record::RawJson>> fragment =
        Fragment(Pop(document, {"properties", "dependencies", "properties", key}));
    if (!fragment) return fragment.error();
    v1::DependencySettings dependency;
    if (*fragment) dependency.schema = **std::move(fragment);
    spec.dependencies[key].emplace(std::move(dependency));
  }

  // The operator's version, present exactly when the definition declares an operator.
  if (merged.operator_.has_value()) {
    spec.operator_.emplace().version = merged.operator_->version;
  } else {
    spec.operator_.reset();
  }

  // What is left is the service's own schema.
  static constexpr std::string_view kServiceOnly[] = {
      "del(.properties.dependencies)",
      R"(if .required != null then del(.required[] | select(. == "dependencies")) else . end)",
      "if .required != null then if (.required | length) == 0 then del(.required) else . end "
      "else . end",
  };
  for (std::string_view query : kServiceOnly) {
    if (Error err = JqInPlace(document, query)) return err;
  }
  if (!document.is_null()) {
    Result<std::string> text = record::json::WriteJsonValue(document);
    if (!text) return Errorf("unable to marshal schema: %w", text.error());
    spec.schema = record::RawJson(*std::move(text));
  }
  return {};
}

}  // namespace tessaly::controllers::service
