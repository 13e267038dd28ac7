// The garbage collector: what becomes of an object's dependents once it goes, or while it is being
// deleted in the foreground or orphaning them, and of the objects of a deleted namespace; done by
// the collector's thread a while after the request that left it, or inside the request.
#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>
#include <utility>

#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace detail {

// The finalizers of an object after a deletion with `propagation`: the collector's finalizer of
// the policy in place of the other one. Without a policy, the one the object has already stays.
std::vector<std::string> WithCollectorFinalizer(const std::vector<std::string>& finalizers,
                                                Propagation propagation) {
  // An unset policy is settled by the finalizers already there, the first of the two in the list
  // deciding: {"x", orphan, foreground} gives kOrphan and comes out as {"x", orphan}. With neither
  // of them it becomes background, which adds no finalizer.
  if (propagation == Propagation::kDefault) {
    propagation = Propagation::kBackground;
    for (const std::string& f : finalizers) {
      if (f == kOrphanFinalizer) {
        propagation = Propagation::kOrphan;
        break;
      }
      if (f == kForegroundFinalizer) {
        propagation = Propagation::kForeground;
        break;
      }
    }
  }
  // Both of the collector's finalizers are taken out and at most one is put back at the end, so
  // the two are not left side by side; the others keep their order.
  std::vector<std::string> out;
  for (const std::string& f : finalizers) {
    if (f != kOrphanFinalizer && f != kForegroundFinalizer) out.push_back(f);
  }
  if (propagation == Propagation::kOrphan) out.emplace_back(kOrphanFinalizer);
  if (propagation == Propagation::kForeground) out.emplace_back(kForegroundFinalizer);
  return out;
}

}  // namespace detail

namespace {

// Whether an owner reference names `uid` and holds its owner's foreground deletion.
bool Names(const json& ref, const std::string& uid) { return Text(ref, "uid") == uid; }
bool Blocks(const json& ref, const std::string& uid) {
  return Names(ref, uid) && Member(ref, "blockOwnerDeletion") == true;
}

}  // namespace

// Turns the two ways of asking into one policy. Setting both is refused even when they agree;
// orphan_dependents maps true to orphan and false to background. With neither set the answer is
// kDefault, which WithCollectorFinalizer settles from the object's own finalizers.
Result<Propagation> PropagationOf(std::optional<std::string_view> policy,
                                  std::optional<bool> orphan_dependents) {
  const GroupKind options{"meta.k8s.io", "DeleteOptions"};
  if (policy && orphan_dependents) {
    return Fail(NewInvalid(options, "",
                           {InvalidValue("propagationPolicy", *policy,
                                         "orphanDependents and deletionPropagation cannot be both "
                                         "set")}));
  }
  if (orphan_dependents)
    return *orphan_dependents ? Propagation::kOrphan : Propagation::kBackground;
  if (!policy) return Propagation::kDefault;
  if (*policy == "Foreground") return Propagation::kForeground;
  if (*policy == "Background") return Propagation::kBackground;
  if (*policy == "Orphan") return Propagation::kOrphan;
  return Fail(NewInvalid(options, "",
                         {{"FieldValueNotSupported",
                           "Unsupported value: " + Quote(*policy) +
                               R"(: supported values: "Foreground", "Background", "Orphan", "nil")",
                           "propagationPolicy"}}));
}

// Goes from uid to kind and key, then to the object, and gives null if either step finds nothing.
// The pointer leads into the kind's own map, so it must not be used once that object may have been
// removed.
const json* Store::FindUid(const std::string& uid) const {
  auto it = uids_.find(uid);
  if (it == uids_.end()) return nullptr;
  const auto& [kind, key] = it->second;
  auto found = kind->objects.find(key);
  return found == kind->objects.end() ? nullptr : &found->second;
}

// Needs both the deletion timestamp and the finalizer: a foreground finalizer on an object nobody
// has deleted does not count.
bool Store::InForegroundDeletion(const std::string& uid) const {
  const json* doc = FindUid(uid);
  if (doc == nullptr) return false;
  const json& meta = Meta(*doc);
  return !Member(meta, "deletionTimestamp").is_null() &&
         Contains(Strings(Member(meta, "finalizers")), kForegroundFinalizer);
}

