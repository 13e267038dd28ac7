// The reconciler of Provisions: a controller for Provision that owns the objects made for it
// (Instance, Cluster, Node, Endpoint, DNSEndpoint, Operation) and watches Definitions (by the UID
// under the definition label, all namespaces), and Configs and Operations (by their provision
// label, in their namespace).
//
// A pass is a fixed list of 21 steps over one provisionStepData (provision_internal.h); each step's
// error goes through HandleStep with the status hook, which keeps the progress text and the Config
// current. The steps live in provision_definition.cpp (1-6), provision_instance.cpp (7-9),
// provision_settings.cpp (10-11), provision_dependency.cpp (12-13), provision_cluster.cpp (14-16),
// provision_endpoint.cpp (17), provision_node.cpp (18) and provision_outcome.cpp (19-21), with
// their builders in provision_builders.h on the skeleton of provision_builder_common.h. Steps 3 to
// 20 run inside stepSetUp: while the Provision is being deleted, a set-up that fails on what the
// Provision asks for gives way to a teardown of what it recorded (setUpFromRecords, in
// provision_outcome.cpp), so that nothing in its spec or its Definition holds its finalizer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/meta/v1/time.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/merge/merge.h"
#include "utils/validate/validate.h"

namespace tessaly::companion {
class Provision;
class ProvisionOperation;
}  // namespace tessaly::companion

namespace tessaly::kube {
class Manager;
class Scheme;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

struct provisionStepData;
class validatedDefinitions;
class ignoredOutcomes;

// "provision settings not valid": the user's settings do not satisfy their schema.
inline const Error ErrProvisionSettingsNotValid = Error::New("provision settings not valid");
// "required": a required setting without value.
inline const Error ErrRequired = Error::New("required");
// "definition is not ready"
inline const Error ErrDefinitionNotReady = Error::New("definition is not ready");
// "operation failed": the companion reported an error.
inline const Error ErrOperationFailed = Error::New("operation failed");
// "legacy operations detected, migration required"
inline const Error ErrLegacyOperations =
    Error::New("legacy operations detected, migration required");

// The finalizer that keeps a Provision until its teardown is done.
inline const std::string FinalizerProvision = "service.qel.vorn/provision";
// The finalizer that keeps the objects a teardown reads (the Instance, Clusters, Nodes and
// Endpoints of a Provision) until the teardown is done with them, however the Provision is
// deleted: a deletion in the foreground makes the collector delete them first. A key of its own,
// not FinalizerProvision: a dependency Provision is owned by its parent too, and its own finalizer
// is its own teardown's to remove. Where no teardown will run (the Provision went without one),
// the objects' own reconcilers remove it (releaseFromGoneProvision, common.h).
inline const std::string FinalizerTeardown = "service.qel.vorn/teardown";
// A cluster entry gets at most this many node entries from its definition's `initial`.
inline constexpr std::uint32_t kMaxInitialNodes = 1000;
// A Provision has at most this many cluster entries, its Definition at most this many clusters
// (the Definition webhook refuses one of more).
inline constexpr std::size_t kMaxClusters = validate::kMaxClusters;

// Makes the event companion of one pass from the reconciler's client and type registry, the
// pass's logger (with `companion` = "v1") and the reconciler's dry-run switch.
using eventCompanionFactory = std::function<std::unique_ptr<companion::Provision>(
    kube::Client* client, const kube::Scheme* scheme, log::Logger log, bool dry_run)>;

class ProvisionReconciler : public kube::Reconciler, public reconciler::CommonReconciler {
 public:
  ProvisionReconciler(reconciler::CommonReconciler common, std::string dns_domain,
                      std::shared_ptr<const merge::Definition> merger);

  // The cluster DNS domain of the DNS record names.
  std::string DNSDomain;
  // The shared definition merger.
  std::shared_ptr<const merge::Definition> DefinitionMerger;
  // The event companion of a pass whose operator it serves: by default companion::EventapiV1
  // over the client, the type registry, the logger and the dry-run switch it is given
  // (newEventCompanion).
  eventCompanionFactory EventCompanion;
  // The draws of the names the pass gives new DNS record objects (generatedName): empty, a random
  // engine of the worker's thread; a test gives a sequence of its own.
  std::function<std::uint64_t()> NameRandom;
  // How long an object read by its recorded name keeps its element label, counted from its
  // creation, while nothing else of it would change and its own reconciler's first write takes
  // the label off: a DNS record object without a target yet (its Node's or Endpoint's targets),
  // a Node without its own UID label yet (its labels). Zero: taken off at once.
  std::chrono::seconds ElementLabelWait = std::chrono::seconds(10);
  // How long a new Node's or Endpoint's DNS record object waits, counted from that one's creation
  // on the paced clock (pacedAge), for the addresses its status shows: the record is named with
  // its Node or Endpoint and made once that one has addresses, with them as its targets in the
  // create, or without targets when this is over. Zero: made at once, without targets.
  std::chrono::seconds RecordTargetsWait = std::chrono::seconds(10);
  meta::v1::Time (*Now)() = &meta::v1::Time::Now;

