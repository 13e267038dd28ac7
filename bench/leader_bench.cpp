// The leader lease check of the manager's leading tasks (LeaseLockElector::HoldsLease), which each
// controller pass and each write of the manager's client goes through while leader election is
// on: it must cost nothing beside a converged pass (BM_ConvergedPass of scale_bench).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "apis/coordination/v1/lease.h"
#include "apis/core/v1/core.h"
#include "kube/apistore/store.h"
#include "kube/manager/leader.h"
#include "kube/testing/fake_client.h"

namespace tessaly::bench {
namespace {

using namespace std::chrono_literals;

void BM_HoldsLease(benchmark::State& state) {
  kube::Scheme scheme;
  kube::testing::Store store;
  if (core::v1::AddToScheme(scheme) || coordination::v1::AddToScheme(scheme) ||
      store.ServeScheme(scheme)) {
    return state.SkipWithError("no scheme");
  }
  kube::testing::FakeClient api(store, scheme);
  Result<std::unique_ptr<kube::LeaseLockElector>> elector =
      kube::LeaseLockElector::New(api, {.name = "lock", .namespace_ = "ns", .identity = "bench"});
  if (!elector) return state.SkipWithError(elector.error().Message().c_str());
  std::stop_source stop;
  std::atomic<bool> leading = false;
  std::jthread run([&] { (void)(*elector)->Run(stop.get_token(), [&] { leading = true; }); });
  while (!leading) std::this_thread::sleep_for(1ms);
  const kube::LeaderElector& check = **elector;
  bool held = true;
  for (auto _ : state) {
    held = held && check.HoldsLease();
    benchmark::DoNotOptimize(held);
  }
  if (!held) state.SkipWithError("the lease was not held");
  stop.request_stop();
}
BENCHMARK(BM_HoldsLease);

}  // namespace
}  // namespace tessaly::bench
