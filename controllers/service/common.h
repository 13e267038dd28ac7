// What the eight reconcilers of the service group share: the runner of a pass's steps, the reads
// that several of them make, the release of an object that no teardown will release, and the
// label mappers of their watches, built over the reconciler's common part (its client and logger).
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "apis/record/containers.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "reconciler/watch.h"
#include "utils/error/error.h"

namespace tessaly::core::v1 {
struct ConfigMap;
}  // namespace tessaly::core::v1
namespace tessaly::kubefed::v1alpha1 {
struct DNSEndpoint;
}  // namespace tessaly::kubefed::v1alpha1

namespace tessaly::controllers::service {

// Keeps in `at` the sooner of it and `after`: a pass that waits for several things runs again
// for the first of them.
inline void sooner(std::optional<std::chrono::nanoseconds>& at, std::chrono::nanoseconds after) {
  if (!at || after < *at) at = after;
}

// Makes a pass that succeeded run again after `after` at the latest (a write it held back);
// nothing without `after` or when the pass failed.
inline void requeueWithin(Result<kube::ReconcileResult>& result,
                          std::optional<std::chrono::nanoseconds> after) {
  if (!result || !after) return;
  if (result->requeue_after.count() <= 0 || *after < result->requeue_after) {
    result->requeue_after = *after;
  }
}

// The steps of a pass, run in order on the pass's data `D` of reconciler `R`; each one's error goes
// through HandleStep against `object` (the pass's object, held in the data). The first step that
// stops the pass ends it: with its error when the manager should retry, else quietly. A pass that
// runs every step asks to run again after `Requeue`. Logs the trace records of a pass through the
// data's logger (`data.log`).
template <class R, class D, reconciler::Kind T>
Result<kube::ReconcileResult> runSteps(
    const R& rec, std::stop_token stop, D& data, T& object,
    std::initializer_list<Error (R::*)(std::stop_token, D&) const> steps,
    const reconciler::BeforeStatusUpdateFunc& hook = {}) {
  const log::Logger& log = data.log;
  log::Trace("reconcile started", log);
  for (auto step : steps) {
    auto [next, err] = rec.HandleStep(stop, log, object, (rec.*step)(stop, data), hook);
    if (!next || err) {
      log::Trace("reconcile finished with error", log);
      if (err) return Fail(std::move(err));
      return kube::ReconcileResult{};
    }
  }
  log::Trace("reconcile finished successful", log);
  return kube::ReconcileResult{.requeue_after = rec.Requeue};
}

// Whether the object is being deleted (a deletion timestamp that is not the zero time).
bool beingDeleted(const kube::Object& object);

// Whether `object`, read from the cache, is being deleted or gone as the API server has it now
// (when `rec` can ask it), before a dependent of it that is missing is made: in a deletion in the
// foreground the collector takes the dependents, and the cache may bring a dependent's deletion
// before the owner's own mark.
template <typename T>
Result<bool> beingDeletedNow(const reconciler::CommonReconciler& rec, std::stop_token stop,
                             const T& object) {
  if (beingDeleted(object)) return true;
  if (rec.ApiClient == nullptr) return false;
  T live;
  if (Error err = rec.ApiClient->Get({object.namespace_, object.name}, live, stop)) {
    if (kube::IsNotFound(err)) return true;
    return Fail(std::move(err));
  }
  return beingDeleted(live);
}

// Takes the teardown finalizer ("service.qel.vorn/teardown") off an object of a kind the teardown
// of its Provision reads (Instance, Cluster, Node, Endpoint) when that object is being deleted
// and its controlling Provision, by UID, is gone: no Provision of the reference's name exists, or
// one with another UID, or it is being deleted without its own finalizer
// ("service.qel.vorn/provision"). No teardown would ever release it then (the Provision's
// finalizer was removed by hand, a replace dropped it, or the Provision went before it was
// written), and the object, and the deletion of its namespace, would wait for ever. Warns through
// `log`, naming the Provision. Whether it took the finalizer off (the caller writes the object); a
// failed read of the Provision other than not found is the error.
Result<bool> dropTeardownOfGoneProvision(kube::Client& client, std::stop_token stop,
                                         meta::v1::ObjectMeta& object, const log::Logger& log);

// The start of a pass over an object of such a kind after FetchObject: when
// dropTeardownOfGoneProvision took the finalizer off, the object is written without it and the
// pass ends (the collector takes the object); nothing when the pass goes on.
template <reconciler::Kind T>
std::optional<Result<kube::ReconcileResult>> releaseFromGoneProvision(
    const reconciler::CommonReconciler& rec, std::stop_token stop, const log::Logger& log,
    T& object, T& snapshot) {
  Result<bool> dropped = dropTeardownOfGoneProvision(*rec.Client, stop, object, log);
  if (!dropped) return Fail(Errorf("unable to fetch provision: %w", dropped.error()));
  if (!*dropped) return std::nullopt;
  if (Error err = rec.Update(stop, object, snapshot); err && !kube::IsNotFound(err)) {
    return Fail(std::move(err));
  }
  return kube::ReconcileResult{};
}

// Reads the config map "<owner's name>-qel" of a State or a Cluster into `cm` with its snapshot.
// When there is none, `cm` becomes a new one of that name in the owner's namespace, controlled by
// the owner, and the snapshot an empty config map. Fails with "unable to fetch configmap
// <namespace>/<name>: %w" on any other read failure, or with the owner reference's error.
Error getOwnedConfigMap(const reconciler::CommonReconciler& rec, std::stop_token stop,
                        const kube::Object& owner, core::v1::ConfigMap& cm,
                        core::v1::ConfigMap& snapshot);

// Reads the DNS record object `name` that a Node or an Endpoint names (in the namespace of every
// such object); an empty name reads nothing. Fails with "unable to find dns endpoint
// <namespace>/<name>: %w".
Error getDNSEndpoint(kube::Client& client, std::stop_token stop, const std::string& name,
                     kubefed::v1alpha1::DNSEndpoint& dns);

// The entries of a Provision that record the objects it made by name.
enum class provisionEntry { kCluster, kNode, kEndpoint };

// Whether the Provision that controls `object` records the object's name in an entry of that kind.
// Until it does, it finds the objects it made by their element label; from then on the label has
// served, and the object's own reconciler drops it with its own write (what is made from the
// object's labels is then made without it) rather than leave it for a write of its own in the
// Provision's next pass. Whatever cannot be read counts as not recorded; the Provision removes
// the label then.
bool recordedByItsProvision(kube::Client& client, std::stop_token stop, const kube::Object& object,
                            provisionEntry entry);

// The writes that wait for the rest of a set that tessaly has just made: a status or DNS record
// targets that would show only some of its pods' addresses, a first status before the statuses it
// copies. Holds since when each object's write has waited; once the wait of an object has passed,
// its writes go at once until the set is complete (Done), so that a pod that never gets an address
// holds nothing back for longer than one wait; that wait ends later by what the client's
// requests waited for its rate limit meanwhile (kube/client/pace.h). Shared by the copies a
// manager may make of a reconciler.
class settleWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // How much longer the write of `key` waits, counted from the first pass that held it; nullopt
  // when it goes now: `limit` is not positive, or it has passed.
  std::optional<std::chrono::nanoseconds> Hold(const std::string& key,
                                               std::chrono::nanoseconds limit,
                                               Clock::time_point now);
  // The set of `key` is complete, or the object is gone: a later partial write waits again.
  void Done(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> since_;
};

// The objects (Clusters, Nodes, Endpoints) whose own labels wait for their Provision to record
// their names. The Provision makes an object with the element label and records its name a moment
// later, usually after the object's first pass has run: that pass leaves the object's own labels
// (its UID labels) unwritten for a while, so that a pass after the record writes them together
// with the removal of the element label, in one update. The wait ends later by what the client's
// requests waited for its rate limit meanwhile (kube/client/pace.h): the record is one of them.
// Shared by the copies a manager may make of a reconciler.
class recordWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // How soon the pass over `key` runs again while the labels wait; nullopt when they are to be
  // written now: `limit` is not positive, or it has passed since the first pass that waited (the
  // wait is then over, and forgotten).
  std::optional<std::chrono::nanoseconds> Wait(const std::string& key,
                                               std::chrono::nanoseconds limit,
                                               Clock::time_point now);
  void Forget(const std::string& key);

