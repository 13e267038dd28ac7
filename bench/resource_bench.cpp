// The resource controllers over the in-memory API, reading from the informer cache as in the
// process: the CPU cost of an Instance pass and of a State pass (encoding of "state.yaml" included)
// over a converged 100-node Instance (4 clusters, 8 endpoints), each with the requests it sends
// (none once converged); a Cluster pass whose topology query selects 50 pods (the resolver answers
// at once, so the DNS wait is left out), per pod tested; and the memory of the cluster-wide pod
// cache against the pods' JSON size.
// Targets: an Instance and a State pass under 3 ms, a Cluster pass under 50 µs a pod, the pod
// cache at most 1.5 times the JSON.
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/record/json.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/state.h"
#include "bench/quiet_log.h"
#include "controllers/service/cluster.h"
#include "controllers/service/instance.h"
#include "controllers/service/state.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/testing/fake_client.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::tessaly::service::v1;
namespace cs = ::tessaly::controllers::service;
using kube::testing::Verb;

// Measures reconcilers that read through a cache and write to an in-memory store. The three pass
// benchmarks fill a World in a fixed order: Init, objects, StartCache, then Converge until a pass
// writes nothing, and only then the timed loop. The cache is fed on its own thread, so Converge
// waits before each pass for it to match the store. Request counts are taken as differences around
// the loop. The memory benchmark uses the same store but runs a separate cache over it, and the
// resolver below answers each query from the queried name itself.
class InstantResolver : public resolver::Resolver {
 public:
  using resolver::Resolver::Query;
  Result<std::vector<resolver::Record>> Query(std::string_view name, resolver::RecordType type,
                                              std::stop_token) const override {
    // Every name is "<ip>.pods.example".
    const std::string_view ip = name.substr(0, name.find(".pods"));
    return std::vector<resolver::Record>{
        {.name = std::string(name) + ".", .type = type, .data = std::string(ip)}};
  }
};

// StartCache requests an informer for each of these kinds before the cache runs. CatchUp compares
// four of them, so a further kind that a pass writes has to be added there as well as here.
const std::vector<kube::GroupVersionKind> kCached = {{"service.qel.vorn", "v1", "Instance"},
                                                     {"service.qel.vorn", "v1", "State"},
                                                     {"service.qel.vorn", "v1", "Cluster"},
                                                     {"service.qel.vorn", "v1", "Node"},
                                                     {"service.qel.vorn", "v1", "Endpoint"},
                                                     {"", "v1", "ConfigMap"},
                                                     {"", "v1", "Pod"}};

