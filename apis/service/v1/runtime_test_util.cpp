// The runtime kinds' test helpers (runtime_test_util.h), compiled once for the package's tests.
#include "apis/service/v1/runtime_test_util.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "apis/proto/proto.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"

namespace tessaly::service::v1::testing {

// The field numbers of a message's encoding, in the order they come (varint and length-delimited
// fields only); empty on malformed bytes.
std::vector<int> TopLevelFields(std::string_view bytes) {
  // Each round reads a key and then one more varint. For the bytes 08 05 12 02 61 62, key 0x08 is
  // field 1 of wire type 0 with value 5, and key 0x12 is field 2 of wire type 2 with length 2, so
  // two bytes are skipped and the result is {1, 2}.
  std::vector<int> numbers;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    if (proto::ReadVarint(bytes, pos, key, "") || proto::ReadVarint(bytes, pos, value, ""))
      return {};
    if ((key & 7) == 2) {
      // For wire type 2 the varint is a length. Comparing it with the bytes left avoids pos +
      // value, which could wrap round for a huge length.
      if (value > bytes.size() - pos) return {};
      pos += value;
    } else if ((key & 7) != 0) {
      // Fixed-width and group fields end up here, and the numbers gathered so far are dropped with
      // them.
      return {};
    }
    numbers.push_back(static_cast<int>(key >> 3));
  }
  // An empty message also gives an empty list, so a caller cannot tell it from malformed bytes by
  // the result alone.
  return numbers;
}

NodeFlag Flag(std::string key, std::string_view value, FlagTo to) {
  NodeFlag f;
  f.key = std::move(key);
  // The value is JSON text, so a string must bring its own quotes, as "\"gold\"" does, while 1 or
  // true stand bare.
  f.value = Raw(value);
  f.to = std::move(to);
  return f;
}

core::v1::PodSpec Pod(std::string_view image) {
  core::v1::PodSpec spec;
  // The innermost pairs form one object, and the extra braces around it make an array, giving
  // {"containers":[{"name":"main","image":...}]}.
  spec.Set({{"containers", {{{"name", "main"}, {"image", std::string(image)}}}}});
  return spec;
}

// ---- one filled sample per kind -----------------------------------------------------------------

Provision SampleProvision() {
  Provision p;
  Frame(p, "Provision");
  // Ensure creates the optional spec and returns a reference into it, so the assignments below
  // fill p directly.
  ProvisionSpec& s = p.spec.Ensure();
  s.actual = "web-1";
  s.labels["tier"] = "front";
  s.annotations["note"] = "";
  s.flags.emplace_back(KeyValue{.key = "size", .value = Raw("3")});
  s.flags.emplace_back();  // a null element
  s.settings = Raw(R"({"replicas":2})");
  s.extensions["backup"] =
      ExtensionEntry{.values = {{"when", Raw("\"daily\"")}, {"empty", Raw("")}}};
  // The wire test erases the null map values of this sample by their keys: "gone" here, and
  // "later" and "none" among the dependencies below. Rename them in both places.
  s.extensions["gone"] = Opt<ExtensionEntry>();  // a null value
  s.limits.Ensure().cpu = Q("500m");
  s.vendor = "acme";
  s.name = "web";
  s.version = "1.2.0";
  ClusterProvision c;
  c.name = "main";
  c.target = "east";
  c.settings = Raw("{}");  // present and empty beside absent ones
  NodeProvision n;
  n.dns_name = "web-1-main-0";
  n.minion = "host-a";
  n.limits.Ensure().ram = Q("1Gi");
  // The list takes a copy, so n must be complete by now. Nested parts are built from the inside
  // out throughout these samples.
  c.nodes.emplace_back(n);
  // The null elements in this list and its siblings are why the wire test compares this sample
  // with libprotobuf by content and not byte for byte.
  c.nodes.emplace_back();
  EndpointProvision e;
  e.name = "http";
  e.dns_name = "web-1-http";
  e.labels["x"] = "y";
  c.endpoints.emplace_back(e);
  s.clusters.emplace_back(c);
  s.clusters.emplace_back();
  PrimaryDependencyProvision d;
  d.settings = Raw(R"({"size":"s"})");
  d.namespace_ = "shared";
  d.actual = "cache-1";
  MetaDependencyProvision inner;
  inner.settings = Raw("[]");
  inner.dependencies["disk"] = MetaDependencyProvision{.settings = Raw("true")};
  inner.dependencies["none"] = Opt<MetaDependencyProvision>();
  // The wire test reaches this record with at("cache") and at("store"), which throw if either key
  // is missing.
  d.dependencies["store"] = inner;
  s.dependencies["cache"] = d;
  s.dependencies["later"] = Opt<PrimaryDependencyProvision>();
  ProvisionStatus& st = p.status.Ensure();
  st.phase = StatusPhaseWaiting;
  st.reason = "for definition";
  st.init_complete = true;
  st.progress = "40%";
  return p;
}

