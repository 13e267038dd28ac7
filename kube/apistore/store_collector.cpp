// The garbage collector: what becomes of an object's dependents once it goes, or while it is being
// deleted in the foreground or orphaning them, done after each request before it is answered.
#include <algorithm>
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

const json* Store::FindUid(const std::string& uid) const {
  auto it = uids_.find(uid);
  if (it == uids_.end()) return nullptr;
  const auto& [kind, key] = it->second;
  auto found = kind->objects.find(key);
  return found == kind->objects.end() ? nullptr : &found->second;
}

bool Store::InForegroundDeletion(const std::string& uid) const {
  const json* doc = FindUid(uid);
  if (doc == nullptr) return false;
  const json& meta = Meta(*doc);
  return !Member(meta, "deletionTimestamp").is_null() &&
         Contains(Strings(Member(meta, "finalizers")), kForegroundFinalizer);
}

void Store::QueueCollect(const std::string& uid) {
  if (uid.empty()) return;
  if (std::find(collect_.begin(), collect_.end(), uid) == collect_.end()) collect_.push_back(uid);
}

void Store::TrackOwners(const json* before, const json* after) {
  static const json kNone;
  const json& old_refs = before != nullptr ? Member(Meta(*before), "ownerReferences") : kNone;
  const json& new_refs = after != nullptr ? Member(Meta(*after), "ownerReferences") : kNone;
  if (old_refs == new_refs) return;
  const std::string uid = Text(Meta(after != nullptr ? *after : *before), "uid");
  if (uid.empty()) return;
  const auto owners = [](const json& refs) {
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
    if (it->second.empty()) dependents_.erase(it);
  }
  for (const std::string& owner : new_owners) {
    if (!old_owners.contains(owner)) dependents_[owner].insert(uid);
  }
  // The object may have been what held an owner's foreground deletion.
  for (const std::string& owner : old_owners) {
    if (InForegroundDeletion(owner)) QueueCollect(owner);
  }
}

std::vector<std::pair<Store::Kind*, Store::Key>> Store::DependentsOf(
    const std::string& owner_uid) const {
  std::vector<std::pair<Kind*, Key>> out;
  auto found = dependents_.find(owner_uid);
  if (found == dependents_.end()) return out;
  for (const std::string& uid : found->second) {
    auto it = uids_.find(uid);
    if (it != uids_.end()) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->type.kind, a.second) < std::tie(b.first->type.kind, b.second);
  });
  return out;
}

void Store::Collect(const std::string& owner_uid) {
  const json* owner = FindUid(owner_uid);
  if (owner == nullptr) {
    for (auto& [kind, key] : DependentsOf(owner_uid)) CollectDependent(*kind, key, owner_uid);
    return;
  }
  if (Member(Meta(*owner), "deletionTimestamp").is_null()) return;
  const std::vector<std::string> finalizers = Strings(Member(Meta(*owner), "finalizers"));
  const std::pair<Kind*, Key> located = uids_.at(owner_uid);
  if (Contains(finalizers, kOrphanFinalizer)) {
    for (auto& [kind, key] : DependentsOf(owner_uid)) {
      json doc = kind->objects.at(key);
      json kept = json::array();
      for (const json& r : Member(Meta(std::as_const(doc)), "ownerReferences")) {
        if (!Names(r, owner_uid)) kept.push_back(r);
      }
      if (kept.empty()) {
        Meta(doc).erase("ownerReferences");
      } else {
        Meta(doc)["ownerReferences"] = std::move(kept);
      }
      Commit(*kind, key, std::move(doc), EventType::kModified);
    }
    DropFinalizer(*located.first, located.second, kOrphanFinalizer);
    // Both finalizers only by a hand-made list: the foreground's work follows.
    if (Contains(finalizers, kForegroundFinalizer)) QueueCollect(owner_uid);
    return;
  }
  if (!Contains(finalizers, kForegroundFinalizer)) return;
  for (auto& [kind, key] : DependentsOf(owner_uid)) CollectDependent(*kind, key, owner_uid);
  for (auto& [kind, key] : DependentsOf(owner_uid)) {
    for (const json& r : Member(Meta(std::as_const(kind->objects.at(key))), "ownerReferences")) {
      if (Blocks(r, owner_uid)) return;
    }
  }
  DropFinalizer(*located.first, located.second, kForegroundFinalizer);
}

