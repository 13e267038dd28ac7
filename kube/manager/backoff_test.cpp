#include "kube/manager/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kube/manager/fake_clock.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using Durations = std::vector<Duration>;

// Sleeps in a thread of its own, so that the test moves the fake clock meanwhile.
void SleepAll(manager_testing::FakeClock& clock, Backoff& backoff, int n) {
  std::jthread sleeper([&] {
    for (int i = 0; i < n; ++i) backoff.Sleep({});
  });
  for (int i = 1; i <= n; ++i) {
    if (!clock.EndSleep(static_cast<std::size_t>(i))) {
      ADD_FAILURE() << "sleep " << i << " never began";
      break;
    }
  }
  clock.Advance(std::chrono::hours(24));  // ends any sleep still waiting
}

TEST(BackoffTest, DoublesUpToTheCapUntilReset) {
  struct Case {
    Duration initial, cap;
    Durations want;
  };
  const Case cases[] = {
      {10ms, 45ms, {10ms, 20ms, 40ms, 45ms, 45ms}},
      {10ms, 10ms, {10ms, 10ms, 10ms}},
      {50ms, 30ms, {50ms, 30ms, 30ms}},  // a start above the cap is waited once
  };
  for (const Case& c : cases) {
    manager_testing::FakeClock clock;
    Backoff backoff(c.initial, c.cap, clock.Sleep());
    SleepAll(clock, backoff, static_cast<int>(c.want.size()));
    EXPECT_EQ(clock.Sleeps(), c.want) << c.initial.count();
    EXPECT_EQ(backoff.Next(), c.want.back());
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), c.initial);
  }
}

TEST(BackoffTest, TheFirstWaitLeavesTheNextAndAStopEndsAWait) {
  manager_testing::FakeClock clock;
  Backoff backoff(10ms, 1s, clock.Sleep());
  SleepAll(clock, backoff, 3);
  {
    std::jthread sleeper([&] { backoff.SleepInitial({}); });
    ASSERT_TRUE(clock.EndSleep(4));
  }
  EXPECT_EQ(clock.Sleeps(), (Durations{10ms, 20ms, 40ms, 10ms}));
  EXPECT_EQ(backoff.Next(), 80ms);

  // A stop ends the wait without the clock moving; the wait still counts.
  std::stop_source stop;
  std::jthread sleeper([&] { backoff.Sleep(stop.get_token()); });
  ASSERT_TRUE(clock.WaitForSleeps(5));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(backoff.Next(), 160ms);

  // Without a clock of its own it sleeps on the steady clock, and a stop ends that too.
  Backoff steady(1h, 1h);
  std::stop_source stopped;
  stopped.request_stop();
  steady.Sleep(stopped.get_token());
  EXPECT_EQ(steady.Next(), 1h);
}

}  // namespace
}  // namespace tessaly::kube
