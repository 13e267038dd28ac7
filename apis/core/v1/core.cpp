/*
 * Reads ports, addresses, phases and readiness out of pod and service parts held as JSON, and
 * registers four kinds with a type registry. Accessors for a single text use the Text overload for
 * held objects, which can answer from the unparsed source; list accessors build the value with
 * Get(), walk it with EachObject and, for ports, convert each element with Port. Absent or wrongly
 * typed members give an empty result, not an error. The macro lines at the top pair with the
 * declarations at the end of core.h.
 */
#include "apis/core/v1/core.h"

#include <nlohmann/json.hpp>

#include "apis/compare/compare_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::ServiceStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::ObjectReference);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::EndpointAddress);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::EndpointPort);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::EndpointSubset);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::ConfigMap);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::Service);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::Pod);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::Endpoints);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::ConfigMapList);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::ServiceList);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::PodList);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::core::v1::EndpointsList);
TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::core::v1::Service);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::core::v1::Service);
TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::core::v1::ConfigMap);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::core::v1::ConfigMap);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::core::v1::ConfigMap, tessaly::core::v1::ConfigMapList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::core::v1::Service, tessaly::core::v1::ServiceList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::core::v1::Pod, tessaly::core::v1::PodList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::core::v1::Endpoints, tessaly::core::v1::EndpointsList);

namespace tessaly::core::v1 {

namespace {

// The text under `key` of an object, "" when absent or not a text.
std::string Text(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The text under `key` of a held object, "" when absent or not a text: taken from the text the
// object was read from while it stands as read, so that reading a member builds nothing.
std::string Text(const record::JsonValue& v, const char* key) {
  const std::string* held = v.HeldText();
  // A null means there is no source text to scan, so the built value answers through the overload
  // above.
  if (held == nullptr) return Text(v.Get(), key);
  std::string_view member;
  std::string out;
  // Both steps must succeed: the first finds the raw member, the second decodes it as a string,
  // escapes included. A member such as 3 fails the second step and gives "", as the JSON overload
  // would.
  if (!record::json::FindMember(*held, key, member) ||
      !record::json::ReadStringValue(member, out)) {
    return "";
  }
  return out;
}

// The elements of the array under `key` that are objects.
template <class Fn>
void EachObject(const nlohmann::json& v, const char* key, Fn&& fn) {
  if (!v.is_object()) return;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return;
  for (const nlohmann::json& e : *it) {
    // Elements of another type are skipped, so positions in a result need not match positions in
    // the array.
    if (e.is_object()) fn(e);
  }
}

// number_key differs by owner: containers use "containerPort", services "port". p must be an
// object, which EachObject ensures. A missing or non-integer number leaves the port at 0.
PortInfo Port(const nlohmann::json& p, const char* number_key, bool default_protocol = true) {
  PortInfo info{Text(p, "name"), Text(p, "protocol"), 0};
  if (info.protocol.empty() && default_protocol) info.protocol = "TCP";
  auto it = p.find(number_key);
  if (it != p.end() && it->is_number_integer()) {
    // Read as 64 bits so the range check sees the whole value: 4294967376 (2^32 + 80) is refused
    // and the port stays 0, where a narrowing read would give 80.
    const auto n = it->get<std::int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) info.port = static_cast<std::int32_t>(n);
  }
  return info;
}

}  // namespace

std::vector<PortInfo> PodSpec::ContainerPorts() const {
  std::vector<PortInfo> out;
  EachObject(Get(), "containers", [&](const nlohmann::json& c) {
    EachObject(c, "ports",
               [&](const nlohmann::json& p) { out.push_back(Port(p, "containerPort")); });
  });
  return out;
}

std::vector<PortInfo> PodSpec::DeclaredContainerPorts() const {
  std::vector<PortInfo> out;
  EachObject(Get(), "containers", [&](const nlohmann::json& c) {
    EachObject(c, "ports",
               [&](const nlohmann::json& p) { out.push_back(Port(p, "containerPort", false)); });
  });
  return out;
}

std::string PodSpec::NodeName() const { return Text(*this, "nodeName"); }

void PodSpec::SetNodeName(std::string_view name) {
  nlohmann::json& spec = Mutable();
  // Indexing by key throws on JSON that is neither an object nor null, so such a value is replaced
  // first. Other keys of an existing object are kept.
  if (!spec.is_object()) spec = nlohmann::json::object();
  spec["nodeName"] = std::string(name);
}

std::string ServiceSpec::ClusterIP() const { return Text(*this, "clusterIP"); }

std::vector<PortInfo> ServiceSpec::Ports() const {
  std::vector<PortInfo> out;
  EachObject(Get(), "ports", [&](const nlohmann::json& p) { out.push_back(Port(p, "port")); });
  return out;
}

std::vector<PortInfo> ServiceSpec::DeclaredPorts() const {
  std::vector<PortInfo> out;
  EachObject(Get(), "ports",
             [&](const nlohmann::json& p) { out.push_back(Port(p, "port", false)); });
  return out;
}

std::string PodStatus::Phase() const { return Text(*this, "phase"); }
std::string PodStatus::PodIP() const { return Text(*this, "podIP"); }

std::vector<PodCondition> PodStatus::Conditions() const {
  std::vector<PodCondition> out;
  EachObject(Get(), "conditions", [&](const nlohmann::json& c) {
    out.push_back({Text(c, "type"), Text(c, "status")});
  });
  return out;
}

std::vector<bool> PodStatus::ContainersReady() const {
  std::vector<bool> out;
  const nlohmann::json& v = Get();
  if (!v.is_object()) return out;
  auto it = v.find("containerStatuses");
  if (it == v.end() || !it->is_array()) return out;
  // EachObject is not used because it would drop non-objects, and each entry must add one flag:
  // [{"ready":true},3] gives {true, false}.
  for (const nlohmann::json& s : *it) {
    const nlohmann::json* ready = nullptr;
    if (s.is_object()) {
      auto r = s.find("ready");
      if (r != s.end()) ready = &*r;
    }
    // The type is tested before get<bool>(), which throws on a value such as "yes".
    out.push_back(ready != nullptr && ready->is_boolean() && ready->get<bool>());
  }
  return out;
}

std::vector<LoadBalancerIngressInfo> LoadBalancerStatus::Ingress() const {
  std::vector<LoadBalancerIngressInfo> out;
  EachObject(Get(), "ingress", [&](const nlohmann::json& i) {
    out.push_back({Text(i, "ip"), Text(i, "hostname")});
  });
  return out;
}

Error AddToScheme(kube::Scheme& scheme) {
  const kube::GroupVersion gv{"", "v1"};
  // An Error tests true on failure, so the first failed Add ends the function; kinds added before
  // it stay in the scheme.
  if (Error err =
          scheme.Add<ConfigMap, ConfigMapList>(gv, "ConfigMap", "ConfigMapList", "configmaps")) {
    return err;
  }
  if (Error err = scheme.Add<Service, ServiceList>(gv, "Service", "ServiceList", "services"))
    return err;
  if (Error err = scheme.Add<Pod, PodList>(gv, "Pod", "PodList", "pods")) return err;
  return scheme.Add<Endpoints, EndpointsList>(gv, "Endpoints", "EndpointsList", "endpoints");
}

}  // namespace tessaly::core::v1
