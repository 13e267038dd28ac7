// Resident memory of an idle tessaly: the release binary against the local API server with every
// CRD applied and no objects, measured once all controllers run (their informers have synced).
// Reports VmRSS of the process (target: at most 16 MiB) and its threads.
// Measured figures: bench/NOTES.md.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace t = tessaly::testing;

// A field of /proc/<pid>/status ("VmRSS", "Threads") as a number (kB for sizes).
double StatusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void BM_IdleResidentMemory(benchmark::State& state) {
  t::TempDir dir;
  const int api_port = t::FreeLoopbackPort();
  const int metrics_port = t::FreeLoopbackPort();
  const std::string kubeconfig = dir.path() + "/kubeconfig";
  tessaly::Result<t::BackgroundProcess> api = t::BackgroundProcess::Start(
      {.program = LOCALAPI_BINARY,
       .args = {"--listen", "127.0.0.1:" + std::to_string(api_port), "--address-file",
                dir.path() + "/address", "--kubeconfig", kubeconfig}},
      dir.path() + "/localapi.log");
  if (!api || !WaitFor([&] { return !t::ReadWholeFile(dir.path() + "/address").empty(); }, 20s)) {
    state.SkipWithError("the local API server did not start");
    return;
  }
  tessaly::Result<t::ProcessResult> applied = t::RunProcess(
      {.program = KUBECTL_BINARY,
       .args = {"--kubeconfig", kubeconfig, "apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR},
       .env = {{"HOME", dir.path()}},
       .timeout = 60s});
  if (!applied || applied->exit_code != 0) {
    state.SkipWithError("kubectl apply of the CRDs failed");
    return;
  }
  for (auto _ : state) {
    tessaly::Result<t::BackgroundProcess> tessaly = t::BackgroundProcess::Start(
        {.program = TESSALY_BINARY,
         .args = {"--kubeconfig", kubeconfig, "--metrics-address",
                  "127.0.0.1:" + std::to_string(metrics_port), "--health-address", "0",
                  "--webhooks-enabled=false", "--domain", "cluster.local", "--nameserver-address",
                  "127.0.0.1", "--log-level", "info"}},
        dir.path() + "/tessaly.log");
    if (!tessaly) {
      state.SkipWithError("tessaly did not start");
      return;
    }
    // The controllers start once every informer they need has synced: all eight workers.
    const bool synced = WaitFor(
        [&] {
          const std::string log = t::ReadWholeFile(dir.path() + "/tessaly.log");
          std::size_t n = 0;
          for (auto at = log.find("starting worker"); at != std::string::npos;
               at = log.find("starting worker", at + 1)) {
            n += 1;
          }
          return n == 8;
        },
        30s);
    if (!synced) {
      state.SkipWithError("the controllers did not start");
      return;
    }
    std::this_thread::sleep_for(2s);  // idle
    state.counters["rss_mb"] = StatusField(tessaly->pid(), "VmRSS") / 1024.0;
    state.counters["threads"] = StatusField(tessaly->pid(), "Threads");
    tessaly->Stop(SIGTERM, 20s);
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
