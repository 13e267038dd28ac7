// The base of every reconciler: one way of running a reconcile's steps and one way of writing
// objects.
//
// A pass reads its object together with a snapshot (GetWithCopy), runs its steps and hands each
// step's error to HandleStep, which decides whether the pass goes on, writes the error into the
// object's status and tells the manager whether to retry. Every write goes through Create, Update,
// UpdateStatus, Upsert and Delete: updates are compared with the snapshot and skipped when nothing
// changed, every write is logged ("create resource", "update resource", "update resource status",
// "delete resource" with `resource`, the difference list as `diff`, and at trace level the full
// contents as `contents`), the dry-run switch computes and logs without sending, and a successful
// write refreshes the snapshot with what the API server now holds.
//
// Snapshots: after Create the object and its snapshot hold the server's answer. After Update and
// UpdateStatus the snapshot holds the server's answer and the object keeps its own content with the
// new resource version and generation: a part that the write does not carry (the status for Update
// on a kind with the status subresource, everything else for UpdateStatus) stays a difference, so a
// later write of that part in the same pass still sends it.
//
// The difference list comes from the deep comparison (apis/compare): an absent map or list equals
// an empty one, at most ten differences, "path: value != snapshot value"; secret fields show as
// "<masked>" in every list and text this file logs or returns.
//
// A kind written here needs its text form and comparison instantiated (TESSALY_RECORD_TEXT and
// TESSALY_RECORD_COMPARE in its header, the _INSTANTIATE forms in its .cpp).
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/record/reflect.h"
#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::reconciler {

// The two kinds of step error that HandleStep does not retry: ErrWaiting(cause) waits (phase
// "waiting"), ErrPermanent(cause) fails for good (phase "error"). The error's text is the cause's
// own and the cause stays attached (Is finds what it wraps); the kind travels as the error's
// payload, so IsWaiting and IsPermanent find it through any later wrapping or joining.
Error ErrWaiting(Error cause);
Error ErrPermanent(Error cause);
bool IsWaiting(const Error& err) noexcept;
bool IsPermanent(const Error& err) noexcept;

inline const Error ErrNoGroupVersionKindFound = Error::New("no GroupVersionKind found");
inline const Error ErrMultipleGroupVersionKindFound = Error::New("multiple GroupVersionKind found");

// What HandleStep decided for one step: the pass goes on only when `next` is true; otherwise the
// reconciler returns `err` (or nothing) to the manager.
struct [[nodiscard]] StepResult {
  bool next = false;
  Error err;
};

// Runs after HandleStep has set the failed step's phase and reason and before it writes the status.
using BeforeStatusUpdateFunc = std::function<Error()>;

// A kind the reconciler reads and writes: a record that is a Kubernetes object.
template <class T>
concept Kind = std::derived_from<T, kube::Object> && record::Record<T> && std::copyable<T>;

namespace detail {

// What the writes need of the object's type beyond the Object interface.
struct KindOps {
  // The differences of an object from its snapshot, secrets masked.
  std::vector<std::string> (*diff)(const kube::Object& object, const kube::Object& snapshot);
  // The comparison with nothing: the one text "<text form> != <nil pointer>", secrets masked.
  std::vector<std::string> (*contents)(const kube::Object& object);
  // The object's text form, secrets masked.
  std::string (*text)(const kube::Object& object);
  // dst = src, a deep copy of the whole object.
  void (*assign)(kube::Object& dst, const kube::Object& src);
};

template <Kind T>
std::vector<std::string> DiffOf(const kube::Object& object, const kube::Object& snapshot) {
  return compare::Diff(static_cast<const T&>(object), static_cast<const T&>(snapshot));
}
template <Kind T>
std::vector<std::string> ContentsOf(const kube::Object& object) {
  return compare::Diff(static_cast<const T&>(object), nullptr);
}
template <Kind T>
std::string TextOf(const kube::Object& object) {
  return textform::MaskedString(static_cast<const T&>(object));
}
template <Kind T>
void AssignOf(kube::Object& dst, const kube::Object& src) {
  static_cast<T&>(dst) = static_cast<const T&>(src);
}

template <Kind T>
inline constexpr KindOps kOps{&DiffOf<T>, &ContentsOf<T>, &TextOf<T>, &AssignOf<T>};

}  // namespace detail

// Embedded by value in every reconciler and copied into the label watch mappers. Built once at
// start-up and only read afterwards; the client, registry and logger are shared by all controllers.
class CommonReconciler {
 public:
  // Reads from the manager's informer cache, writes to the API server. Not owned; must be set and
  // outlive the reconciler.
  kube::Client* Client = nullptr;
  // The API server itself, past the cache, for the few reads that must not be behind it (null:
  // those reads trust Client). Not owned.
  kube::Client* ApiClient = nullptr;
  // The controller's logger (it carries `controller`).
  log::Logger Log;
  // The type registry of the process. Not owned.
  const kube::Scheme* Scheme = nullptr;
  // How long after a pass whose steps all passed the reconcilers ask to run again.
  std::chrono::nanoseconds Requeue{};
  // Every write is computed and logged but not sent.
  bool DryRun = false;

  // Reads the object by key into `object` and, on success, a deep copy of it into `snapshot`. A
  // read error (not found among them) is returned unchanged and the snapshot is left as it was.
  template <Kind T>
  Error GetWithCopy(std::stop_token stop, const kube::ObjectKey& key, T& object,
                    T& snapshot) const {
    if (Error err = Client->Get(key, object, stop)) return err;
    snapshot = object;
    return {};
  }

