// The Node and Endpoint reconcilers over the in-memory API, in a world of one cluster with 100
// Nodes and 20 Endpoints (half "loadbalanced", half "direct") whose pods run:
//   - the CPU cost of a converged pass, reads served by the informer cache, and the requests it
//     sends (none);
//   - the writes a Node takes from creation to "ok" when its pod status comes in one write;
//   - the bytes the informer cache keeps per updatable pod against the size of its JSON document
//     (a counting operator new), also after a list of the parts the Endpoint reconciler reads,
//     whose selections the informer keeps.
// Targets: a converged Node pass under 300 µs, an Endpoint pass under 200 µs, a cached
// updatable pod at most 1.5 times its JSON.
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/upod/v1/upod.h"
#include "bench/counting_new.h"
#include "bench/list_once.h"
#include "bench/quiet_log.h"
#include "controllers/service/endpoint.h"
#include "controllers/service/node.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/manager/informer.h"
#include "kube/rest/decode.h"
#include "kube/testing/fake_client.h"

namespace tessaly {
namespace {

namespace v1 = ::tessaly::service::v1;
using controllers::service::EndpointReconciler;
using controllers::service::NodeReconciler;
using kube::testing::Verb;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kNodes = 100;
constexpr int kEndpoints = 20;
const kube::GroupVersionKind kUpodKind{"qel.vorn", "v1", "UpdatablePod"};

std::size_t AllRequests(const kube::testing::Store& store) {
  std::size_t n = 0;
  for (std::size_t v = 0; v < kube::testing::kVerbCount; ++v)
    n += store.Requests(static_cast<Verb>(v));
  return n;
}

struct World {
  // `clusters` clusters (each of its own Instance) share the nodes and endpoints in turn.
  Error Init(int clusters = 10) {
    clusters_ = clusters;
    if (Error err = core::v1::AddToScheme(scheme)) return err;
    if (Error err = v1::AddToScheme(scheme)) return err;
    if (Error err = kubefed::v1alpha1::AddToScheme(scheme)) return err;
    if (Error err = upod::v1::AddToScheme(scheme)) return err;
    if (Error err = store.ServeScheme(scheme)) return err;
    common.Client = &client;
    common.Log = quiet;
    common.Scheme = &scheme;
    common.Requeue = 5min;
    for (int k = 0; k < clusters; ++k) {
      if (Error err = AddCluster("c" + std::to_string(k))) return err;
    }
    for (int i = 0; i < kNodes; ++i) {
      if (Error err = AddNode("n" + std::to_string(i), i % clusters)) return err;
    }
    for (int i = 0; i < kEndpoints; ++i) {
      const std::string name = "e" + std::to_string(i);
      if (Error err = AddRecord(name)) return err;
      v1::Endpoint ep;
      ep.name = name;
      ep.namespace_ = "shop";
      v1::EndpointSpec& es = ep.spec.emplace();
      es.cluster = "c" + std::to_string(i % clusters);
      es.name = name;
      es.network = (i / clusters) % 2 == 0 ? v1::NetworkModeLoadbalanced : v1::NetworkModeDirect;
      es.dns_endpoint = name;
      es.service_spec.emplace(
          json::parse(R"({"ports":[{"name":"pg","port":5432,"protocol":"TCP"}]})"));
      es.flags.push_back(v1::NodeFlag{
          {.key = "port", .value = record::RawJson(std::string_view("5432"))}, "annotation"});
      if (Error err = client.Create(ep)) return err;
      endpoints.push_back(name);
      lb.push_back(es.network == v1::NetworkModeLoadbalanced);
    }
    return {};
  }
  Error AddCluster(const std::string& name) {
    v1::Instance ins;
    ins.name = name + "-svc";
    ins.namespace_ = "shop";
    ins.labels = {{"team", "orders"}, {"tier", "gold"}};
    ins.annotations = {{"contact", "orders@example.org"}};
    if (Error err = client.Create(ins)) return err;
    v1::Cluster c;
    c.name = name;
    c.namespace_ = "shop";
    v1::ClusterSpec& spec = c.spec.emplace();
    spec.instance = ins.name;
    spec.limits.emplace(v1::Limits{.cpu = *meta::v1::Quantity::Parse("2"),
                                   .ram = *meta::v1::Quantity::Parse("4Gi"),
                                   .root_fs = *meta::v1::Quantity::Parse("20Gi")});
    spec.pod_spec.emplace(
        json::parse(R"({"containers":[{"name":"db","image":"registry.local/db:16.2",
        "args":["--config","/var/lib/qel/service/state.yaml"],
        "env":[{"name":"PGDATA","value":"/data"},{"name":"ROLE","value":"replica"}],
        "ports":[{"name":"pg","containerPort":5432,"protocol":"TCP"},
                 {"name":"metrics","containerPort":9187,"protocol":"TCP"}],
        "readinessProbe":{"tcpSocket":{"port":5432},"periodSeconds":10}}]})"));
    spec.flags.push_back(v1::NodeFlag{
        {.key = "engine", .value = record::RawJson(std::string_view(R"("pg")"))}, "label"});
    return client.Create(c);
  }
  Error AddRecord(const std::string& name) {
    kubefed::v1alpha1::DNSEndpoint dns;
    dns.name = name;
    dns.namespace_ = "qel-system";
    auto& r = dns.spec.endpoints.emplace_back().emplace();
    r.dns_name = name + ".cluster.local";
    r.record_type = "A";
    r.record_ttl = 180;
    return client.Create(dns);
  }
  Error AddNode(const std::string& name, int cluster) {
    if (Error err = AddRecord(name)) return err;
    v1::Node n;
    n.name = name;
    n.namespace_ = "shop";
    v1::NodeSpec& spec = n.spec.emplace();
    spec.cluster = "c" + std::to_string(cluster);
    spec.dns_endpoint = name;
    spec.minion = "worker-" + std::to_string(nodes.size() % 7);
    if (Error err = client.Create(n)) return err;
    nodes.push_back(name);
    node_cluster.push_back(cluster);
    return {};
  }
  // The pod controller: the pod of `node` runs, addressed and ready, in one status write.
  Error RunPod(const std::string& node, int index) {
    upod::v1::UpdatablePod pod;
    if (Error err = client.Get({"shop", node}, pod)) return err;
    pod.status.Set(
        json{{"phase", "Running"},
             {"podIP", "10.2." + std::to_string(index / 250) + "." + std::to_string(index % 250)},
             {"containerStatuses", {{{"name", "db"}, {"ready", true}}}}});
    return client.UpdateStatus(pod);
  }
  // Passes over every object, the pods run and the services' backends listed, until a round of
  // passes writes nothing.
  Error Converge() {
    NodeReconciler nr(common);
    EndpointReconciler er(common);
    for (int round = 0; round < 10; ++round) {
      const std::size_t writes = store.Writes().size();
      for (const std::string& n : nodes) (void)nr.Reconcile({"shop", n}, {});
      if (round == 0) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          if (Error err = RunPod(nodes[i], static_cast<int>(i))) return err;
        }
      }
      for (const std::string& e : endpoints) (void)er.Reconcile({"shop", e}, {});
      if (round == 0) {
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
          if (!lb[i]) continue;
          core::v1::Service svc;
          if (Error err = client.Get({"shop", endpoints[i]}, svc)) return err;
          core::v1::Endpoints backends;
          backends.name = endpoints[i];
          backends.namespace_ = "shop";
          backends.labels = svc.labels;
          core::v1::EndpointSubset& subset = backends.subsets.emplace_back();
          // Three pods of the endpoint's cluster.
          const int cluster = std::stoi(svc.name.substr(1)) % clusters_;
          int listed = 0;
          for (std::size_t k = 0; k < nodes.size() && listed < 3; ++k) {
            if (node_cluster[k] != cluster) continue;
            core::v1::EndpointAddress a;
            a.ip = "10.2.0." + std::to_string(k);
            a.target_ref.emplace(core::v1::ObjectReference{.kind = "Pod", .name = nodes[k]});
            subset.addresses.push_back(std::move(a));
            ++listed;
          }
          if (Error err = client.Create(backends)) return err;
        }
        continue;
      }
      if (store.Writes().size() == writes) return {};
    }
    return Error::New("the world does not converge");
  }

  kube::Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient client{store, scheme};
  log::Logger quiet = bench::QuietLogger();
  reconciler::CommonReconciler common;
  int clusters_ = 10;
  std::vector<std::string> nodes;
  std::vector<int> node_cluster;
  std::vector<std::string> endpoints;
  std::vector<bool> lb;
};

