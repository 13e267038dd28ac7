// Work queue throughput: adds per second of new keys, of keys already queued (coalesced), and the
// full cycle of a worker (Add, Get, Done), single-threaded and with producers racing one worker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kube/manager/workqueue.h"

namespace {

using tessaly::kube::Request;
using tessaly::kube::WorkQueue;

std::vector<Request> Keys(std::size_t n) {
  std::vector<Request> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back({"ns", "object-" + std::to_string(i)});
  return keys;
}

// Adds of distinct keys into a queue that a worker does not drain: the queue grows to 10k keys,
// then starts over.
void BM_AddNewKeys(benchmark::State& state) {
  const std::vector<Request> keys = Keys(10000);
  auto queue = std::make_unique<WorkQueue>();
  std::size_t i = 0;
  for (auto _ : state) {
    queue->Add(keys[i]);
    if (++i == keys.size()) {
      state.PauseTiming();
      queue = std::make_unique<WorkQueue>();
      i = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddNewKeys);

// Adds of keys that are queued already: what a burst of events for the same objects costs.
void BM_AddQueuedKeys(benchmark::State& state) {
  const std::vector<Request> keys = Keys(1000);
  WorkQueue queue;
  for (const Request& key : keys) queue.Add(key);
  std::size_t i = 0;
  for (auto _ : state) {
    queue.Add(keys[i]);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddQueuedKeys);

// One key through the whole cycle a worker sees: Add, Get, Done.
void BM_AddGetDone(benchmark::State& state) {
  const std::vector<Request> keys = Keys(1000);
  WorkQueue queue;
  std::size_t i = 0;
  for (auto _ : state) {
    queue.Add(keys[i]);
    std::optional<Request> got = queue.Get();
    queue.Done(*got);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddGetDone);

// Producers (the informers' event threads) add while one worker takes keys: adds per second under
// contention for the queue's lock. Each producer adds 200k keys out of 10k distinct ones.
void BM_ProducersAndOneWorker(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kAddsPerProducer = 200000;
  const std::vector<Request> keys = Keys(10000);
  for (auto _ : state) {
    WorkQueue queue;
    std::atomic<std::size_t> taken = 0;
    std::jthread worker([&](std::stop_token stop) {
      while (std::optional<Request> key = queue.Get(stop)) {
        queue.Done(*key);
        taken.fetch_add(1, std::memory_order_relaxed);
      }
    });
    {
      std::vector<std::jthread> threads;
      for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
          for (int i = 0; i < kAddsPerProducer; ++i) {
            queue.Add(keys[(static_cast<std::size_t>(i) * 7 + p) % keys.size()]);
          }
        });
      }
    }
    queue.ShutDown();
    worker.join();
    state.counters["reconciles"] = static_cast<double>(taken.load());
  }
  state.SetItemsProcessed(state.iterations() * producers * kAddsPerProducer);
}
BENCHMARK(BM_ProducersAndOneWorker)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
