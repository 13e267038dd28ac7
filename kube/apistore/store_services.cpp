// Service defaults and cluster IPs.
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace detail {

// What servers fill in of a Service spec that the client left out: every port's protocol ("TCP")
// and target port (the port's own number), and the session affinity ("None").
void DefaultServiceFields(json& spec) {
  // A spec that is missing or of another type is replaced by an empty object, because indexing a
  // JSON string or array by key would throw.
  if (!spec.is_object()) spec = json::object();
  if (!spec.contains("sessionAffinity")) spec["sessionAffinity"] = "None";
  auto ports = spec.find("ports");
  if (ports == spec.end() || !ports->is_array()) return;
  for (json& port : *ports) {
    if (!port.is_object()) continue;
    if (!port.contains("protocol")) port["protocol"] = "TCP";
    const json& number = Member(port, "port");
    // The target port is copied from an integer port alone, so a port without a number gets no
    // targetPort. {"port":80} ends with protocol TCP and targetPort 80, while a given targetPort
    // such as "dns" stays as it is.
    if (!port.contains("targetPort") && number.is_number_integer()) port["targetPort"] = number;
  }
}

}  // namespace detail

// Settles clusterIP and clusterIPs in place. Each refusal returns before the insert into ips_, so
// a refused Service reserves no address.
Error Store::AllocateClusterIp(json& spec, const json* old_spec, const std::string& name) {
  if (!spec.is_object()) spec = json::object();
  if (Text(spec, "type").empty()) spec["type"] = "ClusterIP";
  const GroupKind gk{"", "Service"};
  const std::string ip = Text(spec, "clusterIP");
  const std::string old_ip = old_spec != nullptr ? Text(*old_spec, "clusterIP") : "";
  // An address once given is kept for good, and "None" counts as one: a headless Service stays
  // headless when an update leaves the field out.
  if (!old_ip.empty()) {
    if (ip.empty()) {
      spec["clusterIP"] = old_ip;
      spec["clusterIPs"] = Member(*old_spec, "clusterIPs").is_array()
                               ? Member(*old_spec, "clusterIPs")
                               : json::array({old_ip});
      return {};
    }
    if (ip != old_ip) {
      return NewInvalid(
          gk, name,
          {{"FieldValueInvalid", "Invalid value: " + GoStrings({ip}) + ": may not change once set",
            "spec.clusterIPs[0]"}});
    }
    return {};
  }
  if (Text(spec, "type") == "ExternalName") return {};
  if (ip == "None") {
    spec["clusterIPs"] = json::array({"None"});
    return {};
  }
  std::uint32_t offset = 0;
  if (ip.empty()) {
    // The constructor sets a size of at least 4 for a usable range. The check also keeps ip_size_
    // - 2 below from wrapping around.
    if (ip_size_ < 4)
      return NewInternal("the service IP range " + options_.service_cidr + " is not valid");
    bool found = false;
    // Round robin over offsets 1 to ip_size_ - 2, which leaves out the first and last address. A
    // /30 has size 4, so offsets 1 and 2 are tried once each before the range counts as full.
    for (std::uint32_t i = 0; i < ip_size_ - 2 && !found; ++i) {
      if (ip_next_ < 1 || ip_next_ > ip_size_ - 2) ip_next_ = 1;
      if (!ips_.contains(ip_next_)) {
        offset = ip_next_;
        found = true;
      }
      ++ip_next_;
    }
    if (!found) return NewInternal("failed to allocate a serviceIP: range is full");
  } else {
    const std::optional<std::uint32_t> addr = ParseIpv4(ip);
    if (!addr) {
      return NewInvalid(gk, name,
                        {InvalidValue("spec.clusterIPs[0]", ip,
                                      "must be a valid IP address, (e.g. 10.9.8.7 or "
                                      "2001:db8::ffff)")});
    }
    const std::string prefix =
        "Invalid value: " + GoStrings({ip}) + ": failed to allocate IP " + ip;
    if (ip_size_ < 4 || *addr <= ip_base_ || *addr >= ip_base_ + ip_size_ - 1) {
      return NewInvalid(
          gk, name,
          {{"FieldValueInvalid",
            prefix + ": the provided IP (" + ip +
                ") is not in the valid range. The range of valid IPs is " + options_.service_cidr,
            "spec.clusterIPs"}});
    }
    offset = *addr - ip_base_;
    if (ips_.contains(offset)) {
      return NewInvalid(gk, name,
                        {{"FieldValueInvalid", prefix + ": provided IP is already allocated",
                          "spec.clusterIPs"}});
    }
  }
  ips_.insert(offset);
  const std::string text = FormatIpv4(ip_base_ + offset);
  spec["clusterIP"] = text;
  spec["clusterIPs"] = json::array({text});
  return {};
}

void Store::ReleaseClusterIp(const json& doc) {
  const std::optional<std::uint32_t> ip = ParseIpv4(Text(Member(doc, "spec"), "clusterIP"));
  // "None" or an absent IP parses to nothing and frees nothing. The comparison keeps the unsigned
  // subtraction from wrapping.
  if (ip && *ip > ip_base_) ips_.erase(*ip - ip_base_);
}

}  // namespace tessaly::kube::testing
