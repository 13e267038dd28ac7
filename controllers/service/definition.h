// The reconciler of Definitions: a controller for Definition that owns Settings objects.
//
// A pass labels the Definition with its spec name, spec version and UID (so that lookups find it),
// validates it, makes sure no other Definition of its namespace has the same name and version,
// resolves its includes and extends, derives its settings schema, validates the merged result,
// writes its Settings object (same namespace and name, owned by the Definition) and sets the phase
// "ready". A Definition marked `onlyinclude` is only labelled, validated and checked for
// uniqueness; it ends in phase "ok" and gets no Settings object.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/settings.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/merge/merge.h"
#include "utils/schema/openapi.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// The working set of one pass over one Definition.
struct definitionStepData {
  log::Logger log;
  ::tessaly::service::v1::Definition def;
  ::tessaly::service::v1::Definition defBefore;                 // as read; refreshed by every write
  std::optional<::tessaly::service::v1::Definition> defMerged;  // none for `onlyinclude`
  // The settings schema: an object allowing no member until the computed schema adds its own.
  schema::Schema schema = schema::Schema::Object();
  std::optional<::tessaly::service::v1::Settings> set;
  std::optional<::tessaly::service::v1::Settings> setBefore;
};

class DefinitionReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  DefinitionReconciler(reconciler::CommonReconciler common,
                       std::shared_ptr<const merge::Definition> merger)
      : CommonReconciler(std::move(common)), DefinitionMerger(std::move(merger)) {}

  // The shared definition merger.
  std::shared_ptr<const merge::Definition> DefinitionMerger;

  // For Definition, owns Settings; the builder's failure unchanged.
  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The steps, in this order.
  Error stepInitDefinition(std::stop_token stop, definitionStepData& data) const;
  Error stepPatchDefinitionLabels(std::stop_token stop, definitionStepData& data) const;
  Error stepPreValidation(std::stop_token stop, definitionStepData& data) const;
  Error stepUniqueDefinition(std::stop_token stop, definitionStepData& data) const;
  Error stepMerge(std::stop_token stop, definitionStepData& data) const;
  Error stepCalculateSchema(std::stop_token stop, definitionStepData& data) const;
  Error stepPostValidation(std::stop_token stop, definitionStepData& data) const;
  Error stepUpsertSettings(std::stop_token stop, definitionStepData& data) const;
  Error stepUpdateDefinition(std::stop_token stop, definitionStepData& data) const;
};

// Fills the Settings object from the merged definition, the Definition's UID and the settings
// schema of the pass: labels, annotation, the service's own schema, limits, every cluster with
// its sizing, presets, node and endpoint schemas and ports, the dependencies' schemas and the
// operator's version. Changes nothing in the object when it fails.
Error applySettingsSpec(::tessaly::service::v1::Settings& set, const definitionStepData& data);

}  // namespace tessaly::controllers::service
