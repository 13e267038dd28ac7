// The work queue of a controller and the rate limiter behind its retries.
//
// WorkQueue holds reconcile requests (namespace/name) with these rules:
//   - a key is handed out by Get to one caller at a time: until Done(key) it is "processing" and
//   not
//     handed out again;
//   - adding a key that is already queued does nothing (repeats coalesce);
//   - adding a key while it is processing marks it, and Done puts it back into the queue once, so a
//     change seen during a reconcile is reconciled again afterwards;
//   - AddAfter(key, delay) adds the key when the delay has passed (an earlier pending time of the
//     same key wins; a later one is dropped), AddRateLimited(key) adds it after the rate limiter's
//     delay, Forget(key) resets the key's failure count;
//   - ShutDown refuses further adds and drops the pending delayed keys; Get still hands out what is
//     queued (the queue drains) and returns nullopt once it is empty. Get(stop) also returns
//     nullopt as soon as `stop` is requested.
//
// RateLimiter gives the delay of a retry: the longer of a per-key exponential back-off (base·2^n
// for the n-th failure since the last Forget, capped) and the wait for a token of a bucket shared
// by all keys (tokens refill at a fixed rate up to the burst size; a token taken from an empty
// bucket is a reservation in the future).
//
// Everything is safe for concurrent use. Add of a queued key takes one lock and allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "kube/client/client.h"

namespace tessaly::kube {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

struct RequestHash {
  std::size_t operator()(const Request& r) const noexcept;
};

struct RateLimiterOptions {
  Duration base_delay = std::chrono::milliseconds(5);  // the first retry of a key
  Duration max_delay = std::chrono::seconds(1000);     // the cap of the per-key back-off
  double tokens_per_second = 10;                       // shared bucket: refill rate
  int burst = 100;                                     // shared bucket: size
  // The time source; the steady clock when empty (tests inject their own).
  std::function<Clock::time_point()> clock;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimiterOptions options = {});

  // The delay before the next retry of `key`; counts one more failure of it and takes a token.
  Duration When(const Request& key);
  // Forgets the failures of `key`: its next delay is the base delay again.
  void Forget(const Request& key);
  // The failures counted for `key` since it was last forgotten.
  int NumRequeues(const Request& key) const;

 private:
  Duration Backoff(int failures) const;

  RateLimiterOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<Request, int, RequestHash> failures_;
  double tokens_;
  Clock::time_point last_;
};

// What a queue reports to a metrics sink. The calls are made with the queue's lock held: they must
// be quick and must not call back into the queue.
class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;
  virtual void Added() = 0;                   // an Add that put a key into the queue or marked it
  virtual void Depth(std::size_t depth) = 0;  // the number of queued keys after a change
  virtual void Latency(Duration waited) = 0;  // time a key waited in the queue before Get
  virtual void WorkDuration(Duration took) = 0;  // time from Get to Done
  virtual void Retried() = 0;                    // an AddRateLimited
};

class WorkQueue {
 public:
  // `metrics` may be null; it must outlive the queue.
  explicit WorkQueue(RateLimiterOptions options = {}, QueueMetrics* metrics = nullptr);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Add(const Request& key);
  // Adds `key` once `delay` has passed; a delay of zero or less adds it at once.
  void AddAfter(const Request& key, Duration delay);
  // Adds `key` after the rate limiter's delay for it.
  void AddRateLimited(const Request& key);
  void Forget(const Request& key);
  int NumRequeues(const Request& key) const;

  // Waits for a queued key and marks it processing; nullopt when the queue is shut down and empty,
  // or when `stop` is requested.
  std::optional<Request> Get(std::stop_token stop = {});
  // Ends the processing of `key` (given by Get); a key added meanwhile is queued again.
  void Done(const Request& key);

  void ShutDown();
  bool ShuttingDown() const;
  // The number of queued keys, delayed keys that are due included (keys not yet due and keys
  // processing are not counted).
  std::size_t Len();

 private:
  struct Entry {
    bool dirty = false;       // queued, or to be queued again after processing
    bool processing = false;  // handed out by Get and not yet Done
    Clock::time_point since;  // when it was queued (metrics), or when it was handed out
  };
  using Slot = std::unordered_map<Request, Entry, RequestHash>::value_type;

  struct Delayed {
    Clock::time_point at;
    std::uint64_t seq;
    Request key;
  };
  struct DelayedLater {
    bool operator()(const Delayed& a, const Delayed& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };

  void AddLocked(const Request& key);
  void PromoteDueLocked(Clock::time_point now);
  void WakeLocked(bool all);

  RateLimiter limiter_;
  QueueMetrics* metrics_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<Request, Entry, RequestHash> entries_;  // keys that are dirty or processing
  std::deque<Slot*> queue_;       // dirty keys not processing, in the order they were added
  std::vector<Delayed> delayed_;  // a min-heap on (at, seq); stale entries are skipped
  std::unordered_map<Request, Clock::time_point, RequestHash> delayed_at_;  // the live time per key
  std::uint64_t delayed_seq_ = 0;
  std::uint64_t wakeups_ = 0;  // raised on every change a waiting Get must see
  int waiters_ = 0;
  bool shutting_down_ = false;
};

}  // namespace tessaly::kube
