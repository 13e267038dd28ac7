// What the manager reports to a metrics sink: per controller, its work queue (QueueMetrics, see
// workqueue.h) and the outcome and duration of each reconcile. The manager works without a sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kube/manager/workqueue.h"

namespace tessaly::kube {

enum class ReconcileOutcome : std::uint8_t { kSuccess, kError, kRequeue, kRequeueAfter };

// "success", "error", "requeue", "requeue_after".
std::string_view ReconcileOutcomeName(ReconcileOutcome outcome) noexcept;

class Metrics {
 public:
  virtual ~Metrics() = default;
  // The sink of one controller's work queue, kept as long as the controller; null for none.
  virtual std::unique_ptr<QueueMetrics> NewQueueMetrics(std::string_view controller) = 0;
  // One reconcile of `controller` ended. Called from the controller's worker.
  virtual void Reconciled(std::string_view controller, ReconcileOutcome outcome, Duration took) = 0;
  // A reconcile of `controller` begins; Reconciled ends it. Called from the controller's worker.
  virtual void Reconciling(std::string_view /*controller*/) {}
  // `controller` was made with this many workers.
  virtual void Workers(std::string_view /*controller*/, int /*workers*/) {}
  // The webhook server: a webhook was registered at `path` (its figures start at 0); a request to
  // it began; it ended with the HTTP status `code` after `took`. Called from connection threads.
  virtual void WebhookRegistered(std::string_view /*path*/) {}
  virtual void WebhookStarted(std::string_view /*path*/) {}
  virtual void WebhookServed(std::string_view /*path*/, int /*code*/, Duration /*took*/) {}
};

}  // namespace tessaly::kube