  // The read that starts a pass: the object of the request and its snapshot (GetWithCopy). When
  // the pass ends here, returns how it ends: quietly when the object no longer exists, with
  // "unable to fetch object: %w" (which the manager retries) on any other read failure. Returns
  // nothing when the object was read and the pass goes on. An object whose stored version does
  // not decode into its record ends the pass too (TellUndecodable).
  template <Kind T>
  std::optional<Result<kube::ReconcileResult>> FetchObject(std::stop_token stop,
                                                           const kube::Request& request, T& object,
                                                           T& snapshot) const {
    if (std::optional<kube::UndecodableObject> bad = Client->Undecodable(request, object)) {
      return TellUndecodable(stop, *bad, object);
    }
    if (Error err = GetWithCopy(stop, request, object, snapshot)) {
      if (kube::IsNotFound(err)) return kube::ReconcileResult{};
      return Fail(Errorf("unable to fetch object: %w", err));
    }
    return std::nullopt;
  }

  // Creates the object (never skipped). Empty type information is filled in from the registry
  // first. The server's answer (name, UID, resource version, ...) is written into the object and
  // the snapshot.
  template <Kind T>
  Error Create(std::stop_token stop, T& object, T& snapshot) const {
    return CreateImpl(stop, object, snapshot, detail::kOps<T>);
  }
  // Writes the object when it differs from its snapshot (the status stays the server's on kinds
  // with the status subresource).
  template <Kind T>
  Error Update(std::stop_token stop, T& object, T& snapshot) const {
    return UpdateImpl(stop, object, snapshot, detail::kOps<T>, false);
  }
  // Writes the object's status through the status subresource when the object differs from its
  // snapshot.
  template <Kind T>
  Error UpdateStatus(std::stop_token stop, T& object, T& snapshot) const {
    return UpdateImpl(stop, object, snapshot, detail::kOps<T>, true);
  }
  // Update when the object has a UID, else Create.
  template <Kind T>
  Error Upsert(std::stop_token stop, T& object, T& snapshot) const {
    return UpsertImpl(stop, object, snapshot, detail::kOps<T>);
  }
  // Deletes the object (default options): no comparison, no snapshot.
  Error Delete(std::stop_token stop, const kube::Object& object) const;

  // Handles the error of one step; returns (next, error). The pass goes on only when next is
  // true; otherwise the reconciler returns the error (or nothing) to the manager, which retries
  // on an error and does not retry on nothing.
  //   - no error: (true, nothing);
  //   - an object never stored (no UID): (false, nothing), nothing logged or written;
  //   - an API conflict or invalid object: (false, the error), no status write, nothing logged
  //     (the controller logs what it retries);
  //   - else the status gets phase "waiting" (IsWaiting) or "error" and the error text as reason,
  //     the hook runs (its failure: phase "error", reason "<hook error>: <step error>"), the status
  //     is written, and the result is (false, nothing) for ErrWaiting ("reconciler waiting",
  //     info) and ErrPermanent ("reconciler error") errors, (false, the error) and nothing logged
  //     otherwise. A failed status write returns the step's error for a conflict or invalid object
  //     (told by tellAPIError), else the write's error ("unable to update status ...", passed on).
  // A kind without the common status writes no status and runs no hook; it is otherwise handled
  // the same way.
  template <Kind T>
  StepResult HandleStep(std::stop_token stop, const log::Logger& step_log, T& object,
                        const Error& step_err, const BeforeStatusUpdateFunc& hook = {}) const {
    return HandleStepImpl(stop, step_log, object, step_err, hook, detail::kOps<T>);
  }

  // The one group/version/kind the registry knows for the object's type.
  Result<kube::GroupVersionKind> getGroupVersionKind(const kube::Object& object) const;
  // True for an API conflict or invalid object (through any wrapping).
  bool isAPIError(const Error& err) const;
  // Logs such an error that the pass leaves behind: "temporary api error", at debug level for a
  // conflict (another writer came first; the pass its change brings writes), else warn.
  void tellAPIError(const log::Logger& log, const Error& err) const;

 private:
  Error CreateImpl(std::stop_token stop, kube::Object& object, kube::Object& snapshot,
                   const detail::KindOps& ops) const;
  Error UpdateImpl(std::stop_token stop, kube::Object& object, kube::Object& snapshot,
                   const detail::KindOps& ops, bool status) const;
  Error UpsertImpl(std::stop_token stop, kube::Object& object, kube::Object& snapshot,
                   const detail::KindOps& ops) const;
  // The pass of an object whose stored version does not decode: on kinds with the common status,
  // phase "error" with the decode error (which names the member) as reason, written from the
  // stored document (Client::WriteStatusDocument) unless the status says so already; "reconciler
  // error" is logged. Nothing is retried: the next version of the object brings the next pass.
  // `scratch` (an object of the kind) is overwritten.
  Result<kube::ReconcileResult> TellUndecodable(std::stop_token stop,
                                                const kube::UndecodableObject& bad,
                                                kube::Object& scratch) const;
  StepResult HandleStepImpl(std::stop_token stop, const log::Logger& step_log, kube::Object& object,
                            const Error& step_err, const BeforeStatusUpdateFunc& hook,
                            const detail::KindOps& ops) const;
};

}  // namespace tessaly::reconciler
