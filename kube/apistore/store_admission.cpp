// Writes judged before they are stored (admission) and writes that store nothing (dry runs).
#include <utility>

#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

// Admission rounds a write may take while other writes keep changing what it would store.
constexpr int kAdmissionRounds = 8;

}  // namespace

Result<std::string> Store::Admitted(
    PendingWrite about, const WriteOptions& write,
    const std::function<Result<std::string>(Kind&, const WriteOptions&)>& preview,
    const std::function<Result<std::string>(const WriteOptions&)>& real) {
  for (int i = 1;; ++i) {
    WriteOptions::Round round;
    WriteOptions inner = write;
    inner.admit = nullptr;
    inner.warnings = nullptr;
    inner.round = &round;
    round.preview = true;
    // The write itself is stamped with the time its preview had.
    round.now = Now();
    {
      std::lock_guard lock(mu_);
      auto it = kinds_.find(about.type.kind);
      if (it != kinds_.end()) {
        // The write itself makes up the same name, uid and cluster IP as its preview.
        const auto random = random_;
        const std::uint32_t ip_next = ip_next_;
        (void)preview(*it->second, inner);
        random_ = random;
        ip_next_ = ip_next;
        about.type = it->second->type;
        if (!about.type.namespaced) about.namespace_.clear();
      }
    }
    round.preview = false;
    // A write the store refuses anyway is not judged: the write itself gives the refusal.
    if (round.reached) {
      about.name = std::move(round.name);
      about.object = std::move(round.object);
      about.old_object = std::move(round.old_object);
      // A server-side apply that finds no object creates it.
      if (about.verb == Verb::kPatch && about.old_object.empty()) about.verb = Verb::kCreate;
      if (Error err = write.admit(about)) return Fail(std::move(err));
      round.admitted = about.object;
    }
    inner.warnings = write.warnings;
    Result<std::string> result = real(inner);
    if (!round.changed || i == kAdmissionRounds) return result;
  }
}

std::optional<Result<std::string>> Store::Hold(Kind& kind, const WriteOptions& write,
                                               const json& doc, const json* old,
                                               std::string_view name) {
  WriteOptions::Round* round = write.round;
  const bool preview = round != nullptr && round->preview;
  const bool changed = round != nullptr && !preview && round->admitted != Dump(doc);
  if (!preview && !changed && !write.dry_run) return std::nullopt;
  // What the write reserved for the object is given back.
  if (kind.IsService() && !Text(Member(doc, "spec"), "clusterIP").empty() &&
      (old == nullptr || Text(Member(*old, "spec"), "clusterIP").empty())) {
    ReleaseClusterIp(doc);
  }
  if (changed) {
    round->changed = true;
    retried_ = true;
    return Fail(NewConflict(kind.type.Resource(), name, kConflictModified));
  }
  if (preview) {
    round->reached = true;
    round->object = Dump(doc);
    round->old_object = old != nullptr ? Dump(*old) : "";
    round->name = std::string(name);
  }
  return Dump(doc);
}

}  // namespace tessaly::kube::testing