// An empty uid, as from a reference without one, is ignored, and one already waiting is not added
// twice.
void Store::QueueCollect(const std::string& uid) {
  if (uid.empty()) return;
  if (std::find(collect_.begin(), collect_.end(), uid) == collect_.end()) collect_.push_back(uid);
}

// Keeps dependents_, the map from an owner's uid to the uids that name it, in step with one
// object's change. `before` is null for a new object, `after` for one that goes. If the references
// move from {A, B} to {B, C}, the object leaves A's set, joins C's and stays in B's.
void Store::TrackOwners(const json* before, const json* after) {
  static const json kNone;
  const json& old_refs = before != nullptr ? Member(Meta(*before), "ownerReferences") : kNone;
  const json& new_refs = after != nullptr ? Member(Meta(*after), "ownerReferences") : kNone;
  // Two null documents also end here, both sides being kNone, so the next line has at least one to
  // read.
  if (old_refs == new_refs) return;
  const std::string uid = Text(Meta(after != nullptr ? *after : *before), "uid");
  if (uid.empty()) return;
  const auto owners = [](const json& refs) {
    // A set, so that an object naming the same owner twice counts once.
    std::set<std::string> out;
    if (refs.is_array()) {
      for (const json& r : refs) {
        if (std::string owner = Text(r, "uid"); !owner.empty()) out.insert(std::move(owner));
      }
    }
    return out;
  };
  const std::set<std::string> old_owners = owners(old_refs);
  const std::set<std::string> new_owners = owners(new_refs);
  for (const std::string& owner : old_owners) {
    if (new_owners.contains(owner)) continue;
    auto it = dependents_.find(owner);
    if (it == dependents_.end()) continue;
    it->second.erase(uid);
    // Empty sets are erased, so that finding an owner in dependents_ means it has dependents;
    // DropDefinition relies on this.
    if (it->second.empty()) dependents_.erase(it);
  }
  for (const std::string& owner : new_owners) {
    if (!old_owners.contains(owner)) dependents_[owner].insert(uid);
  }
  // The object may have been what held an owner's foreground deletion.
  for (const std::string& owner : old_owners) {
    // Runs over all the old owners, not just those dropped: a reference that stays but loses
    // blockOwnerDeletion can also release its owner.
    if (InForegroundDeletion(owner)) QueueCollect(owner);
  }
}

// Returns copies of the locations, so that callers can commit and delete while they walk the list.
// An entry may therefore be out of date by the time it is reached.
std::vector<std::pair<Store::Kind*, Store::Key>> Store::DependentsOf(
    const std::string& owner_uid) const {
  std::vector<std::pair<Kind*, Key>> out;
  auto found = dependents_.find(owner_uid);
  if (found == dependents_.end()) return out;
  for (const std::string& uid : found->second) {
    auto it = uids_.find(uid);
    if (it != uids_.end()) out.push_back(it->second);
  }
  // The set is ordered by uid; sorting by kind and key makes the order of the work follow names
  // instead.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->type.kind, a.second) < std::tie(b.first->type.kind, b.second);
  });
  return out;
}

