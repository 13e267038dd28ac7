#include "kube/manager/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kube/manager/test_support.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using manager_testing::GetWithin;

Request Key(const std::string& name) { return {"ns", name}; }

// A clock that moves only when told to.
struct FakeClock {
  Clock::time_point now = Clock::time_point() + 1h;
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

TEST(WorkQueue, RepeatsCoalesceAndAKeyAddedWhileProcessingComesBackOnce) {
  WorkQueue q;
  q.Add(Key("a"));
  q.Add(Key("a"));
  q.Add(Key("b"));
  q.Add(Key("a"));
  EXPECT_EQ(q.Len(), 2u);

  EXPECT_EQ(q.Get(), Key("a"));
  // While "a" is processing it is not handed out again, however often it is added.
  q.Add(Key("a"));
  q.Add(Key("a"));
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), Key("b"));
  EXPECT_EQ(q.Len(), 0u);
  q.Done(Key("b"));
  EXPECT_EQ(q.Len(), 0u);

  q.Done(Key("a"));  // queued again, once
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), Key("a"));
  q.Done(Key("a"));
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(GetWithin(q, 20ms), std::nullopt);

  // Done of a key that is not processing changes nothing.
  q.Done(Key("zzz"));
  q.Add(Key("c"));
  q.Done(Key("c"));
  EXPECT_EQ(q.Len(), 1u);
}

TEST(WorkQueue, NeverHandsOutAKeyTwiceAtOnceAndLosesNoAdd) {
  WorkQueue q;
  constexpr int kKeys = 5;
  constexpr int kAddsPerProducer = 3000;
  std::atomic<int> active[kKeys] = {};
  std::atomic<int> overlaps = 0;
  std::mutex mu;
  std::map<std::string, int> processed_after_last_add;  // per key: passes begun after its last Add

  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&](std::stop_token stop) {
      while (std::optional<Request> r = q.Get(stop)) {
        const int k = r->name[0] - 'a';
        if (active[k].fetch_add(1) != 0) ++overlaps;
        {
          std::lock_guard lock(mu);
          ++processed_after_last_add[r->name];
        }
        std::this_thread::yield();
        active[k].fetch_sub(1);
        q.Done(*r);
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kAddsPerProducer; ++i) {
          const std::string name(1, static_cast<char>('a' + (i + p) % kKeys));
          {
            std::lock_guard lock(mu);
            processed_after_last_add[name] = 0;
          }
          q.Add(Key(name));
        }
      });
    }
  }
  // Every key gets a pass that began after its last Add.
  EXPECT_TRUE(manager_testing::WaitFor([&] {
    std::lock_guard lock(mu);
    for (int k = 0; k < kKeys; ++k) {
      if (processed_after_last_add[std::string(1, static_cast<char>('a' + k))] == 0) return false;
    }
    return true;
  }));
  q.ShutDown();
  workers.clear();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(RateLimiter, PerKeyBackoffDoublesFromTheBaseUpToTheCap) {
  RateLimiterOptions o;
  o.tokens_per_second = 0;  // the bucket alone is tested below
  RateLimiter limiter(o);
  struct Case {
    int failure;  // the n-th failure in a row, from 0
    Duration want;
  };
  const Case cases[] = {
      {0, 5ms},     {1, 10ms},      {2, 20ms},     {3, 40ms},
      {10, 5120ms}, {17, 655360ms}, {18, 1000s},  // 1310.72 s is over the cap
      {19, 1000s},  {200, 1000s},   {5000, 1000s},
  };
  int failures = 0;
  for (const Case& c : cases) {
    Duration got{};
    while (failures <= c.failure) {
      got = limiter.When(Key("a"));
      ++failures;
    }
    EXPECT_EQ(got, c.want) << "failure " << c.failure;
  }
  EXPECT_EQ(limiter.NumRequeues(Key("a")), 5001);
  // Keys are counted apart; Forget starts a key again at the base.
  EXPECT_EQ(limiter.When(Key("b")), 5ms);
  limiter.Forget(Key("a"));
  EXPECT_EQ(limiter.NumRequeues(Key("a")), 0);
  EXPECT_EQ(limiter.When(Key("a")), 5ms);
  EXPECT_EQ(limiter.When(Key("b")), 10ms);
}

TEST(RateLimiter, SharedBucketOfTenPerSecondWithBurstsOfHundred) {
  FakeClock clock;
  RateLimiterOptions o;
  o.base_delay = 1ns;
  o.clock = clock.Fn();
  RateLimiter limiter(o);
  // The burst: 100 distinct keys pass with only their own back-off.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.When(Key(std::to_string(i))), 1ns) << i;
  // Then each token is a tenth of a second further away.
  EXPECT_EQ(limiter.When(Key("x1")), 100ms);
  EXPECT_EQ(limiter.When(Key("x2")), 200ms);
  EXPECT_EQ(limiter.When(Key("x3")), 300ms);
  // One second refills ten tokens; three of them were owed.
  clock.now += 1s;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(limiter.When(Key("y" + std::to_string(i))), 1ns) << i;
  EXPECT_EQ(limiter.When(Key("y7")), 100ms);
  // The bucket never holds more than the burst.
  clock.now += 1h;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.When(Key("z" + std::to_string(i))), 1ns) << i;
  EXPECT_EQ(limiter.When(Key("z100")), 100ms);
}

