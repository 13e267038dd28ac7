/*
 * Hands reconcile keys to workers and paces their retries. A key has an entry in entries_ while it
 * is dirty or processing, and queue_ points at those entries. Delayed keys sit in a heap until a
 * call to Get or Len moves the due ones over, as no timer thread does it. Each key taken from Get
 * needs a Done, or later adds only mark it. One mutex guards the queue's state, another the
 * limiter's; methods ending in Locked expect the queue's mutex to be held.
 */
#include "kube/manager/workqueue.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>

namespace tessaly::kube {

// The shifts and the constant make the mix depend on order; a plain xor would give 0 for every
// request whose namespace equals its name.
std::size_t RequestHash::operator()(const Request& r) const noexcept {
  const std::size_t h = std::hash<std::string_view>()(r.namespace_);
  return h ^ (std::hash<std::string_view>()(r.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// ---------------------------------------------------------------------------------------------
// RateLimiter

RateLimiter::RateLimiter(RateLimiterOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return Clock::now(); };
  tokens_ = options_.burst;
  last_ = options_.clock();
}

// Computed in double, so with a positive base a large count grows towards infinity and meets the
// cap before the cast back to an integer. A 5 ms base after 3 failures gives 40 ms.
Duration RateLimiter::Backoff(int failures) const {
  const double ns = static_cast<double>(options_.base_delay.count()) * std::exp2(failures);
  if (ns >= static_cast<double>(options_.max_delay.count())) return options_.max_delay;
  return Duration(static_cast<Duration::rep>(ns));
}

Duration RateLimiter::When(const Request& key) {
  std::lock_guard lock(mu_);
  // An unseen key starts at 0, and the delay is taken before counting, so the first retry gets the
  // base delay itself.
  int& failures = failures_[key];
  const Duration backoff = Backoff(failures);
  if (failures < INT_MAX) ++failures;

  const double rate = options_.tokens_per_second;
  if (rate <= 0) return backoff;  // no shared bucket
  const Clock::time_point now = options_.clock();
  if (now > last_) {
    const double refill = std::chrono::duration<double>(now - last_).count() * rate;
    tokens_ = std::min(static_cast<double>(options_.burst), tokens_ + refill);
    last_ = now;
  }
  // The balance may go negative, and the debt is the caller's place in line: at 10 tokens a
  // second, -3 means a wait of 300 ms. Later refills pay off the debt first.
  tokens_ -= 1;
  if (tokens_ >= 0) return backoff;
  const auto wait = std::chrono::round<Duration>(std::chrono::duration<double>(-tokens_ / rate));
  return std::max(backoff, wait);
}

void RateLimiter::Forget(const Request& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

int RateLimiter::NumRequeues(const Request& key) const {
  std::lock_guard lock(mu_);
  const auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// WorkQueue

WorkQueue::WorkQueue(RateLimiterOptions options, QueueMetrics* metrics)
    : limiter_(std::move(options)), metrics_(metrics) {}

WorkQueue::~WorkQueue() = default;

void WorkQueue::WakeLocked(bool all) {
  ++wakeups_;
  // waiters_ changes only under the mutex, so at zero no Get is asleep and the notification can be
  // skipped.
  if (waiters_ == 0) return;
  if (all) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void WorkQueue::AddLocked(const Request& key) {
  if (shutting_down_) return;
  const auto [it, inserted] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (e.dirty) return;  // queued already, or marked while processing
  e.dirty = true;
  if (metrics_ != nullptr) metrics_->Added();
  if (e.processing) return;  // Done queues it again
  // Set only past the processing check: until Done, since holds the handout time that WorkDuration
  // is measured from.
  if (metrics_ != nullptr) e.since = Clock::now();
  // The pointer survives rehashing, which does not move map nodes, and Done never erases an entry
  // that is still queued.
  queue_.push_back(&*it);
  if (metrics_ != nullptr) metrics_->Depth(queue_.size());
  WakeLocked(false);
}

void WorkQueue::Add(const Request& key) {
  std::lock_guard lock(mu_);
  AddLocked(key);
}

void WorkQueue::AddAfter(const Request& key, Duration delay) {
  if (delay <= Duration::zero()) {
    Add(key);
    return;
  }
  const Clock::time_point at = Clock::now() + delay;
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  const auto [it, inserted] = delayed_at_.try_emplace(key, at);
  if (!inserted) {
    if (at >= it->second) return;  // an earlier time is pending already
    it->second = at;
  }
  // A replaced time stays in the heap, which cannot cheaply drop an inner element; delayed_at_
  // tells which one counts.
  delayed_.push_back({at, delayed_seq_++, key});
  std::push_heap(delayed_.begin(), delayed_.end(), DelayedLater());
  WakeLocked(false);  // a waiting Get waits for the new earliest time
}

void WorkQueue::AddRateLimited(const Request& key) {
  // Asked before any shutdown check, so the failure is counted and a token taken even if the queue
  // then refuses the key.
  const Duration delay = limiter_.When(key);
  if (metrics_ != nullptr) {
    std::lock_guard lock(mu_);
    if (!shutting_down_) metrics_->Retried();
  }
  AddAfter(key, delay);
}

void WorkQueue::Forget(const Request& key) { limiter_.Forget(key); }

int WorkQueue::NumRequeues(const Request& key) const { return limiter_.NumRequeues(key); }

void WorkQueue::PromoteDueLocked(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.front().at <= now) {
    std::pop_heap(delayed_.begin(), delayed_.end(), DelayedLater());
    Delayed d = std::move(delayed_.back());
    delayed_.pop_back();
    const auto it = delayed_at_.find(d.key);
    // A key first due in 1 h and then in 10 ms has two heap elements: the 10 ms one matches and is
    // added, the other is skipped here.
    if (it == delayed_at_.end() || it->second != d.at) continue;  // replaced by an earlier time
    delayed_at_.erase(it);
    AddLocked(d.key);
  }
}

std::optional<Request> WorkQueue::Get(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    if (!delayed_.empty()) PromoteDueLocked(Clock::now());
    if (!queue_.empty()) break;
    // Tested after the queue, so that keys queued before the shutdown are still handed out.
    if (shutting_down_) return std::nullopt;
    // Read under the lock, so a change made once the wait releases it makes the counts differ; a
    // spurious wakeup does not.
    const std::uint64_t seen = wakeups_;
    const auto changed = [&] { return wakeups_ != seen; };
    ++waiters_;
    if (delayed_.empty()) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, delayed_.front().at, changed);
    }
    --waiters_;
  }
  Slot* slot = queue_.front();
  queue_.pop_front();
  Entry& e = slot->second;
  // Cleared before the caller starts work, so an Add during processing can set it again.
  e.dirty = false;
  e.processing = true;
  if (metrics_ != nullptr) {
    const Clock::time_point now = Clock::now();
    metrics_->Latency(now - e.since);
    metrics_->Depth(queue_.size());
    e.since = now;
  }
  return slot->first;
}

void WorkQueue::Done(const Request& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.processing) return;
  Entry& e = it->second;
  e.processing = false;
  if (metrics_ != nullptr) {
    const Clock::time_point now = Clock::now();
    metrics_->WorkDuration(now - e.since);
    // For a key marked meanwhile, the queue wait counts from here, not from the Add that marked
    // it.
    e.since = now;
  }
  if (!e.dirty) {
    entries_.erase(it);
    return;
  }
  queue_.push_back(&*it);
  if (metrics_ != nullptr) metrics_->Depth(queue_.size());
  WakeLocked(false);
}

void WorkQueue::ShutDown() {
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  // Only delayed keys are dropped. Done does not test the flag, so a key marked during processing
  // is still queued and drained.
  delayed_.clear();
  delayed_at_.clear();
  WakeLocked(true);
}

bool WorkQueue::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

std::size_t WorkQueue::Len() {
  std::lock_guard lock(mu_);
  // Promotion changes the queue and may wake a waiting Get, which is why Len is not const.
  if (!delayed_.empty()) PromoteDueLocked(Clock::now());
  return queue_.size();
}

}  // namespace tessaly::kube
