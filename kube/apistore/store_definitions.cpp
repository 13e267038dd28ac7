// Namespaces, and the kinds CustomResourceDefinitions serve.
#include <utility>

#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace detail {

// The status a definition gets when it is stored: its names accepted and its kind served.
json DefinitionStatus(const json& crd) {
  // Member gives null for what is missing, so a definition without a spec yields empty names and
  // no stored versions instead of an exception.
  const json& spec = Member(crd, "spec");
  json names = Member(spec, "names").is_object() ? Member(spec, "names") : json::object();
  // Fills in the default on the copied names, leaving the definition's spec as it was sent: kind
  // "Widget" without a list kind is accepted as "WidgetList". DefinedKind applies the same default
  // and the two have to agree.
  if (Text(names, "listKind").empty() && !Text(names, "kind").empty()) {
    names["listKind"] = Text(names, "kind") + "List";
  }
  json stored = json::array();
  // Looping over a null value runs zero times, so missing versions need no check of their own.
  for (const json& v : Member(spec, "versions")) {
    if (Member(v, "storage") == true) stored.push_back(Text(v, "name"));
  }
  // The status is fixed at "True": nothing in this function examines the names, so a definition
  // has to be checked elsewhere.
  auto condition = [](const char* type, const char* reason, const char* message) {
    return json{{"type", type}, {"status", "True"}, {"reason", reason}, {"message", message}};
  };
  return {
      {"acceptedNames", names},
      {"conditions",
       {condition("NamesAccepted", "NoConflicts", "no conflicts found"),
        condition("Established", "InitialNamesAccepted", "the initial names have been accepted")}},
      {"storedVersions", stored}};
}

}  // namespace detail

// Serves the Namespace kind and creates whichever of the two standard namespaces is missing. It
// takes no lock itself, although it works through the Locked methods.
Error Store::EnsureNamespaces() {
  if (Error err = ServeLocked(NamespaceType())) return err;
  Kind& kind = *kinds_.at(kNamespaceKind);
  bool changed = false;
  for (const char* name : {"default", "kube-system"}) {
    // Namespaces already stored are left untouched, so they keep their uid and version. The key's
    // namespace part is empty because namespaces are not themselves namespaced.
    if (kind.objects.contains({"", name})) continue;
    std::string out;
    Result<std::string> created =
        CreateLocked(kind, "", json{{"metadata", {{"name", name}}}}.dump(), out);
    if (!created) return created.error();
    changed = true;
  }
  // Both creations share one save, and nothing is written here when both namespaces were already
  // present.
  return changed ? SaveState() : Error{};
}

// No error means that an object of this kind may be created there. The check passes at once for
// kinds without a namespace and when the option is off. Otherwise a missing namespace gives a
// not-found that names the namespace, not the object.
Error Store::CheckNamespace(const Kind& kind, const std::string& namespace_) const {
  if (!options_.namespaces || !kind.type.namespaced) return {};
  auto it = kinds_.find(kNamespaceKind);
  if (it == kinds_.end()) return NewNotFound({"", "namespaces"}, namespace_);
  auto found = it->second->objects.find({"", namespace_});
  if (found == it->second->objects.end()) return NewNotFound({"", "namespaces"}, namespace_);
  // A terminating namespace stays in the map until it is finally removed, so finding it is not
  // enough. Letting new objects in would keep adding to what has to go before it can.
  if (!Member(Meta(found->second), "deletionTimestamp").is_null()) {
    return NewApiError({403,
                        std::string(kReasonForbidden),
                        Sprintf("unable to create new content in namespace %s because it is "
                                "being terminated",
                                namespace_),
                        {.name = namespace_, .kind = "namespaces"}});
  }
  return {};
}

