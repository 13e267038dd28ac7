// The back-off of a loop that retries: waits that start short and double per failure up to a cap,
// on a clock that tests can replace.
#pragma once

#include <functional>
#include <stop_token>

#include "kube/manager/workqueue.h"

namespace tessaly::kube {

// Sleeps for a duration, or until the stop token is requested, by some clock.
using SleepFn = std::function<void(std::stop_token, Duration)>;

// The waits of a retrying loop: the first is `initial`, each one after it twice the one before, up
// to `cap`, until Reset.
class Backoff {
 public:
  // `sleep` empty: the steady clock.
  Backoff(Duration initial, Duration cap, SleepFn sleep = {});

  // The wait the next Sleep takes.
  Duration Next() const noexcept { return next_; }
  // Sleeps the next wait (less when `stop` is requested), then doubles it up to the cap.
  void Sleep(std::stop_token stop);
  // Sleeps the first wait, leaving the next one as it is.
  void SleepInitial(std::stop_token stop);
  // The next wait is the first again.
  void Reset() noexcept { next_ = initial_; }

 private:
  const Duration initial_;
  const Duration cap_;
  const SleepFn sleep_;
  Duration next_;
};

}  // namespace tessaly::kube
