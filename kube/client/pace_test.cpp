#include "kube/client/pace.h"

#include <gtest/gtest.h>

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;

class PaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetClientBacklog(); }
  void TearDown() override { ResetClientBacklog(); }
};

// Overlapping waits count once, apart ones each; only the part of a wait that has begun by now
// and lies after `since` counts.
TEST_F(PaceTest, BacklogIsTheUnionOfTheWaits) {
  const PacedClock::time_point now = PacedClock::now();
  NoteClientBacklog(now - 50s, now - 40s);
  NoteClientBacklog(now - 45s, now - 30s);  // overlaps the first: together 20 s
  NoteClientBacklog(now - 20s, now - 15s);
  NoteClientBacklog(now - 16s, now - 17s);  // an empty one: nothing
  NoteClientBacklog(now - 5s, now + 60s);   // still waiting: 5 s so far

  struct Case {
    std::chrono::seconds since;  // before now
    std::chrono::seconds want;
  };
  for (const Case& c :
       {Case{60s, 30s}, Case{35s, 15s}, Case{18s, 8s}, Case{10s, 5s}, Case{2s, 2s}}) {
    SCOPED_TRACE(c.since.count());
    const auto got = ClientBacklogSince(now - c.since);
    EXPECT_GE(got, c.want);
    EXPECT_LT(got, c.want + 1s);  // the clock ran on a little while the test did
  }
}

// A wait ends when its time has passed, later by what requests waited for their tokens since it
// began; what they waited before it began does not count.
TEST_F(PaceTest, AWaitEndsLaterByTheBacklogSinceItBegan) {
  const PacedClock::time_point now = PacedClock::now();
  EXPECT_EQ(PacedDue(now - 2s, 5s), now + 3s);
  NoteClientBacklog(now - 30s, now - 20s);  // before the wait
  NoteClientBacklog(now - 1s, now + 60s);   // waiting since a second ago
  const PacedClock::time_point due = PacedDue(now - 2s, 5s);
  EXPECT_GE(due, now + 4s);
  EXPECT_LT(due, now + 5s);
}

}  // namespace
}  // namespace tessaly::kube
