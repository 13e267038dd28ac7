// What a busy cluster costs tessaly in memory: the release binary against the built local API
// server that holds, besides tessaly's CRDs, 20,000 pods and 5,000 ConfigMaps of other
// applications in eight namespaces, none of them tessaly's. The pods are made as a cluster makes
// them: created by the ReplicaSet controller's field manager (labels of the application, an
// owner reference to its ReplicaSet, two containers with environment, ports, resources, probes
// and mounts, volumes, tolerations, a node), then given their status by the kubelet's (conditions,
// addresses, two container statuses); the server records both in managedFields, so that a pod
// comes back at about 6 KB of JSON. The ConfigMaps are a release tool's, some 3 KB of data each.
// They are written over several kept-alive connections at once.
//
// In one run: tessaly started over the empty server (idle), over the first 10,000 pods, then over
// all the objects, and started again over them (a restart), each time measured once /readyz
// answers ok (the manager is ready only once its caches synced) and the process has idled for two
// seconds:
//   rss_mb, anon_mb           VmRSS and RssAnon of the process over all the objects (restarted)
//   peak_mb                   the most it held resident over them (VmHWM, of either start)
//   ready_s                   from the restart's exec to /readyz ok (first_ready_s: the first
//   start) rss_per_10k_pods_mb       the resident growth over the idle process per 10,000 pods
//   rss_x_cache_10k           the resident growth once the first 10,000 pods are listed, against
//                             the bytes the cache holds of them
//   cache_mb, cache_10k_mb    what the manager's informers hold (in this process: the program's
//                             manager, options and controllers over the REST client, its blocks
//                             counted by the counting allocator, less those over the empty server)
//   json_mb, pod_json_kb      the JSON of the foreign objects as the server lists them
//   seed_s                    the writes of the 25,000 objects
// TESSALY_BENCH_FOREIGN_PODS and TESSALY_BENCH_FOREIGN_CONFIGMAPS change the counts.
//
// Targets: resident memory at most 150 MiB, ready within 20 s after a restart, the resident growth
// after the first list at most 1.5 times the cache's bytes.
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_new.h"
#include "bench/quiet_log.h"
#include "cmd/tessaly/memory.h"
#include "cmd/tessaly/root.h"
#include "cmd/tessaly/run.h"
#include "kube/rest/client.h"
#include "kube/rest/config.h"
#include "tests/support/process.h"

namespace tessaly::bench {
namespace {

using namespace std::chrono_literals;
namespace t = tessaly::testing;
using Clock = std::chrono::steady_clock;

// The allocator as the program sets it up, before the first thread.
const bool kAllocatorSetUp = (cmd::SetUpAllocator(), true);

constexpr int kNamespaces = 8;
constexpr int kWriters = 8;  // connections writing at once
constexpr double kMiB = 1024.0 * 1024.0;

// The integer in environment variable `name`, or `fallback`.
int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 && value < 10000000 ? static_cast<int>(value) : fallback;
}

std::string Namespace(int i) { return "team-" + std::to_string(i % kNamespaces); }

// The application a pod or ConfigMap belongs to: 40 of them in each namespace, each with its
// ReplicaSet.
constexpr int kApps = 40;
int AppOf(int i) { return i / kNamespaces % kApps; }
std::string App(int i) { return "app-" + std::to_string(AppOf(i)); }
std::string Hash(int i) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", 0x5d9c7b8fu + static_cast<unsigned>(i) * 7919u);
  return hash;
}
std::string ReplicaSet(int i) { return App(i) + "-" + Hash(AppOf(i)); }
std::string PodName(int i) { return ReplicaSet(i) + "-p" + std::to_string(i); }

// The server serves no ReplicaSets, and its garbage collector, which goes by the owner's uid
// alone, removes a pod whose owner is not there: each ReplicaSet a pod's owner reference names has
// a small ConfigMap of its name standing in for it, whose uid the reference carries.
// Namespace * kApps + app -> uid.
std::vector<std::string>& OwnerUids() {
  static std::vector<std::string> uids(kNamespaces * kApps);
  return uids;
}
const std::string& OwnerUid(int i) { return OwnerUids()[i % kNamespaces * kApps + AppOf(i)]; }