Instance SampleInstance() {
  Instance i;
  Frame(i, "Instance");
  InstanceSpec& s = i.spec.Ensure();
  s.dependencies["db"] = InstanceDependency{.actual = "db-1", .namespace_ = "data"};
  // A null value beside a filled one; the wire test removes it by this key before the comparison
  // with libprotobuf.
  s.dependencies["cache"] = Opt<InstanceDependency>();
  s.flags.emplace_back(Flag("tier", "\"gold\"", FlagToLabel));
  s.credentials["password"] = "s3cret-value";
  s.credentials["token"] = "";
  i.status.Ensure().phase = StatusPhaseOk;
  return i;
}

Cluster SampleCluster() {
  Cluster c;
  Frame(c, "Cluster");
  ClusterSpec& s = c.spec.Ensure();
  s.instance = "web-1";
  s.name = "main";
  TopologyQuery q{.name = "peers", .format = TopologyFormatArray, .group_by = {"zone"}};
  q.flags.emplace_back(KeyValue{.key = "role", .value = Raw("\"db\"")});
  s.topology_queries.emplace_back(q);
  s.flags.emplace_back(Flag("zone", "1", FlagToAnnotation));
  s.limits.Ensure().root_fs = Q("10Gi");
  // A template held as JSON has no protobuf form, so marshalling this sample fails and the
  // bad-input run ends after its JSON half. The wire test resets the field first.
  s.pod_spec = Pod("web:1");
  ClusterStatusWithEndpoints& st = c.status.Ensure();
  st.phase = StatusPhaseOk;
  EndpointsGrouped g;
  g.ports.emplace_back(ProtoPort{.name = "http", .protocol = "TCP", .port = 80});
  g.addresses.emplace_back(EndpointAddress{.ip = "10.0.0.9", .fqdn = "web-1-http.example."});
  st.endpoints["http"] = g;
  // This value is present but has no ports or addresses, which is different from a null map value,
  // so the wire test keeps it.
  st.endpoints["idle"] = EndpointsGrouped{};
  return c;
}

NodeStatus SampleNodeStatus() {
  // Kept apart from SampleNode because SampleState puts the same status into its node entry.
  NodeStatus st;
  st.phase = StatusPhaseOk;
  st.pod_phase = "Running";
  st.ready = true;
  st.minion = "host-a";
  st.ip = "10.1.0.4";
  st.fqdn = "web-1-main-0.example.";
  st.ports.emplace_back(ProtoPort{.name = "http", .protocol = "TCP", .port = 8080});
  return st;
}

Node SampleNode() {
  Node n;
  Frame(n, "Node");
  NodeSpec& s = n.spec.Ensure();
  s.cluster = "main";
  s.flags.emplace_back(Flag("rack", "\"r1\"", FlagToLabel));
  s.limits.Ensure().cpu = Q("2");
  s.pod_spec = Pod("web:2");
  s.dns_endpoint = "web-1-main-0";
  s.minion = "host-a";
  n.status = SampleNodeStatus();
  return n;
}

