// The example reconciler (reconciler/example.h) over the in-memory API: the CPU cost of a pass
// that changes nothing (reads from the informer cache, two comparisons, no request), and the whole
// loop in a manager (event → queue → reconcile → writes → events) as reconciles per second and
// writes per reconcile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "base/log/log.h"
#include "bench/quiet_log.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/manager/manager.h"
#include "kube/testing/fake_client.h"
#include "kube/testing/widget.h"
#include "reconciler/example.h"
#include "reconciler/test_kinds.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using kube::testing::Widget;
namespace rt = reconciler::testing;

// A widget of a few dozen fields: the metadata, a dozen labels and annotations, 24 settings.
Widget BigWidget(const std::string& name) {
  Widget w;
  w.name = name;
  w.namespace_ = "ns";
  w.spec.size = 1;
  w.spec.color = "red";
  for (int i = 0; i < 6; ++i) {
    w.labels["label-" + std::to_string(i)] = "value-" + std::to_string(i);
    w.annotations["note-" + std::to_string(i)] = "some longer annotation text " + std::to_string(i);
  }
  for (int i = 0; i < 24; ++i) {
    w.spec.settings["setting-" + std::to_string(i)] = "setting value " + std::to_string(i);
  }
  return w;
}

struct Api {
  Error Init() {
    if (Error err = core::v1::AddToScheme(scheme)) return err;
    if (Error err = kube::testing::AddWidgetToScheme(scheme)) return err;
    return store.ServeScheme(scheme);
  }
  kube::Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient client{store, scheme};
  log::Logger quiet = bench::QuietLogger();
};

template <class F>
void WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
}

// One pass over a widget whose config map and status are already what the pass would write.
void BM_PassThatChangesNothing(benchmark::State& state) {
  Api api;
  if (Error err = api.Init()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  kube::CacheReader cache(api.scheme, api.client, api.quiet);
  for (const kube::GroupVersionKind& kind :
       {kube::GroupVersionKind{"test.qel.vorn", "v1", "Widget"},
        kube::GroupVersionKind{"", "v1", "ConfigMap"}}) {
    if (!cache.GetInformer(kind)) state.SkipWithError("no informer");
  }
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  if (cache.WaitForCacheSync({}, kube::Clock::now() + 60s)) state.SkipWithError("no sync");
  kube::ManagerClient client(cache, api.client);
  tessaly::reconciler::CommonReconciler common;
  common.Client = &client;
  common.Log = api.quiet;
  common.Scheme = &api.scheme;
  rt::WidgetReconciler reconciler(common);

  Widget w = BigWidget("w");
  if (api.client.Create(w)) state.SkipWithError("create failed");
  const kube::Request request{"ns", "w"};
  // Pass until a pass sends nothing, each after the cache has caught up with the store.
  for (int i = 0; i < 100; ++i) {
    const std::string version = api.store.ResourceVersion();
    // The newest version is the widget's or its config map's (which the first pass creates).
    WaitFor([&] {
      Widget cached;
      core::v1::ConfigMap cm;
      return (!cache.Get(request, cached) && cached.resource_version == version) ||
             (!cache.Get({"ns", "w-qel"}, cm) && cm.resource_version == version);
    });
    const std::size_t before = api.store.Writes().size();
    (void)reconciler.Reconcile(request, {});
    if (api.store.Writes().size() == before) break;
  }

  const std::size_t writes = api.store.Writes().size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(reconciler.Reconcile(request, {}));
  }
  state.counters["writes_per_pass"] =
      benchmark::Counter(static_cast<double>(api.store.Writes().size() - writes) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassThatChangesNothing);

// The example loop in a manager: every round changes the size of all widgets and waits until every
// widget and config map shows it.
void BM_ExampleLoop(benchmark::State& state) {
  const int widgets = static_cast<int>(state.range(0));
  Api api;
  if (Error err = api.Init()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  kube::Options options;
  options.logger = api.quiet;
  options.rate_limiter.base_delay = 1ms;
  auto manager = kube::Manager::New(api.client, api.client, options);
  if (!manager) {
    state.SkipWithError(manager.error().Message().c_str());
    return;
  }
  tessaly::reconciler::CommonReconciler common;
  common.Client = &(*manager)->GetClient();
  common.Log = api.quiet;
  common.Scheme = &api.scheme;
  rt::WidgetReconciler reconciler(common);
  if (reconciler.SetupWithManager(**manager)) state.SkipWithError("setup failed");
  std::jthread run([&](std::stop_token stop) { (void)(*manager)->Start(stop); });

  std::vector<std::string> names;
  for (int i = 0; i < widgets; ++i) {
    names.push_back("w" + std::to_string(i));
    Widget w = BigWidget(names.back());
    if (api.client.Create(w)) state.SkipWithError("create failed");
  }
  auto converged = [&](int size) {
    for (const std::string& name : names) {
      Widget w;
      core::v1::ConfigMap cm;
      if (api.client.Get({"ns", name}, w) || w.status.observed_size != size) return false;
      if (api.client.Get({"ns", name + "-qel"}, cm) || cm.data["size"] != std::to_string(size)) {
        return false;
      }
    }
    return true;
  };
  WaitFor([&] { return converged(1); });

  int size = 1;
  std::uint64_t passes = 0;
  std::size_t writes = 0;
  for (auto _ : state) {
    ++size;
    const std::uint64_t passes_before = reconciler.Passes();
    const std::size_t writes_before = api.store.Writes().size();
    for (const std::string& name : names) {
      Widget w;
      if (api.client.Get({"ns", name}, w)) continue;
      w.spec.size = size;
      if (api.client.Update(w)) state.SkipWithError("update failed");
    }
    WaitFor([&] { return converged(size); });
    passes += reconciler.Passes() - passes_before;
    // The widget updates of the round are the benchmark's own.
    writes += api.store.Writes().size() - writes_before - names.size();
  }
  run.request_stop();
  run.join();
  state.counters["reconciles_per_s"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate);
  state.counters["writes_per_reconcile"] = benchmark::Counter(
      passes == 0 ? 0 : static_cast<double>(writes) / static_cast<double>(passes));
  state.counters["reconciles_per_change"] = benchmark::Counter(
      static_cast<double>(passes) / static_cast<double>(state.iterations() * names.size()));
}
BENCHMARK(BM_ExampleLoop)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