// Turns a definition into the resource type to serve, or into one Invalid error listing every
// cause found. Causes are gathered instead of returning at the first, so the caller sees them
// together. A null old means there is no earlier state to compare with.
Result<ResourceType> Store::DefinedKind(const json& crd, const json* old) const {
  const json& meta = Meta(crd);
  const std::string name = Text(meta, "name");
  const json& spec = Member(crd, "spec");
  const json& names = Member(spec, "names");
  ResourceType t;
  t.kind.group = Text(spec, "group");
  t.kind.kind = Text(names, "kind");
  t.plural = Text(names, "plural");
  t.list_kind = Text(names, "listKind");
  const std::string scope = Text(spec, "scope");
  t.namespaced = scope == "Namespaced";
  std::vector<StatusCause> causes;
  if (t.kind.group.empty()) {
    causes.push_back(Required("spec.group", ""));
  } else if (t.kind.group.find('.') == std::string::npos) {
    causes.push_back(
        InvalidValue("spec.group", t.kind.group, "should be a domain with at least one dot"));
  }
  if (t.plural.empty()) causes.push_back(Required("spec.names.plural", ""));
  if (t.kind.kind.empty()) causes.push_back(Required("spec.names.kind", ""));
  // The name is compared only when both parts are given, so a missing group is not reported a
  // second time as a wrong name. Plural "widgets" in group "a.b" must be named "widgets.a.b".
  if (!t.plural.empty() && !t.kind.group.empty() && name != t.plural + "." + t.kind.group) {
    causes.push_back(
        InvalidValue("metadata.name", name, "must be spec.names.plural+\".\"+spec.group"));
  }
  if (scope.empty()) {
    causes.push_back(Required("spec.scope", ""));
  } else if (scope != "Namespaced" && scope != "Cluster") {
    causes.push_back(
        {"FieldValueNotSupported",
         "Unsupported value: " + Quote(scope) + R"(: supported values: "Cluster", "Namespaced")",
         "spec.scope"});
  }
  // A type has one version, so one is chosen: the storage version if it is served, otherwise the
  // first served one. With v1 stored but not served and v2 served, the result is v2. The pointer
  // refers into crd and is used only within this call.
  const json* served = nullptr;
  int storage = 0;
  for (const json& v : Member(spec, "versions")) {
    if (Member(v, "storage") == true) {
      ++storage;
      if (Member(v, "served") == true) served = &v;
    }
  }
  if (served == nullptr) {
    for (const json& v : Member(spec, "versions")) {
      if (Member(v, "served") == true) {
        served = &v;
        break;
      }
    }
  }
  // Exactly one storage version is required, so none and two are both refused. The version and the
  // status flag are set only in the last branch; until then they keep their defaults.
  if (storage != 1) {
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + Member(spec, "versions").dump() +
                          ": must have exactly one version marked as storage version",
                      "spec.versions"});
  } else if (served == nullptr || Text(*served, "name").empty()) {
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + Member(spec, "versions").dump() +
                          ": must have a served version with a name",
                      "spec.versions"});
  } else {
    t.kind.version = Text(*served, "name");
    // An empty object counts as having the status subresource, while null or a missing member does
    // not.
    t.status_subresource = Member(Member(*served, "subresources"), "status").is_object();
  }
  // Objects are keyed by namespace and name, so a change of scope would leave stored keys that no
  // longer fit. An empty scope was already reported above and is not reported again here.
  if (old != nullptr) {
    const std::string old_scope = Text(Member(*old, "spec"), "scope");
    if (!scope.empty() && scope != old_scope) {
      causes.push_back(InvalidValue("spec.scope", scope, "field is immutable"));
    }
  }
  // Conflicts are looked for only once the definition is sound in itself, as an empty group or
  // plural would make the comparisons meaningless.
  if (causes.empty()) {
    // The resource may not be taken by a kind that this definition does not serve.
    for (const auto& [gvk, kind] : kinds_) {
      // A kind with the same group and plural is allowed if it comes from a definition: the name
      // rule above makes that this very definition, being updated. One without a definition owns
      // the plural and wins.
      if (gvk.group == t.kind.group && kind->type.plural == t.plural && !IsDefined(kind->type)) {
        causes.push_back(InvalidValue("spec.names.plural", t.plural, "is already in use"));
      } else if (gvk.group == t.kind.group && gvk.version == t.kind.version &&
                 gvk.kind == t.kind.kind && kind->type.plural != t.plural) {
        causes.push_back(InvalidValue("spec.names.kind", t.kind.kind, "is already in use"));
      }
    }
  }
  if (!causes.empty())
    return Fail(
        NewInvalid({kCustomResourceDefinitionKind.group, kCustomResourceDefinitionKind.kind}, name,
                   std::move(causes)));
  t.unconditional_update = false;
  if (t.list_kind.empty()) t.list_kind = t.kind.kind + "List";
  return t;
}

