/*
 * Builds the JSON documents from which clients learn what the server offers: its version, its
 * groups, versions and resources, and an OpenAPI v3 document for each group and version. They are
 * computed anew on each call from the list of served types. What a stored definition adds is read
 * from the store beforehand: NamesOf() feeds ResourceListDocument(), and SchemasOf() feeds
 * OpenApiGroupVersion() and OpenApiRoot(). In an OpenAPI document the paths point to schemas by
 * name, so a schema's key and its references must be built by the same naming function.
 */
#include "kube/localapi/discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/net/header.h"
#include "kube/localapi/server.h"

namespace tessaly::kube::localapi {

using nlohmann::json;
using testing::ResourceType;

namespace {

// The short names kubectl users type for the core kinds.
json ShortNames(const ResourceType& t) {
  // The key is the whole group, version and kind, so a custom kind called Service in another group
  // does not get "svc".
  static const std::map<GroupVersionKind, std::vector<std::string>> kShort = {
      {{"", "v1", "Namespace"}, {"ns"}},
      {{"", "v1", "ConfigMap"}, {"cm"}},
      {{"", "v1", "Service"}, {"svc"}},
      {{"", "v1", "Endpoints"}, {"ep"}},
      {{"", "v1", "Pod"}, {"po"}},
      {{"", "v1", "Event"}, {"ev"}},
      {testing::kCustomResourceDefinitionKind, {"crd", "crds"}}};
  auto it = kShort.find(t.kind);
  // A kind without an entry, such as Secret, gets an empty array and not null.
  return it == kShort.end() ? json::array() : json(it->second);
}

// Copies the types of exactly this group and version, sorted by plural so that the resource list
// does not depend on the order in which types were served. The result is empty when none match.
std::vector<ResourceType> Of(const std::vector<ResourceType>& served, const GroupVersion& gv) {
  std::vector<ResourceType> out;
  for (const ResourceType& t : served) {
    if (t.kind.group == gv.group && t.kind.version == gv.version) out.push_back(t);
  }
  std::sort(out.begin(), out.end(),
            [](const ResourceType& a, const ResourceType& b) { return a.plural < b.plural; });
  return out;
}

// The versions of every named group, in order.
std::map<std::string, std::set<std::string>> Groups(const std::vector<ResourceType>& served) {
  std::map<std::string, std::set<std::string>> out;
  for (const ResourceType& t : served) {
    // The core group, whose name is empty, has no place in the list of named groups;
    // CoreVersions() tells of it.
    if (!t.kind.group.empty()) out[t.kind.group].insert(t.kind.version);
  }
  return out;
}

// The set is in text order and its first version is the preferred one: of "v1" and "v1beta1" that
// is "v1". The set must not be empty, as front() needs an element; Groups() ensures this by
// creating a group only together with a version.
json GroupJson(const std::string& group, const std::set<std::string>& versions) {
  json list = json::array();
  for (const std::string& v : versions)
    list.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  return {{"name", group}, {"versions", list}, {"preferredVersion", list.front()}};
}

// A short stable text that changes when the document does, for the OpenAPI paths.
std::string Hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  // Reading the bytes as unsigned keeps those above 0x7F from being sign-extended into the upper
  // bits. The multiplication wraps modulo 2^64, which is well defined for an unsigned type.
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Room for 16 hexadecimal digits and the terminating zero; the format pads with zeros, so the
  // text has the same length for any value.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(h));
  return buf;
}

// Gives "api/v1" for the core group and "apis/coordination.k8s.io/v1" for a named one. There is no
// leading slash: the OpenAPI root uses the bare text as a key, and the other uses put a slash
// before it.
std::string GroupVersionPath(const GroupVersion& gv) {
  return gv.group.empty() ? "api/" + gv.version : "apis/" + gv.group + "/" + gv.version;
}

}  // namespace

