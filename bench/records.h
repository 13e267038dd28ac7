// A large, realistic record set for the benchmarks and the fuzz targets: a list of workload
// objects, each with full object metadata (labels, annotations, owner references, finalizers, a
// managedFields block kept as an unknown key), a spec made of the common service records
// (definition reference, limits with quantities, assigned and node flags with raw JSON values,
// topology queries, sizing, extensions, owned values, ports) and a status with grouped endpoints.
//
// The records are local to the benchmarks: their JSON and protobuf engines are instantiated here,
// in every translation unit that includes this header (they are templates over the tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/meta/v1/quantity.h"
#include "apis/meta/v1/time.h"
#include "apis/proto/meta.h"
#include "apis/proto/proto.h"
#include "apis/proto/proto_impl.h"
#include "apis/record/json.h"
#include "apis/record/json_impl.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "utils/error/format.h"

namespace tessaly::bench {

using record::Opt;
using record::RawJson;
namespace sv1 = service::v1;

// Makes workload objects from plain integers and tells the JSON and protobuf engines how to walk
// them. The structs hold the data. The Reflect specializations further down pair each member or
// base with its name, JSON key and protobuf number, and the engines work from those tables.
// MakeWorkloadList calls MakeWorkload for 0 up to count - 1, and every value comes from the index
// or a literal, with no clock or random source, so two runs build equal lists. A member added to a
// struct also needs a table entry with an unused number, or the codecs have no description of it.
inline constexpr std::string_view kFile = "bench/workload.proto";

struct WorkloadSpec {
  sv1::DefinitionReference definition;
  sv1::Limits limits;
  std::vector<sv1::AssignedFlag> flags;
  std::vector<sv1::NodeFlag> node_flags;
  std::vector<sv1::TopologyQuery> topology;
  sv1::SizingRange sizing;
  std::map<std::string, sv1::ExtensionEntry> extensions;
  std::map<std::string, sv1::OwnedValue> owned;
  RawJson settings;
  std::vector<sv1::ProtoPort> ports;
  friend bool operator==(const WorkloadSpec&, const WorkloadSpec&) = default;
};

// Inherits the common status members, so code sets phase and reason directly on this object. The
// table below still lists the base as one entry of its own, with protobuf number 1, which is why
// the members declared here start at 2.
struct WorkloadStatus : sv1::CommonStatus {
  std::map<std::string, sv1::EndpointsGrouped> endpoints;
  std::vector<Opt<sv1::EndpointAddress>> addresses;
  std::int64_t observed_generation = 0;
  bool ready = false;
  friend bool operator==(const WorkloadStatus&, const WorkloadStatus&) = default;
};

struct Workload : meta::v1::TypeMeta, meta::v1::ObjectMeta {
  WorkloadSpec spec;
  // Optional so that a workload with no status differs from one whose status holds default values;
  // MakeWorkload produces both kinds.
  Opt<WorkloadStatus> status;
  friend bool operator==(const Workload&, const Workload&) = default;
};

// Both bases are flattened into the list in C++: kind comes from TypeMeta, while resource_version
// and continue_ come from ListMeta.
struct WorkloadList : meta::v1::TypeMeta, meta::v1::ListMeta {
  std::vector<Workload> items;
  friend bool operator==(const WorkloadList&, const WorkloadList&) = default;
};

}  // namespace tessaly::bench

namespace tessaly::record {

template <>
struct Reflect<bench::WorkloadSpec> {
  using T = bench::WorkloadSpec;
  static constexpr std::string_view kName = "WorkloadSpec";
  static constexpr std::string_view kFile = bench::kFile;
  // The third value of each entry is the protobuf field number and must be unique within this
  // table. Renumbering an entry changes the encoded bytes, and renaming the second value changes
  // the JSON key, so data encoded earlier would no longer match.
  static constexpr auto kFields = std::tuple{Field{&T::definition, {"Definition", "definition", 1}},
                                             Field{&T::limits, {"Limits", "limits", 2}},
                                             Field{&T::flags, {"Flags", "flags", 3}},
                                             Field{&T::node_flags, {"NodeFlags", "nodeFlags", 4}},
                                             Field{&T::topology, {"Topology", "topology", 5}},
                                             Field{&T::sizing, {"Sizing", "sizing", 6}},
                                             Field{&T::extensions, {"Extensions", "extensions", 7}},
                                             Field{&T::owned, {"Owned", "owned", 8}},
                                             Field{&T::settings, {"Settings", "settings", 9}},
                                             Field{&T::ports, {"Ports", "ports", 10}}};
};

template <>
struct Reflect<bench::WorkloadStatus> {
  using T = bench::WorkloadStatus;
  static constexpr std::string_view kName = "WorkloadStatus";
  static constexpr std::string_view kFile = bench::kFile;
  // The base is listed through Embed because its members have a table of their own. It is given a
  // number but no JSON key, unlike the metadata bases of the two types below.
  static constexpr auto kFields =
      std::tuple{Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}},
                 Field{&T::endpoints, {"Endpoints", "endpoints", 2}},
                 Field{&T::addresses, {"Addresses", "addresses", 3}},
                 Field{&T::observed_generation, {"ObservedGeneration", "observedGeneration", 4}},
                 Field{&T::ready, {"Ready", "ready", 5}}};
};

