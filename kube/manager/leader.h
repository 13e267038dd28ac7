// Leader election over a lock of two objects of one name and namespace, taken and renewed together:
// a coordination.k8s.io Lease (authoritative) and a ConfigMap that carries the same record as JSON
// in the annotation "control-plane.alpha.kubernetes.io/leader".
//
// A candidate tries to take the lock every retry period (with up to 1.2 times that again at
// random). It takes it when neither object exists (it creates both), when the record names no
// holder (a released lock), or when the record has not changed for its lease duration (the holder
// stopped renewing); taking over counts one more leader transition. Objects whose holders disagree
// are held by an unknown leader until they expire. The leader renews every retry period. The lease
// it can show lasts the renew deadline from the start of its last successful renewal (or taking),
// on the steady clock: HoldsLease is true only within it, and the manager writes only then. When
// no renewal succeeds before it ends (each request of a round is cut off there too), leadership is
// lost and Run returns "leader election lost"; a process that was not running for longer (paused,
// frozen) finds it over when it wakes and makes no attempt. On a stop the leader releases the lock
// (holder emptied, lease duration 1 s) so that a successor takes over at once; a stop that comes
// once its lease is over ends as a lost leadership, without a write.
//
// Expiry is judged on this process's steady clock from the moment it saw the record change, so
// clocks of the candidates need not agree. The renew deadline is shorter than the lease duration,
// so a leader stops writing before another candidate can count its lease as expired.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/backoff.h"
#include "kube/manager/runnable.h"
#include "kube/manager/workqueue.h"

namespace tessaly::kube {

inline constexpr std::string_view kLeaderAnnotation = "control-plane.alpha.kubernetes.io/leader";

struct LeaderElectionOptions {
  std::string name;        // the lock objects' name
  std::string namespace_;  // and namespace
  std::string identity;    // empty: NewLeaderIdentity()
  Duration lease_duration = std::chrono::seconds(15);
  Duration renew_deadline = std::chrono::seconds(10);
  Duration retry_period = std::chrono::seconds(2);
  log::Logger logger;
  // Told when this process starts (true) or stops (false) leading; false also when Run begins.
  std::function<void(bool leading)> on_change;
  // The time written into the records; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // The steady clock of renewals and expiry, and its sleeps; the real one when empty (tests give
  // a fake clock).
  std::function<Clock::time_point()> clock;
  SleepFn sleep;
};

// The host name, "_" and a random UUID.
std::string NewLeaderIdentity();

class LeaseLockElector final : public LeaderElector {
 public:
  // `client` (the API client, not a cache) must outlive the elector. Fails on an empty name or
  // namespace and on timings that do not nest (lease duration > renew deadline > 1.2 × retry
  // period > 0).
  static Result<std::unique_ptr<LeaseLockElector>> New(Client& client,
                                                       LeaderElectionOptions options);
  ~LeaseLockElector() override;

  Error Run(std::stop_token stop, std::function<void()> started_leading) override;
  // Thread-safe; cheap (a clock read and two atomic loads).
  bool HoldsLease() const override;
  const std::string& Identity() const noexcept { return options_.identity; }

 private:
  struct Record;
  struct Observed;
  class Lock;

  LeaseLockElector(Client& client, LeaderElectionOptions options);
  // One attempt to take or renew the lock; true when this process holds it afterwards.
  bool TryAcquireOrRenew(std::stop_token stop);
  void Release(std::stop_token stop);
  void ReleaseOnStop();  // Release bounded by the renew deadline
  void SetLeading(bool leading);
  // Leadership lost: nothing written, the run's error.
  Error Lost(const std::string& lock_name);
  std::chrono::system_clock::time_point WallNow() const;
  Clock::time_point Now() const;
  void Sleep(std::stop_token stop, Duration d) const;

  LeaderElectionOptions options_;
  std::unique_ptr<Lock> lock_;
  std::unique_ptr<Observed> observed_;
  bool leading_ = false;
  // The lease this process can show: whether it holds the lock, and the start of the last attempt
  // that took or renewed it (steady clock, since its epoch).
  std::atomic<bool> held_{false};
  std::atomic<Clock::rep> renewed_{0};
};

}  // namespace tessaly::kube
