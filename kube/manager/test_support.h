// Helpers of the manager's tests: waits with generous limits in place of timing assertions, and the
// recording logger.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "kube/manager/workqueue.h"
#include "tests/support/wait.h"

namespace tessaly::kube::manager_testing {

using log::testing::RecordingLogger;
using tessaly::testing::WaitFor;

// Get that gives up after `limit`.
inline std::optional<Request> GetWithin(WorkQueue& queue, std::chrono::milliseconds limit) {
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, limit, [] { return false; })) give_up.request_stop();
  });
  std::optional<Request> got = queue.Get(give_up.get_token());
  timer.request_stop();
  return got;
}

}  // namespace tessaly::kube::manager_testing
