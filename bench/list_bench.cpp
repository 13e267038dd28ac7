// A list page of 500 out of 5,000 stored objects: ConfigMaps (two data keys of some length) and
// Pods of a realistic size (labels, annotations, an owner, two containers with environment,
// resources, probes and mounts, volumes, a status with conditions and container statuses; some
// 4 KB of JSON each), at the store and from the local API server over HTTP (kept-alive
// connection, TCP_NODELAY). The first page and the last one (reached by its continue token): a
// page costs what it hands out, not what comes before it. Wall time. Target: a page of 500 within
// 100 ms (release build).
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "bench/quiet_log.h"
#include "kube/apistore/store.h"
#include "kube/localapi/server.h"

namespace tessaly {
namespace {

// kObjects has to stay a multiple of kPage: 5000 / 500 makes ten full pages, and the benchmarks
// count on the last page holding kPage items.
constexpr int kObjects = 5000;
constexpr int kPage = 500;
constexpr int kNamespaces = 10;

std::string ConfigMap(int i) {
  return R"({"metadata":{"name":"config-)" + std::to_string(i) +
         R"(","labels":{"app":"bench","tier":"t)" + std::to_string(i % 7) +
         R"("}},"data":{"key":"a value of some length, as configuration has","other":")" +
         std::string(200, 'x') + R"("}})";
}

