#include "reconciler/reconciler.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/record/json.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "reconciler/reason.h"
#include "utils/object/object.h"
#include "utils/objerror/objerror.h"

namespace tessaly::reconciler {

namespace {

// The payloads of ErrWaiting and ErrPermanent.
struct WaitingStep {};
struct PermanentStep {};

// "<Kind> <namespace>/<name>": the `resource` attribute of the write records.
std::string ResourceText(const object::ObjectIds& ids) {
  return Sprintf("%s %s", ids.kind, ids.namespace_ + "/" + ids.name);
}

// The trace record of a write with the object's full contents; the contents are only rendered when
// the record is written.
void TraceContents(const log::Logger& log, std::string_view message, const kube::Object& object,
                   const detail::KindOps& ops) {
  if (!log.Enabled(log::LevelTrace)) return;
  log::Trace(message, log, "contents", ops.contents(object));
}

}  // namespace

Error ErrWaiting(Error cause) {
  std::string message = cause.Message();
  return Error::WithPayload(std::move(message), WaitingStep{}, {std::move(cause)});
}

Error ErrPermanent(Error cause) {
  std::string message = cause.Message();
  return Error::WithPayload(std::move(message), PermanentStep{}, {std::move(cause)});
}

bool IsWaiting(const Error& err) noexcept { return As<WaitingStep>(err) != nullptr; }

bool IsPermanent(const Error& err) noexcept { return As<PermanentStep>(err) != nullptr; }

Result<kube::GroupVersionKind> CommonReconciler::getGroupVersionKind(
    const kube::Object& object) const {
  const std::vector<kube::GroupVersionKind> kinds =
      Scheme != nullptr ? Scheme->KindsFor(object) : std::vector<kube::GroupVersionKind>{};
  if (kinds.empty()) return Fail(ErrNoGroupVersionKindFound);
  if (kinds.size() > 1) return Fail(ErrMultipleGroupVersionKindFound);
  return kinds.front();
}

bool CommonReconciler::isAPIError(const Error& err) const {
  return kube::IsInvalid(err) || kube::IsConflict(err);
}

void CommonReconciler::tellAPIError(const log::Logger& log, const Error& err) const {
  // A conflict is the road's own: another writer came first, and the pass its change brings
  // writes.
  if (kube::IsConflict(err)) {
    log.Debug("temporary api error", "error", err);
  } else {
    log.Warn("temporary api error", "error", err);
  }
}

Error CommonReconciler::CreateImpl(std::stop_token stop, kube::Object& object,
                                   kube::Object& snapshot, const detail::KindOps& ops) const {
  if (object.GetGroupVersionKind().Empty()) {
    Result<kube::GroupVersionKind> gvk = getGroupVersionKind(object);
    if (!gvk) return Errorf("GroupVersionKind empty and %w: %v", gvk.error(), ops.text(object));
    object.SetGroupVersionKind(*gvk);
  }
  const object::ObjectIds ids = object::Identifiers(object);
  const log::Logger log = Log.With("resource", ResourceText(ids));
  log.Info("create resource");
  TraceContents(log, "create resource", object, ops);
  if (DryRun) return {};
  if (Error err = Client->Create(object, stop)) {
    return objerror::NewObjectError("unable to create", object, err);
  }
  ops.assign(snapshot, object);
  return {};
}

Error CommonReconciler::UpdateImpl(std::stop_token stop, kube::Object& object,
                                   kube::Object& snapshot, const detail::KindOps& ops,
                                   bool status) const {
  const std::string_view message = status ? "update resource status" : "update resource";
  const std::vector<std::string> diff = ops.diff(object, snapshot);
  if (diff.empty()) return {};
  const log::Logger log = Log.With("resource", ResourceText(object::Identifiers(object)));
  log.Info(message, "diff", diff);
  TraceContents(log, message, object, ops);
  if (DryRun) return {};
  // The client writes the server's answer into what it sends. The answer lacks what this write
  // does not carry (the status for an update, the rest for a status update), so it goes to the
  // snapshot, and the object keeps its own content: a later write of the other part in the same
  // pass still finds its changes.
  std::unique_ptr<kube::Object> sent = object.Clone();
  const Error err = status ? Client->UpdateStatus(*sent, stop) : Client->Update(*sent, stop);
  if (err) {
    return objerror::NewObjectError(status ? "unable to update status" : "unable to update", object,
                                    err);
  }
  meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  const meta::v1::ObjectMeta& answer = sent->GetObjectMeta();
  meta.resource_version = answer.resource_version;
  meta.generation = answer.generation;
  // The managers' entries are the server's too: kept from the answer, a later write of the other
  // part neither finds them changed nor sends them back stale.
  if (auto it = answer.unknown_fields.find("managedFields"); it != answer.unknown_fields.end()) {
    meta.unknown_fields["managedFields"] = it->second;
  } else {
    meta.unknown_fields.erase("managedFields");
  }
  ops.assign(snapshot, *sent);
  return {};
}

Error CommonReconciler::UpsertImpl(std::stop_token stop, kube::Object& object,
                                   kube::Object& snapshot, const detail::KindOps& ops) const {
  if (!object.GetObjectMeta().uid.empty()) {
    return UpdateImpl(stop, object, snapshot, ops, false);
  }
  return CreateImpl(stop, object, snapshot, ops);
}

Error CommonReconciler::Delete(std::stop_token stop, const kube::Object& object) const {
  const object::ObjectIds ids = object::Identifiers(object);
  Log.Info("delete resource", "resource", ResourceText(ids));
  if (DryRun) return {};
  if (Error err = Client->Delete(object, stop)) {
    return objerror::NewObjectError("unable to delete", object, err);
  }
  return {};
}

std::string BoundReason(std::string text) {
  if (text.size() <= kMaxReasonBytes) return text;
  const std::string note = Sprintf(" ... (cut, %d bytes in all)", text.size());
  std::size_t cut = kMaxReasonBytes - note.size();
  // Back to the first byte of a character, so that no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + note;
}

Result<kube::ReconcileResult> CommonReconciler::TellUndecodable(std::stop_token stop,
                                                                const kube::UndecodableObject& bad,
                                                                kube::Object& scratch) const {
  if (bad.document == nullptr) return kube::ReconcileResult{};
  // What of the document decodes on its own: the metadata with the status, else the metadata.
  scratch.Reset();
  if (scratch.UnmarshalJson(kube::KeepMembers(*bad.document, {"metadata", "status"}))) {
    scratch.Reset();
    if (scratch.UnmarshalJson(kube::KeepMembers(*bad.document, {"metadata"}))) {
      return kube::ReconcileResult{};  // not even the metadata: the informer's log says it all
    }
  }
  service::v1::CommonStatus* common = service::v1::CommonStatusOf(scratch);
  if (common == nullptr) return kube::ReconcileResult{};
  const std::string reason = BoundReason(bad.error.Message());
  if (common->phase == service::v1::StatusPhaseError && common->reason == reason) {
    return kube::ReconcileResult{};
  }
  common->phase = service::v1::StatusPhaseError;
  common->reason = reason;
  const log::Logger step_log = Log.With("resource", ResourceText(object::Identifiers(scratch)));
  step_log.Error("reconciler error", "error", bad.error);
  if (DryRun) return kube::ReconcileResult{};
  std::string written;
  std::string_view status;
  if (Error err = scratch.MarshalJson(written)) return Fail(err);
  if (!record::json::FindMember(written, "status", status)) return kube::ReconcileResult{};
  std::optional<std::string> document = kube::ReplaceMember(*bad.document, "status", status);
  if (!document) return kube::ReconcileResult{};
  Result<kube::GroupVersionKind> kind = getGroupVersionKind(scratch);
  if (!kind) return Fail(kind.error());
  if (Error err = Client->WriteStatusDocument(*kind, *document, stop)) {
    // A conflict: a newer version is on its way, and its pass writes.
    if (isAPIError(err)) {
      tellAPIError(step_log, err);
      return kube::ReconcileResult{};
    }
    return Fail(objerror::NewObjectError("unable to update status", scratch, err));
  }
  return kube::ReconcileResult{};
}

StepResult CommonReconciler::HandleStepImpl(std::stop_token stop, const log::Logger& step_log,
                                            kube::Object& object, const Error& step_err,
                                            const BeforeStatusUpdateFunc& hook,
                                            const detail::KindOps& ops) const {
  if (!step_err) return {true, {}};
  if (object::Identifiers(object).uid.empty()) return {false, {}};
  // Passed on: the controller logs it, once, and retries.
  if (isAPIError(step_err)) return {false, step_err};
  const bool waiting = IsWaiting(step_err);
  // Taken now, so that the status write compares only what this handling changes.
  std::unique_ptr<kube::Object> snapshot = object.Clone();
  if (service::v1::CommonStatus* common = service::v1::CommonStatusOf(object)) {
    common->phase = waiting ? service::v1::StatusPhaseWaiting : service::v1::StatusPhaseError;
    common->reason = BoundReason(step_err.Message());
    if (hook) {
      if (Error hook_err = hook()) {
        common->phase = service::v1::StatusPhaseError;
        common->reason = BoundReason(Sprintf("%s: %s", hook_err.Message(), step_err.Message()));
      }
    }
    if (Error write_err = UpdateImpl(stop, object, *snapshot, ops, true)) {
      if (isAPIError(write_err)) {
        tellAPIError(step_log, write_err);
        return {false, step_err};
      }
      return {false, write_err};  // passed on: the controller logs it
    }
  }
  if (waiting) {
    step_log.Info("reconciler waiting", "error", step_err);
    return {false, {}};
  }
  // An error passed on is logged by the controller that retries it; one that ends here, here.
  if (!IsPermanent(step_err)) return {false, step_err};
  step_log.Error("reconciler error", "error", step_err);
  return {false, {}};
}

}  // namespace tessaly::reconciler
