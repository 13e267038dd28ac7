/*
 * Reserve does the arithmetic under the lock and returns a delay, and Wait sleeps it off outside
 * that lock, so a waiting request doesn't hold up the next reservation. A token once taken is not
 * given back, even when the wait is stopped.
 */
#include "kube/rest/rate_limit.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "kube/client/pace.h"

namespace tessaly::kube::rest {

TokenBucket::TokenBucket(double qps, int burst, NowFn now, bool paces)
    : qps_(qps),
      burst_(std::max(burst, 1)),
      now_(std::move(now)),
      paces_(paces),
      tokens_(burst_),
      last_(now_()) {}

std::chrono::nanoseconds TokenBucket::Reserve() {
  if (qps_ <= 0) return {};
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (now > last_) {
    const double gained = std::chrono::duration<double>(now - last_).count() * qps_;
    tokens_ = std::min(burst_, tokens_ + gained);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return {};
  // The debt sets the delay: at 20 qps a balance of -1 gives 50 ms and -2 gives 100 ms, so waiters
  // queue one token apart.
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(-tokens_ / qps_));
  if (paces_) NoteClientBacklog(now, now + delay);
  return delay;
}

Error TokenBucket::Wait(std::stop_token stop) {
  const std::chrono::nanoseconds delay = Reserve();
  if (delay <= std::chrono::nanoseconds::zero()) {
    return stop.stop_requested() ? ErrRateLimitStopped : Error();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only the timeout or a stop ends the wait.
  cv.wait_for(lock, stop, delay, [] { return false; });
  return stop.stop_requested() ? ErrRateLimitStopped : Error();
}

}  // namespace tessaly::kube::rest