  // How often a waiting object's pass looks again.
  static constexpr std::chrono::nanoseconds kRetry = std::chrono::milliseconds(200);

 private:
  settleWaits waits_;
};

// What a pass does with the element label of `object`, whose own labels it has just set in memory:
// without one, nothing (`waits` forgets the object); when its Provision records the object, the
// label goes (`served`); else the object waits (`wait`: how soon its pass looks again) while
// `waits` allows, and is written with the label otherwise. A waiting object's labels stay in memory
// without the element label, so that what the pass derives from them is made as it will be; the
// caller sets them back to the stored ones before any other write of the object.
struct elementOutcome {
  bool served = false;
  std::optional<std::chrono::nanoseconds> wait;
};
elementOutcome settleElementLabel(kube::Client& client, std::stop_token stop, kube::Object& object,
                                  provisionEntry entry, recordWaits& waits,
                                  std::chrono::nanoseconds limit,
                                  recordWaits::Clock::time_point now);

// Takes the element label off `labels`, made from those of `object` (a Node, an Endpoint) and of
// the objects above it, when a Provision controls `object`: the label is how the Provision finds
// what it made until it records the name, and what is made from its objects is made without it, as
// it is once they have all dropped it.
void dropElementLabel(record::Map<std::string>& labels, const kube::Object& object);

// The `namespaced` argument of the mappers below: the listed objects in the changed object's
// namespace, or in all.
inline constexpr bool kNamespaced = true;
inline constexpr bool kAllNamespaces = false;

// A watch that requests the listed objects of list kind L whose label `label` holds the changed
// object's UID, in the changed object's namespace when `namespaced`, else in all.
template <class L>
kube::MapFunc uidLabelMapper(const reconciler::CommonReconciler& common, const std::string& label,
                             bool namespaced) {
  return reconciler::MapFuncOf(std::make_shared<const reconciler::UIDLabelWatchHandler>(
      common, std::make_shared<const L>(), label, namespaced));
}

// The same, selecting by the changed object's own value of `label`.
template <class L>
kube::MapFunc labelMapper(const reconciler::CommonReconciler& common, const std::string& label,
                          bool namespaced) {
  return reconciler::MapFuncOf(std::make_shared<const reconciler::LabelWatchHandler>(
      common, std::make_shared<const L>(), label, namespaced));
}

// The same, selecting the listed objects that carry the label `key_prefix` + the changed object's
// UID.
template <class L>
kube::MapFunc uidKeyMapper(const reconciler::CommonReconciler& common,
                           const std::string& key_prefix, bool namespaced) {
  return reconciler::MapFuncOf(std::make_shared<const reconciler::UIDKeyWatchHandler>(
      common, std::make_shared<const L>(), key_prefix, namespaced));
}

// Sets on `labels` the key `key_prefix` + UID, with the empty value, for every UID of `uids` that
// makes a label key (what uidKeyMapper selects); with `only`, takes off the other keys under the
// prefix.
void labelRelatedUIDs(record::Map<std::string>& labels, const std::string& key_prefix,
                      const std::set<std::string>& uids, bool only);

}  // namespace tessaly::controllers::service
