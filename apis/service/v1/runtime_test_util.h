// Helpers of the runtime kinds' tests: JSON and protobuf in and out, one fully filled sample of each
// kind (every optional part present, null list elements and null map values, present empty raw
// values beside absent ones), a walk that finds any part two records share, and a bad-input run.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apis/proto/test_util.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/state.h"

namespace tessaly::service::v1::testing {

using proto::testing::Bin;
using proto::testing::Hex;
using proto::testing::Q;

inline RawJson Raw(std::string_view text) { return RawJson(text); }

template <class T>
std::string Json(const T& v) {
  auto out = record::json::Marshal(v);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out.value_or("");
}

template <class T>
T FromJson(std::string_view text) {
  T v;
  const Error err = record::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return v;
}

// The protobuf encoding as hex pairs; checks that Size counts exactly what is written.
template <class T>
std::string Wire(const T& v) {
  auto bytes = proto::Marshal(v);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().Message());
  EXPECT_EQ(bytes ? bytes->size() : 0, proto::Size(v));
  return bytes ? Hex(*bytes) : std::string();
}

template <class T>
T FromWire(std::string_view bytes) {
  T v;
  const Error err = proto::Unmarshal(bytes, v);
  EXPECT_FALSE(err) << Hex(bytes) << ": " << err.Message();
  return v;
}

// The field numbers of a message's encoding, in the order they come (varint and length-delimited
// fields only); empty on malformed bytes.
inline std::vector<int> TopLevelFields(std::string_view bytes) {
  std::vector<int> numbers;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    if (proto::ReadVarint(bytes, pos, key, "") || proto::ReadVarint(bytes, pos, value, "")) return {};
    if ((key & 7) == 2) {
      if (value > bytes.size() - pos) return {};
      pos += value;
    } else if ((key & 7) != 0) {
      return {};
    }
    numbers.push_back(static_cast<int>(key >> 3));
  }
  return numbers;
}

// The decoding error of `bytes` as a T ("" for none).
template <class T>
std::string WireError(std::string_view bytes) {
  T v;
  return proto::Unmarshal(bytes, v).Message();
}

template <class T>
std::string JsonError(std::string_view text) {
  T v;
  return record::json::Unmarshal(text, v).Message();
}

inline NodeFlag Flag(std::string key, std::string_view value, FlagTo to) {
  NodeFlag f;
  f.key = std::move(key);
  f.value = Raw(value);
  f.to = std::move(to);
  return f;
}

inline core::v1::PodSpec Pod(std::string_view image) {
  core::v1::PodSpec spec;
  spec.Set({{"containers", {{{"name", "main"}, {"image", std::string(image)}}}}});
  return spec;
}

// ---- one filled sample per kind ------------------------------------------------------------------

template <class K>
void Frame(K& k, std::string_view kind) {
  k.kind = std::string(kind);
  k.api_version = "service.qel.vorn/v1";
  k.name = "web-1";
  k.namespace_ = "acme-shop";
  k.uid = "u-1";
  k.labels["app"] = "web";
}