// Built as a tree and then written out. In these initializers a list made up only of pairs that
// start with a string becomes an object, and any other list an array, so the extra braces round
// the single port make it an array of one object.
std::string Pod(int i) {
  const std::string n = std::to_string(i);
  nlohmann::json container = {
      {"name", "app"},
      {"image", "registry.example/team/app:1.24.3"},
      {"imagePullPolicy", "IfNotPresent"},
      {"args", {"--listen=:8080", "--config=/etc/app/config.yaml", "--log-level=info"}},
      {"ports", {{{"name", "http"}, {"containerPort", 8080}, {"protocol", "TCP"}}}},
      {"env",
       {{{"name", "POD_NAME"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.name"}}}}}},
        {{"name", "POD_NAMESPACE"},
         {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.namespace"}}}}}},
        {{"name", "GOMAXPROCS"}, {"value", "2"}},
        {{"name", "FEATURE_FLAGS"}, {"value", "alpha,beta,gamma"}}}},
      {"resources",
       {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}},
        {"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}}},
      {"readinessProbe",
       {{"httpGet", {{"path", "/readyz"}, {"port", 8080}, {"scheme", "HTTP"}}},
        {"periodSeconds", 10},
        {"timeoutSeconds", 1}}},
      {"livenessProbe",
       {{"httpGet", {{"path", "/healthz"}, {"port", 8080}, {"scheme", "HTTP"}}},
        {"periodSeconds", 10},
        {"failureThreshold", 3}}},
      {"volumeMounts",
       {{{"name", "config"}, {"mountPath", "/etc/app"}, {"readOnly", true}},
        {{"name", "kube-api-access-" + n}, {"mountPath", "/var/run/secrets/kubernetes.io"}}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"}};
  // A full copy, so environment, resources, probes and mounts appear twice and add to the size;
  // only name and image differ.
  nlohmann::json sidecar = container;
  sidecar["name"] = "proxy";
  sidecar["image"] = "registry.example/mesh/proxy:1.19.0";
  const auto condition = [](const char* type) {
    return nlohmann::json{{"type", type},
                          {"status", "True"},
                          {"lastProbeTime", nullptr},
                          {"lastTransitionTime", "2026-03-01T10:00:00Z"}};
  };
  const auto status = [&](const char* name) {
    return nlohmann::json{{"name", name},
                          {"ready", true},
                          {"restartCount", 0},
                          {"image", "registry.example/team/app:1.24.3"},
                          {"imageID", "registry.example/team/app@sha256:" + std::string(64, 'a')},
                          {"containerID", "containerd://" + std::string(64, 'b')},
                          {"started", true},
                          {"state", {{"running", {{"startedAt", "2026-03-01T10:00:05Z"}}}}}};
  };
  nlohmann::json pod = {
      {"metadata",
       {{"name", "app-7d9c5b8f6d-" + n},
        {"labels",
         {{"app", "bench"}, {"pod-template-hash", "7d9c5b8f6d"}, {"tier", "t" + n.substr(0, 1)}}},
        {"annotations",
         {{"kubectl.kubernetes.io/restartedAt", "2026-03-01T09:59:00Z"},
          {"prometheus.io/scrape", "true"},
          {"prometheus.io/port", "8080"}}},
        {"ownerReferences",
         {{{"apiVersion", "apps/v1"},
           {"kind", "ReplicaSet"},
           {"name", "app-7d9c5b8f6d"},
           {"uid", "3f1e0c9a-5b7d-4e2f-9a8b-0c1d2e3f4a5b"},
           {"controller", true},
           {"blockOwnerDeletion", true}}}}}},
      {"spec",
       {{"containers", {container, sidecar}},
        {"volumes",
         {{{"name", "config"}, {"configMap", {{"name", "app-config"}, {"defaultMode", 420}}}},
          {{"name", "kube-api-access-" + n},
           {"projected",
            {{"sources",
              {{{"serviceAccountToken", {{"expirationSeconds", 3607}, {"path", "token"}}}},
               {{"configMap",
                 {{"name", "kube-root-ca.crt"},
                  {"items", {{{"key", "ca.crt"}, {"path", "ca.crt"}}}}}}}}},
             {"defaultMode", 420}}}}}},
        {"restartPolicy", "Always"},
        {"terminationGracePeriodSeconds", 30},
        {"dnsPolicy", "ClusterFirst"},
        {"serviceAccountName", "app"},
        {"nodeName", "node-" + std::to_string(i % 40)},
        {"schedulerName", "default-scheduler"},
        {"tolerations",
         {{{"key", "node.kubernetes.io/not-ready"},
           {"operator", "Exists"},
           {"effect", "NoExecute"},
           {"tolerationSeconds", 300}}}}}},
      {"status",
       {{"phase", "Running"},
        {"conditions",
         {condition("Initialized"), condition("Ready"), condition("ContainersReady"),
          condition("PodScheduled")}},
        {"hostIP", "10.0.0." + std::to_string(i % 200)},
        {"podIP", "10.244." + std::to_string(i % 250) + "." + std::to_string(i % 200)},
        {"startTime", "2026-03-01T10:00:00Z"},
        {"containerStatuses", {status("app"), status("proxy")}},
        {"qosClass", "Burstable"}}}};
  return pod.dump();
}

// The values serve as benchmark arguments and as indexes into the fixtures, so 0 must stay the
// config maps and 1 the pods.
enum class Kind { kConfigMap, kPod };

// The server is started on *store, so the order of the members matters: the server is destroyed
// before the store it serves.
struct Fixture {
  std::unique_ptr<kube::testing::Store> store;
  std::unique_ptr<kube::localapi::Server> server;
  kube::GroupVersionKind gvk;
  std::string path;
  std::string last_page;  // the continue token of the last page
};

// A store of 5,000 objects of a kind in ten namespaces, served over HTTP; created once per kind.
Fixture& FixtureOf(Kind kind) {
  // Static, so both stores last until the program ends and later benchmarks of a kind find them
  // filled. The filling has no lock, so calls must come from one thread.
  static Fixture fixtures[2];
  Fixture& f = fixtures[static_cast<int>(kind)];
  // A set store marks the fixture as made, even if its server did not start; callers that need the
  // server check for it.
  if (f.store) return f;
  kube::testing::StoreOptions options;
  options.namespaces = true;
  f.store = std::make_unique<kube::testing::Store>(options);
  for (const kube::testing::ResourceType& type : kube::localapi::DefaultKinds()) {
    (void)f.store->Serve(type);
  }
  f.gvk = kind == Kind::kPod ? kube::GroupVersionKind{"", "v1", "Pod"}
                             : kube::GroupVersionKind{"", "v1", "ConfigMap"};
  f.path = kind == Kind::kPod ? "/api/v1/pods" : "/api/v1/configmaps";
  const kube::GroupVersionKind ns_kind{"", "v1", "Namespace"};
  // The namespaces team-0 to team-9 are created before the objects that are put into them.
  for (int n = 0; n < kNamespaces; ++n) {
    (void)f.store->Create(ns_kind, "",
                          R"({"metadata":{"name":"team-)" + std::to_string(n) + R"("}})");
  }
  for (int i = 0; i < kObjects; ++i) {
    // Neighbouring objects go to different namespaces, and each namespace ends up with 500.
    const std::string ns = "team-" + std::to_string(i % kNamespaces);
    (void)f.store->Create(f.gvk, ns, kind == Kind::kPod ? Pod(i) : ConfigMap(i));
  }
  kube::localapi::ServerOptions server_options;
  server_options.logger = bench::QuietLogger();
  Result<std::unique_ptr<kube::localapi::Server>> server =
      kube::localapi::Server::Start(*f.store, server_options);
  // On failure the server stays null: the HTTP benchmark then skips, while those at the store can
  // still run.
  if (server) f.server = std::move(*server);
  // The continue token of the last page, by walking the pages once.
  if (f.server) {
    httplib::Client client("127.0.0.1", f.server->Port());
    std::string token;
    // Nine requests for ten pages: the token that comes with the ninth page is the one that opens
    // the tenth.
    for (int page = 0; page + 1 < kObjects / kPage; ++page) {
      std::string target = f.path + "?limit=" + std::to_string(kPage);
      if (!token.empty()) target += "&continue=" + token;
      httplib::Result res = client.Get(target);
      if (!res || res->status != 200) break;
      // A missing continue member reads as an empty token, which BM_ListPageHttp takes as a reason
      // to skip.
      token = nlohmann::json::parse(res->body)["metadata"].value("continue", "");
    }
    f.last_page = token;
  }
  return f;
}

// range(0): the kind; range(1): 0 for the first page, 1 for the last.
void BM_ListPageHttp(benchmark::State& state) {
  // The first benchmark of a kind pays for filling the store here, before the timing starts.
  Fixture& f = FixtureOf(static_cast<Kind>(state.range(0)));
  if (!f.server || f.last_page.empty()) {
    state.SkipWithError("no server, or no continue token");
    return;
  }
  // One client for all iterations, so that the kept connection is used again and connecting is not
  // timed with each page. Without TCP_NODELAY, small writes could be held back waiting for an
  // acknowledgement.
  httplib::Client client("127.0.0.1", f.server->Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::string target = f.path + "?limit=" + std::to_string(kPage);
  // The same token serves every iteration, as nothing changes the store in between.
  if (state.range(1) == 1) target += "&continue=" + f.last_page;
  std::size_t bytes = 0;
  for (auto _ : state) {
    httplib::Result res = client.Get(target);
    // SkipWithError does not leave the loop by itself; without the break the next line would read
    // a response that may not be there.
    if (!res || res->status != 200) {
      state.SkipWithError("a list failed");
      break;
    }
    bytes += res->body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Takes every page to be full rather than counting the items in the body.
  state.SetItemsProcessed(state.iterations() * kPage);
}
// Wall time, since the server answers on threads of its own whose work the CPU time of this thread
// would leave out.
BENCHMARK(BM_ListPageHttp)
    ->ArgNames({"pod", "last"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A page at the store: the first one, or the last one (after the item the page before ends with).
void BM_ListPageStore(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<Kind>(state.range(0)));
  kube::testing::ListPage page;
  page.limit = kPage;
  // Untimed walk to the last page: nine lists, each starting after the item the one before ended
  // with. For the first page the condition fails at once and page.after stays unset.
  for (int n = 0; state.range(1) == 1 && n + 1 < kObjects / kPage; ++n) {
    Result<kube::testing::StoreList> list = f.store->List(f.gvk, {}, page);
    if (!list || !list->more_after) break;
    page.after = list->more_after;
  }
  for (auto _ : state) {
    Result<kube::testing::StoreList> list = f.store->List(f.gvk, {}, page);
    // Holds for the last page too, because the objects divide evenly into pages.
    if (!list || list->items.size() != kPage) {
      state.SkipWithError("a list failed");
      break;
    }
    benchmark::DoNotOptimize(list->items.data());
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ListPageStore)
    ->ArgNames({"pod", "last"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The whole list of 5,000 at the store, as a list without a limit takes it.
void BM_ListAllStore(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<Kind>(state.range(0)));
  for (auto _ : state) {
    Result<kube::testing::StoreList> list = f.store->List(f.gvk, {});
    // FixtureOf drops the results of its Create calls, so it is this count that shows whether all
    // 5,000 objects were stored.
    if (!list || list->items.size() != kObjects) {
      state.SkipWithError("a list failed");
      break;
    }
    benchmark::DoNotOptimize(list->items.data());
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ListAllStore)->ArgName("pod")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
