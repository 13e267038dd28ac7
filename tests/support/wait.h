// Waits of tests with generous limits in place of timing assertions.
#pragma once

#include <chrono>
#include <thread>

namespace tessaly::testing {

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

}  // namespace tessaly::testing
