// Reads: get and list.
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

Result<std::string> Store::Get(const GroupVersionKind& gvk, std::string_view namespace_,
                               std::string_view name) {
  std::lock_guard lock(mu_);
  Result<Kind*> kind = Begin(Verb::kGet, gvk, namespace_, name);
  if (!kind) return Fail(kind.error());
  // Cluster-scoped kinds are stored under an empty namespace, so a namespace passed for one has no
  // effect on the lookup.
  const Key key{(*kind)->type.namespaced ? std::string(namespace_) : "", std::string(name)};
  auto it = (*kind)->objects.find(key);
  if (it == (*kind)->objects.end()) return Fail(NewNotFound((*kind)->type.Resource(), name));
  return *(*kind)->TextOf(key, it->second);
}

Result<StoreList> Store::List(const GroupVersionKind& gvk, const ListOptions& options) {
  return List(gvk, options, ListPage{});
}

Result<StoreList> Store::List(const GroupVersionKind& gvk, const ListOptions& options,
                              const ListPage& page) {
  std::lock_guard lock(mu_);
  Result<Kind*> kind = Begin(Verb::kList, gvk, options.namespace_, "");
  if (!kind) return Fail(kind.error());
  StoreList out;
  // Read under the same lock as the items, so the version and the objects describe one state of
  // the store.
  out.resource_version = std::to_string(version_);
  Kind& of = **kind;
  const std::map<Key, json>& objects = of.objects;
  // Objects are kept in namespace and name order: a namespace's objects lie together, and a page
  // starts right after the key it continues from.
  const bool one_namespace = !options.namespace_.empty() && of.type.namespaced;
  // An empty name sorts before any other, so this key is at or before the first object of the
  // namespace, or of the whole map.
  const Key first{one_namespace ? options.namespace_ : "", ""};
  auto it = objects.lower_bound(first);
  // A key to continue from that sorts before the namespace is ignored: following it could land on
  // another namespace's object and end the loop at once.
  if (page.after && *page.after >= first) it = objects.upper_bound(*page.after);
  const Key* last = nullptr;
  for (; it != objects.end(); ++it) {
    const auto& [key, doc] = *it;
    if (one_namespace && key.first != options.namespace_) break;
    if (!LabelsMatch(doc, options.labels)) continue;
    if (page.filter && !page.filter(doc)) continue;
    // The page is closed only when one more match turns up. With a limit of 2 and matches a, b and
    // c, the loop stops at c and more_after is b; with only a and b it stays unset. Reaching a
    // positive limit means an item was added, so last is not null here.
    if (page.limit > 0 && out.items.size() == page.limit) {
      out.more_after = *last;
      break;
    }
    out.items.push_back(*of.TextOf(key, doc));
    last = &key;
  }
  return out;
}

std::shared_ptr<const std::string> Store::Kind::TextOf(const Key& key, const json& doc) {
  const json& version = Member(Meta(doc), "resourceVersion");
  auto it = texts.find(key);
  // The cached text counts only while its version equals the object's. An object without a string
  // version is serialized on each call.
  if (it != texts.end() && version.is_string() &&
      version.get_ref<const std::string&>() == it->second.version) {
    return it->second.text;
  }
  auto text = std::make_shared<const std::string>(Dump(doc));
  texts[key] = {version.is_string() ? version.get<std::string>() : "", text};
  return text;
}

std::string Store::ListDocument(const ResourceType& type, const StoreList& list) {
  std::string out = R"({"apiVersion":)";
  out += json(type.kind.ApiVersion()).dump();
  out += R"(,"items":[)";
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    // The items are already serialized JSON, so they are joined as text without being parsed
    // again.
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
