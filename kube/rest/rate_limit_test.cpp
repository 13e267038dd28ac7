#include "kube/rest/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kube/client/pace.h"

namespace tessaly::kube::rest {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TokenBucket::Clock::time_point now{};
  TokenBucket::NowFn Fn() {
    return [this] { return now; };
  }
};

TEST(TokenBucket, BurstThenQpsWithinAWindow) {
  FakeClock clock;
  TokenBucket bucket(20, 30, clock.Fn());
  // 100 requests at once: when may each go?
  std::vector<std::chrono::nanoseconds> starts;
  for (int i = 0; i < 100; ++i) starts.push_back(bucket.Reserve());
  int within_one_second = 0;
  for (const auto s : starts) within_one_second += s <= 1s ? 1 : 0;
  EXPECT_EQ(within_one_second, 30 + 20);
  EXPECT_EQ(starts[29], 0ns);
  EXPECT_EQ(starts[30], 50ms);
  EXPECT_EQ(starts[99], 3500ms);
}

TEST(TokenBucket, RefillsOverTimeUpToTheBurst) {
  FakeClock clock;
  TokenBucket bucket(10, 3, clock.Fn());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.Reserve(), 0ns);
  EXPECT_EQ(bucket.Reserve(), 100ms);  // one in debt
  clock.now += 1h;                     // refills to the burst, no more
  int immediate = 0;
  for (int i = 0; i < 10; ++i) immediate += bucket.Reserve() == 0ns ? 1 : 0;
  EXPECT_EQ(immediate, 3);
  // A steady 10 per second (one each 100 ms) never waits once the debt is paid.
  clock.now += 1h;
  for (int i = 0; i < 50; ++i) {
    clock.now += 100ms;
    EXPECT_EQ(bucket.Reserve(), 0ns) << i;
  }
}

TEST(TokenBucket, NoLimitAndStoppedWaits) {
  FakeClock clock;
  TokenBucket unlimited(0, 1, clock.Fn());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.Reserve(), 0ns);

  TokenBucket slow(0.001, 1, clock.Fn());
  EXPECT_FALSE(slow.Wait({}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(Is(slow.Wait(stop.get_token()), ErrRateLimitStopped));
}

// The process's client tells the paced clock of each wait for a token; another bucket does not.
TEST(TokenBucket, APacingBucketTellsItsWaits) {
  ResetClientBacklog();
  const TokenBucket::Clock::time_point before = TokenBucket::Clock::now();
  TokenBucket quiet(1, 1);
  (void)quiet.Reserve();
  EXPECT_GT(quiet.Reserve(), 500ms);
  EXPECT_EQ(ClientBacklogSince(before), 0ns);

  TokenBucket pacing(1, 1, TokenBucket::Clock::now, /*paces=*/true);
  EXPECT_EQ(pacing.Reserve(), 0ns);  // the burst: no wait
  EXPECT_EQ(ClientBacklogSince(before), 0ns);
  EXPECT_GT(pacing.Reserve(), 500ms);
  // The wait has begun: a wait of the reconcilers ends later by it.
  EXPECT_GT(ClientBacklogSince(before), 0ns);
  EXPECT_GT(PacedDue(before, 0ns), before);
  ResetClientBacklog();
}

}  // namespace
}  // namespace tessaly::kube::rest
