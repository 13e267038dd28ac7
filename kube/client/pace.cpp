/*
 * Keeps one mutex-guarded list of the spans in which requests waited and adds up how much of them
 * falls into a given window. NoteClientBacklog merges or appends at the back and drops old spans
 * at the front, ClientBacklogSince walks from the back, and PacedDue adds that sum to a plain
 * deadline.
 */
#include "kube/client/pace.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tessaly::kube {
namespace {

constexpr std::chrono::minutes kKept{30};
constexpr std::size_t kMostKept = 4096;

struct interval {
  PacedClock::time_point from, until;
};

// The intervals in which some request waited, merged where they overlap, oldest first.
struct backlog {
  std::mutex mu;
  std::deque<interval> kept;
};

backlog& Backlog() {
  static backlog* b = new backlog;  // never destroyed: requests may run while the process ends
  return *b;
}

std::chrono::nanoseconds Overlap(const interval& i, PacedClock::time_point from,
                                 PacedClock::time_point to) {
  const auto a = std::max(i.from, from);
  const auto b = std::min(i.until, to);
  return b > a ? std::chrono::duration_cast<std::chrono::nanoseconds>(b - a)
               : std::chrono::nanoseconds{};
}

}  // namespace

void NoteClientBacklog(PacedClock::time_point from, PacedClock::time_point until) {
  if (until <= from) return;
  backlog& b = Backlog();
  std::lock_guard lock(b.mu);
  // Touching counts as overlap: after 10 to 20 s, a wait of 20 to 25 s leaves one span of 10 to 25
  // s. A span is pushed only when it begins after the last end, so the ends rise towards the back.
  if (!b.kept.empty() && from <= b.kept.back().until) {
    b.kept.back().until = std::max(b.kept.back().until, until);
  } else {
    b.kept.push_back({from, until});
  }
  while (b.kept.size() > kMostKept || (b.kept.size() > 1 && b.kept.front().until < from - kKept)) {
    b.kept.pop_front();
  }
}

std::chrono::nanoseconds ClientBacklogSince(PacedClock::time_point since) {
  const PacedClock::time_point now = PacedClock::now();
  backlog& b = Backlog();
  std::lock_guard lock(b.mu);
  std::chrono::nanoseconds sum{};
  // Because the ends rise, the first one at or before `since` means that the older spans lie
  // outside as well.
  for (auto it = b.kept.rbegin(); it != b.kept.rend() && it->until > since; ++it) {
    sum += Overlap(*it, since, now);
  }
  return sum;
}

PacedClock::time_point PacedDue(PacedClock::time_point since, std::chrono::nanoseconds limit) {
  // The sum runs up to now, so a later call can give a later end.
  return since + limit + ClientBacklogSince(since);
}

void ResetClientBacklog() {
  backlog& b = Backlog();
  std::lock_guard lock(b.mu);
  b.kept.clear();
}

}  // namespace tessaly::kube
