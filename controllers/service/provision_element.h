// The element lookup of a Provision pass: finding the derived object of one element (the
// Instance, a Cluster, an Endpoint, a Node, a DNS record object, a dependency Provision) by its
// recorded name, else by its labels, else preparing a new one.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "apis/meta/v1/time.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "base/log/log.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "kube/client/client.h"
#include "kube/client/pace.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

struct elementQuery {
  std::string name;        // the recorded name; empty: find it by its labels
  std::string namespace_;  // empty with all_namespaces
  // The lookup labels (not owned: they outlive the query); none: no labels.
  const std::map<std::string, std::string>* labels = nullptr;
  std::string element;              // the element key; empty: no element label (the Instance)
  bool keep_element_label = false;  // dependency provisions carry it on
  bool deleting = false;
  // A recorded object that is gone (not found) while the Provision is not being deleted is found
  // by its element label or made again, with a warn record through `log` naming `kind` and the
  // recorded name; its entry's recorded name is then replaced by the caller. Other failed reads
  // stay `read_error`: the object may well exist, and a second one must not be made.
  bool make_again = false;
  const log::Logger* log = nullptr;
  std::string kind;
  // The error of a failed read of the recorded name, and of a failed listing, from the cause.
  std::function<Error(const Error&)> read_error;
  std::function<Error(const Error&)> lookup_error;
};

// The kinds whose objects the teardown of their Provision reads, and which therefore carry
// FinalizerTeardown while the Provision is not being deleted.
template <class T>
inline constexpr bool kHeldForTeardown =
    std::is_same_v<T, v1::Instance> || std::is_same_v<T, v1::Cluster> ||
    std::is_same_v<T, v1::Node> || std::is_same_v<T, v1::Endpoint>;

// What a pass lists of the objects it holds for their teardown: their identity (always listed)
// with their finalizers and deletion mark.
inline const std::vector<std::vector<std::string>>& heldParts() {
  static const std::vector<std::vector<std::string>> parts = {{"metadata", "finalizers"},
                                                              {"metadata", "deletionTimestamp"}};
  return parts;
}

// What a list that reads only the identities of the objects asks for: a part that is one of them
// (a list of some parts always carries the kind and the identity).
inline const std::vector<std::vector<std::string>>& identityParts() {
  static const std::vector<std::vector<std::string>> parts = {{"metadata", "uid"}};
  return parts;
}

// Removes FinalizerTeardown from the object and writes it, so that a deletion can take it; an
// object without it, or gone, is left as it is. `object` is the object as read.
template <reconciler::Kind T>
Error releaseFromTeardown(const reconciler::CommonReconciler& rec, std::stop_token stop, T object) {
  T snapshot = object;
  if (std::erase(object.finalizers, FinalizerTeardown) == 0) return {};
  if (Error err = rec.Update(stop, object, snapshot); err && !kube::IsNotFound(err)) return err;
  return {};
}

enum class elementSource {
  kRecorded,  // read by its recorded name
  // Read by its recorded name and settled (the caller's test of findElement): the pass would
  // leave it as stored, so it comes without a snapshot and as read.
  kSettled,
  kListed,  // the one object with the lookup labels
  kNew,     // none: a new object to prepare (its snapshot is empty, so its first write creates it)
  kAbsent,  // the recorded object could not be read while the Provision is being deleted
};

// Whether the object is being deleted and no longer held by FinalizerTeardown: it goes.
inline bool goneOnceReleased(const kube::Object& object) {
  const auto& finalizers = object.GetObjectMeta().finalizers;
  return beingDeleted(object) &&
         std::find(finalizers.begin(), finalizers.end(), FinalizerTeardown) == finalizers.end();
}

// Adds FinalizerTeardown to an object of a held kind that the pass is to write (the Provision is
// not being deleted), so that its next write carries it.
template <class T>
void holdForTeardown(const elementQuery& q, T& object) {
  if constexpr (kHeldForTeardown<T>) {
    if (q.deleting || beingDeleted(object)) return;
    if (std::find(object.finalizers.begin(), object.finalizers.end(), FinalizerTeardown) ==
        object.finalizers.end()) {
      object.finalizers.push_back(FinalizerTeardown);
    }
  }
}

// The age at `now` of an object made at `created`, on the paced clock (kube/client/pace.h): the
// time since then that the client's requests did not wait for its rate limit. A creation after
// `now` (the server's clock ahead of ours, or within the same second) is of age zero.
inline std::chrono::seconds pacedAge(const meta::v1::Time& created, const meta::v1::Time& now) {
  const auto age = std::chrono::seconds(now.UnixSeconds() - created.UnixSeconds());
  if (age.count() <= 0) return std::chrono::seconds{0};
  return age - std::chrono::duration_cast<std::chrono::seconds>(
                   kube::ClientBacklogSince(kube::PacedClock::now() - age));
}

// How much longer `object`, read by its recorded name as `before` and built again with its
// element label, keeps that label: while its own UID label (`own_label`) is not written yet (its
// own reconciler's first labels write takes the element label off with them), nothing else of it
// would change, and it is younger than `limit` (ProvisionReconciler::ElementLabelWait) on the
// paced clock (pacedAge).
template <reconciler::Kind T>
std::optional<std::chrono::seconds> elementWaitsForOwnLabels(const T& object, const T& before,
                                                             const std::string& own_label,
                                                             std::chrono::seconds limit,
                                                             const meta::v1::Time& now) {
  if (limit.count() <= 0 || before.creation_timestamp.IsZero()) return std::nullopt;
  if (!before.labels.contains(v1::LabelElement)) return std::nullopt;
  const auto own = before.labels.find(own_label);
  if (own != before.labels.end() && own->second == before.uid) return std::nullopt;
  std::string built;
  std::string stored;
  if (object.MarshalJson(built) || before.MarshalJson(stored) || built != stored) {
    return std::nullopt;
  }
  const std::chrono::seconds age = pacedAge(before.creation_timestamp, now);
  if (age >= limit) return std::nullopt;
  return limit - age;
}

