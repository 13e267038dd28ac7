#include "kube/localapi/discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "kube/localapi/server.h"

namespace tessaly::kube::localapi {

using nlohmann::json;
using testing::ResourceType;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The short names kubectl users type for the core kinds.
json ShortNames(const ResourceType& t) {
  static const std::map<GroupVersionKind, std::vector<std::string>> kShort = {
      {{"", "v1", "Namespace"}, {"ns"}},
      {{"", "v1", "ConfigMap"}, {"cm"}},
      {{"", "v1", "Service"}, {"svc"}},
      {{"", "v1", "Endpoints"}, {"ep"}},
      {{"", "v1", "Pod"}, {"po"}},
      {{"", "v1", "Event"}, {"ev"}},
      {testing::kCustomResourceDefinitionKind, {"crd", "crds"}}};
  auto it = kShort.find(t.kind);
  return it == kShort.end() ? json::array() : json(it->second);
}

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
    if (!t.kind.group.empty()) out[t.kind.group].insert(t.kind.version);
  }
  return out;
}

json GroupJson(const std::string& group, const std::set<std::string>& versions) {
  json list = json::array();
  for (const std::string& v : versions)
    list.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  return {{"name", group}, {"versions", list}, {"preferredVersion", list.front()}};
}

// A short stable text that changes when the document does, for the OpenAPI paths.
std::string Hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(h));
  return buf;
}

std::string GroupVersionPath(const GroupVersion& gv) {
  return gv.group.empty() ? "api/" + gv.version : "apis/" + gv.group + "/" + gv.version;
}

}  // namespace

std::vector<ResourceType> DefaultKinds() {
  auto core = [](std::string kind, std::string plural, bool namespaced, bool status) {
    ResourceType t;
    t.kind = {"", "v1", std::move(kind)};
    t.plural = std::move(plural);
    t.namespaced = namespaced;
    t.status_subresource = status;
    t.unconditional_update = true;
    return t;
  };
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
  json groups = json::array();
  for (const auto& [group, versions] : Groups(served)) groups.push_back(GroupJson(group, versions));
  return json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}.dump();
}

std::optional<std::string> GroupDocument(const std::vector<ResourceType>& served,
                                         std::string_view group) {
  const auto groups = Groups(served);
  auto it = groups.find(std::string(group));
  if (it == groups.end()) return std::nullopt;
  json doc = GroupJson(it->first, it->second);
  doc["kind"] = "APIGroup";
  doc["apiVersion"] = "v1";
  return doc.dump();
}

std::string ResourceListDocument(const std::vector<ResourceType>& served, const GroupVersion& gv) {
  json resources = json::array();
  for (const ResourceType& t : Of(served, gv)) {
    resources.push_back({{"name", t.plural},
                         {"singularName", Lower(t.kind.kind)},
                         {"namespaced", t.namespaced},
                         {"kind", t.kind.kind},
                         {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}},
                         {"shortNames", ShortNames(t)}});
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

std::optional<std::string> OpenApiGroupVersion(const std::vector<ResourceType>& served,
                                               const GroupVersion& gv) {
  const std::vector<ResourceType> kinds = Of(served, gv);
  if (kinds.empty()) return std::nullopt;
  json paths = json::object();
  for (const ResourceType& t : kinds) {
    const std::string path = "/" + GroupVersionPath(gv) +
                             (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.plural +
                             "/{name}";
    paths[path] = {
        {"patch",
         {{"x-kubernetes-group-version-kind",
           {{"group", t.kind.group}, {"version", t.kind.version}, {"kind", t.kind.kind}}},
          {"parameters",
           {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}}}},
          {"responses", {{"200", {{"description", "OK"}}}}}}}};
  }
  return json{{"openapi", "3.0.0"},
              {"info", {{"title", "local API"}, {"version", gv.String()}}},
              {"paths", paths}}
      .dump();
}

std::string OpenApiRoot(const std::vector<ResourceType>& served) {
  std::set<GroupVersion> gvs;
  for (const ResourceType& t : served) gvs.insert(t.kind.GetGroupVersion());
  json paths = json::object();
  for (const GroupVersion& gv : gvs) {
    const std::string path = GroupVersionPath(gv);
    const std::string doc = OpenApiGroupVersion(served, gv).value_or("");
    paths[path] = {{"serverRelativeURL", "/openapi/v3/" + path + "?hash=" + Hash(doc)}};
  }
  return json{{"paths", paths}}.dump();
}

}  // namespace tessaly::kube::localapi