nlohmann::json Container(const std::string& name, const std::string& image, int port, int i) {
  return {
      {"name", name},
      {"image", image},
      {"imagePullPolicy", "IfNotPresent"},
      {"args",
       {"--listen=:" + std::to_string(port), "--config=/etc/app/config.yaml", "--log-level=info"}},
      {"ports", {{{"name", "http"}, {"containerPort", port}, {"protocol", "TCP"}}}},
      {"env",
       {{{"name", "POD_NAME"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.name"}}}}}},
        {{"name", "DATABASE_URL"},
         {"valueFrom", {{"secretKeyRef", {{"name", App(i) + "-db"}, {"key", "url"}}}}}},
        {{"name", "FEATURE_FLAGS"}, {"value", "checkout-v2,search-beta,fast-cart"}}}},
      {"resources",
       {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}},
        {"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}}},
      {"readinessProbe",
       {{"httpGet", {{"path", "/readyz"}, {"port", port}, {"scheme", "HTTP"}}},
        {"periodSeconds", 10},
        {"failureThreshold", 3}}},
      {"volumeMounts",
       {{{"name", "config"}, {"mountPath", "/etc/app"}, {"readOnly", true}},
        {{"name", "kube-api-access-" + Hash(i + 3).substr(0, 5)},
         {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"},
         {"readOnly", true}}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"}};
}

// A pod as the ReplicaSet controller creates it (no status).
std::string PodCreate(int i) {
  const std::string app = App(i);
  nlohmann::json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", PodName(i)},
        {"generateName", ReplicaSet(i) + "-"},
        {"namespace", Namespace(i)},
        {"labels",
         {{"app.kubernetes.io/name", app},
          {"app.kubernetes.io/instance", app + "-prod"},
          {"app.kubernetes.io/part-of", "shop"},
          {"pod-template-hash", Hash(AppOf(i))}}},
        {"annotations",
         {{"kubectl.kubernetes.io/restartedAt", "2026-03-01T09:59:00Z"},
          {"prometheus.io/scrape", "true"},
          {"prometheus.io/port", "9090"}}},
        {"ownerReferences",
         {{{"apiVersion", "apps/v1"},
           {"kind", "ReplicaSet"},
           {"name", ReplicaSet(i)},
           {"uid", OwnerUid(i)},
           {"controller", true},
           {"blockOwnerDeletion", true}}}}}},
      {"spec",
       {{"containers", {Container("app", "registry.example/shop/" + app + ":1.24.3", 8080, i)}},
        {"volumes",
         {{{"name", "config"}, {"configMap", {{"name", app + "-config"}, {"defaultMode", 420}}}},
          {{"name", "kube-api-access-" + Hash(i + 3).substr(0, 5)},
           {"projected",
            {{"sources",
              {{{"serviceAccountToken", {{"expirationSeconds", 3607}, {"path", "token"}}}},
               {{"configMap",
                 {{"name", "kube-root-ca.crt"},
                  {"items", {{{"key", "ca.crt"}, {"path", "ca.crt"}}}}}}},
               {{"downwardAPI",
                 {{"items",
                   {{{"path", "namespace"},
                     {"fieldRef",
                      {{"apiVersion", "v1"}, {"fieldPath", "metadata.namespace"}}}}}}}}}}},
             {"defaultMode", 420}}}}}},
        {"restartPolicy", "Always"},
        {"terminationGracePeriodSeconds", 30},
        {"dnsPolicy", "ClusterFirst"},
        {"serviceAccountName", app},
        {"serviceAccount", app},
        {"nodeName", "node-" + std::to_string(i % 60) + ".pool-a.example"},
        {"securityContext", {{"fsGroup", 2000}, {"runAsUser", 1000}}},
        {"schedulerName", "default-scheduler"},
        {"priority", 0},
        {"enableServiceLinks", true},
        {"preemptionPolicy", "PreemptLowerPriority"},
        {"tolerations",
         {{{"key", "node.kubernetes.io/not-ready"},
           {"operator", "Exists"},
           {"effect", "NoExecute"},
           {"tolerationSeconds", 300}},
          {{"key", "node.kubernetes.io/unreachable"},
           {"operator", "Exists"},
           {"effect", "NoExecute"},
           {"tolerationSeconds", 300}}}}}}};
  return pod.dump();
}

// The status the kubelet writes once the pod runs (a merge patch of the status subresource).
std::string PodStatus(int i) {
  const auto condition = [](const char* type) {
    return nlohmann::json{{"type", type},
                          {"status", "True"},
                          {"lastProbeTime", nullptr},
                          {"lastTransitionTime", "2026-03-01T10:00:07Z"}};
  };
  const auto container = [&](const std::string& name, const std::string& image) {
    return nlohmann::json{
        {"name", name},
        {"ready", true},
        {"restartCount", 0},
        {"image", image},
        {"imageID", image.substr(0, image.find(':')) + "@sha256:" + std::string(64, 'a')},
        {"containerID", "containerd://" + std::string(56, 'b') + Hash(i).substr(0, 8)},
        {"started", true},
        {"state", {{"running", {{"startedAt", "2026-03-01T10:00:05Z"}}}}},
        {"lastState", nlohmann::json::object()}};
  };
  const std::string ip = "10.244." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
  nlohmann::json status = {
      {"status",
       {{"phase", "Running"},
        {"conditions",
         {condition("PodReadyToStartContainers"), condition("Initialized"), condition("Ready"),
          condition("ContainersReady"), condition("PodScheduled")}},
        {"hostIP", "10.0." + std::to_string(i % 60) + ".10"},
        {"hostIPs", {{{"ip", "10.0." + std::to_string(i % 60) + ".10"}}}},
        {"podIP", ip},
        {"podIPs", {{{"ip", ip}}}},
        {"startTime", "2026-03-01T10:00:00Z"},
        {"containerStatuses", {container("app", "registry.example/shop/" + App(i) + ":1.24.3")}},
        {"qosClass", "Burstable"}}}};
  return status.dump();
}

// A release tool's ConfigMap: a configuration file of some 3 KB and two small keys.
std::string ConfigMapCreate(int i) {
  std::string file = "# generated\n";
  for (int line = 0; file.size() < 3000; ++line) {
    file += "section" + std::to_string(line / 8) + ".key" + std::to_string(line) + " = value-" +
            std::to_string((i * 31 + line) % 9973) + " # what the setting does\n";
  }
  nlohmann::json cm = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata",
       {{"name", App(i) + "-config-" + std::to_string(i)},
        {"namespace", Namespace(i)},
        {"labels",
         {{"app.kubernetes.io/name", App(i)},
          {"app.kubernetes.io/managed-by", "Helm"},
          {"helm.sh/chart", "shop-4.2.0"}}},
        {"annotations",
         {{"meta.helm.sh/release-name", "shop"},
          {"meta.helm.sh/release-namespace", Namespace(i)}}}}},
      {"data", {{"app.conf", file}, {"LOG_LEVEL", "info"}, {"REGION", "eu-west-1"}}}};
  return cm.dump();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds tick = 100ms) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(tick);
  }
  return true;
}

