// The Provision reconciler over the in-memory API with reads from the informer cache: the CPU
// cost of a pass over a settled Provision of 3 clusters with 3 nodes each (9 node entries), which
// must send no request at all. The pass runs every step and ends with phase "ok".
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "bench/quiet_log.h"
#include "controllers/service/definition.h"
#include "controllers/service/provision.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/testing/fake_client.h"
#include "utils/lookup/lookup.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::tessaly::service::v1;
using kube::testing::Verb;

// Reads and watches are summed along with writes, so a pass that went past the cache to the API
// would show up too. A verb missing from this list would go uncounted in requests_per_pass.
std::size_t AllRequests(const kube::testing::Store& store) {
  std::size_t n = 0;
  for (Verb v : {Verb::kGet, Verb::kList, Verb::kWatch, Verb::kCreate, Verb::kUpdate,
                 Verb::kUpdateStatus, Verb::kDelete, Verb::kPatch, Verb::kPatchStatus}) {
    n += store.Requests(v);
  }
  return n;
}

// Builds the Definition's spec as JSON text. The clusters come out as c0, c1 and c2, each starting
// at 3 nodes within 1 to 5, and each endpoint takes its cluster's name (c0web, c1web, c2web) so
// that no two share one.
std::string Spec() {
  std::string s = R"({"name":"app","version":"1.0.0",)"
                  R"("settings":[{"name":"size","from":["user"],"required":true,)"
                  R"("schema":{"type":"integer","minimum":1}},)"
                  R"({"name":"id","from":["uid"],"schema":{"type":"string"}}],)"
                  R"("podspec":{"containers":[{"name":"main","image":"i"}]},"clusters":[)";
  for (int c = 0; c < 3; ++c) {
    const std::string cn = "c" + std::to_string(c);
    // JSON allows no trailing comma, so the separator goes before each cluster but the first.
    if (c > 0) s += ",";
    s += R"({"name":")" + cn + R"(","sizing":{"initial":3,"minimum":1,"maximum":5},)" +
         R"("settings":[{"name":"replicas","from":["user"],"schema":{"type":"integer"}}],)" +
         R"("provides":[{"name":")" + cn + R"(web","network":"direct",)" +
         R"("servicespec":{"ports":[{"port":80}]}}]})";
  }
  return s + "]}";
}

// The client is built from the store and the scheme, so both must stay declared above it.
struct Api {
  Error Init() {
    if (Error err = core::v1::AddToScheme(scheme)) return err;
    if (Error err = v1::AddToScheme(scheme)) return err;
    if (Error err = kubefed::v1alpha1::AddToScheme(scheme)) return err;
    // The legacy kind is served, as the deployment's definitions of kinds have it.
    if (Error err = qel::v1alpha1::AddToScheme(scheme)) return err;
    // Comes last, once the scheme holds the kinds registered above.
    return store.ServeScheme(scheme);
  }
  kube::Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient client{store, scheme};
  log::Logger quiet = bench::QuietLogger();
};

