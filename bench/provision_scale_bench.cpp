// Provisions at scale with the default companion: the Definition and Provision reconcilers in an
// in-process manager (reads from its informer cache), 1,000 Provisions of one Definition (a
// cluster of 3 nodes and one endpoint) from creation to phase "ok":
//   - over the in-memory API: writes per kind and per object, conflicts, duplicates, CPU;
//   - a pass over a converged Provision: CPU and the requests it sends (none);
//   - over the local API server with the client limit of 20 requests/s, burst 30: 100 Provisions
//     (TESSALY_BENCH_LOCALAPI_PROVISIONS=1000 for the full count), time to converge against the
//     floor writes / 20 s, every other request counted against it.
// TESSALY_BENCH_PROVISIONS changes the in-memory count; TESSALY_BENCH_TRACE=<Kind> prints the
// writes of the first object of that kind as JSON patches. A default run takes about 3.5 minutes,
// nearly all of it the local API server's 175 s floor.
//
// Targets: at most 3 writes per derived object (create included), 10 per Provision (status
// included), no duplicate, conflicts under 5% of writes, a converged pass 0 writes in under 1 ms
// of CPU, over the local API server within 1.05 times the floor.
//
// Figures (release build, on the shared 8-core machine):
//   in memory, 1,000 Provisions (5 runs): 35,003 writes (35.0 per Provision), 0 conflicts,
//     0 duplicates, converged in 8.8-10.3 s with 11.6-13.7 s of CPU (11.6-13.7 ms per Provision);
//     per object: Provision 9 (8 updates: reference, labels and finalizer; the Instance's name; the
//     cluster entries; the Cluster's, the Endpoint's and each of the 3 Nodes' names; then the
//     status "ok"), Instance, Config, Cluster, Endpoint and Node 2 (create, then: the Instance an
//     empty spec, which stepPersistDependencies adds with its empty dependency map; the Config
//     its node entries, dropped in the first pass while the Nodes were not yet listed; Cluster,
//     Endpoint and Node the element label dropped once their names are recorded), DNS record 3
//     (create with labels, update with its record, update dropping the element label once the name
//     is recorded);
//   converged pass: 834-903 us, 0 requests, 0 writes; after the cache learnt to list parts of
//     objects, 919-1145 us in 5 runs (target missed in 2 of them, the machine busy): most of it is
//     the cache's label lists, which look at every cached object of the kind in the namespace (the
//     list of a cluster's Nodes in stepUpsertNodes alone is about 55% of the pass at 3,000 Nodes,
//     Informer::List comparing labels); the same pass costs 306 us among 20 Provisions and 432 us
//     among 300;
//   local API server, 100 Provisions (3 runs): 3,503 writes, converged in 175.05-175.1 s against a
//     floor of 175.15 s (0.9994-0.9997, the burst's 30 tokens ahead), 3,533-3,534 HTTP requests
//     in all.
// After the cache indexed its objects by the Provision's and the Cluster's UID labels (1 run):
//   in memory, 1,000 Provisions: 35,003 writes, the same per object, 0 conflicts, 0 duplicates,
//     converged in 5.0 s with 6.2 s of CPU (6.2 ms per Provision);
//   converged pass: 317-332 us, 0 requests, 0 writes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/road.h"
#include "bench/road_report.h"

namespace tessaly::bench {
namespace {

std::unique_ptr<Road>& MemoryRoad() {
  static std::unique_ptr<Road> road;
  return road;
}

void BM_ProvisionsConverge(benchmark::State& state) {
  MemoryRoad() = ConvergeMeasured(state, "BM_ProvisionsConverge",
                                  {.provisions = EnvInt("TESSALY_BENCH_PROVISIONS", 1000)});
}
BENCHMARK(BM_ProvisionsConverge)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConvergedProvisionPass(benchmark::State& state) {
  std::unique_ptr<Road>& road = MemoryRoad();
  if (!road) {
    Result<std::unique_ptr<Road>> opened =
        Road::Open({.provisions = EnvInt("TESSALY_BENCH_PROVISIONS", 1000)});
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    if (Error err = (*opened)->Converge()) return state.SkipWithError(err.Message().c_str());
    road = std::move(*opened);
  }
  const std::vector<std::string> names = road->ProvisionNames();
  const CountingClient::Tally before = road->Counted().Snapshot();
  std::size_t i = 0;
  std::string failed;
  for (auto _ : state) {
    Result<kube::ReconcileResult> r =
        road->Controllers().provision->Reconcile({Road::kNamespace, names[i++ % names.size()]}, {});
    if (!r && failed.empty()) failed = r.error().Message();
  }
  if (!failed.empty()) state.SkipWithError(("a pass failed: " + failed).c_str());
  const CountingClient::Tally after = road->Counted().Snapshot();
  const double passes = static_cast<double>(state.iterations());
  state.counters["writes_per_pass"] = static_cast<double>(after.writes - before.writes) / passes;
  state.counters["requests_per_pass"] =
      static_cast<double>(after.Requests() - before.Requests()) / passes;
}
BENCHMARK(BM_ConvergedProvisionPass)->Unit(benchmark::kMicrosecond);

void BM_ProvisionsConvergeOverLocalApi(benchmark::State& state) {
  ConvergeMeasured(state, "BM_ProvisionsConvergeOverLocalApi",
                   {.provisions = EnvInt("TESSALY_BENCH_LOCALAPI_PROVISIONS", 100),
                    .localapi = true,
                    .limit = std::chrono::seconds(1800)});
}
BENCHMARK(BM_ProvisionsConvergeOverLocalApi)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessaly::bench
