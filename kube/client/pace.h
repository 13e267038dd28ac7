// The time that this process's own requests spend waiting for the client's rate limit.
//
// A reconciler that holds a write back for a while, for the rest of what it shows to arrive (a
// pod's address, a record, its Provision's entry), waits for the cluster to act. While the client
// is at its rate limit, what it waits for is most often one of the process's own requests still
// queued behind it, and a wait bounded in plain time would end before that request is even sent:
// the write it held goes anyway, and adds to the queue. Such a wait ends later by the time that
// requests waited for their tokens meanwhile (PacedDue), and so bounds what the cluster takes, not
// what the process's own queue takes. Without a rate limit (or while it is not reached) it ends
// when its plain time has passed.
#pragma once

#include <chrono>

namespace tessaly::kube {

using PacedClock = std::chrono::steady_clock;

// A request waits for its token from `from` until `until` (the client's rate limit tells).
void NoteClientBacklog(PacedClock::time_point from, PacedClock::time_point until);

// How much of the time from `since` to now some request waited for its token. The intervals are
// kept for half an hour; an older part of the time counts as not waited.
std::chrono::nanoseconds ClientBacklogSince(PacedClock::time_point since);

// The end of a wait of `limit` that began at `since`, later by the time that requests have waited
// for their tokens since then: a wait that counts only the time the process was not held back by
// its rate limit.
PacedClock::time_point PacedDue(PacedClock::time_point since, std::chrono::nanoseconds limit);

// Forgets every interval (tests).
void ResetClientBacklog();

}  // namespace tessaly::kube
