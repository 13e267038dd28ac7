// A controller: one work queue of requests for one kind, fed by informer events, and one worker
// that hands each request to the reconciler.
//
// Events become requests this way:
//   - of the kind the controller is for: the object's own namespace/name;
//   - of an owned kind: the owner named by the object's controller owner reference, when that
//     reference's group and kind are the controller's (namespace: the object's);
//   - of a watched kind: whatever the watch's MapFunc returns for the object.
// An update maps both the old and the new object, so a moved label or owner triggers both sides;
// a request that comes up twice for one event is queued once. A MapFunc that throws is logged and
// gives no request.
//
// The worker takes one request at a time (the queue never hands out a key that is processing) and
// applies the result: an error (a thrown exception included, which is logged as an error) or
// `requeue` → retry after the rate limiter's delay; `requeue_after` > 0 → forget the failures and
// run again after that delay; an empty result → forget the failures.
//
// Reconcilers declare their controller with the builder:
//
//   Error ProvisionReconciler::SetupWithManager(kube::Manager& manager) {
//     return kube::NewControllerManagedBy(manager)
//         .For<v1::Provision>()
//         .Owns<v1::Instance>()
//         .Watches<v1::Definition>(definition_mapper)
//         .Complete(*this);
//   }
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/informer.h"
#include "kube/manager/metrics.h"
#include "kube/manager/workqueue.h"

namespace tessaly::kube {

class Manager;

class Controller {
 public:
  // `reconciler` and `metrics` (may be null) must outlive the controller. Its name is the kind.
  Controller(GroupVersionKind for_kind, Reconciler& reconciler, log::Logger logger,
             RateLimiterOptions rate_limiter = {}, Metrics* metrics = nullptr);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& Name() const noexcept { return for_kind_.kind; }
  const GroupVersionKind& ForKind() const noexcept { return for_kind_; }
  WorkQueue& Queue() noexcept { return queue_; }
  const log::Logger& Logger() const noexcept { return log_; }

  // The handlers for the informers of the kind it is for, of an owned kind and of a watched kind.
  EventHandler ForHandler();
  // Queues an object of the controller's kind that arrived in a version that does not decode, so
  // that its reconciler can tell it in the status.
  std::function<void(const ObjectKey&)> UndecodableHandler();
  EventHandler OwnsHandler();
  EventHandler WatchesHandler(MapFunc map);

  // Runs the worker until `stop` is requested; a reconcile that has begun finishes first. The
  // queue is shut down when it returns.
  void Run(std::stop_token stop);
  // One reconcile of `request` with the result applied to the queue.
  void ReconcileOne(const Request& request, std::stop_token stop);

 private:
  void AddOwner(const Object& object, std::vector<Request>& out) const;
  void AddMapped(const MapFunc& map, const Object& object, std::stop_token stop,
                 std::vector<Request>& out) const;
  void Enqueue(const std::vector<Request>& requests);

  const GroupVersionKind for_kind_;
  Reconciler& reconciler_;
  const log::Logger log_;
  Metrics* const metrics_;
  std::unique_ptr<QueueMetrics> queue_metrics_;
  WorkQueue queue_;
};

// What the builder hands the manager.
struct ControllerSpec {
  GroupVersionKind for_kind;
  std::vector<GroupVersionKind> owns;
  struct Watch {
    GroupVersionKind kind;
    MapFunc map;
  };
  std::vector<Watch> watches;
};

class Builder {
 public:
  explicit Builder(Manager& manager) : manager_(manager) {}

  // The kind the controller reconciles; exactly once.
  Builder& For(const GroupVersionKind& kind);
  // A kind whose objects name the reconciled object as their controller owner.
  Builder& Owns(const GroupVersionKind& kind);
  // A kind whose objects map to requests through `map`.
  Builder& Watches(const GroupVersionKind& kind, MapFunc map);

  // The same with the kind the scheme registered for the C++ type T.
  template <class T>
  Builder& For() {
    if (std::optional<GroupVersionKind> kind = KindOf(typeid(T))) For(*kind);
    return *this;
  }
  template <class T>
  Builder& Owns() {
    if (std::optional<GroupVersionKind> kind = KindOf(typeid(T))) Owns(*kind);
    return *this;
  }
  template <class T>
  Builder& Watches(MapFunc map) {
    if (std::optional<GroupVersionKind> kind = KindOf(typeid(T))) Watches(*kind, std::move(map));
    return *this;
  }

  // Registers the controller with the manager; the first error of the calls above, if any, instead.
  // `reconciler` must outlive the manager.
  Error Complete(Reconciler& reconciler);

 private:
  std::optional<GroupVersionKind> KindOf(std::type_index type);

  Manager& manager_;
  ControllerSpec spec_;
  int for_count_ = 0;
  Error error_;
};

inline Builder NewControllerManagedBy(Manager& manager) { return Builder(manager); }

}  // namespace tessaly::kube
