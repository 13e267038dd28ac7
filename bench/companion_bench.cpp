// The companion's costs: one Operation reconciler pass over an Operation that is already addressed
// (served from the informer cache; requests per pass as a counter), and the JSON encoding of a
// setup-service task request of 10 clusters and 30 nodes (bytes per second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "apis/service/v1/group.h"
#include "apis/service/v1/operation.h"
#include "apis/task/v1/task.h"
#include "bench/quiet_log.h"
#include "controllers/service/operation.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/manager/manager.h"
#include "kube/testing/fake_client.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::tessaly::service::v1;

// The per-verb counts only add up over the store's life, so the caller takes one sum before its
// loop and one after, and reports the difference.
std::size_t Requests(const kube::testing::Store& store) {
  std::size_t n = 0;
  for (std::size_t v = 0; v < kube::testing::kVerbCount; ++v) {
    n += store.Requests(static_cast<kube::testing::Verb>(v));
  }
  return n;
}

// Everything up to the loop is untimed setup: the object is created and given a status through the
// API, the informer cache is waited on until it shows both, and only then does the reconciler run
// over it.
void BM_OperationPassAddressed(benchmark::State& state) {
  kube::Scheme scheme;
  if (v1::AddToScheme(scheme)) state.SkipWithError("scheme");
  kube::testing::Store store;
  if (store.ServeScheme(scheme)) state.SkipWithError("serve");
  kube::testing::FakeClient api(store, scheme);
  const log::Logger quiet = bench::QuietLogger();
  kube::CacheReader cache(scheme, api, quiet);
  if (!cache.GetInformer({"service.qel.vorn", "v1", "Operation"})) state.SkipWithError("informer");
  // Declared after the cache, so on each return path this thread is asked to stop and joined
  // before the cache it runs is destroyed.
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  if (cache.WaitForCacheSync({}, kube::Clock::now() + 60s)) state.SkipWithError("no sync");

  v1::Operation op;
  op.name = "op";
  op.namespace_ = "ns";
  op.labels = {{v1::LabelProvision, "u-p"},
               {v1::LabelOperator, "u-op"},
               {v1::LabelOperatorReference, "ops_operator"}};
  op.spec.emplace(v1::OperationSpec{.procedure = "qelevent::setup_service",
                                    .arguments = record::RawJson(std::string_view(R"({"a":1})"))});
  if (api.Create(op)) state.SkipWithError("create");
  // The status goes in by its own call after the create, so the watch can deliver the object first
  // without it.
  op.status.emplace().phase = "waiting";
  if (api.UpdateStatus(op)) state.SkipWithError("status");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Get yields an error that tests true on failure, so the loop ends only when the object is found
  // and carries its status. Stopping at the first find could time passes over the older,
  // status-less copy.
  for (;;) {
    v1::Operation cached;
    if (!cache.Get({"ns", "op"}, cached) && cached.status.has_value()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("cache never caught up");
      return;
    }
    std::this_thread::sleep_for(100us);
  }
  kube::ManagerClient client(cache, api);
  reconciler::CommonReconciler common;
  common.Client = &client;
  common.Log = quiet;
  common.Scheme = &scheme;
  common.Requeue = 5min;
  controllers::service::OperationReconciler reconciler(common);
  // Taken after the setup's own creates, updates and informer calls, so that none of them is
  // charged to the passes.
  const std::size_t before = Requests(store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reconciler.Reconcile({"ns", "op"}, {}));
  }
  // An average over the passes: 20 requests in 10 iterations would show as 2.
  state.counters["requests_per_pass"] = benchmark::Counter(
      static_cast<double>(Requests(store) - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OperationPassAddressed);

// Each cluster gets 2 endpoint groups of 3 targets and each node one endpoint, so 10 clusters and
// 30 nodes make 60 + 30 = 90 endpoints. The values depend only on the two counts, so runs encode
// the same text.
task::v1::SetupServiceRequest SetupRequest(int clusters, int nodes) {
  task::v1::SetupServiceRequest r;
  r.definition.name = "postgres";
  r.definition.namespace_ = "vendor";
  r.definition.uid = "0b9c1f3e-6a57-4d0b-9e0e-0c7a1b2f6d11";
  r.definition.labels = {{"service.qel.vorn/spec.name", "postgres"},
                         {"service.qel.vorn/spec.version", "1.4.2"}};
  r.service.name = "customer-db";
  r.service.namespace_ = "customer";
  r.service.uid = "4f0e2d7c-1b3a-4c5d-8e9f-a0b1c2d3e4f5";
  r.service.labels = {{"service.qel.vorn/provision", "p-1"}, {"app", "db"}};
  for (int c = 0; c < clusters; ++c) {
    task::v1::Cluster& cl = r.clusters.emplace_back();
    cl.name = "customer-db-cluster-" + std::to_string(c);
    cl.namespace_ = "customer";
    // The 12-digit base keeps the last group of the uid at one width whatever the index: cluster 3
    // ends in 100000000003.
    cl.uid = "9a8b7c6d-5e4f-3a2b-1c0d-" + std::to_string(100000000000 + c);
    cl.labels = {{"service.qel.vorn/cluster", cl.name}, {"tier", "data"}};
    for (const char* name : {"primary", "replica"}) {
      task::v1::Endpoints& e = cl.endpoints[name].Ensure();
      for (int t = 0; t < 3; ++t) {
        e.targets.emplace_back(task::v1::Endpoint{
            .fqdn = cl.name + "-" + name + "-" + std::to_string(t) + ".customer.svc.example",
            .ip = "10.1." + std::to_string(c) + "." + std::to_string(t)});
      }
    }
  }
  for (int n = 0; n < nodes; ++n) {
    task::v1::Node& node = r.nodes.emplace_back();
    node.name = "customer-db-node-" + std::to_string(n);
    node.namespace_ = "customer";
    node.uid = "1c2d3e4f-5a6b-7c8d-9e0f-" + std::to_string(200000000000 + n);
    // The zone value holds <, > and &, characters that some JSON encoders escape, so the string
    // path meets more than plain letters.
    node.labels = {{"service.qel.vorn/node", node.name}, {"zone", "a<b>&c"}};
    node.annotations = {{"note", "node " + std::to_string(n) + " of the data tier"}};
    node.endpoint.emplace(task::v1::Endpoint{.fqdn = node.name + ".customer.svc.example",
                                             .ip = "10.2.0." + std::to_string(n)});
  }
  return r;
}

void BM_EncodeSetupServiceRequest(benchmark::State& state) {
  // Built once outside the loop, so only the encoding is timed.
  const task::v1::SetupServiceRequest request = SetupRequest(10, 30);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The result lives for one iteration, so making and freeing its string is part of the measured
    // cost.
    Result<std::string> text = record::json::Marshal(request);
    if (!text) {
      state.SkipWithError(text.error().Message().c_str());
      return;
    }
    // Counts encoded output, which makes the reported rate bytes of JSON written per second.
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSetupServiceRequest);

}  // namespace
}  // namespace tessaly
