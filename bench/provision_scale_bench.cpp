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
// Measured figures: bench/NOTES.md.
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
