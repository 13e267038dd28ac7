// The whole system at scale: every reconciler of the run step in an in-process manager (reads from
// its informer cache), 1,000 Provisions of one Definition (a cluster of 3 nodes and one "direct"
// endpoint); the bench plays the scheduler and the kubelet (binds each updatable pod to a node and
// writes its status running, addressed and ready; those writes are not counted).
//   - over the in-memory API: writes per kind and per object, conflicts, duplicates, CPU, until
//     every Provision, Cluster, Node and Endpoint shows phase "ok";
//   - a pass of each reconciler over its converged objects: CPU and the requests it sends;
//   - the bytes the informer cache keeps per object of each kind against its JSON document;
//   - over the local API server with the client limit of 20 requests/s, burst 30: 100 Provisions
//     (TESSALY_BENCH_LOCALAPI_PROVISIONS=1000 for the full count), time to converge against the
//     floor writes / 20 s, every other request counted against it, and the growth of the
//     process's resident set against the JSON of the objects cached;
//   - the road of the samples of deploy/samples (one node, a "loadbalanced" endpoint) in memory;
//   - for each road the writes per Provision against the floor (a create per object made, a
//     status write more where the kind's reconciler writes it, an update and a status write of
//     the user's Provision), in all and per kind.
// TESSALY_BENCH_PROVISIONS changes the in-memory count of both roads; TESSALY_BENCH_TRACE=<Kind>
// prints the writes of the first object of that kind as JSON patches. A default run takes about
// 13 minutes: 2.5 for the in-memory convergence, close to 10 for the local API server's floor (117
// writes a Provision at 20 a second); --benchmark_filter=-LocalApi leaves that out.
//
// Targets: cache at most 1.5 times the JSON, within 1.05 times the floor; writes per Provision at
// most 1.5 times their floor on the bench's road, 1.4 on the samples'.
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/block_cache.h"
#include "bench/counting_new.h"
#include "bench/list_once.h"
#include "bench/quiet_log.h"
#include "bench/road.h"
#include "bench/road_report.h"
#include "cmd/tessaly/memory.h"
#include "cmd/tessaly/run.h"
#include "kube/manager/informer.h"
#include "kube/rest/decode.h"

