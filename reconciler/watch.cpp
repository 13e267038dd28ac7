/*
 * Turns a changed object into reconcile requests by listing the objects whose label matches it.
 * The three label mappers differ only in the key and value they hand to Options; handleWatchMap
 * then runs the list and converts the items. A failure is logged and yields an empty result, so a
 * caller cannot tell it from a change without related objects. The combined mapper merges the
 * results of others, and MapFuncOf wraps any mapper as a plain function.
 */
#include "reconciler/watch.h"

#include <set>

#include "apis/meta/v1/labels.h"
#include "base/log/log.h"
#include "utils/object/object.h"

namespace tessaly::reconciler {

namespace {

// The body shared by the label mappers.
std::vector<kube::Request> handleWatchMap(kube::Reader* client, const log::Logger& log,
                                          const kube::List* list_type, const kube::Object& changed,
                                          const kube::ListOptions& opts) {
  std::vector<kube::Request> requests;
  // Must come before the clone, which dereferences list_type. The message equals that of a failed
  // list, so only the error attribute tells the two apart.
  if (client == nullptr || list_type == nullptr) {
    log.Error("error listing to be matched items", "error",
              Error::New("the mapper has no client or list type"));
    return requests;
  }
  // A private copy lets concurrent calls share one list type; Clear drops any items the copy
  // brought along.
  std::unique_ptr<kube::List> list = list_type->Clone();
  list->Clear();
  if (Error err = client->List(*list, opts)) {
    log.Error("error listing to be matched items", "error", err);
    return requests;
  }
  requests.reserve(list->Len());
  for (std::size_t i = 0; i < list->Len(); ++i) {
    const object::ObjectIds ids = object::Identifiers(list->At(i));
    requests.push_back({ids.namespace_, ids.name});
  }
  // The check spares the formatting of the resource text when trace is off.
  if (log.Enabled(log::LevelTrace)) {
    const meta::v1::ObjectMeta& meta = changed.GetObjectMeta();
    log::Trace(
        "watched change received", log, "resource",
        Sprintf("%s %s", changed.GetGroupVersionKind().String(), meta.namespace_ + "/" + meta.name),
        "requests", requests,
        log::Group("opts", "namespace", opts.namespace_, "labels", opts.labels));
  }
  return requests;
}

kube::ListOptions Options(const kube::Object& changed, bool namespaced, const std::string& label,
                          std::string value) {
  kube::ListOptions opts;
  // When not namespaced, the namespace keeps its default and the list covers all namespaces.
  if (namespaced) opts.namespace_ = changed.GetObjectMeta().namespace_;
  opts.labels.emplace(label, std::move(value));
  return opts;
}

}  // namespace

kube::MapFunc MapFuncOf(std::shared_ptr<const WatchMapper> mapper) {
  // The function shares ownership of the mapper, which must not be null, and ignores the stop
  // token.
  return [mapper = std::move(mapper)](const kube::Object& object, std::stop_token) {
    return mapper->Map(object);
  };
}

std::vector<kube::Request> UIDLabelWatchHandler::Map(const kube::Object& object) const {
  return handleWatchMap(Client, Log, ListType.get(), object,
                        Options(object, Namespaced, UIDLabel, object.GetObjectMeta().uid));
}

std::vector<kube::Request> LabelWatchHandler::Map(const kube::Object& object) const {
  return handleWatchMap(
      Client, Log, ListType.get(), object,
      Options(object, Namespaced, Label, meta::v1::LabelOf(object.GetObjectMeta(), Label)));
}

std::vector<kube::Request> UIDKeyWatchHandler::Map(const kube::Object& object) const {
  const std::string& uid = object.GetObjectMeta().uid;
  // Without this return the selector would ask for the bare prefix as its label key.
  if (uid.empty()) return {};
  return handleWatchMap(Client, Log, ListType.get(), object,
                        Options(object, Namespaced, KeyPrefix + uid, ""));
}

std::vector<kube::Request> CombinedWatchHandler::Map(const kube::Object& object) const {
  std::vector<kube::Request> result;
  std::set<kube::Request> seen;
  for (const std::shared_ptr<const WatchMapper>& handler : Handlers) {
    if (handler == nullptr) continue;
    for (kube::Request& request : handler->Map(object)) {
      // insert copies the request, so it can still be moved into the result. With a, d from one
      // handler and a, b from the next, the second a is refused and the result is a, d, b.
      if (seen.insert(request).second) result.push_back(std::move(request));
    }
  }
  return result;
}

}  // namespace tessaly::reconciler