// Does the work due for one owner by its present state: gone, its dependents are collected; not
// being deleted, nothing happens; orphaning, they are released; in the foreground, they are
// collected and the owner waits for those that block it. Calling it again for the same owner is
// how a waiting deletion moves on.
void Store::Collect(const std::string& owner_uid) {
  const json* owner = FindUid(owner_uid);
  if (owner == nullptr) {
    for (auto& [kind, key] : DependentsOf(owner_uid)) CollectDependent(*kind, key, owner_uid);
    return;
  }
  if (Member(Meta(*owner), "deletionTimestamp").is_null()) return;
  const std::vector<std::string> finalizers = Strings(Member(Meta(*owner), "finalizers"));
  // Copied, like the finalizers, because the commits and deletions below may change or remove the
  // owner; `owner` is not read after this.
  const std::pair<Kind*, Key> located = uids_.at(owner_uid);
  if (Contains(finalizers, kOrphanFinalizer)) {
    for (auto& [kind, key] : DependentsOf(owner_uid)) {
      json doc = kind->objects.at(key);
      json kept = json::array();
      for (const json& r : Member(Meta(std::as_const(doc)), "ownerReferences")) {
        if (!Names(r, owner_uid)) kept.push_back(r);
      }
      // With no owner left the field goes altogether, rather than staying as an empty list.
      // References to other owners are kept.
      if (kept.empty()) {
        Meta(doc).erase("ownerReferences");
      } else {
        Meta(doc)["ownerReferences"] = std::move(kept);
      }
      Commit(*kind, key, std::move(doc), EventType::kModified);
    }
    // Comes after the loop: dropping the last finalizer removes the owner, and a dependent still
    // naming it would then count as one whose owner is gone.
    DropFinalizer(*located.first, located.second, kOrphanFinalizer);
    // Both finalizers only by a hand-made list: the foreground's work follows.
    if (Contains(finalizers, kForegroundFinalizer)) QueueCollect(owner_uid);
    return;
  }
  if (!Contains(finalizers, kForegroundFinalizer)) return;
  // The list is read a second time below, since this pass may have removed dependents or taken
  // their reference to this owner away.
  for (auto& [kind, key] : DependentsOf(owner_uid)) CollectDependent(*kind, key, owner_uid);
  for (auto& [kind, key] : DependentsOf(owner_uid)) {
    for (const json& r : Member(Meta(std::as_const(kind->objects.at(key))), "ownerReferences")) {
      // One blocking reference keeps the finalizer and the owner. Nothing is queued here:
      // TrackOwners queues the owner again once such a dependent's references change or go.
      // Dependents that don't block may outlast the owner.
      if (Blocks(r, owner_uid)) return;
    }
  }
  DropFinalizer(*located.first, located.second, kForegroundFinalizer);
}

// Deletes the dependent unless some other owner still holds it. With references to A, which is
// gone, and B, which is present, it stays and keeps just B.
void Store::CollectDependent(Kind& kind, const Key& key, const std::string& owner_uid) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return;
  const json& refs = Member(Meta(std::as_const(it->second)), "ownerReferences");
  // The caller's list may be out of date, so the reference to the owner is checked again.
  if (!refs.is_array() ||
      std::none_of(refs.begin(), refs.end(), [&](const json& r) { return Names(r, owner_uid); })) {
    return;
  }
  // Owners that are gone, or going in the foreground, are dropped while a live one is left.
  json live = json::array();
  // Set when at least one owner is in foreground deletion, as opposed to all of them being gone.
  bool waiting = false;
  for (const json& r : refs) {
    const std::string owner = Text(r, "uid");
    if (FindUid(owner) == nullptr) continue;
    if (InForegroundDeletion(owner)) {
      waiting = true;
    } else {
      // An owner being deleted in the background or orphaning still exists, and so counts as live.
      live.push_back(r);
    }
  }
  if (!live.empty()) {
    if (live.size() != refs.size()) {
      // Changed in a copy, as `refs` points into the stored document.
      json doc = it->second;
      Meta(doc)["ownerReferences"] = std::move(live);
      Commit(kind, key, std::move(doc), EventType::kModified);
    }
    return;
  }
  // A dependent with dependents of its own, of an owner that waits, waits for them in turn.
  const std::string uid = Text(Meta(std::as_const(it->second)), "uid");
  // In a chain of Deployment, ReplicaSet and Pod with the Deployment going in the foreground, the
  // ReplicaSet has a Pod and is deleted in the foreground too, while the Pod, having no
  // dependents, gets the default.
  const bool foreground = waiting && !DependentsOf(uid).empty();
  (void)DeleteLocked(kind, key, foreground ? Propagation::kForeground : Propagation::kDefault);
}

// Expects an object that is being deleted, which Collect has checked: when the last finalizer goes
// the object is removed without another look at its deletion timestamp.
void Store::DropFinalizer(Kind& kind, const Key& key, std::string_view finalizer) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return;
  json doc = it->second;
  json& meta = Meta(doc);
  json kept = json::array();
  for (const json& f : Member(std::as_const(meta), "finalizers")) {
    if (!f.is_string() || f.get_ref<const std::string&>() != finalizer) kept.push_back(f);
  }
  // Nothing was dropped, so no modification is committed; a missing list ends here too, as 0
  // equals 0.
  if (kept.size() == Member(std::as_const(meta), "finalizers").size()) return;
  if (kept.empty()) {
    meta.erase("finalizers");
    // The document without its finalizers is stored first, so that Remove works on that state.
    it->second = std::move(doc);
    Remove(kind, key);
    return;
  }
  meta["finalizers"] = std::move(kept);
  Commit(kind, key, std::move(doc), EventType::kModified);
}

