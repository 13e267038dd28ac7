// Watch mappers: turn a changed object of a watched kind into reconcile requests for the objects of
// the controller's own kind that are related to it through a label.
//
//   UIDLabelWatchHandler   the objects whose label `UIDLabel` holds the changed object's UID
//   LabelWatchHandler      the objects whose label `Label` holds the changed object's value of it
//   UIDKeyWatchHandler     the objects that carry the label `KeyPrefix` + the changed object's UID
//                          (with the empty value): one such key per related object
//   CombinedWatchHandler   the requests of several mappers in order, each request once
//
// Each event costs one list through the reconciler's client (the informer cache) with an exact
// label selector, in the changed object's namespace when `Namespaced`, else in all. A failing list
// is logged ("error listing to be matched items") and maps to no request. Mappers keep no state
// between calls and may be called from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/client/client.h"
#include "kube/object/object.h"
#include "reconciler/reconciler.h"
#include "utils/error/error.h"

namespace tessaly::reconciler {

inline const Error ErrItemIsNotAClientObject = Error::New("item is not a client object");

class WatchMapper {
 public:
  virtual ~WatchMapper() = default;
  // The requests for one changed object; empty when nothing is related to it.
  virtual std::vector<kube::Request> Map(const kube::Object& object) const = 0;
};

// The function a controller's watch takes.
kube::MapFunc MapFuncOf(std::shared_ptr<const WatchMapper> mapper);

class UIDLabelWatchHandler : public WatchMapper, public CommonReconciler {
 public:
  UIDLabelWatchHandler(CommonReconciler common, std::shared_ptr<const kube::List> list_type,
                       std::string uid_label, bool namespaced)
      : CommonReconciler(std::move(common)),
        ListType(std::move(list_type)),
        UIDLabel(std::move(uid_label)),
        Namespaced(namespaced) {}

  std::vector<kube::Request> Map(const kube::Object& object) const override;

  // An empty list of the controller's kind; every call lists into a fresh copy of it.
  std::shared_ptr<const kube::List> ListType;
  std::string UIDLabel;
  bool Namespaced = false;
};

class LabelWatchHandler : public WatchMapper, public CommonReconciler {
 public:
  LabelWatchHandler(CommonReconciler common, std::shared_ptr<const kube::List> list_type,
                    std::string label, bool namespaced)
      : CommonReconciler(std::move(common)),
        ListType(std::move(list_type)),
        Label(std::move(label)),
        Namespaced(namespaced) {}

  // A changed object without the label selects the objects whose label is present and empty.
  std::vector<kube::Request> Map(const kube::Object& object) const override;

  std::shared_ptr<const kube::List> ListType;
  std::string Label;
  bool Namespaced = false;
};

class UIDKeyWatchHandler : public WatchMapper, public CommonReconciler {
 public:
  UIDKeyWatchHandler(CommonReconciler common, std::shared_ptr<const kube::List> list_type,
                     std::string key_prefix, bool namespaced)
      : CommonReconciler(std::move(common)),
        ListType(std::move(list_type)),
        KeyPrefix(std::move(key_prefix)),
        Namespaced(namespaced) {}

  // A changed object without a UID maps to no request.
  std::vector<kube::Request> Map(const kube::Object& object) const override;

  std::shared_ptr<const kube::List> ListType;
  std::string KeyPrefix;
  bool Namespaced = false;
};

class CombinedWatchHandler : public WatchMapper {
 public:
  explicit CombinedWatchHandler(std::vector<std::shared_ptr<const WatchMapper>> handlers)
      : Handlers(std::move(handlers)) {}

  // The requests of every handler in order; a repeated request keeps its first place.
  std::vector<kube::Request> Map(const kube::Object& object) const override;

  std::vector<std::shared_ptr<const WatchMapper>> Handlers;
};

}  // namespace tessaly::reconciler
