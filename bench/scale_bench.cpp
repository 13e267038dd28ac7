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
//     process's resident set against the JSON of the objects cached.
// TESSALY_BENCH_PROVISIONS changes the in-memory count; TESSALY_BENCH_TRACE=<Kind> prints the
// writes of the first object of that kind as JSON patches. A default run takes about 13 minutes:
// 2.5 for the in-memory convergence, close to 10 for the local API server's floor (117 writes a
// Provision at 20 a second); --benchmark_filter=-LocalApi leaves that out.
//
// Targets: cache at most 1.5 times the JSON, within 1.05 times the floor.
//
// Figures (release build, on the shared 8-core machine):
//   in memory, 1,000 Provisions (3 runs): 92,263-94,038 writes (92-94 a Provision), conflicts
//     0.29-0.36% (Instances: the Instance reconciler stamps its label while a Provision pass writes
//     the Instance from the cache), 0 duplicates, converged in 140-158 s with 178-192 s of CPU;
//     writes per object on average (most): Provision 9 (9), Config 2 (2), Instance 4.3 (5),
//     Node 5.0 (6), UpdatablePod 3.1 (5), DNS record 5.2 (7), Endpoint 5.9-6.0 (7), Cluster 7.0
//     (9), State 9.1-9.6 (17), config maps 4.9-5.2 (15): each status a Node, Endpoint and Cluster
//     passes through on the way ("for node to be scheduled", "running", addresses one by one)
//     is written, and the State and its "state.yaml" copy every one of them;
//   converged passes, 0 requests and 0 writes each: Provision 990-1375 us, Instance 1103-1136 us,
//     Endpoint 747-918 us, Node 117-209 us, Cluster 72-85 us, State 56-68 us;
//   cache: 1.25-1.26 times the JSON in all (State 1.13, config map 1.17, updatable pod 1.19,
//     Endpoint 1.22, Cluster 1.24, Config 1.27, Node 1.29, Provision 1.33, Instance and DNS record
//     1.36), through the REST client's decoders;
//   local API server, 100 Provisions (3 runs): 11,676-11,690 writes (117 a Provision: the slower
//     world shows more of the steps between), 0.86% conflicts, converged in 584.6-585.4 s against
//     floors of 583.8-584.5 s (1.0015 each time), 11,733-11,746 HTTP requests in all; of 1,802
//     cached objects (2.4 MB of JSON) the heap grew by 1.63 times (one run) their JSON (the bench's
//     own tally of every write, some 0.27 of it, included) and the resident set by 3.5 times (the
//     allocator's per-thread arenas, which 100 Provisions do not fill).
// Memory over the local API server, 100 Provisions (1,802 objects, 2.4 MB of JSON; one run each,
// two of them side by side): the resident set grew by 3.26 times the JSON with the allocator's
// default arenas and by 3.04-3.12 times with two (3.08 with the default in the same binary beside
// it), the live heap by 1.72 times in every run (the bench's tally of the writes included). Of the
// growth 2.93-3.03 times the JSON is anonymous memory (the code pages a convergence touches first
// are 0.05-0.1 of it): 100 Provisions do not fill the arenas, so their number matters little here;
// the 1.2 times above the live heap are not blocks the heap count sees: the allocator's header on
// each block and this bench's 16 bytes, pages that hold a live block among freed ones, and what
// the C libraries allocate (not measured apart yet). Two arenas are not kept: in memory at 1,000
// Provisions they doubled the convergence's CPU (84 against 41 ms a Provision, 35.8 against 17.6
// s).
// Writes per object on the road (in memory, one run, interleaved with the tree before the writes
// were cut: a Provision's 8 updates of itself, the Instance's empty spec, the Config without its
// node entries, DNS records labelled before they had targets, every State change written; after:
// those batched or dropped, a State at most every two seconds), at 1,000 Provisions:
//   Provision 9 -> 3, Instance 4.7 -> 3, Config 2 -> 1, Cluster 7.4 -> 7.4, Node 5.0 -> 4.0,
//   UpdatablePod 3.2 -> 2.0, DNS record 5.2 -> 3.3, Endpoint 6.0 -> 6.0, State 12.8 -> 3.0, config
//   maps 6.8 -> 2.3; per Provision 101.1 -> 59.1 (107.3 -> 59.4 at 100, 104.0 -> 59.5 at 300, 62.5
//   at 3,000, where each State's changes spread over more of its two-second windows). CPU per
//   Provision 58.6, 70.9, 106.5 ms before at 100, 300, 1,000; 37.5, 39.0, 43.4 and 44.4 ms after
//   at 100, 300, 1,000, 3,000; 1,000 converged in 62.1 s before, 17.8 s after; 3,000 in 52.5 s
//   (before: not within 600 s). Naming a DNS record object in the pass, to make it whole with one
//   write (2.4 writes a record), was tried and not kept: these objects take the name the server
//   completes. Over the local API server, 100 Provisions: 586.2 s before (117 writes a Provision),
//   353.2 s after (70.6: the slower road shows a State more of its changes).
// Writes per object on the road after a State's config map waited for the State's first phase
// (no empty config map first), a Cluster's new config map came with its topology, a Cluster's
// status that only adds endpoint entries or addresses waited until two seconds after its last
// status write, and a State's change waited two seconds from the first pass that found it (one
// run each, before and after interleaved, on a machine loaded by other builds):
//   in memory at 300: 58.9-59.2 -> 55.5-56.5 a Provision (Cluster 6.4-6.8 -> 5.0, config maps
//   2.4 -> 1.5, State 3.3-3.4 -> 3.0); at 1,000: 60.9 -> 58.6 (Cluster 7.1 -> 6.0, config maps
//   2.7 -> 2.1, State 4.1 -> 4.3; with the one-second Cluster wait); at 3,000: 64.0 -> 59.4-59.8
//   (Cluster 7.3 -> 6.1, config maps 3.5 -> 2.4, State 5.5 -> 4.8), CPU 58.5 -> 52-56 ms a
//   Provision;
//   over the local API server, 100 Provisions: 353.3 s and 70.6 writes a Provision before (586 s
//   before the earlier cuts), 322.6 s and 64.5 with a one-second Cluster wait (the two side by
//   side; an earlier pair 355 -> 321 s), 318.2 and 321.2 s (0.54 and 0.55 of 586; the second
//   beside a run of the tree before, 351.0 s and 70.2 writes) and 63.6 and 64.2 writes with two
//   seconds: Cluster 8.4-8.8 -> 6.9, config maps 4.4 -> 2.6-2.8, State 6.8 -> 5.2-5.5; Endpoint
//   (7), DNS record (3.5), Node (4) and updatable pod (2.1) as before.
// Tried and not kept: an Endpoint's addresses after its first, and a Cluster's growing entries,
// waiting two seconds from the first pass that finds them: at 300 in memory 59.7-59.9 writes a
// Provision against 56.7-58.5 without (interleaved), as each updatable pod (whose annotations
// hold its Cluster's endpoint addresses) then takes them in a write of its own, 0.7 more a pod.
// The Endpoint still drops its element label in a write of the Provision's: its own reconciler
// writes its labels once, before the Provision records its name, and no later write of its own
// could carry the change.
// Where the CPU goes: the informer cache answers a list by labels by looking at every cached
// object of the kind in the namespace (Informer::List and FlatLabels::Hold, 30-45% of all CPU at
// 300 Provisions), both for the reconcilers' own lists (the Provision pass's list of a cluster's
// Nodes, the Instance pass's Nodes, the Endpoint pass's Nodes) and for the label-mapped watches,
// which list on every event; so a converged pass grows with the number of Provisions in the
// namespace (Provision 362 us among 20, 705 us among 300, 990-1005 us among 1,000; Endpoint 30 us
// and Instance 41 us among 10) and the convergence's CPU per Provision with it (47 ms at 20, 84 ms
// at 300, 178-192 ms at 1,000).
// After the cache indexed its objects by the Provision's and the Cluster's UID labels (1 run, in
// memory): converged in 106 s with 149 s of CPU, conflicts 0.50%, 0 duplicates; converged passes
// Provision 375 us, Instance 239 us, Endpoint 45 us, Node 65 us, Cluster 34 us, State 55 us; cache
// with its index 1.31 times the JSON in all (State 1.14 to Instance 1.45). Indexing every label
// instead made lists cheaper still (converged in 22 s) but cost up to 1.64 times the JSON per
// Instance; with the Instance's own label as well, 1.52.
// The converged Provision pass at 1,000 Provisions, before and after its lists read only the
// parts they use (back to back, on a machine loaded 4 to 9 on 8 cores): 793, 741 and 1,104 us
// before, 581 and 893 us after (each after one run before), 0 requests.
// Where the growth over the local API server lies (the counters main_heap, arenas, stacks,
// other_anon, malloc, held_anon and heap_blocks; times the JSON), before and after the allocator's
// per-thread caches went off (cmd/tessaly/memory.h), runs of the same hour, two of them side by
// side: at 100 Provisions (4 runs before, 2 after) resident 3.09-3.28 -> 2.68-2.76, anonymous
// 2.97-3.01 -> 2.51-2.53 (2.87-2.90 -> 2.42-2.44 of it in the threads' arenas, the main heap 0.02,
// thread stacks 0.08), the allocator's blocks in use 2.68-2.69 -> 2.13-2.14, the counted live heap
// 1.76-1.77 either way, 25,984 more live blocks; at 300 (one run each) resident 2.49 -> 2.34,
// anonymous 2.44 -> 2.26, blocks in use 2.31 -> 2.08, live heap 1.75, 76,584 more live blocks. The
// caches are a cost of the process, not of each Provision (1.3 MB at 100, 1.7 MB at 300): what a
// Provision adds, from 100 to 300, stays 2.19 -> 2.17 of its JSON resident (anonymous 2.18 -> 2.12,
// blocks in use 2.13 -> 2.05, live heap 1.75 -> 1.74). Of those 2.17: the bench's own tally of the
// writes some 0.27 and its counting allocator's 16 bytes on each of 253 blocks a Provision 0.17;
// the program's 1.73 are its live heap (1.48: the informer caches 1.3, the rest the reconcilers'
// and the client's), the allocator's headers and rounding on those blocks (some 0.14), the pages
// that hold a live block among freed ones (0.07) and code pages touched first (0.05). The held
// anonymous memory (read before a trim) is within 0.04 of the trimmed one in every run: the
// allocator gives back the free tops of its arenas by itself, and a periodic trim in the program
// (every 5 s, tried) changed nothing (2.97 against 2.97), so it was not kept. Limiting the arenas
// to 8 (an experiment with the caches on) gave 2.96 against 2.98.
// The program's growth apart from the bench's (`program_rss_x_json`: the process's resident
// growth less the counting allocator's 16 bytes on each counted block and the bench's own blocks,
// its tally of the writes and what it waits on, at their size and 16 bytes more each;
// `program_heap_x_json`: the live heap less the bench's blocks), from 100 to 300 Provisions over
// the local API server (one run each; 23.7 KB of JSON a Provision): with a selection of some parts
// kept for every object a list read so and a separate array for every indexed label, 1.71
// resident (heap 1.53; the process 2.12, the bench 0.41); without the kept selections (selected
// anew each list) 1.52 (heap 1.40); with the labels on one or two objects held in the index's
// node 1.56 and 1.52 (heap 1.39 both), the process 1.93, then 1.77 with the tally a byte a write
// (the bench 0.26). The converged Provision pass at 1,000 Provisions on the idle machine (three
// repetitions, interleaved): 559-589 us with the kept selections (at this many objects they went
// all at once every time the bound was reached), 347-348 us after, with a list of the objects
// being deleted that passes over the others before selecting (the pass's check for objects
// deleted by hand) and the Node step's list of identities only; 489-549 -> 336-343 us at 300,
// 519-527 -> 548-563 at 3,000. Selecting anew costs the convergence some CPU: 47.2, 36.9, 42.6 and
// 42.6 ms a Provision before at 100, 300, 1,000 and 3,000, 46.4, 38.4, 43.8 and 40.9 after (an
// earlier pair on a loaded machine: 4 to 8% more at every N); converged in 3.4, 5.6, 18.4 and
// 48.4 s, every Provision "ok".
// The converged Provision pass at 1,000 Provisions before and after a DNS record object the pass
// would leave as it is went neither copied nor built, the object store found objects by key
// through a hash index (ObjectStore::Get had been 6% of the pass: a cache miss at every step down
// the tree), a Node listed at the version it was read handed its snapshot to the listed Nodes
// and templates held as the same text were compared without being built (pairs of binaries
// interleaved, four runs of three repetitions each, the machine loaded 2 to 3 on 8 cores):
// 274-285, 288-292, 411-507 and 328-357 us before, 235-240, 371-389, 452-461 and 234-238 us
// after (the runs spread with what else ran; the quietest 274 against 234), 0 requests; the
// cache with the key index 1.389 times the JSON in all against 1.378 (x_all; Instance 1.567 ->
// 1.585, DNS record 1.547 -> 1.564).
// The allocator's per-thread caches of freed blocks (GLIBC_TUNABLES glibc.malloc.tcache_count; the
// program runs with 0, cmd/tessaly/memory.h), tried deeper for the converged Provision pass at
// 1,000 Provisions (processes interleaved in one hour, each its own convergence): 0 245-331 us, 7
// 224-326, 64 228-335, 256 190-335 (half of them 198-211), 1,000 167-328 (half of them 167-190);
// instructions per pass of bench/provision_bench 2.53, 2.30, 2.13, 2.08 and 2.02 M. With the caches
// off over a third of the pass's time is the allocator (unlink_chunk and malloc_consolidate an
// eighth); with a thousand a pass takes its blocks from what the one before it freed. But a cache
// gives nothing back: each thread keeps up to that many blocks of each size it freed, whatever it
// freed them for. Over the local API server the program's resident growth was 2.19, 3.28, 4.44 and
// 5.01 times the JSON at 100 Provisions with 0, 64, 256 and 1,000, and from 100 to 300 a Provision
// added 1.51, 1.75, 2.37 and 3.51 times its JSON (limit 1.6): the caches grow with what the threads
// (the bench's own among them) have read and freed, so the caches stay off. Caching only the blocks
// up to 128 or 256 bytes (glibc.malloc.tcache_max) with a thousand of each lost the gain (194-290
// us). The spread is of the process, not of the data: four processes with the same objects (the
// cached bytes per kind alike to five digits) took 167, 371, 307 and 167 us, while a loop of
// arithmetic run beside them took the same time in each.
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
  const std::vector<kube::GroupVersionKind> kinds = {
      {"service.qel.vorn", "v1", "Provision"},
      {"service.qel.vorn", "v1", "Instance"},
      {"service.qel.vorn", "v1", "Config"},
      {"service.qel.vorn", "v1", "Cluster"},
      {"service.qel.vorn", "v1", "Node"},
      {"service.qel.vorn", "v1", "Endpoint"},
      {"service.qel.vorn", "v1", "State"},
      {"multiclusterdns.kubefed.io", "v1alpha1", "DNSEndpoint"},
      {"qel.vorn", "v1", "UpdatablePod"},
      {"", "v1", "ConfigMap"}};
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