// The store, a cache over it and the reconcilers' client (cache reads, store writes).
struct World {
  // Must come before any object is created: both sets of types are registered first, since the
  // store is then told to serve what the scheme holds.
  Error Init() {
    if (Error err = core::v1::AddToScheme(scheme)) return err;
    if (Error err = v1::AddToScheme(scheme)) return err;
    return store.ServeScheme(scheme);
  }
  Error StartCache() {
    for (const kube::GroupVersionKind& kind : kCached) {
      if (Result<kube::Informer*> inf = cache.GetInformer(kind); !inf) return inf.error();
    }
    // The thread keeps a pointer to this World, which must therefore stay at its address while the
    // cache runs. The method then blocks for up to 60 seconds until the first sync is done.
    run = std::jthread([this](std::stop_token stop) { cache.Run(stop); });
    return cache.WaitForCacheSync({}, kube::Clock::now() + 60s);
  }
  // Waits until the cache holds what the store holds of the kinds the passes write.
  void CatchUp() {
    // Polls every 200 microseconds and gives up after ten seconds without reporting it, so a
    // return does not by itself prove that cache and store agree. The empty lists passed to Same
    // only select the type.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Same(v1::InstanceList{}) && Same(v1::StateList{}) && Same(v1::ClusterList{}) &&
          Same(core::v1::ConfigMapList{})) {
        return;
      }
      std::this_thread::sleep_for(200us);
    }
  }
  template <class L>
  bool Same(L list) {
    // Reduces a list to a map from "namespace/name" to resource version, so order does not matter.
    // An object that is missing, stale or already deleted on one side makes the maps differ:
    // "ns/web" at version 7 in the store and 6 in the cache is not the same.
    auto versions = [](const L& l) {
      std::map<std::string, std::string> out;
      for (const auto& item : l.items)
        out[item.namespace_ + "/" + item.name] = item.resource_version;
      return out;
    };
    L cached;
    // An Error tests true on failure, so if either list call fails the answer is "not the same"
    // and CatchUp tries again.
    if (api.List(list, {}) || cache.List(cached, {})) return false;
    return versions(list) == versions(cached);
  }
  // A running total over six verbs since the store was made. Callers take it before and after the
  // loop and divide the difference by the iterations.
  std::size_t Requests() const {
    return store.Requests(Verb::kGet) + store.Requests(Verb::kList) +
           store.Requests(Verb::kCreate) + store.Requests(Verb::kUpdate) +
           store.Requests(Verb::kUpdateStatus) + store.Requests(Verb::kDelete);
  }
  reconciler::CommonReconciler Common() {
    // The result holds pointers to this World's client and scheme, so the World must outlive every
    // reconciler built from it. The benchmarks ensure that by declaring the World first.
    reconciler::CommonReconciler c;
    c.Client = &client;
    c.Log = quiet;
    c.Scheme = &scheme;
    c.Requeue = 5min;
    return c;
  }

  // Declaration order matters from here on: the API client refers to the store and the scheme, the
  // cache to the scheme, the API client and the logger, and the manager client to the cache and
  // the API client. Each must be constructed after what it uses.
  kube::Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient api{store, scheme};
  log::Logger quiet = bench::QuietLogger();
  kube::CacheReader cache{scheme, api, quiet};
  kube::ManagerClient client{cache, api};
  // Declared last so that it is destroyed first: its destructor requests a stop and joins the
  // thread while the cache is still alive.
  std::jthread run;
};

// The Instance "web" with 4 clusters of 25 nodes and 2 endpoints each, all with statuses.
Error PutInstance(World& w) {
  v1::Instance ins;
  ins.name = "web";
  ins.namespace_ = "ns";
  // Objects are created from the top down because the labels below use the uid that the instance,
  // and later each cluster, has after Create.
  if (Error err = w.api.Create(ins)) return err;
  for (int c = 0; c < 4; ++c) {
    v1::Cluster cluster;
    cluster.name = "web-c" + std::to_string(c);
    cluster.namespace_ = "ns";
    cluster.labels[v1::LabelInstance] = ins.uid;
    v1::ClusterSpec& spec = cluster.spec.emplace();
    spec.instance = "web";
    spec.name = "c" + std::to_string(c);
    if (Error err = w.api.Create(cluster)) return err;
    for (int n = 0; n < 25; ++n) {
      v1::Node node;
      node.name = cluster.name + "-n" + std::to_string(n);
      node.namespace_ = "ns";
      node.labels = {{v1::LabelInstance, ins.uid}, {v1::LabelCluster, cluster.uid}};
      node.spec.emplace().cluster = cluster.name;
      if (Error err = w.api.Create(node)) return err;
      // Status goes in with a second call, UpdateStatus, on the object that Create was given.
      // Nodes and endpoints both follow this pattern; clusters and the instance get no status
      // here.
      v1::NodeStatus& st = node.status.emplace();
      st.phase = v1::StatusPhaseOk;
      st.pod_phase = "Running";
      st.ready = true;
      st.ip = "10.0." + std::to_string(c) + "." + std::to_string(n);
      st.fqdn = node.name + ".web.ns.example";
      // Spreads the 25 nodes of a cluster over seven host names, host-0 to host-6, which all four
      // clusters share.
      st.minion = "host-" + std::to_string(n % 7);
      st.ports.push_back(v1::ProtoPort{.name = "sql", .protocol = "TCP", .port = 5432});
      if (Error err = w.api.UpdateStatus(node)) return err;
    }
    for (int e = 0; e < 2; ++e) {
      v1::Endpoint ep;
      ep.name = cluster.name + "-e" + std::to_string(e);
      ep.namespace_ = "ns";
      ep.labels = {{v1::LabelInstance, ins.uid}, {v1::LabelCluster, cluster.uid}};
      ep.spec.emplace().name = "e" + std::to_string(e);
      if (Error err = w.api.Create(ep)) return err;
      v1::EndpointStatusWithVo& st = ep.status.emplace();
      st.phase = v1::StatusPhaseOk;
      st.addresses.push_back(
          v1::EndpointAddress{.ip = "10.9.0." + std::to_string(e), .fqdn = ep.name + ".example"});
      st.ports.push_back(v1::ProtoPort{.name = "sql", .protocol = "TCP", .port = 5432});
      // Lists all 25 nodes of the cluster as backends, by short name: the entry n7 stands for the
      // Node object web-c0-n7 in the first cluster.
      for (int n = 0; n < 25; ++n)
        st.backends.push_back(v1::EndpointBackend{.node = "n" + std::to_string(n), .ready = true});
      if (Error err = w.api.UpdateStatus(ep)) return err;
    }
  }
  return {};
}