inline Provision SampleProvision() {
  Provision p;
  Frame(p, "Provision");
  ProvisionSpec& s = p.spec.Ensure();
  s.actual = "web-1";
  s.labels["tier"] = "front";
  s.annotations["note"] = "";
  s.flags.emplace_back(KeyValue{.key = "size", .value = Raw("3")});
  s.flags.emplace_back();  // a null element
  s.settings = Raw(R"({"replicas":2})");
  s.extensions["backup"] = ExtensionEntry{.values = {{"when", Raw("\"daily\"")}, {"empty", Raw("")}}};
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
  c.nodes.emplace_back(n);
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

inline Instance SampleInstance() {
  Instance i;
  Frame(i, "Instance");
  InstanceSpec& s = i.spec.Ensure();
  s.dependencies["db"] = InstanceDependency{.actual = "db-1", .namespace_ = "data"};
  s.dependencies["cache"] = Opt<InstanceDependency>();
  s.flags.emplace_back(Flag("tier", "\"gold\"", FlagToLabel));
  s.credentials["password"] = "s3cret-value";
  s.credentials["token"] = "";
  i.status.Ensure().phase = StatusPhaseOk;
  return i;
}

inline Cluster SampleCluster() {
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
  s.pod_spec = Pod("web:1");
  ClusterStatusWithEndpoints& st = c.status.Ensure();
  st.phase = StatusPhaseOk;
  EndpointsGrouped g;
  g.ports.emplace_back(ProtoPort{.name = "http", .protocol = "TCP", .port = 80});
  g.addresses.emplace_back(EndpointAddress{.ip = "10.0.0.9", .fqdn = "web-1-http.example."});
  st.endpoints["http"] = g;
  st.endpoints["idle"] = EndpointsGrouped{};
  return c;
}

inline NodeStatus SampleNodeStatus() {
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

inline Node SampleNode() {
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

inline EndpointStatus SampleEndpointStatus() {
  EndpointStatus st;
  st.phase = StatusPhaseOk;
  st.addresses.emplace_back(EndpointAddress{.ip = "10.0.0.9", .fqdn = "web-1-http.example."});
  st.ports.emplace_back(ProtoPort{.name = "http", .protocol = "TCP", .port = 80});
  st.backends.emplace_back(EndpointBackend{.node = "web-1-main-0", .ready = true});
  st.backends.emplace_back(EndpointBackend{.node = "web-1-main-1"});
  return st;
}

inline Endpoint SampleEndpoint() {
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
  static_cast<EndpointStatus&>(st) = SampleEndpointStatus();
  st.ports_vo = "TCP/80";
  st.fqdns_vo = "web-1-http.example.";
  st.ips_vo = "10.0.0.9";
  st.backends_vo = "web-1-main-0,web-1-main-1";
  return e;
}

inline State SampleState() {
  State s;
  Frame(s, "State");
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
  root.dependencies["cache"] = Opt<DependencyState>();
  s.status.Ensure().phase = StatusPhaseOk;
  return s;
}

inline Operation SampleOperation() {
  Operation o;
  Frame(o, "Operation");
  OperationSpec& s = o.spec.Ensure();
  s.procedure = "qelevent::beforeUp";
  s.arguments = Raw(R"({"service":{"name":"web"}})");
  s.cancel = true;
  OperationStatus& st = o.status.Ensure();
  st.phase = StatusPhaseDone;
  st.values = Raw("{}");
  return o;
}

// ---- sharing -------------------------------------------------------------------------------------

// Adds to `shared` the path of every changeable part (list, map entry, optional record, byte buffer,
// decoded JSON) that a and b hold at the same address.
template <class M>
void FindShared(const M& a, const M& b, const std::string& path, std::vector<std::string>& shared);

template <record::Record T>
void FindSharedFields(const T& a, const T& b, const std::string& path,
                      std::vector<std::string>& shared) {
  record::ForEachField<T>([&](const auto& entry) {
    using E = std::remove_cvref_t<decltype(entry)>;
    std::string name;
    if constexpr (record::kIsEmbed<E>) {
      name = std::string(entry.Name());
    } else {
      name = std::string(entry.info.name);
    }
    FindShared(entry.Get(a), entry.Get(b), path + "." + name, shared);
  });
}

template <class M>
void FindShared(const M& a, const M& b, const std::string& path, std::vector<std::string>& shared) {
  constexpr record::Kind kind = record::KindOf<M>();
  using record::Kind;
  if constexpr (kind == Kind::kBytes || kind == Kind::kRawJson) {
    if (!a.empty() && a.bytes().data() == b.bytes().data()) shared.push_back(path);
  } else if constexpr (kind == Kind::kRecord) {
    FindSharedFields(a, b, path, shared);
  } else if constexpr (kind == Kind::kOptRecord) {
    if (a.has_value() && a.get() == b.get()) shared.push_back(path);
    if constexpr (record::Record<typename M::value_type>) {
      if (a.has_value() && b.has_value()) FindSharedFields(*a, *b, path, shared);
    }
  } else if constexpr (kind == Kind::kList) {
    if (!a.empty() && a.data() == b.data()) shared.push_back(path);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      FindShared(a[i], b[i], path + "[" + std::to_string(i) + "]", shared);
    }
  } else if constexpr (kind == Kind::kMap) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
      const std::string at = path + "[" + ia->first + "]";
      if (&ia->second == &ib->second) shared.push_back(at);
      FindShared(ia->second, ib->second, at, shared);
    }
  } else if constexpr (kind == Kind::kCustom) {
    if constexpr (std::is_base_of_v<record::JsonValue, M>) {
      if (!a.IsNull() && &a.Get() == &b.Get()) shared.push_back(path);
    }
  }
}

// A copy of `source` that shares nothing with it and keeps every part as it is (the JSON and
// protobuf forms tell absent from present-empty parts, null elements and null map values).
template <class T>
void ExpectDeepCopy(const T& source) {
  const T copy(source);
  std::vector<std::string> shared;
  FindSharedFields(source, copy, std::string(record::Reflect<T>::kName), shared);
  EXPECT_EQ(shared, std::vector<std::string>{});
  EXPECT_EQ(Json(copy), Json(source));
  auto a = proto::Marshal(source);
  auto b = proto::Marshal(copy);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(Hex(*a), Hex(*b));
  }
  // Copying over a target that held other content leaves no trace of it.
  T target = source;
  target = T();
  target = source;
  EXPECT_EQ(Json(target), Json(source));
}

// ---- bad input -----------------------------------------------------------------------------------

// Every prefix of the JSON and protobuf forms of `good`, and randomly damaged copies of both, decode
// to an error or a record, never a crash; whatever decodes can be encoded and printed again.
template <class T>
void ExpectBadInputHandled(const T& good) {
  auto after = [](const T& v) {
    (void)record::json::Marshal(v);
    (void)proto::Marshal(v);
    (void)textform::String(v);
  };
  const std::string json = Json(good);
  for (std::size_t n = 0; n < json.size(); ++n) {
    T v;
    EXPECT_TRUE(record::json::Unmarshal(std::string_view(json).substr(0, n), v)) << n;
    after(v);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    std::string text = json;
    for (int i = 0; i < 2; ++i) text[rng() % text.size()] = "{}[]\":,n0 x"[rng() % 11];
    T v;
    (void)record::json::Unmarshal(text, v);
    after(v);
  }
  auto bytes = proto::Marshal(good);
  if (!bytes) return;  // held templates have no protobuf form
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    T v;
    (void)proto::Unmarshal(std::string_view(*bytes).substr(0, n), v);
    after(v);
  }
  for (int round = 0; round < 1500; ++round) {
    std::string b = *bytes;
    for (int i = 0; i < 3; ++i) b[rng() % b.size()] = static_cast<char>(rng());
    T v;
    (void)proto::Unmarshal(b, v);
    after(v);
  }
}

}  // namespace tessaly::service::v1::testing