EndpointStatus SampleEndpointStatus() {
  EndpointStatus st;
  st.phase = StatusPhaseOk;
  st.addresses.emplace_back(EndpointAddress{.ip = "10.0.0.9", .fqdn = "web-1-http.example."});
  st.ports.emplace_back(ProtoPort{.name = "http", .protocol = "TCP", .port = 80});
  st.backends.emplace_back(EndpointBackend{.node = "web-1-main-0", .ready = true});
  // Here ready keeps its default, so the list holds one backend that sets the field and one that
  // does not.
  st.backends.emplace_back(EndpointBackend{.node = "web-1-main-1"});
  return st;
}

Endpoint SampleEndpoint() {
  Endpoint e;
  Frame(e, "Endpoint");
  EndpointSpec& s = e.spec.Ensure();
  s.cluster = "main";
  s.name = "http";
  s.flags.emplace_back(Flag("public", "true", FlagToLabel));
  s.network = NetworkModeLoadbalanced;
  s.filter.emplace_back(KeyValue{.key = "role", .value = Raw("\"web\"")});
  s.service_spec.Ensure().Set(nlohmann::json::parse(R"({"ports":[{"name":"http","port":80}]})"));
  s.dns_endpoint = "web-1-http";
  EndpointStatusWithVo& st = e.status.Ensure();
  // Assigning through the base reference replaces just the EndpointStatus part. It overwrites
  // every field of that part, so changes to those fields must come after it.
  static_cast<EndpointStatus&>(st) = SampleEndpointStatus();
  // These texts are literals, not computed from the status: "TCP/80" repeats the port set in
  // SampleEndpointStatus, and backends_vo joins both node names with a comma. Change them
  // together.
  st.ports_vo = "TCP/80";
  st.fqdns_vo = "web-1-http.example.";
  st.ips_vo = "10.0.0.9";
  st.backends_vo = "web-1-main-0,web-1-main-1";
  return e;
}

State SampleState() {
  State s;
  Frame(s, "State");
  // root refers into s, so it can be filled until the end, whereas c, n, e and d are separate
  // values that are copied in once complete.
  InstanceState& root = s.instance.Ensure();
  root.actual = "web-1";
  root.uid = "u-i";
  root.phase = StatusPhaseOk;
  ClusterState c;
  c.actual = "web-1-main";
  c.uid = "u-c";
  c.phase = StatusPhaseOk;
  c.name = "main";
  NodeState n;
  n.actual = "web-1-main-0";
  n.uid = "u-n";
  // Fills the status part that NodeState inherits, next to the actual and uid set above.
  static_cast<NodeStatus&>(n) = SampleNodeStatus();
  c.nodes.emplace_back(n);
  EndpointState e;
  e.actual = "web-1-http";
  e.uid = "u-e";
  static_cast<EndpointStatus&>(e) = SampleEndpointStatus();
  e.name = "http";
  c.endpoints.emplace_back(e);
  root.clusters.emplace_back(c);
  DependencyState d;
  d.actual = "db-1";
  d.uid = "u-d";
  d.phase = StatusPhaseWaiting;
  d.reason = "for db";
  d.namespace_ = "data";
  root.dependencies["db"] = d;
  // A dependency with no state yet, as a null value; the wire test erases it by this key.
  root.dependencies["cache"] = Opt<DependencyState>();
  s.status.Ensure().phase = StatusPhaseOk;
  return s;
}

Operation SampleOperation() {
  Operation o;
  Frame(o, "Operation");
  OperationSpec& s = o.spec.Ensure();
  s.procedure = "qelevent::beforeUp";
  s.arguments = Raw(R"({"service":{"name":"web"}})");
  s.cancel = true;
  OperationStatus& st = o.status.Ensure();
  st.phase = StatusPhaseDone;
  // An empty JSON object is still a present value, unlike a field that was never set.
  st.values = Raw("{}");
  return o;
}

}  // namespace tessaly::service::v1::testing