std::vector<ResourceType> DefaultKinds() {
  // Fills in what the core kinds share; the two flags are namespaced, then status. Service and Pod
  // are the ones here with a status subresource, which later gives them a "/status" resource and
  // path.
  auto core = [](std::string kind, std::string plural, bool namespaced, bool status) {
    ResourceType t;
    t.kind = {"", "v1", std::move(kind)};
    t.plural = std::move(plural);
    t.namespaced = namespaced;
    t.status_subresource = status;
    t.unconditional_update = true;
    return t;
  };
  // Not made by core(), as its group differs; all but its kind and plural stays at the defaults of
  // ResourceType.
  ResourceType lease;
  lease.kind = {"coordination.k8s.io", "v1", "Lease"};
  lease.plural = "leases";
  return {testing::NamespaceType(),
          core("ConfigMap", "configmaps", true, false),
          core("Secret", "secrets", true, false),
          core("Service", "services", true, true),
          core("Endpoints", "endpoints", true, false),
          core("Pod", "pods", true, true),
          core("Event", "events", true, false),
          lease,
          testing::CustomResourceDefinitionType()};
}

std::string VersionDocument() {
  // The version stands here twice, as major and minor and again in gitVersion, so these must
  // change together. Major and minor are strings, not numbers.
  return json{{"major", "1"},
              {"minor", "32"},
              {"gitVersion", "v1.32.0"},
              {"gitCommit", ""},
              {"gitTreeState", "clean"},
              {"buildDate", ""},
              {"compiler", "gc"},
              {"platform", "linux/amd64"}}
      .dump();
}

