// The figures of a converged road as benchmark counters, and the road kept between the benchmarks
// of one binary (a convergence of 1,000 Provisions is measured once, then its converged objects
// serve the pass benchmarks).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/counting_new.h"
#include "bench/road.h"

namespace tessaly::bench {

// Opens and converges a road, the convergence timed by the benchmark's single iteration; the
// figures go into counters (with the writes per Provision against the floor, `writes_per_prv`
// and `floor_per_prv`, and per kind `wp_<Kind>` and `fp_<Kind>`), the table of the floor and the
// write sequences per kind to standard error.
inline std::unique_ptr<Road> ConvergeMeasured(benchmark::State& state, const char* title,
                                              RoadOptions options) {
  std::unique_ptr<Road> road;
  for (auto _ : state) {
    state.PauseTiming();
    Result<std::unique_ptr<Road>> opened = Road::Open(options);
    state.ResumeTiming();
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return nullptr;
    }
    road = std::move(*opened);
    if (Error err = road->Converge()) {
      state.SkipWithError(err.Message().c_str());
      return nullptr;
    }
  }
  if (!road) return nullptr;
  const RoadFigures& f = road->Figures();
  const CountingClient::Tally& t = f.tally;
  const double n = options.provisions;
  auto& c = state.counters;
  c["provisions"] = n;
  c["ok"] = static_cast<double>(f.ok);
  c["seconds"] = f.seconds;
  c["cpu_s"] = f.cpu_seconds;
  c["cpu_ms_per_prv"] = f.cpu_seconds * 1000 / n;
  c["writes"] = static_cast<double>(t.writes);
  c["writes_per_prv"] = static_cast<double>(t.writes) / n;
  c["conflicts"] = static_cast<double>(t.conflicts);
  c["conflict_pct"] = t.writes == 0 ? 0 : 100.0 * static_cast<double>(t.conflicts) / t.writes;
  c["exists"] = static_cast<double>(t.already_exists);
  c["failed"] = static_cast<double>(t.failed);
  c["duplicates"] = static_cast<double>(f.duplicates);
  c["requests"] = static_cast<double>(t.Requests());
  for (const auto& [kind, writes] : t.writes_by_kind) {
    const double objects = static_cast<double>(t.objects_by_kind.at(kind));
    c["w_" + kind] = static_cast<double>(writes) / objects;
    c["max_" + kind] = static_cast<double>(t.max_by_kind.at(kind));
  }
  if (options.localapi) {
    const double floor = static_cast<double>(t.writes) / 20.0;
    c["http_requests"] = static_cast<double>(road->HttpRequests());
    c["floor_s"] = floor;
    c["vs_floor"] = floor == 0 ? 0 : f.seconds / floor;
    c["requests_floor_s"] = static_cast<double>(road->HttpRequests()) / 20.0;
  }
  // In memory the store's copies of the objects are in this process too.
  const auto x_json = [&](double bytes) { return f.json_bytes == 0 ? 0 : bytes / f.json_bytes; };
  c["cached_objects"] = static_cast<double>(f.cached_objects);
  c["json_bytes"] = f.json_bytes;
  c["rss_x_json"] = x_json(f.rss_growth_bytes);
  c["anon_x_json"] = x_json(f.anon_growth_bytes);
  c["held_anon_x_json"] = x_json(f.held_anon_growth_bytes);
  c["main_heap_x_json"] = x_json(f.main_heap_growth_bytes);
  c["arenas_x_json"] = x_json(f.arenas_growth_bytes);
  c["stacks_x_json"] = x_json(f.stacks_growth_bytes);
  c["other_anon_x_json"] = x_json(f.other_anon_growth_bytes);
  c["malloc_x_json"] = x_json(f.malloc_in_use_growth_bytes);
  if (options.heap_bytes) c["heap_x_json"] = x_json(f.heap_growth_bytes);
  if (options.heap_blocks) c["heap_blocks"] = f.heap_blocks_growth;
  if (options.heap_blocks && options.bench_bytes && options.bench_blocks) {
    // The program's own growth: less the counting allocator's header on every counted block and
    // the bench's own blocks (their bytes and the C library allocator's header of 8 bytes each,
    // with rounding to 16 some 16 in all).
    const double bench = f.bench_heap_growth_bytes + 16 * f.bench_blocks_growth +
                         static_cast<double>(kCountingHeader) * f.heap_blocks_growth;
    c["bench_x_json"] = x_json(bench);
    c["program_rss_x_json"] = x_json(f.rss_growth_bytes - bench);
    c["program_heap_x_json"] = x_json(f.heap_growth_bytes - f.bench_heap_growth_bytes);
  }
  // Against the floor: the writes the objects made need (RoadFigures::floor_by_kind).
  const double floor = static_cast<double>(f.floor) / n;
  c["floor_per_prv"] = floor;
  c["writes_x_floor"] = floor == 0 ? 0 : c["writes_per_prv"] / floor;
  for (const auto& [kind, kind_floor] : f.floor_by_kind) {
    const auto written = t.writes_by_kind.find(kind);
    const double writes =
        written == t.writes_by_kind.end() ? 0 : static_cast<double>(written->second);
    c["wp_" + kind] = writes / n;
    c["fp_" + kind] = static_cast<double>(kind_floor) / n;
  }
  std::fprintf(stderr, "%s: writes per Provision against the floor\n%s", title,
               FloorTable(f, options.provisions).c_str());
  std::fprintf(stderr, "%s: the writes of one object, most frequent first\n%s", title,
               WriteHistories(t).c_str());
  const std::string trace = road->Counted().Trace();
  if (!trace.empty()) std::fprintf(stderr, "%s", trace.c_str());
  return road;
}

}  // namespace tessaly::bench