// Runs until all three queues are empty, since each step can queue more. Owners go first, then
// namespaces, and a definition only when neither is waiting.
void Store::Settle() {
  while (!collect_.empty() || !deleted_namespaces_.empty() || !deleted_definitions_.empty()) {
    if (!collect_.empty()) {
      // Taken off the queue before the work, because Collect may push onto the same vector.
      const std::string uid = std::move(collect_.back());
      collect_.pop_back();
      Collect(uid);
      continue;
    }
    if (!deleted_namespaces_.empty()) {
      const std::string ns = std::move(deleted_namespaces_.back());
      deleted_namespaces_.pop_back();
      // Gathered before anything is deleted, since deleting changes the maps being walked.
      std::vector<std::pair<Kind*, Key>> contents;
      for (auto& [gvk, kind] : kinds_) {
        if (!kind->type.namespaced) continue;
        // Keys sort by namespace and then name, and the empty name sorts first, so this is the
        // first object of `ns`; the loop stops at the next namespace.
        for (auto it = kind->objects.lower_bound({ns, ""});
             it != kind->objects.end() && it->first.first == ns; ++it) {
          contents.emplace_back(kind.get(), it->first);
        }
      }
      for (auto& [kind, key] : contents) {
        // Deleting an earlier object may have taken this one along.
        if (kind->objects.contains(key)) (void)DeleteLocked(*kind, key);
      }
      // The namespace goes with the last of its objects (a later removal queues it again).
      auto namespaces = kinds_.find(kNamespaceKind);
      // Objects held by finalizers may still be there, and then the namespace stays for now.
      if (namespaces == kinds_.end() || HasContents(ns)) continue;
      auto it = namespaces->second->objects.find({"", ns});
      if (it == namespaces->second->objects.end()) continue;
      const json& meta = Meta(std::as_const(it->second));
      if (!Member(meta, "deletionTimestamp").is_null() &&
          Strings(Member(meta, "finalizers")).empty()) {
        Remove(*namespaces->second, {"", ns});
      }
      continue;
    }
    const GroupResource gone = std::move(deleted_definitions_.back());
    deleted_definitions_.pop_back();
    DropDefinition(gone);
  }
}

// Takes a kind out of service with all its objects at once, without regard to their finalizers.
// Group and plural are compared, not the version.
void Store::DropDefinition(const GroupResource& gone) {
  for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
    if (it->first.group != gone.group || it->second->type.plural != gone.resource) continue;
    // Held here so that the objects, and the Kind pointers in uids_, stay valid until the loop
    // below is done. The erase then invalidates `it`, which is why the outer loop must end with
    // the break.
    std::unique_ptr<Kind> kind = std::move(it->second);
    kinds_.erase(it);
    state_due_ = true;
    kind->CloseWatchers();
    for (const auto& [key, doc] : kind->objects) {
      const std::string uid = Text(Meta(doc), "uid");
      // Erased so that no entry points to the destroyed kind, and so that Collect finds this owner
      // gone when its dependents' turn comes.
      uids_.erase(uid);
      TrackOwners(&doc, nullptr);
      if (dependents_.contains(uid)) QueueCollect(uid);
    }
    break;
  }
}

// Without a delay the work is done inside the request. Otherwise the queues are handed to the
// collector's thread as one batch with a due time.
void Store::SettleOrDefer() {
  if (options_.collector_delay <= std::chrono::milliseconds::zero()) {
    Settle();
    return;
  }
  // A deleted definition's kind is served no more from the answer on; its objects' dependents
  // are the collector's.
  while (!deleted_definitions_.empty()) {
    // Done before the handover, as DropDefinition queues owners that belong in the same batch.
    const GroupResource gone = std::move(deleted_definitions_.back());
    deleted_definitions_.pop_back();
    DropDefinition(gone);
  }
  if (collect_.empty() && deleted_namespaces_.empty()) return;
  // Batches join at the back, and RunCollector looks at the front one for the next due time. The
  // exchange leaves both queues empty for the next request.
  deferred_.push_back({std::chrono::steady_clock::now() + options_.collector_delay,
                       std::exchange(collect_, {}), std::exchange(deleted_namespaces_, {})});
  // The thread is started with the first batch, so a store that defers nothing has none.
  if (!collector_.joinable()) {
    collector_ = std::jthread([this](std::stop_token stop) { RunCollector(std::move(stop)); });
  }
  collector_cv_.notify_all();
}

