// Reads: get and list.
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

Result<std::string> Store::Get(const GroupVersionKind& gvk, std::string_view namespace_,
                               std::string_view name) {
  std::lock_guard lock(mu_);
  Result<Kind*> kind = Begin(Verb::kGet, gvk, namespace_, name);
  if (!kind) return Fail(kind.error());
  const Key key{(*kind)->type.namespaced ? std::string(namespace_) : "", std::string(name)};
  auto it = (*kind)->objects.find(key);
  if (it == (*kind)->objects.end()) return Fail(NewNotFound((*kind)->type.Resource(), name));
  return Dump(it->second);
}

Result<StoreList> Store::List(const GroupVersionKind& gvk, const ListOptions& options) {
  std::lock_guard lock(mu_);
  Result<Kind*> kind = Begin(Verb::kList, gvk, options.namespace_, "");
  if (!kind) return Fail(kind.error());
  StoreList out;
  out.resource_version = std::to_string(version_);
  const bool all = options.namespace_.empty() || !(*kind)->type.namespaced;
  for (const auto& [key, doc] : (*kind)->objects) {
    if (!all && key.first != options.namespace_) continue;
    if (!LabelsMatch(doc, options.labels)) continue;
    out.items.push_back(Dump(doc));
  }
  return out;
}

std::string Store::ListDocument(const ResourceType& type, const StoreList& list) {
  std::string out = R"({"apiVersion":)";
  out += json(type.kind.ApiVersion()).dump();
  out += R"(,"items":[)";
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ',';
    out += list.items[i];
  }
  out += R"(],"kind":)";
  out += json(type.ListKind().kind).dump();
  out += R"(,"metadata":{)";
  if (!list.continue_token.empty()) {
    out += R"("continue":)";
    out += json(list.continue_token).dump();
    out += ',';
  }
  out += R"("resourceVersion":)";
  out += json(list.resource_version).dump();
  out += "}}";
  return out;
}

std::string Store::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return std::to_string(version_);
}

}  // namespace tessaly::kube::testing