// Matches on group and plural and leaves out version and kind name, so a type is still found after
// its definition changed either of those. The pointer goes into the stored document and holds only
// while that document stays in place, so callers must not keep it beyond the lock.
const json* Store::DefinitionOf(const ResourceType& type) const {
  auto it = kinds_.find(kCustomResourceDefinitionKind);
  if (it == kinds_.end()) return nullptr;
  for (const auto& [key, doc] : it->second->objects) {
    const json& spec = Member(doc, "spec");
    if (Text(spec, "group") == type.kind.group &&
        Text(Member(spec, "names"), "plural") == type.plural) {
      return &doc;
    }
  }
  return nullptr;
}

// Null covers three cases alike: the kind has no definition, the definition does not list the
// version, or that version has no schema object.
const json* Store::VersionSchema(const ResourceType& type) const {
  const json* crd = DefinitionOf(type);
  if (crd == nullptr) return nullptr;
  for (const json& v : Member(Member(*crd, "spec"), "versions")) {
    if (Text(v, "name") != type.kind.version) continue;
    const json& schema = Member(Member(v, "schema"), "openAPIV3Schema");
    return schema.is_object() ? &schema : nullptr;
  }
  return nullptr;
}

// Takes the lock and returns text, since the pointer from VersionSchema may not be used once the
// lock is released.
std::optional<std::string> Store::Schema(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::nullopt;
  const json* schema = VersionSchema(it->second->type);
  if (schema == nullptr) return std::nullopt;
  return Dump(*schema);
}

// Nothing is returned both for a kind that is not served and for one served without a definition.
std::optional<std::string> Store::Definition(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::nullopt;
  const json* crd = DefinitionOf(it->second->type);
  if (crd == nullptr) return std::nullopt;
  return Dump(*crd);
}

bool Store::IsDefined(const ResourceType& type) const { return DefinitionOf(type) != nullptr; }

void Store::ServeDefined(const ResourceType& type, const json* old) {
  // The kind an earlier state of the definition served, when its version or kind name changed:
  // its objects move to the new kind.
  std::unique_ptr<Kind> moved;
  // Kinds are keyed by group, version and kind name, so a changed version shows up as a different
  // key with the same group and plural. With no earlier state given, such an entry is left alone.
  for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
    if (it->first != type.kind && it->first.group == type.kind.group &&
        it->second->type.plural == type.plural) {
      if (old == nullptr) break;
      // The kind is moved out before its entry is erased, which keeps its objects and watchers
      // alive for the steps below. The loop must stop here because erasing invalidates the
      // iterator.
      moved = std::move(it->second);
      kinds_.erase(it);
      break;
    }
  }
  (void)ServeLocked(type);
  if (!moved) return;
  // The old kind is no longer in the map, so watches on it are closed before its objects are
  // carried over.
  moved->CloseWatchers();
  Kind& kind = *kinds_.at(type.kind);
  for (auto& [key, doc] : moved->objects) {
    doc["apiVersion"] = type.kind.ApiVersion();
    doc["kind"] = type.kind.kind;
    // The const view picks the Meta that only reads; the other overload would add metadata to a
    // document that lacks it.
    const std::string uid = Text(Meta(std::as_const(doc)), "uid");
    // The uid index holds a pointer to the kind, and the old kind is destroyed when this function
    // returns. Each entry must therefore be pointed at the new one.
    if (!uid.empty()) uids_[uid] = {&kind, key};
    kind.objects[key] = std::move(doc);
    kind.texts.erase(key);  // written again with the new kind
  }
  kind.dropped = version_;
}

}  // namespace tessaly::kube::testing
