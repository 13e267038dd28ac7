// Helpers of the manager's tests: waits with generous limits in place of timing assertions.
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

namespace tessaly::kube::manager_testing {

// A logger that keeps its records (trace and above) for the test to look at.
struct RecordingLogger {
  std::shared_ptr<log::testing::RecordingHandler> handler =
      std::make_shared<log::testing::RecordingHandler>(log::LevelTrace);
  log::Logger logger{handler};

  // The messages of the records at `level` or above.
  std::vector<std::string> Messages(log::Level level = log::LevelTrace) const {
    std::vector<std::string> out;
    for (const log::Record& r : handler->Records()) {
      if (r.level >= level) out.push_back(r.message);
    }
    return out;
  }
  // The records with this message.
  std::vector<log::Record> With(std::string_view message) const {
    std::vector<log::Record> out;
    for (const log::Record& r : handler->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // The text of attribute `key` of a record (an error's message); "<none>" when it has none.
  static std::string Attribute(const log::Record& record, std::string_view key) {
    for (const log::Attr& a : record.attrs) {
      if (a.key != key) continue;
      if (a.value.kind() == log::Value::Kind::kText) return a.value.AsText();
      if (a.value.kind() == log::Value::Kind::kError) return a.value.AsError().Message();
      return "<not text>";
    }
    return "<none>";
  }
};

// Polls `done` until it holds or `limit` has passed; its last answer.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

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
