// A clock for the manager's tests (the back-off's waits, the leader lease's renewals): it moves
// only when the test moves it, so a test of waits and deadlines neither sleeps on wall time nor
// depends on the machine's speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "kube/manager/backoff.h"

namespace tessaly::kube::manager_testing {

class FakeClock {
 public:
  // The clock as a SleepFn: a sleep notes its duration and returns once the clock has been moved
  // past its end, or when its stop token is requested.
  SleepFn Sleep() {
    return [this](std::stop_token stop, Duration d) {
      std::unique_lock lock(mu_);
      sleeps_.push_back(d);
      cv_.notify_all();
      const Duration end = now_ + d;
      cv_.wait(lock, stop, [&] { return now_ >= end; });
    };
  }
  // The clock's time, as a steady clock's, and the clock as a function giving it.
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return Clock::time_point(now_);
  }
  std::function<Clock::time_point()> NowFn() {
    return [this] { return Now(); };
  }
  // Moves the clock on, ending the sleeps it passes the end of.
  void Advance(Duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    cv_.notify_all();
  }
  // Waits (up to 20 s of wall time) until `n` sleeps have begun; whether they have.
  bool WaitForSleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_.size() >= n; });
  }
  // Once `n` sleeps have begun, advances by the duration of the n-th (ending it when it is the
  // only one sleeping); whether they have begun.
  bool EndSleep(std::size_t n) {
    if (!WaitForSleeps(n)) return false;
    Advance(Sleeps().at(n - 1));
    return true;
  }
  // The durations of the sleeps begun so far, in order.
  std::vector<Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Duration now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace tessaly::kube::manager_testing
