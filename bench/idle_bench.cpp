// Resident memory of an idle tessaly: the release binary against the local API server with every
// CRD applied and no objects, measured once all controllers run (their informers have synced).
// Reports VmRSS of the process (target: at most 16 MiB) and its threads.
//
// Figures (release build, shared 8-core machine, 3 runs each, interleaved): 21.8-22.0 MB with 61
// threads while the program exported all its functions to the dynamic linker (a 1.4 MB symbol
// table, 0.8 MB of it resident after the start); 20.9-21.2 MB without that and with two allocator
// arenas (58 per-thread arenas had touched 23 KB each; two arenas were not kept: they doubled the
// CPU of converging 1,000 Provisions in memory, 84 against 41 ms a Provision); 20.5-20.6 MB with
// the release build's unreachable functions dropped (7.1 MB of code down to 6.0 MB). What remains
// (smaps): 12.7 MB of shared libraries, most of it what libcurl brings (libcrypto 3.1 MB, libgnutls
// with p11-kit, nettle, gmp and the Kerberos and LDAP libraries some 2.5 MB, libcurl 0.6 MB), and
// libc and libstdc++ 1.6 MB each; a program that only loads the same libraries and initialises
// libcurl holds 12.4 MB; the program's own file 5.2-6.2 MB of 7.1 MB of code before that (the
// kernel maps the 64 KB around each page touched, so the start-up and the informers bring nearly
// every window, and the figure moves by 0.7 MB as the code's layout shifts); 2.5 MB anonymous
// (heap 1.1 MB, 61 thread stacks 0.8 MB: 16 informers with a watch and a dispatcher thread each, 8
// workers). With the allocator's per-thread caches off (cmd/tessaly/memory.h; 4 runs before, 3
// after, the same period): 20.43-20.56 MB before, 20.14-20.30 MB after. A periodic trim of the
// allocator (an experiment) gave back 0.07 MB measured 8 s into the idle (one run), within the
// spread: not kept. Measured with the program's file dropped from the page cache before each start
// (the file's resident share moves by 0.2 MB with how its pages were read in), 3 runs each,
// interleaved: 20.60-20.84 MB before, 20.40-20.73 MB with the CPU profiler's library loaded by the
// first profile rather than at the start (libprofiler, libunwind and liblzma: 0.23 MB); 16.9-17.3
// MB with the functions the idle process runs laid out together at the front of the code (the
// program's file 1.9-2.0 MB resident against 5.3-5.4 MB, its code 1.5 of 6.1 MB; a link by lld
// without the order left 6.5 MB of the file resident). This benchmark, the file in the page cache:
// 16.5-16.8 MB with 61 threads. What remains: libcurl with what it brings as above; libcrypto 3.1
// MB, libc and libstdc++ 1.6 MB each; 2.0-2.2 MB anonymous, over half of it the threads' allocator
// arenas and stacks (an informer's watch thread touched 16-24 KB of its stack, a dispatcher or a
// worker 8 KB, the least a thread takes; a smaller stack size would save none of it). With the
// REST client on our own HTTP/1.1 client over OpenSSL rather than libcurl (4.4 MB of libraries
// gone: libcurl, gnutls, p11-kit, nettle, gmp, Kerberos, LDAP, ssh2 and the rest) and watches read
// on their informers' threads (16 threads fewer), before the start-up order was merged: 15.2-15.8
// MB with 45 threads; with the order written again for it: 11.7-11.9 MB (3 runs) and, this
// benchmark, 11.5-11.6 MB with 45 threads.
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