// Holds the lock except while waiting, and looks at everything afresh after each wait, since
// CollectNow may have emptied deferred_ meanwhile.
void Store::RunCollector(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (deferred_.empty()) {
      collector_cv_.wait(lock, stop, [&] { return !deferred_.empty(); });
      continue;
    }
    const auto due = deferred_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // The predicate stays false, so a notification doesn't cut the wait short; it ends at the
      // due time or on a stop request.
      collector_cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    // All batches due by now are merged before one Settle, and the queue functions drop what is in
    // several of them.
    while (!deferred_.empty() && deferred_.front().due <= std::chrono::steady_clock::now()) {
      Deferred work = std::move(deferred_.front());
      deferred_.pop_front();
      for (std::string& uid : work.owners) QueueCollect(uid);
      for (std::string& ns : work.namespaces) QueueNamespace(ns);
    }
    Settle();
    // Kept for the next request to put on disk when this fails.
    if (!options_.state_file.empty()) (void)Persist();
    // Wakes WaitCollected, which looks at deferred_ again.
    collector_cv_.notify_all();
  }
}

// Returns false if batches are still waiting when the limit runs out.
bool Store::WaitCollected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The collector works under the lock: with nothing handed over, nothing is under way.
  return collector_cv_.wait_for(lock, limit, [&] { return deferred_.empty(); });
}

// Does the deferred work at once in the caller's thread, whatever its due time.
void Store::CollectNow() {
  std::lock_guard lock(mu_);
  for (Deferred& work : deferred_) {
    for (std::string& uid : work.owners) QueueCollect(uid);
    for (std::string& ns : work.namespaces) QueueNamespace(ns);
  }
  deferred_.clear();
  Settle();
  if (!options_.state_file.empty()) (void)Persist();
  collector_cv_.notify_all();
}

void Store::QueueNamespace(const std::string& name) {
  if (std::find(deleted_namespaces_.begin(), deleted_namespaces_.end(), name) ==
      deleted_namespaces_.end()) {
    deleted_namespaces_.push_back(name);
  }
}

// One lookup per namespaced kind is enough: the first key at or after {ns, ""} is either in the
// namespace or shows that it has none of that kind.
bool Store::HasContents(const std::string& ns) const {
  for (const auto& [gvk, kind] : kinds_) {
    if (!kind->type.namespaced) continue;
    auto it = kind->objects.lower_bound({ns, ""});
    if (it != kind->objects.end() && it->first.first == ns) return true;
  }
  return false;
}

// Rebuilds the queues from the objects themselves: namespaces being deleted, owners with one of
// the collector's finalizers, and, if the option is set, owners that are missing. It only queues;
// the work is left to a later Settle.
void Store::Resume() {
  for (auto& [gvk, kind] : kinds_) {
    for (const auto& [key, doc] : kind->objects) {
      const json& meta = Meta(doc);
      const bool deleting = !Member(meta, "deletionTimestamp").is_null();
      const std::string uid = Text(meta, "uid");
      // A namespace's key has an empty first part, so its name is the second.
      if (deleting && kind->IsNamespace()) QueueNamespace(key.second);
      const std::vector<std::string> finalizers = Strings(Member(meta, "finalizers"));
      if (deleting &&
          (Contains(finalizers, kOrphanFinalizer) || Contains(finalizers, kForegroundFinalizer))) {
        QueueCollect(uid);
      }
      // Dependents of owners that went before their dependents were collected.
      if (!options_.collect_dangling) continue;
      const json& refs = Member(meta, "ownerReferences");
      // Every owner must be missing: with A gone and B present nothing is queued. The check for an
      // empty list is needed because all_of is true for one.
      if (refs.is_array() && !refs.empty() &&
          std::all_of(refs.begin(), refs.end(),
                      [&](const json& r) { return FindUid(Text(r, "uid")) == nullptr; })) {
        for (const json& r : refs) QueueCollect(Text(r, "uid"));
      }
    }
  }
}

}  // namespace tessaly::kube::testing
