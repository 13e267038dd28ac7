// The Definition reconciler over the in-memory API with reads from the informer cache: the CPU
// cost of a pass over a chain of 50 definitions, each including the next (every pass merges the
// rest of the chain), and of a pass over a settled definition of 3 clusters with 2 endpoints each
// and 20 user settings, which must send no request at all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "apis/core/v1/core.h"
#include "apis/record/json.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/settings.h"
#include "bench/quiet_log.h"
#include "controllers/service/definition.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/testing/fake_client.h"
#include "utils/lookup/lookup.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::tessaly::service::v1;
using kube::testing::Verb;

std::size_t AllRequests(const kube::testing::Store& store) {
  std::size_t n = 0;
  for (Verb v : {Verb::kGet, Verb::kList, Verb::kWatch, Verb::kCreate, Verb::kUpdate,
                 Verb::kUpdateStatus, Verb::kDelete, Verb::kPatch, Verb::kPatchStatus}) {
    n += store.Requests(v);
  }
  return n;
}

std::string Setting(const std::string& name, bool required) {
  return R"({"name":")" + name + R"(","from":["user"],"required":)" +
         (required ? "true" : "false") + R"(,"schema":{"type":"string","maxLength":64}})";
}

// The spec of a definition with `clusters` clusters of `endpoints` endpoints; the 20 user
// settings are spread over the service, the clusters, their nodes and their endpoints.
std::string Spec(const std::string& name, int clusters, int endpoints, const std::string& include) {
  std::string s = R"({"name":")" + name + R"(","version":"1.0.0",)";
  if (!include.empty()) s += R"("includes":[{"name":")" + include + R"("}],)";
  s += R"("podspec":{"containers":[{"name":"main","image":"i"}]},"settings":[)";
  s += Setting("a", true) + "," + Setting("b", false) + "],\"clusters\":[";
  for (int c = 0; c < clusters; ++c) {
    const std::string cn = "c" + std::to_string(c);
    if (c > 0) s += ",";
    s += R"({"name":")" + cn + R"(","sizing":{"initial":1,"minimum":1,"maximum":3,)" +
         R"("setup":{"initial":[{"settings":[{"key":"k","value":1}]}]}},"settings":[)" +
         Setting(cn + "x", true) + "," + Setting(cn + "y", false) + R"(],"nodes":{"settings":[)" +
         Setting(cn + "n", true) + R"(]},"provides":[)";
    for (int e = 0; e < endpoints; ++e) {
      const std::string en = cn + "e" + std::to_string(e);
      if (e > 0) s += ",";
      s += R"({"name":")" + en + R"(","network":"direct","servicespec":{"ports":[{"port":)" +
           std::to_string(8000 + e) + R"(}]},"settings":[)" + Setting(en + "p", e == 0) + "]}";
    }
    s += "]}";
  }
  return s + "]}";
}

struct Api {
  Error Init() {
    if (Error err = core::v1::AddToScheme(scheme)) return err;
    if (Error err = v1::AddToScheme(scheme)) return err;
    return store.ServeScheme(scheme);
  }
  Error Put(const std::string& name, const std::string& spec_json) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    if (Error err = record::json::Unmarshal(spec_json, def.spec.emplace())) return err;
    return client.Create(def);
  }
  kube::Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient client{store, scheme};
  log::Logger quiet = bench::QuietLogger();
};

// The reconciler over a synced cache of Definitions and Settings.
class Rig {
 public:
  explicit Rig(Api& api) : api_(api), cache_(api.scheme, api.client, api.quiet) {}
  Error Start() {
    for (const kube::GroupVersionKind& kind :
         {kube::GroupVersionKind{"service.qel.vorn", "v1", "Definition"},
          kube::GroupVersionKind{"service.qel.vorn", "v1", "Settings"}}) {
      if (!cache_.GetInformer(kind)) return Error::New("no informer");
    }
    run_ = std::jthread([this](std::stop_token stop) { cache_.Run(stop); });
    if (Error err = cache_.WaitForCacheSync({}, kube::Clock::now() + 60s)) return err;
    client_ = std::make_unique<kube::ManagerClient>(cache_, api_.client);
    reconciler::CommonReconciler common;
    common.Client = client_.get();
    common.Log = api_.quiet;
    common.Scheme = &api_.scheme;
    common.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(client_.get())};
    reconciler_ = std::make_unique<controllers::service::DefinitionReconciler>(common, merger);
    return {};
  }
  // Passes until one writes nothing and the cache shows the store's newest version.
  Error Settle(const std::vector<std::string>& names) {
    for (int round = 0; round < 20; ++round) {
      const std::size_t before = api_.store.Writes().size();
      for (const std::string& name : names) (void)Pass(name);
      if (api_.store.Writes().size() == before) return {};
      std::this_thread::sleep_for(50ms);  // the informers catch up
    }
    return Error::New("did not settle");
  }
  Result<kube::ReconcileResult> Pass(const std::string& name) {
    return reconciler_->Reconcile({"vendor", name}, {});
  }

 private:
  Api& api_;
  kube::CacheReader cache_;
  std::jthread run_;
  std::unique_ptr<kube::ManagerClient> client_;
  std::unique_ptr<controllers::service::DefinitionReconciler> reconciler_;
};

// 50 definitions, definition i including definition i+1: one full pass over the head of the
// chain (`round` false), whose merge takes in all 50, or one pass over each of them (`round` true).
void BM_PassOverAChainOf50(benchmark::State& state) {
  const bool round = state.range(0) != 0;
  Api api;
  if (Error err = api.Init()) return state.SkipWithError(err.Message().c_str());
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string include = i < 49 ? "d" + std::to_string(i + 1) : "";
    names.push_back("d" + std::to_string(i));
    if (Error err = api.Put(names.back(), Spec(names.back(), 1, 1, include))) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  Rig rig(api);
  if (Error err = rig.Start()) return state.SkipWithError(err.Message().c_str());
  if (Error err = rig.Settle(names)) return state.SkipWithError(err.Message().c_str());
  const std::size_t requests = AllRequests(api.store);
  for (auto _ : state) {
    if (!round) {
      benchmark::DoNotOptimize(rig.Pass(names.front()));
      continue;
    }
    for (const std::string& name : names) benchmark::DoNotOptimize(rig.Pass(name));
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(AllRequests(api.store) - requests) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassOverAChainOf50)->ArgName("every")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A pass over a settled definition of 3 clusters × 2 endpoints with 20 user settings.
void BM_PassThatChangesNothing(benchmark::State& state) {
  Api api;
  if (Error err = api.Init()) return state.SkipWithError(err.Message().c_str());
  if (Error err = api.Put("big", Spec("big", 3, 2, ""))) {
    return state.SkipWithError(err.Message().c_str());
  }
  Rig rig(api);
  if (Error err = rig.Start()) return state.SkipWithError(err.Message().c_str());
  if (Error err = rig.Settle({"big"})) return state.SkipWithError(err.Message().c_str());
  v1::Definition def;
  if (api.client.Get({"vendor", "big"}, def) || !def.status ||
      std::string_view(def.status->phase) != "ready") {
    return state.SkipWithError("not ready");
  }
  const std::size_t requests = AllRequests(api.store);
  for (auto _ : state) benchmark::DoNotOptimize(rig.Pass("big"));
  state.counters["requests_per_pass"] =
      benchmark::Counter(static_cast<double>(AllRequests(api.store) - requests) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassThatChangesNothing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly
