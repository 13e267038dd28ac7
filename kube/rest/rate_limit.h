// The client's rate limit: a token bucket that holds up to `burst` tokens and gains `qps` tokens
// per second. Every request takes one; a request that finds the bucket empty waits until its token
// has come. Waiting gives up when the stop token is requested.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "utils/error/error.h"

namespace tessaly::kube::rest {

// A wait for a token given up because its stop token was requested.
inline const Error ErrRateLimitStopped =
    Error::New("stopped while waiting for the client rate limit");

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // qps 0 or less: no limit. burst below 1 is taken as 1. `now` is the clock (tests inject one).
  // With `paces`, every wait for a token is told to the paced clock (kube/client/pace.h): the
  // process's client does so, on the steady clock.
  TokenBucket(double qps, int burst, NowFn now = Clock::now, bool paces = false);

  // Takes a token and returns how long its holder must wait before using it (zero: at once).
  std::chrono::nanoseconds Reserve();
  // Reserve, then wait for the token.
  Error Wait(std::stop_token stop);

 private:
  const double qps_;
  const double burst_;
  const NowFn now_;
  const bool paces_;
  std::mutex mu_;
  double tokens_;  // may go below zero: tokens promised to waiting requests
  Clock::time_point last_;
};

}  // namespace tessaly::kube::rest
