// Creates per second of the local API server over HTTP, with 100 and with 10,000 objects already
// stored and a state file: each create is saved before it is answered, so the cost of a save at
// that size is in every figure. Wall time (a create waits on the network and the disk, not only
// on this thread's CPU). The client sends without delay (TCP_NODELAY), as the REST client's
// libcurl does by default.
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/quiet_log.h"
#include "kube/apistore/store.h"
#include "kube/localapi/server.h"

namespace tessaly {
namespace {

// A state file of `n` config maps in "default" (the store's own format, as it saves it).
std::string StateWith(int n) {
  std::string objects;
  for (int i = 0; i < n; ++i) {
    if (i > 0) objects += ',';
    const std::string name = "seed-" + std::to_string(i);
    objects += R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
               R"(","namespace":"default","uid":"uid-)" + std::to_string(i) +
               R"(","resourceVersion":")" + std::to_string(i + 1) +
               R"("},"data":{"key":"a value of some length, as configuration has","other":")" +
               std::string(200, 'x') + R"("}})";
  }
  return R"({"resourceVersion":")" + std::to_string(n + 1) +
         R"(","kinds":[{"group":"","version":"v1","kind":"ConfigMap","listKind":"ConfigMapList",)"
         R"("plural":"configmaps","namespaced":true,"statusSubresource":false,)"
         R"("unconditionalUpdate":false,"objects":[)" +
         objects + "]}]}";
}

void BM_LocalApiCreate(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("localapi-bench-" + std::to_string(::getpid()) + "-" + std::to_string(state.range(0)));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string state_file = (dir / "state.json").string();
  {
    FILE* f = std::fopen(state_file.c_str(), "w");
    const std::string text = StateWith(static_cast<int>(state.range(0)));
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  kube::testing::StoreOptions options;
  options.state_file = state_file;
  options.namespaces = true;
  Result<std::unique_ptr<kube::testing::Store>> store = kube::testing::Store::Open(options);
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  for (const kube::testing::ResourceType& type : kube::localapi::DefaultKinds()) {
    (void)(*store)->Serve(type);
  }
  kube::localapi::ServerOptions server_options;
  server_options.logger = bench::QuietLogger();
  Result<std::unique_ptr<kube::localapi::Server>> server =
      kube::localapi::Server::Start(**store, server_options);
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  httplib::Client client("127.0.0.1", (*server)->Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  int n = 0;
  for (auto _ : state) {
    const std::string body =
        R"({"metadata":{"name":"new-)" + std::to_string(n++) + R"("},"data":{"key":"value"}})";
    httplib::Result res =
        client.Post("/api/v1/namespaces/default/configmaps", body, "application/json");
    if (!res || res->status != 201) {
      state.SkipWithError("a create failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (*server)->Stop();
  server->reset();
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalApiCreate)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

}  // namespace
}  // namespace tessaly