  Error SetupWithManager(kube::Manager& manager);
  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // The steps, in this order.
  Error stepInitProvision(std::stop_token stop, provisionStepData& data) const;
  Error stepCheckLegacyOperations(std::stop_token stop, provisionStepData& data) const;
  Error stepGetDefinition(std::stop_token stop, provisionStepData& data) const;
  Error stepStableReference(std::stop_token stop, provisionStepData& data) const;
  Error stepGetSettings(std::stop_token stop, provisionStepData& data) const;
  Error stepMergedDefinitionValidates(std::stop_token stop, provisionStepData& data) const;
  Error stepInitInstance(std::stop_token stop, provisionStepData& data) const;
  Error stepInitConfig(std::stop_token stop, provisionStepData& data) const;
  Error stepInitialize(std::stop_token stop, provisionStepData& data) const;
  Error stepValidateSettings(std::stop_token stop, provisionStepData& data) const;
  Error stepResolveInstanceSettings(std::stop_token stop, provisionStepData& data) const;
  Error stepUpsertDependencyProvisions(std::stop_token stop, provisionStepData& data) const;
  Error stepPersistDependencies(std::stop_token stop, provisionStepData& data) const;
  Error stepPrepareInstance(std::stop_token stop, provisionStepData& data) const;
  Error stepPrepareClusters(std::stop_token stop, provisionStepData& data) const;
  Error stepUpsertInstances(std::stop_token stop, provisionStepData& data) const;
  // Waiting (no more objects made) once the Provision in the cache is being deleted.
  Error stopWhenDeletionRequested(std::stop_token stop, const provisionStepData& data) const;
  Error stepUpsertEndpoints(std::stop_token stop, provisionStepData& data) const;
  Error stepUpsertNodes(std::stop_token stop, provisionStepData& data) const;
  Error stepEnrichInstance(std::stop_token stop, provisionStepData& data) const;
  Error stepUpdateProvision(std::stop_token stop, provisionStepData& data) const;
  Error stepTeardownProvision(std::stop_token stop, provisionStepData& data) const;

  // Steps 3 to 20 in their order. While the Provision is being deleted, a step that cannot set up
  // what the spec asks for (a Definition or Settings gone or not ready, settings or entries that
  // do not build) does not hold the teardown: the pass goes on from what was recorded.
  Error stepSetUp(std::stop_token stop, provisionStepData& data) const;
  // Releases the objects of a Provision not being deleted that were deleted by hand (they carry
  // a deletion timestamp), so that they go; the pass makes again those it records.
  Error releaseDeletedByHand(std::stop_token stop, provisionStepData& data) const;
  // Resets the pass to the stored Provision and what exists of it: its Instance (by the recorded
  // name, else by its UID label) with its Config, and the Clusters, Nodes and Endpoints that carry
  // its UID label; the companion is the one the Instance's recorded dependencies name.
  Error setUpFromRecords(std::stop_token stop, provisionStepData& data) const;
  // The pass over a Provision whose stored document does not decode: nothing when it is not being
  // deleted (FetchObject tells it); else the teardown of what it recorded, from its metadata
  // alone, whose write of the finalizers edits the stored document.
  std::optional<Result<kube::ReconcileResult>> tearDownUndecodable(std::stop_token stop,
                                                                   const kube::Request& request,
                                                                   provisionStepData& data) const;
  // Writes the Provision's finalizers as the pass holds them: the Provision's update, or that of
  // its stored document when it does not decode.
  Error writeFinalizers(std::stop_token stop, provisionStepData& data) const;
  // The pass over a Provision being deleted without its finalizer: releases what the teardown
  // held (left when a release failed after the finalizer went, or when the finalizer was removed
  // by hand); asks no hook and writes nothing else.
  Error releaseAfterTeardown(std::stop_token stop, provisionStepData& data) const;

  // The status hook of every step: the progress text, then the Config.
  Error onStatusUpdate(std::stop_token stop, provisionStepData& data) const;
  // Writes the Provision when a step recorded something in it since its last write
  // (`prvUnwritten`): the names and labels of several steps go in one write, at step 7 (before the
  // Instance is made when the finalizer is not stored yet, and after it while the Provision is
  // being deleted), at the end of step 18, in the status hook of a step that stops the pass, and
  // with the teardown's write.
  Error flushProvision(std::stop_token stop, provisionStepData& data) const;
  // Writes the Config of the pass when it has one.
  Error upsertConfig(std::stop_token stop, provisionStepData& data) const;
  // Whether legacy operation objects carry the Provision's UID.
  Result<bool> hasLegacyOperations(std::stop_token stop, const kube::Object& provision) const;

 private:
  // The Definitions whose merged spec validated, shared by the reconciler's workers and copies.
  std::shared_ptr<validatedDefinitions> validated_;
  // The changed outcomes of hooks acted on that were warned about, shared likewise.
  std::shared_ptr<ignoredOutcomes> ignored_;
};

// The result values of one companion outcome beside the error its status means.
struct [[nodiscard]] companionStatus {
  std::shared_ptr<const nlohmann::json> values;
  Error err;
};

// The meaning of one companion outcome: none and "success" pass; "error" fails for good with the
// description; anything else waits with the description.
companionStatus handleCompanionOperationStatus(const companion::ProvisionOperation* outcome);

}  // namespace tessaly::controllers::service