// Runs `pass` until a pass writes nothing, the cache caught up before each.
template <class F>
void Converge(World& w, F pass) {
  // At most 20 rounds. If the first pass writes three objects and the second none, the loop ends
  // after the second. The outcome of a pass is discarded, so one that fails without writing also
  // ends it; the State and Cluster benchmarks look for their ConfigMap afterwards.
  for (int i = 0; i < 20; ++i) {
    // Without this wait a pass could read objects from before its own last writes and write again,
    // or be judged on stale data.
    w.CatchUp();
    const std::size_t before = w.store.Writes().size();
    (void)pass();
    if (w.store.Writes().size() == before) return;
  }
}

void BM_ConvergedInstancePass(benchmark::State& state) {
  World w;
  // The steps run left to right and stop at the first failure, with err holding its error. The
  // objects are stored before the cache starts, so its first sync already covers them.
  if (Error err = w.Init(); err || (err = PutInstance(w)) || (err = w.StartCache())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  cs::InstanceReconciler r(w.Common());
  const kube::Request request{"ns", "web"};
  Converge(w, [&] { return r.Reconcile(request, {}); });
  // Taken after convergence, so the requests of the setup and of the settling passes stay out of
  // the average.
  const std::size_t requests = w.Requests();
  for (auto _ : state) benchmark::DoNotOptimize(r.Reconcile(request, {}));
  state.counters["requests_per_pass"] =
      static_cast<double>(w.Requests() - requests) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvergedInstancePass)->Unit(benchmark::kMicrosecond);

void BM_ConvergedStatePass(benchmark::State& state) {
  World w;
  if (Error err = w.Init(); err || (err = PutInstance(w)) || (err = w.StartCache())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  cs::InstanceReconciler ins(w.Common());
  cs::StateReconciler r(w.Common());
  const kube::Request request{"ns", "web"};
  // One round is an Instance pass followed by a State pass, and it counts as settled only if
  // neither of them wrote. The timed loop below runs the State pass alone.
  Converge(w, [&] {
    (void)ins.Reconcile(request, {});
    return r.Reconcile(request, {});
  });
  core::v1::ConfigMap cm;
  // Get returns an error that tests true on failure. Without this check a pass that never produced
  // the document could be timed as if it had encoded it.
  if (w.api.Get({"ns", "web-qel"}, cm) || !cm.data.contains("state.yaml")) {
    state.SkipWithError("no state.yaml");
    return;
  }
  // Read after the Get above, so that call is not charged to the passes.
  const std::size_t requests = w.Requests();
  for (auto _ : state) benchmark::DoNotOptimize(r.Reconcile(request, {}));
  state.counters["requests_per_pass"] =
      static_cast<double>(w.Requests() - requests) / static_cast<double>(state.iterations());
  state.counters["state_yaml_bytes"] = static_cast<double>(cm.data.at("state.yaml").size());
}
BENCHMARK(BM_ConvergedStatePass)->Unit(benchmark::kMicrosecond);

// A pod as the Node reconciler's updatable pods come out: labels, a container, a ready status.
core::v1::Pod ServicePod(const std::string& name, const std::string& ins_uid,
                         const std::string& cluster_uid, const std::string& ip) {
  core::v1::Pod pod;
  pod.name = name;
  pod.namespace_ = "ns";
  // The name label is built as the address plus ".pods.example", the form InstantResolver takes
  // apart; the two must change together.
  pod.labels = {{v1::LabelInstance, ins_uid},
                {v1::LabelCluster, cluster_uid},
                {v1::LabelDNSFQDN, ip + ".pods.example"},
                {v1::FlagPrefix + "role", "member"},
                {"upod.qel.vorn/spec.nodeName", name}};
  // Brace depth decides the JSON type here: a list made up of string-keyed pairs becomes an
  // object, and one more pair of braces around it makes an array. Dropping the extra braces around
  // the single container or port would turn its array into an object.
  pod.spec = core::v1::PodSpec(nlohmann::json{
      {"containers",
       {{{"name", "db"},
         {"image", "registry.example/db:1.2.3"},
         {"ports", {{{"name", "sql"}, {"containerPort", 5432}, {"protocol", "TCP"}}}},
         {"volumeMounts",
          {{{"name", "qel-service"}, {"mountPath", "/var/lib/qel/service"}},
           {{"name", "qel-servicecluster"}, {"mountPath", "/var/lib/qel/servicecluster"}}}}}}},
      {"nodeName", "host-1"}});
  return pod;
}
nlohmann::json ReadyStatus(const std::string& ip) {
  // Kept apart from ServicePod because the callers create the pod first and send this with
  // UpdateStatus. All four conditions are true and the address is the one given to the pod's name
  // label.
  return {{"phase", "Running"},
          {"podIP", ip},
          {"hostIP", "192.168.0.1"},
          {"conditions",
           {{{"type", "Initialized"}, {"status", "True"}},
            {{"type", "Ready"}, {"status", "True"}},
            {{"type", "ContainersReady"}, {"status", "True"}},
            {{"type", "PodScheduled"}, {"status", "True"}}}}};
}

void BM_ClusterPassPerPod(benchmark::State& state) {
  constexpr int kPods = 50;
  World w;
  if (Error err = w.Init()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  v1::Instance ins;
  ins.name = "web";
  ins.namespace_ = "ns";
  v1::Cluster cluster;
  cluster.name = "web-db";
  cluster.namespace_ = "ns";
  v1::ClusterSpec& spec = cluster.spec.emplace();
  spec.instance = "web";
  spec.topology_queries.push_back(
      v1::TopologyQuery{.name = "peers", .format = v1::TopologyFormatDict});
  // Both creates must precede the loop below, which labels the pods with the uids of the instance
  // and the cluster.
  if (w.api.Create(ins) || w.api.Create(cluster)) state.SkipWithError("create failed");
  for (int i = 0; i < kPods; ++i) {
    // One address per pod, used for both the name label and the pod's status, so the resolver's
    // answer agrees with the pod's own address. With 50 pods the last octet stays in range.
    const std::string ip = "10.1.0." + std::to_string(i);
    core::v1::Pod pod = ServicePod("web-db-" + std::to_string(i), ins.uid, cluster.uid, ip);
    if (w.api.Create(pod)) state.SkipWithError("create failed");
    pod.status = core::v1::PodStatus(ReadyStatus(ip));
    if (w.api.UpdateStatus(pod)) state.SkipWithError("status failed");
  }
  if (Error err = w.StartCache()) state.SkipWithError(err.Message().c_str());
  cs::ClusterReconciler r(w.Common(), std::make_shared<InstantResolver>());
  const kube::Request request{"ns", "web-db"};
  Converge(w, [&] { return r.Reconcile(request, {}); });
  core::v1::ConfigMap cm;
  // Confirms that the query produced its document before anything is timed. If not, the cluster is
  // read again and the reason in its status, when there is one, goes into the skip message.
  if (w.api.Get({"ns", "web-db-qel"}, cm) || !cm.data.contains("topology.yaml")) {
    v1::Cluster c;
    (void)w.api.Get({"ns", "web-db"}, c);
    const std::string why = "no topology.yaml: " + (c.status.has_value() ? c.status->reason : "");
    state.SkipWithError(why.c_str());
    return;
  }
  const std::size_t requests = w.Requests();
  for (auto _ : state) benchmark::DoNotOptimize(r.Reconcile(request, {}));
  // Counts pods, not passes: 10 passes are 500 items. The time column remains per pass, so 2,500
  // µs there corresponds to 50 µs a pod.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPods);
  state.counters["requests_per_pass"] =
      static_cast<double>(w.Requests() - requests) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClusterPassPerPod)->Unit(benchmark::kMicrosecond);

// The bytes the allocator holds for the cluster-wide pod cache, against the JSON of its pods.
void BM_PodCacheMemory(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  for (auto _ : state) {
    World w;
    if (Error err = w.Init()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    std::size_t json_bytes = 0;
    for (int i = 0; i < pods; ++i) {
      // Spreads the index over three octets so that addresses stay valid and distinct: pod 5999
      // gets 10.0.23.111.
      const std::string ip = "10." + std::to_string(i / 65536) + "." +
                             std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      // Every 100 consecutive pods share an instance uid and every 25 a cluster uid, so label
      // values repeat across pods, while the namespaces rotate through 20.
      core::v1::Pod pod = ServicePod("pod-" + std::to_string(i), "u-ins-" + std::to_string(i / 100),
                                     "u-cluster-" + std::to_string(i / 25), ip);
      pod.namespace_ = "ns-" + std::to_string(i % 20);
      if (w.api.Create(pod)) state.SkipWithError("create failed");
      pod.status = core::v1::PodStatus(ReadyStatus(ip));
      if (w.api.UpdateStatus(pod)) state.SkipWithError("status failed");
      // Measured after the status is set, so the JSON total covers the whole pod as it was stored.
      json_bytes += record::json::Marshal(pod)->size();
    }
    // A cache of its own, because the World's cache is never started here. Only this one loads the
    // pods.
    kube::CacheReader cache(w.scheme, w.api, w.quiet);
    // The baseline is read once the store is full and the cache object exists, so neither the
    // store's copies nor the setup counts as cache memory.
    const std::size_t before = ::mallinfo2().uordblks;
    if (!cache.GetInformer({"", "v1", "Pod"})) state.SkipWithError("no informer");
    // Declared after the cache it refers to, so the thread is joined before the cache is
    // destroyed, on early exits as well.
    std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
    if (cache.WaitForCacheSync({}, kube::Clock::now() + 60s)) state.SkipWithError("no sync");
    std::this_thread::sleep_for(50ms);  // the list's buffers are gone
    const std::size_t after = ::mallinfo2().uordblks;
    // Bytes gained per byte of JSON: 15 MB more in use for 10 MB of pods gives 1.5.
    state.counters["cache_bytes_per_json_byte"] =
        static_cast<double>(after - before) / static_cast<double>(json_bytes);
    state.counters["pod_json_bytes"] = static_cast<double>(json_bytes) / pods;
    // The in-memory client hands the store's texts over with their spare capacity; the REST
    // client of the process copies each item's text at its size. Both figures are given.
    std::size_t spare = 0;
    // Adds up the unused capacity of each cached text: one of 1,500 bytes in a buffer of 2,048
    // contributes 548. It runs after the second memory reading, so the list it fetches is not
    // counted.
    for (const auto& doc : (*cache.GetInformer({"", "v1", "Pod"}))->List("", {})) {
      spare += doc->capacity() - doc->size();
    }
    state.counters["cache_bytes_per_json_byte_exact_texts"] =
        static_cast<double>(after - before - spare) / static_cast<double>(json_bytes);
    run.request_stop();
  }
}
// One iteration per size, since each builds a full store and overwrites the counters. The reported
// time includes that setup and the pause, so the counters are the result to read.
BENCHMARK(BM_PodCacheMemory)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(6000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