void Store::CollectDependent(Kind& kind, const Key& key, const std::string& owner_uid) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return;
  const json& refs = Member(Meta(std::as_const(it->second)), "ownerReferences");
  if (!refs.is_array() ||
      std::none_of(refs.begin(), refs.end(), [&](const json& r) { return Names(r, owner_uid); })) {
    return;
  }
  // Owners that are gone, or going in the foreground, are dropped while a live one is left.
  json live = json::array();
  bool waiting = false;
  for (const json& r : refs) {
    const std::string owner = Text(r, "uid");
    if (FindUid(owner) == nullptr) continue;
    if (InForegroundDeletion(owner)) {
      waiting = true;
    } else {
      live.push_back(r);
    }
  }
  if (!live.empty()) {
    if (live.size() != refs.size()) {
      json doc = it->second;
      Meta(doc)["ownerReferences"] = std::move(live);
      Commit(kind, key, std::move(doc), EventType::kModified);
    }
    return;
  }
  // A dependent with dependents of its own, of an owner that waits, waits for them in turn.
  const std::string uid = Text(Meta(std::as_const(it->second)), "uid");
  const bool foreground = waiting && !DependentsOf(uid).empty();
  (void)DeleteLocked(kind, key, foreground ? Propagation::kForeground : Propagation::kDefault);
}

void Store::DropFinalizer(Kind& kind, const Key& key, std::string_view finalizer) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return;
  json doc = it->second;
  json& meta = Meta(doc);
  json kept = json::array();
  for (const json& f : Member(std::as_const(meta), "finalizers")) {
    if (!f.is_string() || f.get_ref<const std::string&>() != finalizer) kept.push_back(f);
  }
  if (kept.size() == Member(std::as_const(meta), "finalizers").size()) return;
  if (kept.empty()) {
    meta.erase("finalizers");
    it->second = std::move(doc);
    Remove(kind, key);
    return;
  }
  meta["finalizers"] = std::move(kept);
  Commit(kind, key, std::move(doc), EventType::kModified);
}

void Store::Settle() {
  while (!collect_.empty() || !deleted_namespaces_.empty() || !deleted_definitions_.empty()) {
    if (!collect_.empty()) {
      const std::string uid = std::move(collect_.back());
      collect_.pop_back();
      Collect(uid);
      continue;
    }
    if (!deleted_namespaces_.empty()) {
      const std::string ns = std::move(deleted_namespaces_.back());
      deleted_namespaces_.pop_back();
      std::vector<std::pair<Kind*, Key>> contents;
      for (auto& [gvk, kind] : kinds_) {
        if (!kind->type.namespaced) continue;
        for (const auto& [key, doc] : kind->objects) {
          if (key.first == ns) contents.emplace_back(kind.get(), key);
        }
      }
      for (auto& [kind, key] : contents) {
        if (kind->objects.contains(key)) (void)DeleteLocked(*kind, key);
      }
      continue;
    }
    const GroupResource gone = std::move(deleted_definitions_.back());
    deleted_definitions_.pop_back();
    for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
      if (it->first.group != gone.group || it->second->type.plural != gone.resource) continue;
      std::unique_ptr<Kind> kind = std::move(it->second);
      kinds_.erase(it);
      state_due_ = true;
      kind->CloseWatchers();
      for (const auto& [key, doc] : kind->objects) {
        const std::string uid = Text(Meta(doc), "uid");
        uids_.erase(uid);
        TrackOwners(&doc, nullptr);
        if (dependents_.contains(uid)) QueueCollect(uid);
      }
      break;
    }
  }
}

}  // namespace tessaly::kube::testing
