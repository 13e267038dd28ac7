/*
 * Takes the waits of a retry loop through the given sleep function, or SleepFor when that is
 * empty; 10 ms with a 45 ms cap gives 10, 20, 40, 45, 45.
 */
#include "kube/manager/backoff.h"

#include <algorithm>
#include <utility>

#include "kube/manager/wait.h"

namespace tessaly::kube {

Backoff::Backoff(Duration initial, Duration cap, SleepFn sleep)
    : initial_(initial),
      cap_(cap),
      sleep_(sleep ? std::move(sleep)
                   : SleepFn([](std::stop_token stop, Duration d) { SleepFor(stop, d); })),
      next_(initial) {}

void Backoff::Sleep(std::stop_token stop) {
  sleep_(stop, next_);
  next_ = std::min(next_ * 2, cap_);
}

void Backoff::SleepInitial(std::stop_token stop) { sleep_(stop, initial_); }

}  // namespace tessaly::kube
