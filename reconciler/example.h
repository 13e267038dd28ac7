// The example reconciler of the tests and benchmarks: for each Widget it keeps a ConfigMap named
// after it ("<name>-qel", owned by the Widget) holding the widget's size, colour and settings, and
// reports the size it has seen in the Widget's status with phase "ok". Set up with a controller for
// Widget that owns ConfigMaps.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "apis/core/v1/core.h"
#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "kube/testing/widget.h"
#include "reconciler/reconciler.h"

namespace tessaly::reconciler::testing {

class WidgetReconciler final : public kube::Reconciler, public CommonReconciler {
 public:
  explicit WidgetReconciler(CommonReconciler common) : CommonReconciler(std::move(common)) {}

  // The controller: For Widget, Owns ConfigMap.
  Error SetupWithManager(kube::Manager& manager);

  Result<kube::ReconcileResult> Reconcile(const kube::Request& request,
                                          std::stop_token stop) override;

  // Passes begun and passes ended so far.
  std::uint64_t Passes() const noexcept { return passes_.load(); }
  std::uint64_t Finished() const noexcept { return finished_.load(); }

 private:
  Error stepUpsertConfigMap(std::stop_token stop, kube::testing::Widget& widget) const;
  Error stepUpdateStatus(std::stop_token stop, kube::testing::Widget& widget,
                         kube::testing::Widget& snapshot) const;

  Result<kube::ReconcileResult> Pass(const kube::Request& request, std::stop_token stop);

  std::atomic<std::uint64_t> passes_ = 0;
  std::atomic<std::uint64_t> finished_ = 0;
};

}  // namespace tessaly::reconciler::testing