// Passes over converged objects with reads from a synced informer cache: `R` over `names`.
template <class R>
void ConvergedPasses(benchmark::State& state, bool nodes) {
  World w;
  if (Error err = w.Init(static_cast<int>(state.range(0)))) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (Error err = w.Converge()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  kube::CacheReader cache(w.scheme, w.client, w.quiet);
  for (const kube::GroupVersionKind& kind :
       {kube::GroupVersionKind{"service.qel.vorn", "v1", "Node"},
        kube::GroupVersionKind{"service.qel.vorn", "v1", "Endpoint"},
        kube::GroupVersionKind{"service.qel.vorn", "v1", "Cluster"},
        kube::GroupVersionKind{"service.qel.vorn", "v1", "Instance"},
        kube::GroupVersionKind{"multiclusterdns.kubefed.io", "v1alpha1", "DNSEndpoint"}, kUpodKind,
        kube::GroupVersionKind{"", "v1", "Service"},
        kube::GroupVersionKind{"", "v1", "Endpoints"}}) {
    if (!cache.GetInformer(kind)) state.SkipWithError("no informer");
  }
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  if (cache.WaitForCacheSync({}, kube::Clock::now() + 60s)) state.SkipWithError("no sync");
  kube::ManagerClient client(cache, w.client);
  reconciler::CommonReconciler common = w.common;
  common.Client = &client;
  R reconciler(common);
  const std::vector<std::string>& names = nodes ? w.nodes : w.endpoints;
  // One round first, which finds nothing to do either.
  for (const std::string& n : names) (void)reconciler.Reconcile({"shop", n}, {});
  const std::size_t requests = AllRequests(w.store);
  const std::size_t writes = w.store.Writes().size();
  std::size_t i = 0;
  std::string failed;
  for (auto _ : state) {
    Result<kube::ReconcileResult> r = reconciler.Reconcile({"shop", names[i++ % names.size()]}, {});
    if (!r.has_value() && failed.empty()) failed = r.error().Message();
    benchmark::DoNotOptimize(r);
  }
  if (!failed.empty()) state.SkipWithError(("a pass failed: " + failed).c_str());
  const double passes = static_cast<double>(state.iterations());
  state.counters["requests_per_pass"] =
      static_cast<double>(AllRequests(w.store) - requests) / passes;
  state.counters["writes_per_pass"] =
      static_cast<double>(w.store.Writes().size() - writes) / passes;
  state.SetLabel(std::to_string(state.range(0)) + " clusters");
  run.request_stop();
}

void BM_ConvergedNodePass(benchmark::State& state) { ConvergedPasses<NodeReconciler>(state, true); }
// 100 Nodes and 20 Endpoints in 10 clusters (a loadbalanced and a direct endpoint each), and all
// in one cluster, where every Node lists all 20 Endpoints and a direct one shows 100 addresses.
BENCHMARK(BM_ConvergedNodePass)->Arg(10)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ConvergedEndpointPass(benchmark::State& state) {
  ConvergedPasses<EndpointReconciler>(state, false);
}
BENCHMARK(BM_ConvergedEndpointPass)->Arg(10)->Arg(1)->Unit(benchmark::kMicrosecond);

// From a new Node to "ok": its passes, the pod's status in one write between them.
void BM_NodeWritesToOk(benchmark::State& state) {
  World w;
  if (Error err = w.Init()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  NodeReconciler reconciler(w.common);
  std::size_t total_writes = 0;
  int fresh = 0;
  for (auto _ : state) {
    const std::string name = "new" + std::to_string(fresh++);
    if (w.AddNode(name, fresh % 10)) state.SkipWithError("create failed");
    const std::size_t before = w.store.Writes().size();
    (void)reconciler.Reconcile({"shop", name}, {});
    if (w.RunPod(name, 1000 + fresh)) state.SkipWithError("pod status failed");
    std::size_t own = 1;  // the pod status write
    v1::Node node;
    for (int pass = 0; pass < 5; ++pass) {
      (void)reconciler.Reconcile({"shop", name}, {});
      if (!w.client.Get({"shop", name}, node) && node.status.has_value() &&
          node.status->phase == v1::StatusPhaseOk) {
        break;
      }
    }
    if (!node.status.has_value() || node.status->phase != v1::StatusPhaseOk) {
      state.SkipWithError("the node does not reach ok");
    }
    total_writes += w.store.Writes().size() - before - own;
  }
  state.counters["writes_to_ok"] =
      static_cast<double>(total_writes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NodeWritesToOk)->Unit(benchmark::kMicrosecond);

std::string ListDoc(const std::vector<std::string>& items) {
  std::string list =
      R"({"kind":"UpdatablePodList","apiVersion":"qel.vorn/v1","metadata":{"resourceVersion":"99"},"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ',';
    list += items[i];
  }
  return list + "]}";
}

// The bytes an informer keeps for the converged updatable pods, copied to 2000, against the size
// of their JSON documents, listed through the REST client's decoders.
void BM_CachedUpodBytes(benchmark::State& state) {
  World w;
  if (Error err = w.Init()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (Error err = w.Converge()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  upod::v1::UpdatablePod model;
  if (w.client.Get({"shop", "n0"}, model)) state.SkipWithError("no pod");
  for (int i = 0; i < 2000 - kNodes; ++i) {
    upod::v1::UpdatablePod copy = model;
    copy.name = "copy" + std::to_string(i);
    copy.uid.clear();
    copy.resource_version.clear();
    if (w.client.Create(copy)) state.SkipWithError("copy failed");
  }
  Result<kube::testing::StoreList> stored = w.store.List(kUpodKind, {});
  if (!stored) {
    state.SkipWithError(stored.error().Message().c_str());
    return;
  }
  std::size_t json_bytes = 0;
  for (const std::string& doc : stored->items) json_bytes += doc.size();
  const double objects = static_cast<double>(stored->items.size());

  bench::ListOnce full(w.scheme, ListDoc(stored->items));
  bench::ListOnce empty(w.scheme, ListDoc({}));
  // With `parts`, after a list of those parts (as the Endpoint reconciler reads the pods), whose
  // selections the informer keeps.
  const kube::detail::Parts parts({{"metadata", "labels", v1::LabelDNSFQDN}, {"status"}});
  const auto retained = [&](kube::ListWatcher& source, const kube::detail::Parts* read) {
    const std::int64_t before = bench::LiveBytes();
    kube::Informer informer(w.scheme, kUpodKind, source, w.quiet, {.resync_period = {}});
    std::stop_source stop;
    std::jthread run([&] { informer.Run(stop.get_token()); });
    (void)informer.WaitForSync({}, kube::Clock::now() + 60s);
    std::this_thread::sleep_for(20ms);  // let the event thread hand over the added events
    if (read != nullptr) (void)informer.List("", {}, nullptr, nullptr, read);
    const std::int64_t after = bench::LiveBytes();
    stop.request_stop();
    return after - before;
  };
  double per_object = 0;
  double per_object_read = 0;
  bench::CountAllocations(true);
  for (auto _ : state) {
    const std::int64_t base = retained(empty, nullptr);
    per_object = static_cast<double>(retained(full, nullptr) - base) / objects;
    per_object_read = static_cast<double>(retained(full, &parts) - base) / objects;
  }
  bench::CountAllocations(false);
  state.counters["cache_bytes_per_pod"] = per_object;
  state.counters["json_bytes_per_pod"] = static_cast<double>(json_bytes) / objects;
  state.counters["ratio"] = per_object * objects / static_cast<double>(json_bytes);
  state.counters["ratio_after_parts_read"] =
      per_object_read * objects / static_cast<double>(json_bytes);
}
BENCHMARK(BM_CachedUpodBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
