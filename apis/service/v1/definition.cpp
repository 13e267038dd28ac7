/*
 * Instantiates the record machinery for the definition types and implements the functions that
 * need code of their own: the identifying reference, the null-tolerant copy and the conversion of
 * the older sizing form. That conversion walks the clusters of a spec and builds each node preset
 * through MigrateNodeDefinition, stopping at the first error.
 */
#include "apis/service/v1/definition.h"

#include "apis/service/v1/runtime_record_impl.h"

// One line for each TESSALY_RUNTIME_RECORD line at the end of definition.h, in the same order;
// keep the two lists in step.
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SettingDefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SettingOverride);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::RunDependency);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Operator);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::DefinitionMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::RuntimeDefinitionMeta);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodePredefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SetupPredefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::NodeDefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::SpecificSizingDefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterSizing);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointDefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::EndpointAssignment);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::ClusterDefinition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::DefinitionSpec);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::DefinitionStatus);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::Definition);
TESSALY_RUNTIME_RECORD_INSTANTIATE(tessaly::service::v1::DefinitionList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::service::v1::Definition,
                              tessaly::service::v1::DefinitionList);

namespace tessaly::service::v1 {

DefinitionReference Definition::GetDefinitionReference() const {
  DefinitionReference ref;
  ref.vendor = namespace_;
  // The vendor is filled in even without a spec, so a partial reference is possible.
  if (spec.has_value()) {
    ref.name = spec->name;
    ref.version = spec->version;
  }
  return ref;
}

std::unique_ptr<kube::Object> DeepCopyClientObject(const Definition* definition) {
  if (definition == nullptr) return nullptr;
  return definition->DeepCopyClientObject();
}

Result<NodePredefinition> MigrateNodeDefinition(const NodeDefinition& node) {
  NodePredefinition preset;
  for (const Opt<AssignedFlag>& flag : node.flags) {
    if (!flag.has_value()) continue;  // nothing to carry over
    // Only a literal value fits in a KeyValue, so a flag with another source ends the conversion
    // and the presets gathered so far are dropped.
    if (!flag->from.empty() && flag->from != FlagFromValue) {
      return Fail(
          Errorf("cannot %w flag %s from specific node definition, please update definition",
                 ErrMigrate, flag->key));
    }
    preset.flags.emplace_back(KeyValue{.key = flag->key, .value = flag->value});
  }
  preset.limits = node.limits;
  return preset;
}

Error MigrateSpecificToSetupFields(DefinitionSpec* spec) {
  if (spec == nullptr) return {};
  for (Opt<ClusterDefinition>& cluster : spec->clusters) {
    if (!cluster.has_value() || !cluster->sizing.has_value()) continue;
    ClusterSizing& sizing = *cluster->sizing;
    // A setup that is already there wins: nothing is converted into it, yet `specific` is still
    // cleared below.
    if (!sizing.setup.has_value() && sizing.specific.has_value()) {
      SetupPredefinition& setup = sizing.setup.emplace();
      for (const Opt<NodeDefinition>& node : sizing.specific->initial) {
        // Skipped entries leave no gap: initial nodes a, null, "*", b give two presets, a and b.
        if (!node.has_value() || node->name == "*") continue;
        auto preset = MigrateNodeDefinition(*node);
        if (!preset) return preset.error();
        setup.initial.emplace_back(std::move(*preset));
      }
      if (sizing.specific->additional.has_value()) {
        // The preset has to be made before the move below, which takes the contents of the same
        // node definition and replaces any `nodes` the cluster had.
        auto preset = MigrateNodeDefinition(*sizing.specific->additional);
        if (!preset) return preset.error();
        setup.additional = std::move(*preset);
        cluster->nodes = std::move(sizing.specific->additional);
      }
    }
    // Runs for every sizing that gets this far, so a second call finds nothing to convert. An
    // error returns earlier and leaves `specific` in place beside the partly filled setup.
    sizing.specific.reset();
  }
  return {};
}

}  // namespace tessaly::service::v1