// A size field of /proc/<pid>/status in bytes.
double StatusBytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Runs `write(i)` for i in [from, to) over kWriters connections at once; false when one failed.
bool Parallel(int port, int from, int to, const std::function<bool(httplib::Client&, int)>& write) {
  std::atomic<int> next{from};
  std::atomic<bool> ok{true};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = next++; i < to && ok; i = next++) {
        if (!write(client, i)) ok = false;
      }
    });
  }
  writers.clear();
  return ok;
}

// A write answered as done; else false, with the answer on standard error (once).
bool Done(const httplib::Result& res, int want) {
  if (res && (res->status == want || (want == 201 && res->status == 200))) return true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr, "a write failed: %s\n",
                 res ? (std::to_string(res->status) + " " + res->body.substr(0, 600)).c_str()
                     : httplib::to_string(res.error()).c_str());
  }
  return false;
}
bool Created(const httplib::Result& res) { return Done(res, 201); }

// The stand-ins of the ReplicaSets (see OwnerUids), their uids noted.
bool SeedOwners(int port) {
  return Parallel(port, 0, kNamespaces * kApps, [](httplib::Client& c, int n) {
    const int ns = n / kApps, app = n % kApps;
    const int pod = app * kNamespaces + ns;  // a pod index of that namespace and application
    httplib::Result res = c.Post(
        "/api/v1/namespaces/" + Namespace(ns) + "/configmaps?fieldManager=kube-controller-manager",
        nlohmann::json{
            {"metadata",
             {{"name", ReplicaSet(pod)}, {"labels", {{"app.kubernetes.io/name", App(pod)}}}}}}
            .dump(),
        "application/json");
    if (!Created(res)) return false;
    OwnerUids()[n] = nlohmann::json::parse(res->body)["metadata"].value("uid", "");
    return !OwnerUids()[n].empty();
  });
}