template <>
struct Reflect<bench::Workload> {
  using T = bench::Workload;
  static constexpr std::string_view kName = "Workload";
  static constexpr std::string_view kFile = bench::kFile;
  // The two bases are described differently: TypeMeta has neither a JSON key nor a protobuf
  // number, while ObjectMeta is keyed "metadata" and takes number 1. The type's own members
  // therefore begin at 2.
  static constexpr auto kFields = std::tuple{
      Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 1}},
      Field{&T::spec, {"Spec", "spec", 2}}, Field{&T::status, {"Status", "status", 3}}};
};

template <>
struct Reflect<bench::WorkloadList> {
  using T = bench::WorkloadList;
  static constexpr std::string_view kName = "WorkloadList";
  static constexpr std::string_view kFile = bench::kFile;
  // Items is the one entry in these tables with an explicit JsonWhen. It matters for an empty
  // list, such as the result of MakeWorkloadList(0), where the key is still wanted in the JSON.
  static constexpr auto kFields =
      std::tuple{Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                 Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 1}},
                 Field{&T::items, {"Items", "items", 2, JsonWhen::kAlways}}};
};

}  // namespace tessaly::record

namespace tessaly::bench {

// The argument is JSON text, not a plain value: a string must bring its own quotes, as in
// "\"500m\"", while a number or a literal such as true is passed bare.
inline RawJson Raw(std::string_view text) { return RawJson(text); }

// Text that does not parse gives a default Quantity instead of an error, so a mistyped literal in
// MakeWorkload would show up only as a different value in the data.
inline meta::v1::Quantity MustQuantity(std::string_view text) {
  auto q = meta::v1::Quantity::Parse(text);
  return q ? *q : meta::v1::Quantity();
}

// One workload; `i` varies names, numbers and sizes so that no two items are alike.
inline Workload MakeWorkload(int i) {
  Workload w;
  w.kind = "Workload";
  w.api_version = "service.qel.vorn/v1";
  // Starting at 10000 keeps the names the same length for every index from 0 to 89999, so item
  // size does not drift with the position in the list.
  w.name = Sprintf("workload-%d", 10000 + i);
  w.namespace_ = Sprintf("team-%d", i % 17);
  // Zero padding keeps the 8-4-4-4-12 shape of a UUID. Index 1 gives
  // 3f6c0001-9a1e-4b7d-8c2f-000007719037. The first group repeats after 10000 items, but the last
  // one keeps growing by 37 per item and so keeps the values distinct.
  w.uid = Sprintf("3f6c%04d-9a1e-4b7d-8c2f-%012d", i % 10000, 7719000 + i * 37);
  // Versions rise by 13 per item. Up to index 7692, which gives 4899996, they stay below the
  // 4899999 that MakeWorkloadList sets on the list itself.
  w.resource_version = Sprintf("%d", 4800000 + i * 13);
  w.generation = 1 + i % 9;
  // The index is widened to 64 bits before the multiplication, so the product is not computed in
  // int. Consecutive items are 61 seconds apart.
  w.creation_timestamp = meta::v1::Time::Unix(1714557600 + std::int64_t{i} * 61);
  // Only multiples of 11, index 0 included, carry this timestamp, so both the set and the unset
  // case are encoded. In a list of 1000 that makes 91 items.
  if (i % 11 == 0) w.deletion_timestamp = meta::v1::Time::Unix(1714600000 + std::int64_t{i});
  // Name and uid are copied into labels here, so both must be assigned before this statement.
  w.labels = {{"app.kubernetes.io/name", "workload"},
              {"app.kubernetes.io/instance", w.name},
              {"app.kubernetes.io/managed-by", "tessaly"},
              {"service.qel.vorn/instance", w.uid},
              {"service.qel.vorn/spec.name", Sprintf("db-%d", i % 23)},
              {"service.qel.vorn/spec.version", Sprintf("1.%d.%d", i % 7, i % 5)},
              {"serviceflag.qel.vorn/tier", i % 2 == 0 ? "gold" : "silver"}};
  // These values make the JSON string code work: one is a JSON document inside a string, with many
  // quotes and a final newline, another holds <, > and &, and the last has quotes and a non-ASCII
  // dash. Plain ASCII words alone would leave the escaping paths untouched.
  w.annotations = {
      {"kubectl.kubernetes.io/last-applied-configuration",
       Sprintf("{\"apiVersion\":\"service.qel.vorn/v1\",\"kind\":\"Workload\",\"metadata\":"
               "{\"name\":\"%s\",\"namespace\":\"%s\"},\"spec\":{\"definition\":{\"name\":"
               "\"db-%d\"}}}\n",
               w.name, w.namespace_, i % 23)},
      {"service.qel.vorn/operation.agent", "reconcile <pending> & retry"},
      {"x-vyn-rootfs-quota", "10GiB"},
      {"description", "Workload for tenant \"" + w.namespace_ + "\" \u2013 primary"}};
  // Integer division gives three neighbouring items the same owner name: indexes 3, 4 and 5 all
  // get provision-1.
  w.owner_references.push_back({.api_version = "service.qel.vorn/v1",
                                .kind = "Provision",
                                .name = Sprintf("provision-%d", i / 3),
                                .uid = Sprintf("a1b2c3d4-%04d-4000-8000-000000000000", i % 10000),
                                .controller = true,
                                .block_owner_deletion = true});
  w.finalizers = {"service.qel.vorn/cleanup", "service.qel.vorn/config"};
  // The key has no member to go to, so it is stored as raw JSON among the unknown fields and must
  // survive a decode and encode from there. The remainder by 60 keeps the minutes valid: index 75
  // gives 10:15.
  w.unknown_fields.emplace(
      "managedFields",
      Raw(Sprintf("[{\"manager\":\"tessaly\",\"operation\":\"Update\",\"apiVersion\":\"service.qel."
                  "vorn/v1\","
                  "\"time\":\"2024-05-01T10:%02d:00Z\",\"fieldsType\":\"FieldsV1\",\"fieldsV1\":"
                  "{\"f:metadata\":{\"f:labels\":{\".\":{},\"f:app.kubernetes.io/name\":{}}},"
                  "\"f:spec\":{\"f:limits\":{\"f:cpu\":{},\"f:ram\":{}}}}}]",
                  i % 60)));

  WorkloadSpec& s = w.spec;
  // Uses the same remainders as the spec.name and spec.version labels above, so labels and spec
  // agree; change them together.
  s.definition = {.vendor = w.namespace_,
                  .name = Sprintf("db-%d", i % 23),
                  .version = Sprintf("1.%d.%d", i % 7, i % 5)};
  // The quantities mix notations on purpose of coverage: a milli suffix, a bare number and two
  // binary suffixes. Every fourth item leaves root_fs unset, so the absent case is encoded too.
  s.limits.cpu = MustQuantity(i % 3 == 0 ? "500m" : "2");
  s.limits.ram = MustQuantity(i % 2 == 0 ? "1Gi" : "1536Mi");
  if (i % 4 != 0) s.limits.root_fs = MustQuantity("10Gi");
  // Gives 4, 5 or 6 flags. Even positions carry a raw value and odd ones name a setting, so a flag
  // never has both. For index 7 there are five: flag-0 is the string "value-7", flag-1 reads
  // setting.1, flag-2 is the number 14, flag-3 reads setting.3 and flag-4 is "value-7" again.
  // Positions 0 and 3 go to annotations, the others to labels.
  for (int f = 0; f < 4 + i % 3; ++f) {
    sv1::AssignedFlag flag;
    flag.key = Sprintf("flag-%d", f);
    flag.from = f % 2 == 0 ? sv1::FlagFromValue : sv1::FlagFromSetting;
    if (f % 2 == 0) {
      flag.value = Raw(f % 4 == 0 ? Sprintf("\"value-%d\"", i) : Sprintf("%d", i * f));
    } else {
      flag.setting = Sprintf("setting.%d", f);
    }
    flag.to = f % 3 == 0 ? sv1::FlagToAnnotation : sv1::FlagToLabel;
    s.flags.push_back(std::move(flag));
  }
  for (int f = 0; f < 3; ++f) {
    sv1::NodeFlag nf;
    nf.key = Sprintf("node-flag-%d", f);
    // The three positions cover a literal, an object and an array. The object and the array
    // contain spaces, so the raw value handed over is not in compact form.
    nf.value = Raw(f == 0   ? std::string("true")
                   : f == 1 ? Sprintf("{\"zone\": \"eu-%d\", \"weight\": %d}", i % 3, i % 100)
                            : std::string("[1, 2, 3]"));
    nf.to = sv1::FlagToLabel;
    s.node_flags.push_back(std::move(nf));
  }
  for (int q = 0; q < 2; ++q) {
    sv1::TopologyQuery query;
    query.name = q == 0 ? "primary" : "replicas";
    query.flags.emplace_back(
        sv1::KeyValue{.key = "role", .value = Raw(q == 0 ? "\"primary\"" : "\"replica\"")});
    query.format = q == 0 ? sv1::TopologyFormatEntry : sv1::TopologyFormatArray;
    query.group_by = {"zone", ""};
    query.scope = sv1::TopologyScopeCluster;
    s.topology.push_back(std::move(query));
  }
  s.sizing = {.initial = 3, .increment = 1, .minimum = 1, .maximum = 9};
  // Indexing the map creates the entry, and its values are then assigned whole. They range from a
  // literal and a number to a nested object holding an array.
  s.extensions["monitoring"].values = {
      {"scrape", Raw("true")}, {"port", Raw("9187")}, {"path", Raw("\"/metrics\"")}};
  s.extensions["backup"].values = {{"schedule", Raw("\"0 3 * * *\"")},
                                   {"retention", Raw("{\"days\":14,\"copies\":[1,2]}")}};
  s.owned["cpu"] = {.value = Raw("\"500m\""), .owner = "service.qel.vorn"};
  // The reason holds control bytes and 0xff, which never occurs in valid UTF-8, so it must be
  // carried as bytes and not as text.
  s.owned["ram"] = {.value = Raw("\"1Gi\""),
                    .owner = "service.qel.vorn",
                    .reason = record::Bytes(std::string_view("\x01\x02\xff set by preset", 16))};
  // The largest raw value of an item: nested objects, an array, a fraction, a null, and line
  // breaks with indentation between the tokens. maxConnections runs from 100 to 499.
  s.settings =
      Raw(Sprintf("{\"database\": {\"name\": \"db%d\", \"maxConnections\": %d, \"ssl\": true,\n"
                  "  \"parameters\": {\"shared_buffers\": \"256MB\", \"work_mem\": \"4MB\"}},\n"
                  "  \"users\": [\"admin\", \"app\", \"report\"], \"ratio\": 0.75, \"note\": null}",
                  i, 100 + i % 400));
  s.ports = {{.name = "sql", .protocol = "TCP", .port = 5432},
             {.name = "metrics", .protocol = "TCP", .port = 9187}};

  // Multiples of 13 get no status at all, 77 items in a list of 1000. For the others, Ensure
  // supplies the status object that the lines below fill.
  if (i % 13 != 0) {
    WorkloadStatus& st = w.status.Ensure();
    // Phase, reason and the ready flag further down all depend on the same remainder by 5 and must
    // stay in step: index 5 is waiting, has a reason and is not ready, while index 6 is ready and
    // has no reason.
    st.phase = i % 5 == 0 ? sv1::StatusPhaseWaiting : sv1::StatusPhaseReady;
    if (i % 5 == 0) st.reason = "waiting for 2 of 3 nodes";
    for (int e = 0; e < 2; ++e) {
      sv1::EndpointsGrouped& g = st.endpoints[e == 0 ? "sql" : "metrics"];
      g.ports.emplace_back(sv1::ProtoPort{
          .name = e == 0 ? "sql" : "metrics", .protocol = "TCP", .port = e == 0 ? 5432 : 9187});
      for (int a = 0; a < 3; ++a) {
        // The remainder by 200 keeps the octet in range, and the last octet separates the two
        // groups. Index 205, address 2 of the second group, gives 10.5.2.11.
        g.addresses.emplace_back(sv1::EndpointAddress{
            .ip = Sprintf("10.%d.%d.%d", i % 200, a, e + 10),
            .fqdn = Sprintf("n%d.%s.%s.svc.cluster.local", a, w.name, w.namespace_)});
      }
    }
    st.addresses.emplace_back(sv1::EndpointAddress{.ip = Sprintf("10.96.%d.%d", i % 250, i % 7),
                                                   .fqdn = w.name + ".svc.cluster.local"});
    // Copied from the metadata, so generation must be set earlier; the status then describes the
    // current spec.
    st.observed_generation = w.generation;
    st.ready = i % 5 != 0;
  }
  return w;
}

// A list of `count` workloads (about 3.8 KB each in JSON, 2.3 KB in protobuf).
inline WorkloadList MakeWorkloadList(int count) {
  WorkloadList list;
  list.kind = "WorkloadList";
  list.api_version = "service.qel.vorn/v1";
  list.resource_version = "4899999";
  list.continue_ = "eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6NDg5OTk5OX0";
  // Reserving once avoids moving the large items as the vector grows. The count must not be
  // negative: the cast would turn it into a huge size and reserve would throw.
  list.items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) list.items.push_back(MakeWorkload(i));
  return list;
}

}  // namespace tessaly::bench
