/*
 * Brings a Widget's ConfigMap and status in line with its spec, one request at a time. Reconcile
 * counts the pass and hands over to Pass, which fetches the widget and runs the steps in order:
 * first the ConfigMap, then the status. Each step changes an object in memory and passes it,
 * together with the snapshot taken at the read, to the common reconciler's write helpers.
 */
#include "reconciler/example.h"

#include <functional>
#include <string>

#include "kube/manager/controller.h"
#include "reconciler/test_kinds.h"

namespace tessaly::reconciler::testing {

using kube::testing::Widget;

Error WidgetReconciler::SetupWithManager(kube::Manager& manager) {
  return kube::NewControllerManagedBy(manager).For<Widget>().Owns<core::v1::ConfigMap>().Complete(
      *this);
}

Result<kube::ReconcileResult> WidgetReconciler::Reconcile(const kube::Request& request,
                                                          std::stop_token stop) {
  ++passes_;
  Result<kube::ReconcileResult> result = Pass(request, stop);
  // Raised after Pass has returned, whether it succeeded or failed, so equal counters mean that no
  // pass is running.
  ++finished_;
  return result;
}

Result<kube::ReconcileResult> WidgetReconciler::Pass(const kube::Request& request,
                                                     std::stop_token stop) {
  Widget widget;
  Widget snapshot;
  // A value here means the pass is already decided, and it is returned before any step runs.
  if (auto ended = FetchObject(stop, request, widget, snapshot)) return *ended;
  const log::Logger step_log = Log.With("Widget", request.String());
  const std::function<Error()> steps[] = {
      [&] { return stepUpsertConfigMap(stop, widget); },
      [&] { return stepUpdateStatus(stop, widget, snapshot); },
  };
  for (const std::function<Error()>& step : steps) {
    // Without next the later steps are skipped: the pass fails if result holds an error, and
    // otherwise ends with a default result instead of the timed requeue below.
    auto [next, result] = HandleStep(stop, step_log, widget, step());
    if (!next) {
      if (result) return Fail(result);
      return kube::ReconcileResult{};
    }
  }
  return kube::ReconcileResult{.requeue_after = Requeue};
}

Error WidgetReconciler::stepUpsertConfigMap(std::stop_token stop, Widget& widget) const {
  core::v1::ConfigMap cm;
  core::v1::ConfigMap snapshot;
  const std::string name = widget.name + "-qel";
  if (Error err = GetWithCopy(stop, {widget.namespace_, name}, cm, snapshot)) {
    // Only a missing ConfigMap leads to creation; any other read error ends the step, so an
    // unreadable object is not mistaken for an absent one.
    if (!kube::IsNotFound(err)) return err;
    cm = core::v1::ConfigMap();
    snapshot = core::v1::ConfigMap();
    cm.name = name;
    cm.namespace_ = widget.namespace_;
    cm.owner_references.push_back({.api_version = kube::testing::kWidgetGroupVersion.String(),
                                   .kind = "Widget",
                                   .name = widget.name,
                                   .uid = widget.uid,
                                   .controller = true});
  }
  // Replacing the whole map drops keys that have left the settings. Size and colour come
  // afterwards so that they win: settings with "size" = "9" and a spec size of 3 store "3".
  cm.data = widget.spec.settings;
  cm.data["size"] = std::to_string(widget.spec.size);
  cm.data["color"] = widget.spec.color;
  return Upsert(stop, cm, snapshot);
}

Error WidgetReconciler::stepUpdateStatus(std::stop_token stop, Widget& widget,
                                         Widget& snapshot) const {
  widget.status.observed_size = widget.spec.size;
  widget.status.phase = service::v1::StatusPhaseOk;
  widget.status.reason.clear();
  return UpdateStatus(stop, widget, snapshot);
}

}  // namespace tessaly::reconciler::testing