bool SeedPods(int port, int from, int to) {
  return Parallel(port, from, to, [](httplib::Client& c, int i) {
    const std::string ns = Namespace(i);
    httplib::Result made =
        c.Post("/api/v1/namespaces/" + ns + "/pods?fieldManager=kube-controller-manager",
               PodCreate(i), "application/json");
    if (!Created(made)) return false;

    httplib::Result res =
        c.Patch("/api/v1/namespaces/" + ns + "/pods/" + PodName(i) + "/status?fieldManager=kubelet",
                PodStatus(i), "application/merge-patch+json");
    return Done(res, 200);
  });
}

bool SeedConfigMaps(int port, int count) {
  return Parallel(port, 0, count, [](httplib::Client& c, int i) {
    return Created(c.Post("/api/v1/namespaces/" + Namespace(i) + "/configmaps?fieldManager=helm",
                          ConfigMapCreate(i), "application/json"));
  });
}

// The JSON bytes and number of the items of a kind, as the server lists them (pages of 500).
std::pair<double, double> ListedJson(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  double bytes = 0, items = 0;
  std::string token;
  do {
    std::string target = path + "?limit=500";
    if (!token.empty()) target += "&continue=" + httplib::detail::encode_query_param(token);
    httplib::Result res = client.Get(target);
    if (!res || res->status != 200) return {0, 0};
    nlohmann::json list = nlohmann::json::parse(res->body);
    for (const nlohmann::json& item : list["items"]) {
      bytes += static_cast<double>(item.dump().size());

      items += 1;
    }
    token = list["metadata"].value("continue", "");
  } while (!token.empty());
  return {bytes, items};
}

// The process's registry of kinds and settings store, set up once.
cmd::Process& TheProcess() {
  static cmd::Process* process = [] {
    auto* p = new cmd::Process;
    cmd::Initialise(*p);
    return p;
  }();
  return *process;
}

// The bytes the program's manager holds once its caches synced over the server: its options and
// controllers as the run step sets them up, over a REST client without a rate limit; counted
// blocks only (the informers' copies, their indexes and what the controllers keep).
std::optional<double> ManagerBytes(const std::string& kubeconfig) {
  cmd::Process& process = TheProcess();
  settings::Store& store = process.cli->Store();
  store.Set("leaderelection-enabled", false);
  store.Set("webhooks-enabled", false);
  store.SetString("metrics-address", "0");
  store.SetString("health-address", "0");
  store.SetString("domain", "cluster.local");
  Result<kube::rest::Config> config = kube::rest::LoadKubeconfig({kubeconfig});
  if (!config) return std::nullopt;
  config->qps = 0;
  const log::Logger quiet = QuietLogger();
  CountAllocations(true);
  const double before = static_cast<double>(LiveBytes());
  std::optional<double> held;
  {
    Result<std::unique_ptr<kube::rest::RestClient>> client =
        kube::rest::RestClient::New(process.scheme, *config);
    if (!client) return std::nullopt;
    Result<kube::Options> options = cmd::managerOptions(store, "tessaly", {}, quiet, nullptr);
    if (!options) return std::nullopt;
    Result<std::unique_ptr<kube::Manager>> manager =
        kube::Manager::New(**client, **client, std::move(*options));
    if (!manager) return std::nullopt;
    cmd::Controllers controllers;
    if (cmd::setupControllers(store, **manager, quiet, nullptr, controllers)) return std::nullopt;
    std::jthread run([&](std::stop_token stop) { (void)(*manager)->Start(stop); });
    std::stop_source never;
    // The controllers made their informers as they were set up.
    const bool synced =
        !(*manager)->GetCache().WaitForCacheSync(never.get_token(), kube::Clock::now() + 120s);
    if (synced) {
      std::this_thread::sleep_for(2s);  // the event threads hand over the added objects
      held = static_cast<double>(LiveBytes()) - before;
    }
    run.request_stop();
  }
  CountAllocations(false);
  return held;
}

