// What the eight reconcilers of the service group share: the read that starts a pass and the
// label mappers of their watches, built over the reconciler's common part (its client and logger).
#pragma once

#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "reconciler/watch.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

// Reads the object of the request with its snapshot. An object that no longer exists ends the pass
// quietly; any other read failure is "unable to fetch object: %w", which the manager retries.
template <reconciler::Kind T>
Result<kube::ReconcileResult> fetchObject(const reconciler::CommonReconciler& common,
                                          const kube::Request& request, std::stop_token stop,
                                          T& object, T& snapshot) {
  if (Error err = common.GetWithCopy(stop, request, object, snapshot)) {
    if (kube::IsNotFound(err)) return kube::ReconcileResult{};
    return Fail(Errorf("unable to fetch object: %w", err));
  }
  return kube::ReconcileResult{};
}

// The steps of a pass, run in order on the pass's data `D` of reconciler `R`; each one's error goes
// through HandleStep against `object` (the pass's object, held in the data). The first step that
// stops the pass ends it: with its error when the manager should retry, else quietly. A pass that
// runs every step asks to run again after `Requeue`. Logs the trace records of a pass through
// `log`.
template <class R, class D, reconciler::Kind T>
Result<kube::ReconcileResult> runSteps(
    const R& rec, std::stop_token stop, const log::Logger& log, T& object, D& data,
    std::initializer_list<Error (R::*)(std::stop_token, D&) const> steps,
    const reconciler::BeforeStatusUpdateFunc& hook = {}) {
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

inline constexpr bool kNamespaced = true;
inline constexpr bool kAllNamespaces = false;

}  // namespace tessaly::controllers::service
