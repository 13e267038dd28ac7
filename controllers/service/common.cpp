/*
 * Helpers that the service reconcilers call within a pass: reads that tolerate or explain a
 * missing object, and edits to finalizers and labels made in memory only, so nothing here writes
 * to the API server. settleElementLabel joins several of them: it asks recordedByItsProvision
 * whether the element label has served, and otherwise lets recordWaits decide how long to hold
 * back. recordWaits rests on settleWaits, whose mutex-guarded map of start times is the only state
 * kept between calls.
 */
#include "controllers/service/common.h"

#include <algorithm>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/common_dns.h"
#include "controllers/service/provision.h"
#include "kube/client/pace.h"
#include "kube/client/validation.h"
#include "reconciler/owner.h"

namespace tessaly::controllers::service {

Error getOwnedConfigMap(const reconciler::CommonReconciler& rec, std::stop_token stop,
                        const kube::Object& owner, core::v1::ConfigMap& cm,
                        core::v1::ConfigMap& snapshot) {
  const meta::v1::ObjectMeta& meta = owner.GetObjectMeta();
  const kube::ObjectKey key{meta.namespace_, meta.name + "-qel"};
  Error err = rec.GetWithCopy(stop, key, cm, snapshot);
  if (!err) return {};
  // Only a definite "not found" leads to a new config map; after another failure an existing one
  // could be mistaken for missing.
  if (!kube::IsNotFound(err)) {
    return Errorf("unable to fetch configmap %s: %w", key.namespace_ + "/" + key.name, err);
  }
  // Both outputs are reset, so nothing the caller had in them reaches the new object.
  cm = core::v1::ConfigMap{};
  cm.namespace_ = key.namespace_;
  cm.name = key.name;
  snapshot = core::v1::ConfigMap{};
  return reconciler::SetControllerReference(owner, cm, *rec.Scheme);
}

bool beingDeleted(const kube::Object& object) {
  const auto& ts = object.GetObjectMeta().deletion_timestamp;
  return ts.has_value() && !ts->IsZero();
}

Result<bool> dropTeardownOfGoneProvision(kube::Client& client, std::stop_token stop,
                                         meta::v1::ObjectMeta& object, const log::Logger& log) {
  const auto& ts = object.deletion_timestamp;
  if (!ts.has_value() || ts->IsZero()) return false;
  auto held = std::find(object.finalizers.begin(), object.finalizers.end(), FinalizerTeardown);
  // The checks on the object itself come first, so one that is not being deleted or lacks the
  // finalizer costs no read.
  if (held == object.finalizers.end()) return false;
  const meta::v1::OwnerReference* owner = nullptr;
  for (const auto& ref : object.owner_references) {
    if (ref.controller.value_or(false) && ref.kind == "Provision") owner = &ref;
  }
  if (owner == nullptr) return false;
  ::tessaly::service::v1::Provision prv;
  std::string why = "the provision is gone";
  if (Error err = client.Get({object.namespace_, owner->name}, prv, stop)) {
    // A failed read does not prove the Provision gone, so the finalizer stays on.
    if (!kube::IsNotFound(err)) return Fail(std::move(err));
  } else if (prv.uid != owner->uid) {
    // A Provision deleted and made again under the same name has a new UID, and its teardown does
    // not answer for the old one's objects.
    why = "the provision of that name is another one";
  } else if (beingDeleted(prv) && std::find(prv.finalizers.begin(), prv.finalizers.end(),
                                            FinalizerProvision) == prv.finalizers.end()) {
    // What else holds it (a finalizer of another tool, a deletion in the foreground waiting for
    // this very object) may hold it for ever: no teardown runs without its finalizer.
    why = "the provision is being deleted without its finalizer";
  } else {
    return false;  // its teardown releases it
  }
  log.Warn("no teardown will release the object, releasing it", "provision",
           object.namespace_ + "/" + owner->name, "uid", owner->uid, "reason", why);
  // `held` is still valid here because nothing has touched the finalizers since the search.
  object.finalizers.erase(held);
  return true;
}

bool recordedByItsProvision(kube::Client& client, std::stop_token stop, const kube::Object& object,
                            provisionEntry entry) {
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  const meta::v1::OwnerReference* owner = nullptr;
  for (const auto& ref : meta.owner_references) {
    if (ref.controller.value_or(false) && ref.kind == "Provision") owner = &ref;
  }
  if (owner == nullptr) return false;
  ::tessaly::service::v1::Provision prv;
  // The order matters: the UID and the spec mean something only after a read that succeeded.
  if (client.Get({meta.namespace_, owner->name}, prv, stop) || prv.uid != owner->uid ||
      !prv.spec.has_value()) {
    return false;
  }
  for (const auto& cluster : prv.spec->clusters) {
    if (!cluster) continue;
    // Names are compared only within the entry kind asked for: a Node "a" is not taken as recorded
    // because a cluster entry's `actual` is "a".
    if (entry == provisionEntry::kCluster && cluster->actual == meta.name) return true;
    if (entry == provisionEntry::kNode) {
      for (const auto& node : cluster->nodes) {
        if (node && node->actual == meta.name) return true;
      }
    }
    if (entry == provisionEntry::kEndpoint) {
      for (const auto& endpoint : cluster->endpoints) {
        if (endpoint && endpoint->actual == meta.name) return true;
      }
    }
  }
  return false;
}

std::optional<std::chrono::nanoseconds> recordWaits::Wait(const std::string& key,
                                                          std::chrono::nanoseconds limit,
                                                          Clock::time_point now) {
  std::optional<std::chrono::nanoseconds> left = waits_.Hold(key, limit, now);
  if (!left) {
    waits_.Done(key);  // over: a later wait starts anew
    return std::nullopt;
  }
  // With a limit of 500ms and no rate-limit delay, passes at 0, 200 and 400ms get 200, 200 and
  // 100ms, and the one at 500ms gets nullopt.
  return std::min(kRetry, *left);
}

void recordWaits::Forget(const std::string& key) { waits_.Done(key); }

std::optional<std::chrono::nanoseconds> settleWaits::Hold(const std::string& key,
                                                          std::chrono::nanoseconds limit,
                                                          Clock::time_point now) {
  // Returns before the map is touched, so a disabled wait leaves no entry behind.
  if (limit.count() <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // try_emplace keeps the start already stored for the key, so repeated passes do not push the
  // deadline back. The entry also outlives the deadline, until Done erases it.
  const Clock::time_point due = kube::PacedDue(since_.try_emplace(key, now).first->second, limit);
  if (now >= due) return std::nullopt;
  return std::chrono::nanoseconds(due - now);
}

void settleWaits::Done(const std::string& key) {
  std::lock_guard lock(mu_);
  since_.erase(key);
}

elementOutcome settleElementLabel(kube::Client& client, std::stop_token stop, kube::Object& object,
                                  provisionEntry entry, recordWaits& waits,
                                  std::chrono::nanoseconds limit,
                                  recordWaits::Clock::time_point now) {
  meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  // The key holds no kind: objects of two kinds with the same namespace and name would share one
  // wait if they shared `waits`.
  const std::string key = meta.namespace_ + "/" + meta.name;
  if (!meta.labels.contains(::tessaly::service::v1::LabelElement)) {
    waits.Forget(key);
    return {};
  }
  if (recordedByItsProvision(client, stop, object, entry)) {
    meta.labels.erase(::tessaly::service::v1::LabelElement);
    waits.Forget(key);
    return {.served = true};
  }
  std::optional<std::chrono::nanoseconds> wait = waits.Wait(key, limit, now);
  // Once the wait is over the label stays on, so the object is written with it and the Provision
  // can still find the object by it.
  if (wait) meta.labels.erase(::tessaly::service::v1::LabelElement);
  return {.wait = wait};
}

void dropElementLabel(record::Map<std::string>& labels, const kube::Object& object) {
  for (const auto& ref : object.GetObjectMeta().owner_references) {
    if (ref.controller.value_or(false) && ref.kind == "Provision") {
      // The owner reference alone decides; unlike settleElementLabel, this does not ask whether
      // the name is recorded yet.
      labels.erase(::tessaly::service::v1::LabelElement);
      return;
    }
  }
}

Error getDNSEndpoint(kube::Client& client, std::stop_token stop, const std::string& name,
                     kubefed::v1alpha1::DNSEndpoint& dns) {
  // This succeeds with `dns` untouched, so the caller has to look at the name before using `dns`.
  if (name.empty()) return {};
  if (Error err = client.Get({kDNSNamespace, name}, dns, stop)) {
    return Errorf("unable to find dns endpoint %s/%s: %w", kDNSNamespace, name, err);
  }
  return {};
}

void labelRelatedUIDs(record::Map<std::string>& labels, const std::string& key_prefix,
                      const std::set<std::string>& uids, bool only) {
  if (only) {
    // With prefix "p/" and UIDs {"a"}, "p/a" stays, "p/b" goes and "q/b" is left alone; an empty
    // set clears every key under the prefix.
    std::erase_if(labels, [&](const auto& label) {
      return label.first.starts_with(key_prefix) &&
             !uids.contains(label.first.substr(key_prefix.size()));
    });
  }
  for (const std::string& uid : uids) {
    const std::string key = key_prefix + uid;
    // An empty UID would leave the bare prefix as the key, and the API server rejects an object
    // that has an invalid label key, so such UIDs are skipped rather than failing the whole write.
    if (uid.empty() || !kube::LabelKeyErrors(key).empty()) continue;
    labels.MarkPresent();
    labels[key] = "";
  }
}

}  // namespace tessaly::controllers::service