struct Started {
  std::optional<t::BackgroundProcess> process;
  double ready_seconds = 0;
  double rss = 0, anon = 0;
  double peak = 0;  // VmHWM: the most it held resident
};

// tessaly started over the server, measured once ready and idle for two seconds, then stopped.
Result<Started> StartTessaly(const std::string& dir, const std::string& kubeconfig, int run) {
  const int health_port = t::FreeLoopbackPort();
  Started s;
  const auto start = Clock::now();
  Result<t::BackgroundProcess> started = t::BackgroundProcess::Start(
      {.program = TESSALY_BINARY,
       .args = {"--kubeconfig", kubeconfig, "--metrics-address", "0", "--health-address",
                "127.0.0.1:" + std::to_string(health_port), "--webhooks-enabled=false",
                "--leaderelection-enabled=false", "--domain", "cluster.local",
                "--nameserver-address", "127.0.0.1", "--log-level", "info"}},
      dir + "/tessaly-" + std::to_string(run) + ".log");
  if (!started) return Fail(started.error());
  s.process.emplace(std::move(*started));
  httplib::Client health("127.0.0.1", health_port);
  health.set_connection_timeout(1s);
  const bool ready = WaitFor(
      [&] {
        if (!s.process->Running()) return true;
        httplib::Result res = health.Get("/readyz");
        return res && res->status == 200;
      },
      120s, 20ms);
  s.ready_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ready || !s.process->Running()) {
    return Fail(Error::New("tessaly was not ready (log: " + dir + "/tessaly-" +
                           std::to_string(run) + ".log)"));
  }
  std::this_thread::sleep_for(2s);  // idle
  s.rss = StatusBytes(s.process->pid(), "VmRSS");
  s.anon = StatusBytes(s.process->pid(), "RssAnon");
  s.peak = StatusBytes(s.process->pid(), "VmHWM");
  s.process->Stop(SIGTERM, 20s);
  s.process.reset();
  return s;
}