TEST(RateLimiter, TheLongerOfBackoffAndBucketWins) {
  FakeClock clock;
  RateLimiterOptions o;  // the defaults: 5 ms base, 10/s, burst 100
  o.clock = clock.Fn();
  RateLimiter limiter(o);
  EXPECT_EQ(limiter.When(Key("a")), 5ms);  // a token is there: the back-off counts
  for (int i = 0; i < 99; ++i) limiter.When(Key(std::to_string(i)));
  EXPECT_EQ(limiter.When(Key("b")), 100ms);  // bucket empty: 100 ms > 5 ms
  for (int i = 0; i < 10; ++i) limiter.When(Key("a"));
  clock.now += 1h;
  EXPECT_EQ(limiter.When(Key("a")), 5ms * 2048);  // 12th failure: the back-off is longer
}

TEST(WorkQueue, AddAfterHandsKeysOutInTheOrderTheyFallDue) {
  WorkQueue q;
  q.AddAfter(Key("a"), 60ms);
  q.AddAfter(Key("b"), 20ms);
  q.AddAfter(Key("c"), 40ms);
  q.AddAfter(Key("d"), 0ms);  // at once
  EXPECT_EQ(q.Len(), 1u);
  for (const char* want : {"d", "b", "c", "a"}) {
    std::optional<Request> got = GetWithin(q, 10s);
    ASSERT_TRUE(got.has_value()) << want;
    EXPECT_EQ(got->name, want);
    q.Done(*got);
  }
}

TEST(WorkQueue, AddAfterKeepsTheEarliestTimeOfAKey) {
  WorkQueue q;
  q.AddAfter(Key("soon"), 1h);
  q.AddAfter(Key("soon"), 10ms);  // earlier: replaces
  q.AddAfter(Key("late"), 1h);
  q.AddAfter(Key("late"), 2h);  // later: dropped
  std::optional<Request> got = GetWithin(q, 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "soon");
  q.Done(*got);
  EXPECT_EQ(GetWithin(q, 50ms), std::nullopt);  // "late" is an hour away, "soon" came once
}

TEST(WorkQueue, AddRateLimitedWaitsTheLimiterDelay) {
  RateLimiterOptions o;
  o.base_delay = 1ms;
  WorkQueue q(o);
  q.AddRateLimited(Key("a"));
  EXPECT_EQ(q.NumRequeues(Key("a")), 1);
  std::optional<Request> got = GetWithin(q, 10s);
  ASSERT_TRUE(got.has_value());
  q.Done(*got);
  q.Forget(Key("a"));
  EXPECT_EQ(q.NumRequeues(Key("a")), 0);
}

TEST(WorkQueue, ShutDownDrainsWhatIsQueuedAndRefusesTheRest) {
  WorkQueue q;
  q.Add(Key("a"));
  q.Add(Key("b"));
  q.AddAfter(Key("later"), 10ms);
  std::optional<Request> processing = q.Get();
  ASSERT_EQ(processing, Key("a"));
  q.Add(Key("a"));  // marked while processing: still drained after Done

  q.ShutDown();
  EXPECT_TRUE(q.ShuttingDown());
  q.Add(Key("c"));
  q.AddAfter(Key("d"), 1ms);
  q.AddRateLimited(Key("e"));

  EXPECT_EQ(q.Get(), Key("b"));
  q.Done(Key("b"));
  q.Done(Key("a"));
  EXPECT_EQ(q.Get(), Key("a"));
  q.Done(Key("a"));
  EXPECT_EQ(q.Get(), std::nullopt);  // empty and shut down: does not block
}

TEST(WorkQueue, ABlockedGetEndsOnShutDownAndOnStop) {
  {
    WorkQueue q;
    std::optional<Request> got = Key("unset");
    std::jthread waiter([&] { got = q.Get(); });
    std::this_thread::sleep_for(10ms);
    q.ShutDown();
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
  }
  {
    WorkQueue q;
    q.AddAfter(Key("a"), 1h);
    std::optional<Request> got = Key("unset");
    std::jthread waiter([&](std::stop_token stop) { got = q.Get(stop); });
    std::this_thread::sleep_for(10ms);
    waiter.request_stop();
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(q.ShuttingDown());
  }
}

struct CountingMetrics final : QueueMetrics {
  int added = 0, retried = 0, latencies = 0, works = 0;
  std::size_t depth = 0;
  void Added() override { ++added; }
  void Depth(std::size_t d) override { depth = d; }
  void Latency(Duration) override { ++latencies; }
  void WorkDuration(Duration) override { ++works; }
  void Retried() override { ++retried; }
};

TEST(WorkQueue, ReportsToItsMetrics) {
  CountingMetrics m;
  RateLimiterOptions o;
  o.base_delay = 1ms;
  WorkQueue q(o, &m);
  q.Add(Key("a"));
  q.Add(Key("a"));  // coalesced: not an add
  q.Add(Key("b"));
  EXPECT_EQ(m.added, 2);
  EXPECT_EQ(m.depth, 2u);
  std::optional<Request> a = q.Get();
  EXPECT_EQ(m.depth, 1u);
  q.Done(*a);
  q.AddRateLimited(Key("c"));
  EXPECT_EQ(m.retried, 1);
  EXPECT_EQ(m.latencies, 1);
  EXPECT_EQ(m.works, 1);
}

}  // namespace
}  // namespace tessaly::kube
