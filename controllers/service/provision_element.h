// The element lookup of a Provision pass: finding the derived object of one element (the
// Instance, a Cluster, an Endpoint, a Node, a DNS record object, a dependency Provision) by its
// recorded name, else by its labels, else preparing a new one.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "apis/service/v1/group.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

struct elementQuery {
  std::string name;                           // the recorded name; empty: find it by its labels
  std::string namespace_;                     // empty with all_namespaces
  std::map<std::string, std::string> labels;  // the lookup labels
  std::string element;              // the element key; empty: no element label (the Instance)
  bool keep_element_label = false;  // dependency provisions carry it on
  bool deleting = false;
  // The error of a failed read of the recorded name, and of a failed listing, from the cause.
  std::function<Error(const Error&)> read_error;
  std::function<Error(const Error&)> lookup_error;
};

enum class elementSource {
  kRecorded,  // read by its recorded name
  kListed,    // the one object with the lookup labels
  kNew,     // none: a new object to prepare (its snapshot is empty, so its first write creates it)
  kAbsent,  // the recorded object could not be read while the Provision is being deleted
};

// Finds the object of a query into `object`, with its snapshot. A failed read of the recorded name
// is `q.read_error` of the read's error (ignored while deleting: kAbsent with empty objects); a
// failed listing is `q.lookup_error` of its error; more than one listed object is NotSingleResult.
// A new object carries the element label; an object read by its recorded name loses it (unless
// kept).
template <reconciler::Kind T, class L>
Result<elementSource> findElement(const reconciler::CommonReconciler& rec, std::stop_token stop,
                                  const elementQuery& q, T& object, T& snapshot) {
  object = T{};
  snapshot = T{};
  if (!q.name.empty()) {
    if (Error err =
            rec.GetWithCopy(stop, kube::ObjectKey{q.namespace_, q.name}, object, snapshot)) {
      object = T{};
      snapshot = T{};
      if (q.deleting) return elementSource::kAbsent;
      return Fail(q.read_error(err));
    }
    if (!q.element.empty() && !q.keep_element_label) object.labels.erase(v1::LabelElement);
    return elementSource::kRecorded;
  }
  L list;
  kube::ListOptions options;
  options.namespace_ = q.namespace_;
  options.labels = q.labels;
  if (!q.element.empty()) options.labels[v1::LabelElement] = q.element;
  if (Error err = rec.Client->List(list, options, stop)) return Fail(q.lookup_error(err));
  if (list.items.size() > 1) return Fail(objerror::NotSingleResult(list));
  if (list.items.size() == 1) {
    object = list.items.front();
    snapshot = object;
    return elementSource::kListed;
  }
  if (!q.element.empty()) object.labels[v1::LabelElement] = q.element;
  return elementSource::kNew;
}

}  // namespace tessaly::controllers::service
