/*
 * Informer events become requests on one work queue, and a single loop hands those requests to the
 * reconciler. The event handlers and the worker meet only at the queue: Run takes a key,
 * ReconcileOne acts on it and sets its retry, and Run then marks it done. Retry state lives in the
 * queue, so each outcome there either forgets a key's failures or leaves them to count. The
 * builder gathers kinds and the first lookup error, and nothing reaches the manager before
 * Complete.
 */
#include "kube/manager/controller.h"

#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "base/memory/block_cache.h"
#include "kube/client/client.h"
#include "kube/manager/manager.h"

namespace tessaly::kube {

namespace {

// The text of an exception escaping a reconcile or a mapper.
Error ExceptionError(std::string_view what, std::exception_ptr e) {
  // Rethrowing is how an exception_ptr is looked into; the second catch takes values such as a
  // thrown int, which have no what().
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Errorf("%s threw an exception: %s", what, ex.what());
  } catch (...) {
    return Errorf("%s threw an exception of an unknown type", what);
  }
}

// "group/version, Kind=kind namespace/name" of an object, as the records name it.
std::string ResourceText(const Object& object) {
  return object.GetGroupVersionKind().String() + " " + KeyOf(object).String();
}

}  // namespace

std::string_view ReconcileOutcomeName(ReconcileOutcome outcome) noexcept {
  switch (outcome) {
    case ReconcileOutcome::kSuccess:
      return "success";
    case ReconcileOutcome::kError:
      return "error";
    case ReconcileOutcome::kRequeue:
      return "requeue";
    case ReconcileOutcome::kRequeueAfter:
      return "requeue_after";
  }
  return "unknown";
}

// The order of the members matters here: for_kind_ is set first because the logger and the metrics
// read its kind, and queue_metrics_ precedes queue_, which gets its raw pointer and is therefore
// destroyed before it.
Controller::Controller(GroupVersionKind for_kind, Reconciler& reconciler, log::Logger logger,
                       RateLimiterOptions rate_limiter, Metrics* metrics)
    : for_kind_(std::move(for_kind)),
      reconciler_(reconciler),
      log_(logger.With("controller", for_kind_.kind)),
      metrics_(metrics),
      queue_metrics_(metrics != nullptr ? metrics->NewQueueMetrics(for_kind_.kind) : nullptr),
      queue_(std::move(rate_limiter), queue_metrics_.get()) {
  if (metrics_ != nullptr) metrics_->Workers(for_kind_.kind, 1);
}

// ---------------------------------------------------------------------------------------------
// Events to requests

EventHandler Controller::ForHandler() {
  // The handler holds `this`, as do the others made below, so the controller must outlive whatever
  // calls them.
  return [this](const InformerEvent& event) { queue_.Add(KeyOf(event.object)); };
}

std::function<void(const ObjectKey&)> Controller::UndecodableHandler() {
  return [this](const ObjectKey& key) { queue_.Add(key); };
}

void Controller::AddOwner(const Object& object, std::vector<Request>& out) const {
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  for (const meta::v1::OwnerReference& ref : meta.owner_references) {
    if (!ref.controller.value_or(false)) continue;
    // The version is left out of the comparison: for a controller of apps/v1, a reference with
    // apps/v1beta1 and the same kind still matches.
    if (ref.kind == for_kind_.kind &&
        GroupVersion::Parse(ref.api_version).group == for_kind_.group) {
      out.push_back({meta.namespace_, ref.name});
    }
    return;  // there is one controller reference at most
  }
}

void Controller::AddMapped(const MapFunc& map, const Object& object, std::stop_token stop,
                           std::vector<Request>& out) const {
  try {
    // The mapper's result is collected first, so one that throws adds nothing to `out`, and
    // requests already there from the old object stay.
    std::vector<Request> mapped = map(object, stop);
    out.insert(out.end(), std::make_move_iterator(mapped.begin()),
               std::make_move_iterator(mapped.end()));
  } catch (...) {
    log_.Error("unable to map a watched object", "resource", ResourceText(object), "error",
               ExceptionError("the mapper", std::current_exception()));
  }
}

void Controller::Enqueue(const std::vector<Request>& requests) {
  // Each distinct request once: a repeat added while the first is already being reconciled would
  // run the reconcile a second time.
  if (requests.size() == 1) {
    queue_.Add(requests.front());
    return;
  }
  std::unordered_set<Request, RequestHash> seen;
  for (const Request& r : requests) {
    // insert().second is false for a repeat: an update that keeps owner a gives {a, a} and queues
    // a once, while a move from a to b gives {a, b} and queues both.
    if (seen.insert(r).second) queue_.Add(r);
  }
}