void BM_TessalyOverForeignObjects(benchmark::State& state) {
  const int pods = EnvInt("TESSALY_BENCH_FOREIGN_PODS", 20000);
  const int config_maps = EnvInt("TESSALY_BENCH_FOREIGN_CONFIGMAPS", 5000);
  const int first_pods = pods / 2;
  t::TempDir dir;
  const int api_port = t::FreeLoopbackPort();
  const std::string kubeconfig = dir.path() + "/kubeconfig";
  Result<t::BackgroundProcess> api = t::BackgroundProcess::Start(
      {.program = LOCALAPI_BINARY,
       .args = {"--listen", "127.0.0.1:" + std::to_string(api_port), "--address-file",
                dir.path() + "/address", "--kubeconfig", kubeconfig, "--log-level", "error"}},
      dir.path() + "/localapi.log");
  if (!api || !WaitFor([&] { return !t::ReadWholeFile(dir.path() + "/address").empty(); }, 20s)) {
    return state.SkipWithError("the local API server did not start");
  }
  Result<t::ProcessResult> applied = t::RunProcess(
      {.program = KUBECTL_BINARY,
       .args = {"--kubeconfig", kubeconfig, "apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR},
       .env = {{"HOME", dir.path()}},
       .timeout = 60s});
  if (!applied || applied->exit_code != 0) return state.SkipWithError("kubectl apply failed");
  {
    httplib::Client client("127.0.0.1", api_port);
    for (int n = 0; n < kNamespaces; ++n) {
      if (!Created(client.Post("/api/v1/namespaces",
                               R"({"metadata":{"name":")" + Namespace(n) + R"("}})",
                               "application/json"))) {
        return state.SkipWithError("a namespace was not created");
      }
    }
  }
  if (!SeedOwners(api_port)) return state.SkipWithError("the pods' owners were not created");
  for (auto _ : state) {
    Result<Started> idle = StartTessaly(dir.path(), kubeconfig, 0);
    if (!idle) return state.SkipWithError(idle.error().Message().c_str());
    const std::optional<double> idle_bytes = ManagerBytes(kubeconfig);

    auto seed_start = Clock::now();
    if (!SeedPods(api_port, 0, first_pods)) return state.SkipWithError("seeding the pods failed");
    double seed_seconds = std::chrono::duration<double>(Clock::now() - seed_start).count();
    Result<Started> half = StartTessaly(dir.path(), kubeconfig, 1);
    if (!half) return state.SkipWithError(half.error().Message().c_str());
    const std::optional<double> half_bytes = ManagerBytes(kubeconfig);

    seed_start = Clock::now();
    if (!SeedPods(api_port, first_pods, pods) || !SeedConfigMaps(api_port, config_maps)) {
      return state.SkipWithError("seeding the objects failed");
    }
    seed_seconds += std::chrono::duration<double>(Clock::now() - seed_start).count();
    Result<Started> full = StartTessaly(dir.path(), kubeconfig, 2);
    if (!full) return state.SkipWithError(full.error().Message().c_str());
    Result<Started> again = StartTessaly(dir.path(), kubeconfig, 3);
    if (!again) return state.SkipWithError(again.error().Message().c_str());
    const std::optional<double> full_bytes = ManagerBytes(kubeconfig);
    if (!idle_bytes || !half_bytes || !full_bytes) {
      return state.SkipWithError("the manager in this process did not sync");
    }

    const auto [pod_json, pod_items] = ListedJson(api_port, "/api/v1/pods");
    const auto [cm_json, cm_items] = ListedJson(api_port, "/api/v1/configmaps");
    auto& c = state.counters;
    c["pods"] = pod_items;
    c["configmaps"] = cm_items;
    c["seed_s"] = seed_seconds;
    c["json_mb"] = (pod_json + cm_json) / kMiB;
    c["pod_json_kb"] = pod_items == 0 ? 0 : pod_json / pod_items / 1024;
    c["cm_json_kb"] = cm_items == 0 ? 0 : cm_json / cm_items / 1024;
    c["idle_rss_mb"] = idle->rss / kMiB;
    c["rss_10k_mb"] = half->rss / kMiB;
    c["first_rss_mb"] = full->rss / kMiB;
    c["rss_mb"] = again->rss / kMiB;
    c["anon_mb"] = again->anon / kMiB;
    c["peak_mb"] = std::max(full->peak, again->peak) / kMiB;
    c["first_ready_s"] = full->ready_seconds;
    c["ready_s"] = again->ready_seconds;
    c["rss_per_10k_pods_mb"] = (half->rss - idle->rss) / kMiB * 10000 / first_pods;
    const double cache_half = *half_bytes - *idle_bytes;
    const double cache_full = *full_bytes - *idle_bytes;
    c["cache_10k_mb"] = cache_half / kMiB;
    c["cache_mb"] = cache_full / kMiB;
    c["cache_x_json"] = cache_full / (pod_json + cm_json);
    c["rss_x_cache_10k"] = cache_half <= 0 ? 0 : (half->rss - idle->rss) / cache_half;
    c["anon_x_cache_10k"] = cache_half <= 0 ? 0 : (half->anon - idle->anon) / cache_half;
  }
  api->Stop(SIGTERM, 10s);
}
BENCHMARK(BM_TessalyOverForeignObjects)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tessaly::bench