// Finds the object of a query into `object`, with its snapshot. A failed read of the recorded name
// is `q.read_error` of the read's error (ignored while deleting: kAbsent with empty objects); a
// failed listing is `q.lookup_error` of its error; more than one listed object is NotSingleResult.
// While the Provision is not being deleted, a recorded or listed object that is being deleted
// and no longer held by FinalizerTeardown counts as gone: another is found or made (one still
// held is used as it is, until releaseDeletedByHand lets it go); an object of a held kind gets
// FinalizerTeardown.
// A new object carries the element label; an object read by its recorded name loses it (unless
// kept), and only such an object may lose it later in the pass: one made again keeps it until its
// new name is recorded and read back, so that a pass stopped in between finds it again.
// With `settled`, an object read by its recorded name while the Provision is not being deleted
// for which it holds is kSettled: it is not copied into `snapshot` (left empty) nor changed.
template <reconciler::Kind T, class L>
Result<elementSource> findElement(const reconciler::CommonReconciler& rec, std::stop_token stop,
                                  const elementQuery& q, T& object, T& snapshot,
                                  const std::function<bool(const T&)>& settled = {}) {
  object = T{};
  snapshot = T{};
  if (!q.name.empty()) {
    Error err = rec.Client->Get(kube::ObjectKey{q.namespace_, q.name}, object, stop);
    // Deleted by hand while the Provision lives, and released (releaseDeletedByHand): it goes,
    // and a new one takes its place.
    const bool marked = !err && !q.deleting && q.make_again && goneOnceReleased(object);
    if (err || marked) {
      if (err) {
        object = T{};
        snapshot = T{};
        if (q.deleting) return elementSource::kAbsent;
        if (!q.make_again || !kube::IsNotFound(err)) return Fail(q.read_error(err));
      }
      if (q.log != nullptr) {
        q.log->Warn(err ? "recorded object is gone, making it again"
                        : "recorded object is being deleted, making it again",
                    "kind", q.kind, "name", q.namespace_ + "/" + q.name);
      }
      elementQuery gone = q;
      gone.name.clear();
      return findElement<T, L>(rec, stop, gone, object, snapshot);
    }
    if (settled && !q.deleting && settled(object)) return elementSource::kSettled;
    snapshot = object;
    if (!q.element.empty() && !q.keep_element_label) object.labels.erase(v1::LabelElement);
    holdForTeardown(q, object);
    return elementSource::kRecorded;
  }
  L list;
  kube::ListOptions options;
  options.namespace_ = q.namespace_;
  if (q.labels != nullptr) options.labels = *q.labels;
  if (!q.element.empty()) options.labels[v1::LabelElement] = q.element;
  if (Error err = rec.Client->List(list, options, stop)) return Fail(q.lookup_error(err));
  if (!q.deleting && q.make_again) {
    // One deleted by hand before its name was recorded goes as well.
    std::erase_if(list.items, [](const T& item) { return goneOnceReleased(item); });
  }
  if (list.items.size() > 1) return Fail(objerror::NotSingleResult(list));
  if (list.items.size() == 1) {
    object = list.items.front();
    snapshot = object;
    holdForTeardown(q, object);
    return elementSource::kListed;
  }
  if (!q.element.empty()) object.labels[v1::LabelElement] = q.element;
  holdForTeardown(q, object);
  return elementSource::kNew;
}

// Where the object of an entry without a recorded name may be found.
struct adoptionQuery {
  std::string namespace_;
  // The Provision's UID label, which the cache indexes, and the entry's parent's.
  std::map<std::string, std::string> labels;
  std::string element;                   // the entry's element label value
  const std::set<std::string>& claimed;  // names recorded by other entries
};

// This Provision's existing object of an entry that has no recorded name (a spec written whole
// drops the recorded names), to be adopted: among the objects that carry the query's labels,
// those without an element label, not claimed, not being deleted and of this entry (`of_entry`),
// the oldest first.
// None when there is none, or when an object still carries the entry's element label
// (findElement finds that one).
template <reconciler::Kind T, class L, class Match>
Result<std::optional<T>> adoptableElement(const reconciler::CommonReconciler& rec,
                                          std::stop_token stop, const adoptionQuery& q,
                                          Match of_entry) {
  const std::string& element = q.element;
  const std::set<std::string>& claimed = q.claimed;
  L list;
  kube::ListOptions options;
  options.namespace_ = q.namespace_;
  options.labels = q.labels;
  if (Error err = rec.Client->List(list, options, stop)) return Fail(err);
  const T* oldest = nullptr;
  for (const T& item : list.items) {
    if (beingDeleted(item)) continue;  // deleted by hand: findElement makes it again
    auto label = item.labels.find(v1::LabelElement);
    if (label != item.labels.end()) {
      if (label->second == element) return std::optional<T>();
      continue;
    }
    if (claimed.contains(item.name) || !of_entry(item)) continue;
    if (oldest == nullptr || std::tie(item.creation_timestamp, item.name) <
                                 std::tie(oldest->creation_timestamp, oldest->name)) {
      oldest = &item;
    }
  }
  if (oldest == nullptr) return std::optional<T>();
  return std::optional<T>(*oldest);
}

}  // namespace tessaly::controllers::service