// Runs the cache on its own thread and both reconcilers on the caller's. Call Start, then Settle,
// then MeasuredPass; the reconcilers are null until Start has succeeded. Members are destroyed in
// reverse order: the reconcilers go before the client they point to, and run_ stops and joins its
// thread before cache_ goes away.
class Rig {
 public:
  explicit Rig(Api& api) : api_(api), cache_(api.scheme, api.client, api.quiet) {}
  Error Start() {
    for (const char* kind :
         {"Definition", "Settings", "Provision", "Instance", "Config", "Environment"}) {
      if (!cache_.GetInformer({"service.qel.vorn", "v1", kind})) return Error::New("no informer");
    }
    if (!cache_.GetInformer({"qel.vorn", "v1alpha1", "Operation"})) {
      return Error::New("no informer");
    }
    // The thread holds `this`, so the Rig must stay where it was built.
    run_ = std::jthread([this](std::stop_token stop) { cache_.Run(stop); });
    if (Error err = cache_.WaitForCacheSync({}, kube::Clock::now() + 60s)) return err;
    client_ = std::make_unique<kube::ManagerClient>(cache_, api_.client);
    reconciler::CommonReconciler common;
    common.Client = client_.get();
    common.Log = api_.quiet;
    common.Scheme = &api_.scheme;
    common.Requeue = 5min;
    // One merger serves both reconcilers, and its lookup reads through the same cache-backed
    // client as they do.
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(client_.get())};
    definition_ = std::make_unique<controllers::service::DefinitionReconciler>(common, merger);
    provision_ =
        std::make_unique<controllers::service::ProvisionReconciler>(common, "example.org", merger);
    return {};
  }
  // Passes until a round writes nothing and the Provision shows phase "ok".
  Error Settle() {
    std::string last;
    for (int round = 0; round < 100; ++round) {
      // Taken before both reconcilers run, so a write by either one makes the round count as not
      // settled.
      const std::size_t before = api_.store.Writes().size();
      (void)definition_->Reconcile({"vendor", "app-1"}, {});
      (void)Pass();
      v1::Provision prv;
      // Read from the API directly rather than through the cache, so a lagging informer cannot
      // show an old phase here. Get returns an Error, hence `!` for success.
      const bool ok = !api_.client.Get({"shop", "prov"}, prv) && prv.status &&
                      prv.status->phase == v1::StatusPhaseOk;
      // Both conditions are needed: a round may write nothing while the phase is not yet ok, or
      // reach ok by a write that calls for another round. The first round never counts, so at
      // least two are run.
      if (round > 0 && ok && api_.store.Writes().size() == before) return {};
      v1::Definition def;
      (void)api_.client.Get({"vendor", "app-1"}, def);
      // Rebuilt after each unsettled round, so the final error describes the last one. With
      // neither status set and nothing written it reads "- / ; writes 0".
      last = (def.status ? def.status->reason : std::string("-")) + " / " +
             (prv.status ? prv.status->reason : std::string()) + "; writes " +
             std::to_string(api_.store.Writes().size() - before);
      if (api_.store.Writes().size() > before) {
        last += " last " + api_.store.Writes().back().kind.kind;
      }
      // Over 100 rounds these pauses alone add up to 5 s before Settle gives up.
      std::this_thread::sleep_for(50ms);  // the informers catch up
    }
    return Error::New("did not settle: " + last);
  }
  Result<kube::ReconcileResult> Pass() { return provision_->Reconcile({"shop", "prov"}, {}); }
  // The measured pass, a function of its own so that an instruction profiler can be told to count
  // only it (valgrind --tool=callgrind --toggle-collect='*Rig::MeasuredPass*').
  [[gnu::noinline]] Result<kube::ReconcileResult> MeasuredPass() { return Pass(); }

 private:
  Api& api_;
  kube::CacheReader cache_;
  std::jthread run_;
  std::unique_ptr<kube::ManagerClient> client_;
  std::unique_ptr<controllers::service::DefinitionReconciler> definition_;
  std::unique_ptr<controllers::service::ProvisionReconciler> provision_;
};

void BM_PassOverAnUnchangedProvision(benchmark::State& state) {
  Api api;
  if (Error err = api.Init()) return state.SkipWithError(err.Message().c_str());
  v1::Definition def;
  def.name = "app-1";
  def.namespace_ = "vendor";
  if (Error err = record::json::Unmarshal(Spec(), def.spec.emplace())) {
    return state.SkipWithError(err.Message().c_str());
  }
  if (Error err = api.client.Create(def)) return state.SkipWithError(err.Message().c_str());
  v1::Provision prv;
  prv.name = "prov";
  prv.namespace_ = "shop";
  // The vendor is the Definition's namespace, and the name below is the "app" of its spec, not its
  // object name "app-1".
  prv.spec.emplace().vendor = "vendor";
  prv.spec->name = "app";
  // Supplies the Definition's required setting; 2 meets its minimum of 1.
  prv.spec->settings = v1::RawJson(std::string_view(R"({"size":2})"));
  if (Error err = api.client.Create(prv)) return state.SkipWithError(err.Message().c_str());
  // Declared after api, which it refers to, so it is destroyed first and its cache thread has
  // ended before the store goes.
  Rig rig(api);
  if (Error err = rig.Start()) return state.SkipWithError(err.Message().c_str());
  if (Error err = rig.Settle()) return state.SkipWithError(err.Message().c_str());
  // Confirms the state about to be timed, since a pass over a Provision in another phase would
  // measure different work.
  if (api.client.Get({"shop", "prov"}, prv) || !prv.status ||
      prv.status->phase != v1::StatusPhaseOk) {
    return state.SkipWithError(
        ("not ok: " + (prv.status ? prv.status->reason : std::string())).c_str());
  }
  // Counted only after settling, which leaves the requests of setup and convergence out of the
  // figure.
  const std::size_t requests = AllRequests(api.store);
  for (auto _ : state) benchmark::DoNotOptimize(rig.MeasuredPass());
  // An average over the timed passes: 5 requests in 1,000 passes would give 0.005, so even a rare
  // request keeps it from being zero.
  state.counters["requests_per_pass"] =
      benchmark::Counter(static_cast<double>(AllRequests(api.store) - requests) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassOverAnUnchangedProvision)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly
