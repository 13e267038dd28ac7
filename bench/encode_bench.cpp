// Encoding a list of 1,000 pods as read from a server, side by side with two general JSON
// libraries writing the same document from their own parsed form: our record writer copies the
// held pod specs and statuses from their checked text where it can, the others walk their trees.
// Compare bytes_per_second of the three in one run. Each writes into a buffer it keeps from one
// encoding to the next (simdjson's text form makes a string of its own each time), so that what
// is timed is the encoding rather than the allocator handing pages back and forth.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <string>

#include "apis/core/v1/core.h"

namespace tessaly {
namespace {

constexpr int kPods = 1000;

// One pod as a server sends it: compact, members of free JSON in key order.
std::string PodDocument(int i) {
  const std::string n = std::to_string(i);
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"db-)" + n +
         R"(","namespace":"shop","uid":"6c13a922-707c-4e9f-afd6-)" + std::to_string(100000 + i) +
         R"(","resourceVersion":")" + std::to_string(5000 + i) +
         R"(","labels":{"app":"db","service.qel.vorn/cluster":"4213431a-6ae3-4be1-8474-8cab901a8f5e","service.qel.vorn/node":"db-)" +
         n +
         R"("},"ownerReferences":[{"apiVersion":"qel.vorn/v1","kind":"UpdatablePod","name":"db-)" +
         n +
         R"(","uid":"bc07dcdf-53c1-4627-a714-cfded330dba9","controller":true}]},)"
         R"("spec":{"containers":[{"env":[{"name":"DB_NAME","value":"shop"},{"name":"DB_PORT","value":"5432"},{"name":"NODE","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}}],)"
         R"("image":"registry.invalid/db:1.4.2","name":"db","ports":[{"containerPort":5432,"name":"sql","protocol":"TCP"}],)"
         R"("readinessProbe":{"periodSeconds":5,"tcpSocket":{"port":5432}},"resources":{"limits":{"cpu":"2","memory":"2Gi"},"requests":{"cpu":"500m","memory":"1Gi"}},)"
         R"("volumeMounts":[{"mountPath":"/var/lib/db","name":"data"}]},{"args":["--listen=:9187"],"image":"registry.invalid/exporter:0.9","name":"exporter"}],)"
         R"("hostname":"db-)" +
         n +
         R"(","nodeName":"worker-3","restartPolicy":"Always","subdomain":"db","volumes":[{"name":"data","persistentVolumeClaim":{"claimName":"data-db-)" +
         n +
         R"("}}]},"status":{"conditions":[{"lastTransitionTime":"2026-12-16T10:00:00Z","status":"True","type":"Ready"}],)"
         R"("containerStatuses":[{"image":"registry.invalid/db:1.4.2","name":"db","ready":true,"restartCount":0}],"phase":"Running","podIP":"10.0.3.)" +
         std::to_string(i % 250) + R"(","startTime":"2026-12-16T09:59:50Z"}})";
}

const std::string& ListDocument() {
  static const std::string doc = [] {
    std::string list =
        R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"9999"},"items":[)";
    for (int i = 0; i < kPods; ++i) {
      if (i > 0) list += ',';
      list += PodDocument(i);
    }
    return list + "]}";
  }();
  return doc;
}

// range(0): 1 writes the pods as read; 0 first gives their specs and statuses out to change, so
// they are written from their built values (as every pod was before held text was copied).
void BM_PodListEncode_Records(benchmark::State& state) {
  core::v1::PodList list;
  if (Error err = list.UnmarshalJson(ListDocument())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (state.range(0) == 0) {
    for (core::v1::Pod& pod : list.items) {
      pod.spec.Mutable();
      pod.status.Mutable();
    }
  }
  std::size_t bytes = 0;
  std::string out;  // its room is kept from one encoding to the next
  for (auto _ : state) {
    out.clear();
    if (Error err = list.MarshalJson(out)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PodListEncode_Records)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_PodListEncode_RapidJson(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse(ListDocument().data(), ListDocument().size());
  if (doc.HasParseError()) {
    state.SkipWithError("the list does not parse");
    return;
  }
  std::size_t bytes = 0;
  rapidjson::StringBuffer buffer;  // as ours, its room is kept
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    bytes += buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PodListEncode_RapidJson)->Unit(benchmark::kMicrosecond);

void BM_PodListEncode_Simdjson(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(ListDocument()).get(doc) != simdjson::SUCCESS) {
    state.SkipWithError("the list does not parse");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = simdjson::to_string(doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PodListEncode_Simdjson)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly
