// Waits that end early when a stop token is requested.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "kube/manager/workqueue.h"

namespace tessaly::kube {

// Sleeps for `d`, or until `stop` is requested.
inline void SleepFor(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// Blocks until `stop` is requested.
inline void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace tessaly::kube