namespace tessaly::bench {
namespace {

using namespace std::chrono_literals;

// The allocator as the program sets it up, before the first thread (this may run the bench again).
const bool kAllocatorSetUp = (cmd::SetUpAllocator(), true);

std::unique_ptr<Road>& MemoryRoad() {
  static std::unique_ptr<Road> road;
  return road;
}

RoadOptions MemoryOptions() {
  return {.provisions = EnvInt("TESSALY_BENCH_PROVISIONS", 1000), .all_controllers = true};
}

// The converged in-memory road, converged here when the convergence benchmark did not run.
Road* Converged(benchmark::State& state) {
  std::unique_ptr<Road>& road = MemoryRoad();
  if (road) return road.get();
  Result<std::unique_ptr<Road>> opened = Road::Open(MemoryOptions());
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return nullptr;
  }
  if (Error err = (*opened)->Converge()) {
    state.SkipWithError(err.Message().c_str());
    return nullptr;
  }
  road = std::move(*opened);
  return road.get();
}

void BM_SystemConverges(benchmark::State& state) {
  MemoryRoad() = ConvergeMeasured(state, "BM_SystemConverges", MemoryOptions());
}
BENCHMARK(BM_SystemConverges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The road of the samples (deploy/samples: one node, a "loadbalanced" endpoint) in memory.
void BM_SampleConverges(benchmark::State& state) {
  RoadOptions options = MemoryOptions();
  options.sample = true;
  ConvergeMeasured(state, "BM_SampleConverges", options);
}
BENCHMARK(BM_SampleConverges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct Pass {
  const char* kind;
  kube::Reconciler* (*reconciler)(cmd::Controllers&);
};
const Pass kPasses[] = {
    {"Provision", [](cmd::Controllers& c) -> kube::Reconciler* { return c.provision.get(); }},
    {"Cluster", [](cmd::Controllers& c) -> kube::Reconciler* { return c.cluster.get(); }},
    {"Node", [](cmd::Controllers& c) -> kube::Reconciler* { return c.node.get(); }},
    {"Endpoint", [](cmd::Controllers& c) -> kube::Reconciler* { return c.endpoint.get(); }},
    {"Instance", [](cmd::Controllers& c) -> kube::Reconciler* { return c.instance.get(); }},
    {"State", [](cmd::Controllers& c) -> kube::Reconciler* { return c.state.get(); }},
};

// One measured pass, a function of its own so that an instruction profiler can be told to count
// only it (valgrind --tool=callgrind --toggle-collect='*MeasuredPass*').
[[gnu::noinline]] Result<kube::ReconcileResult> MeasuredPass(kube::Reconciler& reconciler,
                                                             const kube::Request& request) {
  return reconciler.Reconcile(request, {});
}

// Passes of one reconciler over its converged objects in turn.
void BM_ConvergedPass(benchmark::State& state) {
  const Pass& pass = kPasses[state.range(0)];
  state.SetLabel(pass.kind);
  Road* road = Converged(state);
  if (road == nullptr) return;
  Result<std::vector<std::string>> names = road->Names({"service.qel.vorn", "v1", pass.kind});
  if (!names) return state.SkipWithError(names.error().Message().c_str());
  if (names->empty()) return state.SkipWithError("no objects of the kind");
  kube::Reconciler* reconciler = pass.reconciler(road->Controllers());
  const CountingClient::Tally before = road->Counted().Snapshot();
  std::size_t i = 0;
  std::string failed;
  memory::CacheFreedBlocks(memory::kWorkerCacheBytes);  // as the reconciler's worker does
  for (auto _ : state) {
    Result<kube::ReconcileResult> r =
        MeasuredPass(*reconciler, {Road::kNamespace, (*names)[i++ % names->size()]});
    if (!r && failed.empty()) failed = r.error().Message();
  }
  memory::CacheFreedBlocks(0);
  if (!failed.empty()) state.SkipWithError(("a pass failed: " + failed).c_str());
  const CountingClient::Tally after = road->Counted().Snapshot();
  const double passes = static_cast<double>(state.iterations());
  state.counters["writes_per_pass"] = static_cast<double>(after.writes - before.writes) / passes;
  state.counters["requests_per_pass"] =
      static_cast<double>(after.Requests() - before.Requests()) / passes;
}
BENCHMARK(BM_ConvergedPass)->DenseRange(0, std::size(kPasses) - 1)->Unit(benchmark::kMicrosecond);

std::string ListDocument(const std::vector<std::string>& items) {
  std::string list =
      R"({"kind":"List","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ',';
    list += items[i];
  }
  return list + "]}";
}

// The bytes an informer keeps for every converged object of a kind, listed through the REST
// client's decoders, less those of an informer with an empty list, against the size of the
// objects' JSON documents.
void BM_CachedBytesPerObject(benchmark::State& state) {
  Road* road = Converged(state);
  if (road == nullptr) return;
  // The Provisions and the objects they have; a kind with none (the Services of a road without a
  // load-balanced endpoint) is passed over.
  std::vector<kube::GroupVersionKind> kinds = {{"service.qel.vorn", "v1", "Provision"}};
  kinds.insert(kinds.end(), MadeKinds().begin(), MadeKinds().end());
  const log::Logger quiet = QuietLogger();
  const auto retained = [&](const kube::GroupVersionKind& kind, kube::ListWatcher& source) {
    const std::int64_t before = LiveBytes();
    // As the manager's cache holds them: with its index by label.
    kube::InformerOptions options;
    options.resync_period = {};
    options.index_labels = cmd::IndexedLabels();
    kube::Informer informer(road->Scheme(), kind, source, quiet, options);
    std::stop_source stop;
    std::jthread run([&] { informer.Run(stop.get_token()); });
    (void)informer.WaitForSync({}, kube::Clock::now() + 60s);
    std::this_thread::sleep_for(20ms);  // the event thread hands over the added events
    const std::int64_t held = LiveBytes() - before;
    stop.request_stop();
    return held;
  };
  double cache_total = 0, json_total = 0;
  for (auto _ : state) {
    cache_total = json_total = 0;
    for (const kube::GroupVersionKind& kind : kinds) {
      const std::vector<std::string> docs = road->Documents(kind);
      if (docs.empty()) continue;
      double json = 0;
      for (const std::string& d : docs) json += static_cast<double>(d.size());
      ListOnce full(road->Scheme(), ListDocument(docs));
      ListOnce empty(road->Scheme(), ListDocument({}));
      CountAllocations(true);
      const std::int64_t base = retained(kind, empty);
      const double cache = static_cast<double>(retained(kind, full) - base);
      CountAllocations(false);
      state.counters["x_" + kind.kind] = cache / json;
      state.counters["json_" + kind.kind] = json / static_cast<double>(docs.size());
      cache_total += cache;
      json_total += json;
    }
  }
  state.counters["x_all"] = json_total == 0 ? 0 : cache_total / json_total;
}
BENCHMARK(BM_CachedBytesPerObject)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SystemConvergesOverLocalApi(benchmark::State& state) {
  CountAllocations(true);
  ConvergeMeasured(state, "BM_SystemConvergesOverLocalApi",
                   {.provisions = EnvInt("TESSALY_BENCH_LOCALAPI_PROVISIONS", 100),
                    .localapi = true,
                    .all_controllers = true,
                    .limit = std::chrono::seconds(3600),
                    .heap_bytes = [] { return static_cast<double>(LiveBytes()); },
                    .heap_blocks = [] { return static_cast<double>(LiveBlocks()); },
                    .bench_bytes = [] { return static_cast<double>(BenchBytes()); },
                    .bench_blocks = [] { return static_cast<double>(BenchBlocks()); }});
  CountAllocations(false);
}
BENCHMARK(BM_SystemConvergesOverLocalApi)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tessaly::bench