EventHandler Controller::OwnsHandler() {
  return [this](const InformerEvent& event) {
    std::vector<Request> requests;
    if (event.old_object != nullptr && event.old_object != &event.object) {
      AddOwner(*event.old_object, requests);
    }
    AddOwner(event.object, requests);
    Enqueue(requests);
  };
}

EventHandler Controller::WatchesHandler(MapFunc map) {
  return [this, map = std::move(map)](const InformerEvent& event) {
    std::vector<Request> requests;
    if (event.old_object != nullptr && event.old_object != &event.object) {
      AddMapped(map, *event.old_object, event.stop, requests);
    }
    AddMapped(map, event.object, event.stop, requests);
    Enqueue(requests);
  };
}

// ---------------------------------------------------------------------------------------------
// The worker

void Controller::ReconcileOne(const Request& request, std::stop_token stop) {
  if (metrics_ != nullptr) metrics_->Reconciling(for_kind_.kind);
  const Clock::time_point start = Clock::now();
  Result<ReconcileResult> result;
  // An exception must not escape from here: Run would miss Done for this key, and the worker loop
  // would end.
  try {
    result = reconciler_.Reconcile(request, stop);
  } catch (...) {
    result = tessaly::Fail(ExceptionError("the reconcile", std::current_exception()));
  }
  ReconcileOutcome outcome;
  if (!result) {
    // A conflict is the road's own (another writer came first) and is retried like any error.
    if (IsConflict(result.error())) {
      log_.Debug("Reconciler conflict", for_kind_.kind, request.String(), "error", result.error());
    } else {
      log_.Error("Reconciler error", for_kind_.kind, request.String(), "error", result.error());
    }
    // There is no Forget on this path, because the limiter has to go on counting this key's
    // failures.
    queue_.AddRateLimited(request);
    outcome = ReconcileOutcome::kError;
  } else if (result->requeue_after > Duration::zero()) {
    // Tested before `requeue`, so when a result sets both, the explicit delay wins. Forget clears
    // the earlier failures, so a later error starts its back-off afresh.
    queue_.Forget(request);
    queue_.AddAfter(request, result->requeue_after);
    outcome = ReconcileOutcome::kRequeueAfter;
  } else if (result->requeue) {
    queue_.AddRateLimited(request);
    outcome = ReconcileOutcome::kRequeue;
  } else {
    queue_.Forget(request);
    outcome = ReconcileOutcome::kSuccess;
  }
  if (metrics_ != nullptr) metrics_->Reconciled(for_kind_.kind, outcome, Clock::now() - start);
}

void Controller::Run(std::stop_token stop) {
  log_.Info("starting worker");
  // A worker decodes and drops the same records pass after pass: while it has work it keeps the
  // blocks it freed for the next pass, and when it has none it gives them back, so that an idle
  // process holds none of them.
  memory::CacheFreedBlocks(memory::kWorkerCacheBytes);
  while (std::optional<Request> request = queue_.Get(stop)) {
    ReconcileOne(*request, stop);
    // Done comes after ReconcileOne has applied the result; until then the key counts as
    // processing and is not handed out again.
    queue_.Done(*request);
    if (queue_.Len() == 0) memory::ReturnCachedBlocks();
  }
  queue_.ShutDown();
  log_.Info("worker stopped");
}

// ---------------------------------------------------------------------------------------------
// Builder

std::optional<GroupVersionKind> Builder::KindOf(std::type_index type) {
  Result<GroupVersionKind> kind = manager_.GetScheme().KindFor(type);
  if (!kind) {
    // Only the first failure is kept. The templates then skip the kind, so a failed For<T>()
    // leaves for_count_ at 0, which is why Complete looks at error_ before the count.
    if (!error_) error_ = kind.error();
    return std::nullopt;
  }
  return *kind;
}

Builder& Builder::For(const GroupVersionKind& kind) {
  spec_.for_kind = kind;
  // A second call overwrites the kind, so the count is what lets Complete tell a repeated For from
  // a single one.
  ++for_count_;
  return *this;
}

Builder& Builder::Owns(const GroupVersionKind& kind) {
  spec_.owns.push_back(kind);
  return *this;
}

Builder& Builder::Watches(const GroupVersionKind& kind, MapFunc map) {
  spec_.watches.push_back({kind, std::move(map)});
  return *this;
}

Error Builder::Complete(Reconciler& reconciler) {
  if (error_) return error_;
  if (for_count_ == 0) return Error::New("a controller needs the kind it is for (For)");
  if (for_count_ > 1) return Error::New("a controller is for one kind only (For given twice)");
  // The spec is moved out, so a builder is good for one Complete.
  return manager_.AddController(std::move(spec_), reconciler);
}

}  // namespace tessaly::kube