std::string CoreVersions(std::string_view host, int port) {
  return json{{"kind", "APIVersions"},
              {"versions", {"v1"}},
              {"serverAddressByClientCIDRs",
               {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", Sprintf("%v:%d", host, port)}}}}}
      .dump();
}

std::string GroupListDocument(const std::vector<ResourceType>& served) {
  // Starts as an array so that a server with core kinds alone answers "groups": [] and not null.
  json groups = json::array();
  for (const auto& [group, versions] : Groups(served)) groups.push_back(GroupJson(group, versions));
  return json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}.dump();
}

std::optional<std::string> GroupDocument(const std::vector<ResourceType>& served,
                                         std::string_view group) {
  const auto groups = Groups(served);
  auto it = groups.find(std::string(group));
  // Also the answer for an empty name, because Groups() leaves the core group out.
  if (it == groups.end()) return std::nullopt;
  json doc = GroupJson(it->first, it->second);
  doc["kind"] = "APIGroup";
  doc["apiVersion"] = "v1";
  return doc.dump();
}

DefinedNames NamesOf(const testing::Store& store, const std::vector<ResourceType>& served,
                     const GroupVersion& gv) {
  DefinedNames out;
  // Takes the strings of a list and passes over items of other types; anything that is not an
  // array, null included, gives an empty list.
  const auto texts = [](const json& list) {
    std::vector<std::string> items;
    if (list.is_array()) {
      for (const json& item : list) {
        if (item.is_string()) items.push_back(item.get<std::string>());
      }
    }
    return items;
  };
  for (const ResourceType& t : Of(served, gv)) {
    const std::optional<std::string> crd = store.Definition(t.kind);
    // Kinds without a stored definition get no entry, and ResourceListDocument() then keeps its
    // built-in names for them.
    if (!crd) continue;
    const json doc = json::parse(*crd, nullptr, false);
    // value() throws on anything but an object, and text that does not parse gives a discarded
    // value, so the type is checked first.
    const json names = doc.is_object()
                           ? doc.value(json::json_pointer("/spec/names"), json::object())
                           : json::object();
    if (!names.is_object()) continue;
    // The entry is made even if the definition gives neither short names nor categories, and its
    // presence alone replaces the built-in short names.
    KindNames& n = out[t.kind];
    // Without a usable singular the field stays empty, and the lower-case kind is used later.
    if (const auto singular = names.find("singular");
        singular != names.end() && singular->is_string()) {
      n.singular = singular->get_ref<const std::string&>();
    }
    n.short_names = texts(names.value("shortNames", json()));
    n.categories = texts(names.value("categories", json()));
  }
  return out;
}

std::string ResourceListDocument(const std::vector<ResourceType>& served, const GroupVersion& gv,
                                 const DefinedNames& names) {
  json resources = json::array();
  for (const ResourceType& t : Of(served, gv)) {
    // These are the names for a kind without a definition: the singular is the kind in lower case,
    // "configmap" for ConfigMap.
    json resource = {{"name", t.plural},
                     {"singularName", net::ToLower(t.kind.kind)},
                     {"namespaced", t.namespaced},
                     {"kind", t.kind.kind},
                     {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}},
                     {"shortNames", ShortNames(t)}};
    // The definition's short names win even when there are none, while an empty singular keeps the
    // lower-case kind and empty categories leave the member out.
    if (auto it = names.find(t.kind); it != names.end()) {
      if (!it->second.singular.empty()) resource["singularName"] = it->second.singular;
      resource["shortNames"] = it->second.short_names;
      if (!it->second.categories.empty()) resource["categories"] = it->second.categories;
    }
    resources.push_back(std::move(resource));
    // The subresource is listed right after its kind, as "pods/status" after "pods". It can only
    // be read and changed, so its verbs lack create, delete, list and watch.
    if (t.status_subresource) {
      resources.push_back({{"name", t.plural + "/status"},
                           {"singularName", ""},
                           {"namespaced", t.namespaced},
                           {"kind", t.kind.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  return json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", gv.String()},
              {"resources", resources}}
      .dump();
}

namespace {

// A reference that starts with "#" stays within its own document, so each group and version
// carries its own copy of the meta schemas.
constexpr std::string_view kSchemaRef = "#/components/schemas/";
constexpr std::string_view kMetaPrefix = "io.k8s.apimachinery.pkg.apis.meta.v1.";

json Ref(std::string_view name) { return {{"$ref", std::string(kSchemaRef) + std::string(name)}}; }
std::string MetaName(std::string_view type) { return std::string(kMetaPrefix) + std::string(type); }

// The name of a kind's schema: the group's labels reversed, the version and the kind
// ("vorn.qel.service.v1.Provision"); the core group is "core".
std::string SchemaName(const GroupVersionKind& gvk) {
  std::string out;
  // The view points into the argument or at a literal, so nothing is copied until the labels are
  // appended.
  std::string_view group = gvk.group.empty() ? std::string_view("core") : gvk.group;
  // Cuts labels off the end: "coordination.k8s.io" gives "io.", then "k8s.", then "coordination.",
  // so a Lease becomes "io.k8s.coordination.v1.Lease". The last label has no dot before it and
  // empties the view, which ends the loop. A Pod becomes "core.v1.Pod".
  while (!group.empty()) {
    const std::size_t dot = group.rfind('.');
    out += std::string(dot == std::string_view::npos ? group : group.substr(dot + 1)) + ".";
    group = dot == std::string_view::npos ? std::string_view() : group.substr(0, dot);
  }
  return out + gvk.version + "." + gvk.kind;
}

json Gvk(const GroupVersionKind& gvk) {
  return {{"group", gvk.group}, {"version", gvk.version}, {"kind", gvk.kind}};
}

json Text(std::string_view description) {
  return {{"type", "string"}, {"description", std::string(description)}};
}

// Shared by the schemas of kinds and of their lists. Both callers take the result as a value of
// its own, so adding to it changes no other schema.
json TypeMembers() {
  return {{"apiVersion", Text("The version of the schema of this representation of the object; "
                              "the server converts what it receives to the versions it keeps.")},
          {"kind", Text("The kind of object this representation stands for, in CamelCase.")}};
}

json StringMap(std::string_view description) {
  return {{"type", "object"},
          {"additionalProperties", {{"type", "string"}, {"default", ""}}},
          {"description", std::string(description)}};
}

json StringList(std::string_view description) {
  return {{"type", "array"},
          {"items", {{"type", "string"}, {"default", ""}}},
          {"description", std::string(description)}};
}

// The meta types the kinds' schemas refer to.
json MetaSchemas() {
  // In these nested braces a list made up of pairs that start with a string becomes a JSON object,
  // and any other list becomes an array. So {"uid"} is an array of one key, by which owner
  // references are told apart when they are merged.
  json object_meta = {
      {"type", "object"},
      {"description", "The metadata every persisted object has."},
      {"properties",
       {{"name", Text("The object's name, unique in its namespace among objects of its kind.")},
        {"generateName", Text("A prefix the server completes into a unique name when no name is "
                              "given.")},
        {"namespace", Text("The namespace the object lives in; empty for cluster-wide kinds.")},
        {"uid", Text("The object's identity, unique in time and space; set by the server.")},
        {"resourceVersion", Text("The version of the object's state, for optimistic concurrency "
                                 "and watches; opaque to clients.")},
        {"generation",
         {{"type", "integer"},
          {"format", "int64"},
          {"description", "The generation of the desired state; raised by the server."}}},
        {"creationTimestamp",
         {{"type", "string"},
          {"format", "date-time"},
          {"description", "When the object was created."}}},
        {"deletionTimestamp",
         {{"type", "string"},
          {"format", "date-time"},
          {"description", "When the object's deletion was asked for."}}},
        {"deletionGracePeriodSeconds",
         {{"type", "integer"},
          {"format", "int64"},
          {"description", "Seconds the object is given to go once its deletion began."}}},
        {"labels", StringMap("Keys and values that select and group objects.")},
        {"annotations", StringMap("Keys and values that tools keep on the object.")},
        {"finalizers", StringList("What must be done before the object goes once it is being "
                                  "deleted; each is removed by whoever did it.")},
        {"ownerReferences",
         {{"type", "array"},
          {"items", Ref(MetaName("OwnerReference"))},
          {"description", "The objects this object depends on; it is collected when they go."},
          {"x-kubernetes-list-type", "map"},
          {"x-kubernetes-list-map-keys", {"uid"}}}}}}};
  // The atomic map type makes server-side apply treat an owner as one value, with no separate
  // managers for its members.
  json owner = {
      {"type", "object"},
      {"description", "An owner of an object."},
      {"required", {"apiVersion", "kind", "name", "uid"}},
      {"properties",
       {{"apiVersion", Text("The owner's API version.")},
        {"kind", Text("The owner's kind.")},
        {"name", Text("The owner's name.")},
        {"uid", Text("The owner's uid.")},
        {"controller", {{"type", "boolean"}, {"description", "Whether the owner controls it."}}},
        {"blockOwnerDeletion",
         {{"type", "boolean"},
          {"description", "Whether the owner's deletion in the foreground waits for it."}}}}},
      {"x-kubernetes-map-type", "atomic"}};
  json list_meta = {{"type", "object"},
                    {"description", "The metadata of a list."},
                    {"properties",
                     {{"resourceVersion", Text("The version of the store the list shows.")},
                      {"continue", Text("The token that asks for the next page of the list.")}}}};
  json status = {
      {"type", "object"},
      {"description", "The answer of a request that did not give an object."},
      {"properties",
       {{"apiVersion", Text("The version of the schema of this representation.")},
        {"kind", Text("Status.")},
        {"status", Text("\"Success\" or \"Failure\".")},
        {"message", Text("What happened, for a person.")},
        {"reason", Text("Why it happened, in CamelCase.")},
        {"code", {{"type", "integer"}, {"format", "int32"}, {"description", "The HTTP status."}}},
        {"details", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}},
        {"metadata", Ref(MetaName("ListMeta"))}}}};
  json delete_options = {
      {"type", "object"},
      {"description", "How an object is deleted."},
      {"properties",
       {{"apiVersion", Text("The version of the schema of this representation.")},
        {"kind", Text("DeleteOptions.")},
        {"propagationPolicy",
         Text("What becomes of the dependents: \"Orphan\", \"Background\" or \"Foreground\".")},
        {"orphanDependents", {{"type", "boolean"}, {"description", "The older form of Orphan."}}},
        {"preconditions",
         {{"type", "object"},
          {"properties",
           {{"uid", Text("The uid the object must have.")},
            {"resourceVersion", Text("The version the object must be at.")}}}}}}}};
  // The keys are made by MetaName(), as the references are. Each name that is passed to
  // Ref(MetaName(...)) needs its entry here, or the reference points at nothing.
  return {{MetaName("ObjectMeta"), object_meta},
          {MetaName("OwnerReference"), owner},
          {MetaName("ListMeta"), list_meta},
          {MetaName("Status"), status},
          {MetaName("DeleteOptions"), delete_options},
          {MetaName("Patch"),
           {{"type", "object"},
            {"description", "A patch in one of the forms of the Content-Type header."}}}};
}

// A kind's schema: the definition's (an object of any members without one), with the members
// every object has.
json KindSchema(const ResourceType& t, const KindSchemas& schemas) {
  json schema;
  if (auto it = schemas.find(t.kind); it != schemas.end()) {
    schema = json::parse(it->second, nullptr, false);
  }
  // Reached with null when the kind has no schema, and with a discarded value when its text does
  // not parse. In both cases the kind is described as an object that may hold any members.
  if (!schema.is_object()) {
    schema = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  }
  // operator[] adds the member as null if it is missing; the next line turns that, or a value of
  // another type, into an object that can take members.
  json& properties = schema["properties"];
  if (!properties.is_object()) properties = json::object();
  // Kept in a variable because items() only refers to the object: called on a temporary, it would
  // leave the loop with a dangling reference.
  const json type_members = TypeMembers();
  // What the definition itself says of apiVersion and kind is overwritten, as is its metadata
  // below, so these three read the same for every kind.
  for (const auto& [key, value] : type_members.items()) properties[key] = value;
  // The reference is wrapped in allOf because OpenAPI 3.0 ignores members that stand beside a
  // $ref, and the default and description would be lost.
  properties["metadata"] = {{"allOf", {Ref(MetaName("ObjectMeta"))}},
                            {"default", json::object()},
                            {"description", "The object's metadata."}};
  // A list on a schema, but a single object on an operation. Clients such as kubectl use it to
  // find the schema of a kind.
  schema["x-kubernetes-group-version-kind"] = json::array({Gvk(t.kind)});
  return schema;
}

json ListSchema(const ResourceType& t) {
  json properties = TypeMembers();
  // The items refer to the kind's own schema by the name under which OpenApiGroupVersion() adds it
  // to the components.
  properties["items"] = {{"type", "array"},
                         {"items", Ref(SchemaName(t.kind))},
                         {"description", "The objects of the list."}};
  properties["metadata"] = {{"allOf", {Ref(MetaName("ListMeta"))}},
                            {"default", json::object()},
                            {"description", "The list's metadata."}};
  return {{"type", "object"},
          {"description", "A list of " + t.kind.kind + " objects."},
          {"required", {"items"}},
          {"properties", std::move(properties)},
          {"x-kubernetes-group-version-kind", json::array({Gvk(t.ListKind())})}};
}

json QueryParameter(std::string_view name, std::string_view description) {
  return {{"name", std::string(name)},
          {"in", "query"},
          {"description", std::string(description)},
          {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
}

// Unlike a query parameter, one in the path must be marked as required; OpenAPI does not allow it
// otherwise.
json PathParameter(std::string_view name, std::string_view description) {
  return {{"name", std::string(name)},
          {"in", "path"},
          {"required", true},
          {"description", std::string(description)},
          {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
}

// The parameters of every write: fieldValidation first, as clients look for it there.
json WriteParameters() {
  return {QueryParameter("fieldValidation",
                         "What the server does with members the schema does not specify and "
                         "keys given twice: \"Ignore\" drops them, \"Warn\" (the default) drops "
                         "them with a warning for each, \"Strict\" refuses the request."),
          QueryParameter("dryRun",
                         "\"All\": the write is checked and answered as a real one, but "
                         "nothing is stored."),
          QueryParameter("fieldManager", "The name of the writer.")};
}

json Content(const json& schema) { return {{"application/json", {{"schema", schema}}}}; }

json Responses(const json& schema, std::initializer_list<const char*> codes) {
  // Each code gets the same schema. Only "201" is described as Created, and 401 is added to each
  // operation without content.
  json out = json::object();
  for (const char* code : codes) {
    out[code] = {{"description", std::string(code) == "201" ? "Created" : "OK"},
                 {"content", Content(schema)}};
  }
  out["401"] = {{"description", "Unauthorized"}};
  return out;
}

// What tells one operation from another. The three texts can differ: listing is method "get",
// action "list" and verb "list", while reading one object is "get", "get" and "read".
struct Operation {
  const char* method;
  const char* action;  // x-kubernetes-action
  const char* verb;    // the start of the operation's id
};

// Makes one operation of a path. The id joins verb, kind and suffix, as in "readPodStatus" or
// "listPodForAllNamespaces"; the suffix keeps ids apart when one kind has several paths with the
// same verb. The object schema describes the answer and, for post and put, the body as well.
json MakeOperation(const ResourceType& t, const Operation& op, std::string_view what,
                   const json& object_schema) {
  const std::string kind = t.kind.kind;
  json out = {{"operationId", std::string(op.verb) + kind + std::string(what)},
              {"description", std::string(op.action) + " " + kind + std::string(what)},
              {"x-kubernetes-action", op.action},
              {"x-kubernetes-group-version-kind", Gvk(t.kind)}};
  const std::string_view method = op.method;
  // Only writes get parameters here; the caller adds those of a list to the finished operation.
  if (method == "post" || method == "put" || method == "patch") {
    out["parameters"] = WriteParameters();
  }
  if (method == "post" || method == "put") {
    out["requestBody"] = {{"required", true}, {"content", Content(object_schema)}};
  }
  if (method == "patch") {
    json content = json::object();
    std::vector<std::string> types = {"application/json-patch+json",
                                      "application/merge-patch+json"};
    // Strategic merge is offered for the core group alone. Kinds of named groups, Lease included,
    // list just the two other forms.
    if (t.kind.group.empty()) types.emplace_back("application/strategic-merge-patch+json");
    for (const std::string& type : types) content[type] = {{"schema", Ref(MetaName("Patch"))}};
    out["requestBody"] = {{"required", true}, {"content", std::move(content)}};
  }
  if (method == "delete") {
    // Not marked as required, unlike the bodies of the other writes: a deletion may come without
    // options.
    out["requestBody"] = {{"content", Content(Ref(MetaName("DeleteOptions")))}};
    out["responses"] = Responses(object_schema, {"200", "202"});
  } else if (method == "post") {
    out["responses"] = Responses(object_schema, {"200", "201"});
  } else {
    out["responses"] = Responses(object_schema, {"200"});
  }
  return out;
}

}  // namespace

KindSchemas SchemasOf(const testing::Store& store, const std::vector<ResourceType>& served) {
  KindSchemas out;
  for (const ResourceType& t : served) {
    // A kind without a schema gets no entry, which KindSchema() takes as an object with any
    // members.
    if (std::optional<std::string> schema = store.Schema(t.kind)) out.emplace(t.kind, *schema);
  }
  return out;
}

std::optional<std::string> OpenApiGroupVersion(const std::vector<ResourceType>& served,
                                               const GroupVersion& gv, const KindSchemas& schemas) {
  const std::vector<ResourceType> kinds = Of(served, gv);
  // A group and version with no served kind has no document, which differs from a document without
  // paths.
  if (kinds.empty()) return std::nullopt;
  json paths = json::object();
  json components = MetaSchemas();
  const json name_parameter = PathParameter("name", "The object's name.");
  const json namespace_parameter = PathParameter("namespace", "The objects' namespace.");
  for (const ResourceType& t : kinds) {
    const std::string object_name = SchemaName(t.kind);
    components[object_name] = KindSchema(t, schemas);
    components[SchemaName(t.ListKind())] = ListSchema(t);
    const json object = Ref(object_name);
    const json list = Ref(SchemaName(t.ListKind()));
    const std::string base = "/" + GroupVersionPath(gv) + "/";
    // For Pod this is "/api/v1/namespaces/{namespace}/pods"; a cluster-wide kind has no namespace
    // part, so Namespace itself gives "/api/v1/namespaces".
    const std::string collection =
        base + (t.namespaced ? "namespaces/{namespace}/" : "") + t.plural;
    // Parameters that all methods of a path share are set on the path itself. The collection has
    // the namespace or nothing; the copy made for single objects then gets the name in addition.
    json scope = json::array();
    if (t.namespaced) scope.push_back(namespace_parameter);
    json item_parameters = scope;
    item_parameters.push_back(name_parameter);

    // Objects of this JSON type keep their members in a std::map, so the reference stays valid
    // while further paths are added.
    json& coll = paths[collection];
    coll["parameters"] = scope;
    coll["get"] = MakeOperation(t, {"get", "list", "list"}, "", list);
    // Set after MakeOperation(), which gives parameters to writes only.
    coll["get"]["parameters"] = {QueryParameter("labelSelector", "Selects objects by label."),
                                 QueryParameter("fieldSelector", "Selects objects by field."),
                                 QueryParameter("watch", "Watch for changes."),
                                 QueryParameter("resourceVersion", "From this version."),
                                 QueryParameter("limit", "At most this many objects."),
                                 QueryParameter("continue", "The next page.")};
    coll["post"] = MakeOperation(t, {"post", "post", "create"}, "", object);
    // The path without a namespace lists across all of them and has no other method. For a
    // cluster-wide kind it would be the same path as the collection, and this would overwrite its
    // list operation, hence the condition.
    if (t.namespaced) {
      paths[base + t.plural]["get"] =
          MakeOperation(t, {"get", "list", "list"}, "ForAllNamespaces", list);
    }
    json& item = paths[collection + "/{name}"];
    item["parameters"] = item_parameters;
    item["get"] = MakeOperation(t, {"get", "get", "read"}, "", object);
    item["put"] = MakeOperation(t, {"put", "put", "replace"}, "", object);
    item["patch"] = MakeOperation(t, {"patch", "patch", "patch"}, "", object);
    item["delete"] = MakeOperation(t, {"delete", "delete", "delete"}, "", object);
    // Get, put and patch match the verbs that ResourceListDocument() gives the status entry; a
    // status is neither created nor deleted on its own.
    if (t.status_subresource) {
      json& status = paths[collection + "/{name}/status"];
      status["parameters"] = item_parameters;
      status["get"] = MakeOperation(t, {"get", "get", "read"}, "Status", object);
      status["put"] = MakeOperation(t, {"put", "put", "replace"}, "Status", object);
      status["patch"] = MakeOperation(t, {"patch", "patch", "patch"}, "Status", object);
    }
  }
  return json{{"openapi", "3.0.0"},
              {"info", {{"title", "local API"}, {"version", gv.String()}}},
              {"paths", std::move(paths)},
              {"components", {{"schemas", std::move(components)}}}}
      .dump();
}

std::string OpenApiRoot(const std::vector<ResourceType>& served, const KindSchemas& schemas) {
  // Several kinds share a group and version; the set leaves one of each, in a fixed order.
  std::set<GroupVersion> gvs;
  for (const ResourceType& t : served) gvs.insert(t.kind.GetGroupVersion());
  json paths = json::object();
  for (const GroupVersion& gv : gvs) {
    const std::string path = GroupVersionPath(gv);
    // Each pair comes from a served type, so there is a document each time and the empty fallback
    // does not come into play.
    const std::string doc = OpenApiGroupVersion(served, gv, schemas).value_or("");
    // Core gives the key "api/v1" and the URL "/openapi/v3/api/v1?hash=" with 16 digits. The hash
    // covers the whole document, so a changed schema changes the URL and a client that caches by
    // URL fetches it again. It fits only if the document is served from the same types and schemas
    // as are passed here.
    paths[path] = {{"serverRelativeURL", "/openapi/v3/" + path + "?hash=" + Hash(doc)}};
  }
  return json{{"paths", paths}}.dump();
}

}  // namespace tessaly::kube::localapi
