/*
 * Elects one leader among several processes through a record kept twice, in a Lease and in an
 * annotation of a ConfigMap with the same name. Run repeats TryAcquireOrRenew until it takes the
 * lock, calls the start callback, then keeps renewing until a stop or until the renew deadline has
 * passed without success. Lock reads and writes the two objects, and Observed remembers when their
 * content last changed, which decides when another holder's lease has run out. HoldsLease answers
 * from two atomics, without a request.
 */
#include "kube/manager/leader.h"

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "apis/coordination/v1/lease.h"
#include "apis/core/v1/core.h"
#include "apis/meta/v1/time.h"
#include "kube/manager/wait.h"
#include "utils/conv/duration.h"
#include "utils/conv/raw_json.h"

namespace tessaly::kube {

namespace {

// Used twice: New demands a renew deadline above retry_period times this, and Run adds a random
// share of up to this much to the wait between attempts to acquire.
constexpr double kJitterFactor = 1.2;

using coordination::v1::Lease;
using coordination::v1::MicroTime;
using core::v1::ConfigMap;

meta::v1::Time ToTime(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return meta::v1::Time::Unix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

// A stop token requested when `outer` is or once `sleep` has slept for `left`.
class Deadline {
 public:
  // `source_` has to be declared before `relay_`: when `outer` is already stopped, the callback
  // runs inside this constructor and uses it. `sleep` runs on the timer's thread and must return
  // once its token is stopped, or the destructor waits out all of `left`.
  Deadline(std::stop_token outer, Duration left, const SleepFn& sleep)
      : relay_(std::move(outer), Relay{&source_}), timer_([this, left, sleep](std::stop_token own) {
          sleep(own, left);
          // The sleep also returns when the destructor stops the timer; that is not an expiry.
          if (!own.stop_requested()) source_.request_stop();
        }) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Relay {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Relay> relay_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace

// The election record in the one form that both objects are converted to and from. An empty holder
// means that the lock is free to take.
struct LeaseLockElector::Record {
  std::string holder;
  std::int32_t lease_seconds = 0;
  meta::v1::Time acquire;
  meta::v1::Time renew;
  std::int32_t transitions = 0;

  // The annotation's JSON form.
  std::string Json() const {
    // A time that is not set is written as null, which FromJson reads back as not set.
    nlohmann::json j = {
        {"holderIdentity", holder},
        {"leaseDurationSeconds", lease_seconds},
        {"acquireTime", acquire.IsZero() ? nlohmann::json() : nlohmann::json(acquire.Rfc3339())},
        {"renewTime", renew.IsZero() ? nlohmann::json() : nlohmann::json(renew.Rfc3339())},
        {"leaderTransitions", transitions}};
    return j.dump();
  }

  // A record that does not read counts as one without a holder.
  static Record FromJson(std::string_view text) {
    Record r;
    // The record is a flat object; anything nested deeper is not one.
    Result<nlohmann::json> decoded = conv::DecodeJson(text, 2);
    if (!decoded || !decoded->is_object()) return r;
    const nlohmann::json& j = *decoded;
    const auto text_of = [&](const char* key) {
      const auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing, mistyped, negative or too large number reads as 0: both -5 and 3000000000 do. A
    // lease of 0 seconds is over as soon as it is seen.
    const auto int_of = [&](const char* key) {
      const auto it = j.find(key);
      if (it == j.end() || !it->is_number_integer()) return std::int32_t{0};
      const auto v = it->get<std::int64_t>();
      return v < 0 || v > INT32_MAX ? std::int32_t{0} : static_cast<std::int32_t>(v);
    };
    r.holder = text_of("holderIdentity");
    r.lease_seconds = int_of("leaseDurationSeconds");
    r.transitions = int_of("leaderTransitions");
    if (auto t = meta::v1::Time::Parse(text_of("acquireTime"))) r.acquire = *t;
    if (auto t = meta::v1::Time::Parse(text_of("renewTime"))) r.renew = *t;
    return r;
  }

  static Record FromLease(const Lease& lease) {
    const coordination::v1::LeaseSpec& s = lease.spec;
    return {s.holder_identity.value_or(""), s.lease_duration_seconds.value_or(0),
            s.acquire_time.Time(), s.renew_time.Time(), s.lease_transitions.value_or(0)};
  }

  // Sets the election fields alone; whatever else the Lease carries stays as it was.
  void ToLease(Lease& lease) const {
    lease.spec.holder_identity = holder;
    lease.spec.lease_duration_seconds = lease_seconds;
    lease.spec.acquire_time = MicroTime(acquire);
    lease.spec.renew_time = MicroTime(renew);
    lease.spec.lease_transitions = transitions;
  }
};

// The record last seen and when (on the steady clock) it was first seen in that form.
struct LeaseLockElector::Observed {
  std::optional<Record> record;
  // What Get gave as `raw`, or empty after a write of our own. Get's text has at least a newline,
  // so the read that follows our write counts as a change.
  std::string raw;
  Clock::time_point time;
};

// The two objects of the lock, as last read or written.
class LeaseLockElector::Lock {
 public:
  Lock(Client& client, ObjectKey key) : client_(client), key_(std::move(key)) {}

  // Reads both objects: the record (the Lease's, else the ConfigMap's; an unknown holder when
  // they disagree) and its raw form for change detection; nullopt when neither exists.
  Result<std::optional<Record>> Get(std::stop_token stop, std::string& raw) {
    // Dropped first, so that a failed or empty read leaves no older object for Write to update.
    lease_.reset();
    config_map_.reset();
    Lease lease;
    if (Error err = client_.Get(key_, lease, stop)) {
      if (!IsNotFound(err)) return tessaly::Fail(Errorf("unable to get the lease: %w", err));
    } else {
      lease_ = std::move(lease);
    }
    ConfigMap cm;
    if (Error err = client_.Get(key_, cm, stop)) {
      if (!IsNotFound(err)) return tessaly::Fail(Errorf("unable to get the config map: %w", err));
    } else {
      config_map_ = std::move(cm);
    }
    if (!lease_ && !config_map_) return std::optional<Record>();
    std::string annotation;
    if (config_map_) {
      const auto it = config_map_->annotations.find(std::string(kLeaderAnnotation));
      if (it != config_map_->annotations.end()) annotation = it->second;
    }
    Record record = lease_ ? Record::FromLease(*lease_) : Record::FromJson(annotation);
    // Both texts go in, so that a renewal that shows in either object counts as a sign of life.
    raw = annotation + "\n";
    if (lease_) {
      raw += Record::FromLease(*lease_).Json();
      // The replacement is not empty, so a candidate with another identity waits the lease out
      // before it takes the lock. An annotation that is missing or unreadable has an empty holder
      // and so disagrees with a held Lease.
      if (config_map_ && Record::FromJson(annotation).holder != record.holder) {
        record.holder = "leaderelection.k8s.io/unknown";
      }
    }
    return std::optional<Record>(std::move(record));
  }

  // Writes the record into both objects (creating what does not exist); after Get.
  Error Write(const Record& record, std::stop_token stop) {
    Lease lease;
    // Starts from the object as read, so that fields outside the record are sent back unchanged.
    if (lease_) lease = *lease_;
    lease.namespace_ = key_.namespace_;
    lease.name = key_.name;
    record.ToLease(lease);
    if (Error err = lease_ ? client_.Update(lease, stop) : client_.Create(lease, stop)) {
      return Errorf("unable to write the lease: %w", err);
    }
    // Kept even if the ConfigMap's write fails below: the Lease exists by then, and another Write
    // has to update it, not create it.
    lease_ = std::move(lease);
    ConfigMap cm;
    if (config_map_) cm = *config_map_;
    cm.namespace_ = key_.namespace_;
    cm.name = key_.name;
    cm.annotations[std::string(kLeaderAnnotation)] = record.Json();
    if (Error err = config_map_ ? client_.Update(cm, stop) : client_.Create(cm, stop)) {
      return Errorf("unable to write the config map: %w", err);
    }
    config_map_ = std::move(cm);
    return {};
  }

 private:
  Client& client_;
  const ObjectKey key_;
  std::optional<Lease> lease_;
  std::optional<ConfigMap> config_map_;
};

// The host name, an underscore and a random UUID, so that two processes on one host differ.
// Without a host name it begins with the underscore.
std::string NewLeaderIdentity() {
  char host[256] = {};
  // The last byte stays zero, so a name cut to fit still ends.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uuid;
  for (int i = 0; i < 32; ++i) {
    // Dashes before these digits give the groups 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    int v = nibble(device);
    if (i == 12) v = 4;            // version 4
    if (i == 16) v = 8 | (v & 3);  // variant 10xx
    uuid += kHex[v];
  }
  return std::string(host) + "_" + uuid;
}

// Checks that the durations nest: lease_duration > renew_deadline > 1.2 * retry_period. With a
// retry period of 2s the renew deadline must exceed 2.4s. The first inequality makes a leader give
// up before its lease runs out for others; the second leaves room for a retry.
Result<std::unique_ptr<LeaseLockElector>> LeaseLockElector::New(Client& client,
                                                                LeaderElectionOptions options) {
  if (options.name.empty()) return tessaly::Fail(Error::New("leader election ID is required"));
  if (options.namespace_.empty()) {
    return tessaly::Fail(Error::New("leader election namespace is required"));
  }
  const auto jittered = std::chrono::duration_cast<Duration>(options.retry_period * kJitterFactor);
  if (options.retry_period <= Duration::zero()) {
    return tessaly::Fail(Error::New("retryPeriod must be greater than zero"));
  }
  if (options.lease_duration <= options.renew_deadline) {
    return tessaly::Fail(Error::New("leaseDuration must be greater than renewDeadline"));
  }
  if (options.renew_deadline <= jittered) {
    return tessaly::Fail(Errorf("renewDeadline must be greater than retryPeriod*JitterFactor (%s)",
                                conv::FormatDuration(jittered)));
  }
  if (options.identity.empty()) options.identity = NewLeaderIdentity();
  return std::unique_ptr<LeaseLockElector>(new LeaseLockElector(client, std::move(options)));
}

// The lock's key is read from `options_`, as `options` has been moved from by then; `options_`
// must therefore be declared before `lock_`.
LeaseLockElector::LeaseLockElector(Client& client, LeaderElectionOptions options)
    : options_(std::move(options)),
      lock_(std::make_unique<Lock>(client, ObjectKey{options_.namespace_, options_.name})),
      observed_(std::make_unique<Observed>()) {}

// Defined here because Lock and Observed must be complete types where their owners are destroyed.
LeaseLockElector::~LeaseLockElector() = default;

std::chrono::system_clock::time_point LeaseLockElector::WallNow() const {
  return options_.wall_clock ? options_.wall_clock() : std::chrono::system_clock::now();
}

Clock::time_point LeaseLockElector::Now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

void LeaseLockElector::Sleep(std::stop_token stop, Duration d) const {
  if (options_.sleep) {
    options_.sleep(std::move(stop), d);
  } else {
    SleepFor(std::move(stop), d);
  }
}

// Turns false by itself once renew_deadline has passed since the last successful attempt began,
// even if Run's thread is stuck in a request.
bool LeaseLockElector::HoldsLease() const {
  if (!held_.load(std::memory_order_acquire)) return false;
  // Read after `held_`, the reverse of the order they are stored in: whoever sees `held_` true
  // also sees the renewal time that belongs to it.
  const Clock::time_point renewed(Clock::duration(renewed_.load(std::memory_order_acquire)));
  return Now() - renewed < options_.renew_deadline;
}

void LeaseLockElector::SetLeading(bool leading) {
  leading_ = leading;
  if (options_.on_change) options_.on_change(leading);
}

// One attempt: read the record, see whether it may be taken, write our own. False means that the
// lock was not obtained this time, be it for an error or for another holder; the callers decide
// whether to try again.
bool LeaseLockElector::TryAcquireOrRenew(std::stop_token stop) {
  // The lease this attempt gives, when it succeeds, is counted from before its first request.
  const Clock::time_point began = Now();
  const auto renewed = [&] {
    renewed_.store(began.time_since_epoch().count(), std::memory_order_release);
    held_.store(true, std::memory_order_release);
    return true;
  };
  const meta::v1::Time now = ToTime(WallNow());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.lease_duration);
  // The length is written in whole seconds, from 1 to INT32_MAX: 500ms would count as 0 and is
  // written as 1.
  Record next{options_.identity,
              static_cast<std::int32_t>(
                  std::max<std::int64_t>(1, std::min<std::int64_t>(seconds.count(), INT32_MAX))),
              now, now, 0};
  const log::Logger& log = options_.logger;

  std::string raw;
  Result<std::optional<Record>> got = lock_->Get(stop, raw);
  if (!got) {
    log.Error("error retrieving resource lock", "lock", options_.namespace_ + "/" + options_.name,
              "error", got.error());
    return false;
  }
  // Neither object exists yet: the first candidate creates both, with no transitions counted.
  if (!*got) {
    if (Error err = lock_->Write(next, stop)) {
      log.Error("error initially creating leader election record", "error", err);
      return false;
    }
    *observed_ = {next, "", Now()};
    return renewed();
  }
  const Record& current = **got;
  if (!observed_->record || observed_->raw != raw) {
    *observed_ = {current, raw, Now()};
  }
  // Our own record is renewed without waiting, even one left by an earlier process that was
  // configured with the same identity.
  const bool mine = current.holder == options_.identity;
  const auto lease = std::chrono::seconds(current.lease_seconds);
  // The lease is timed on our steady clock from when this content was first seen, not from the
  // times in the record, so the clocks of two hosts need not agree. With a 15s lease, content
  // first seen at 100 blocks us until 115; if it changes at 110, until 125.
  if (!current.holder.empty() && !mine && Now() < observed_->time + lease) {
    return false;  // held by another candidate that still renews
  }
  if (mine) {
    // A renewal keeps the time of taking and the count; a takeover has the current time and adds
    // one, also when it follows a release.
    next.acquire = current.acquire;
    next.transitions = current.transitions;
  } else {
    next.transitions = current.transitions + 1;
  }
  if (Error err = lock_->Write(next, stop)) {
    log.Error("failed to update lock", "error", err);
    return false;
  }
  *observed_ = {next, "", Now()};
  return renewed();
}

// Writes a record without a holder, so that the next candidate need not wait for the lease to end.
// A failure is at most logged; the old record then runs out by itself.
void LeaseLockElector::Release(std::stop_token stop) {
  // Before any request, so that HoldsLease is false by the time another process can take the lock.
  held_.store(false, std::memory_order_release);
  std::string raw;
  Result<std::optional<Record>> got = lock_->Get(stop, raw);
  // Another process may have taken the lock meanwhile; its record must not be cleared.
  if (!got || !*got || (**got).holder != options_.identity) return;
  const meta::v1::Time now = ToTime(WallNow());
  Record released{"", 1, now, now, (**got).transitions};
  if (Error err = lock_->Write(released, stop)) {
    options_.logger.Error("failed to release lock", "error", err);
    return;
  }
  options_.logger.Info("released the leader lease", "lock",
                       options_.namespace_ + "/" + options_.name);
}

// Blocks until the stop or the loss of the lock: an empty Error for a stop while waiting or while
// the lease still ran, an error once the lease is lost.
Error LeaseLockElector::Run(std::stop_token stop, std::function<void()> started_leading) {
  const log::Logger& log = options_.logger;
  const std::string lock_name = options_.namespace_ + "/" + options_.name;
  // Reports the starting state, so `on_change` gets a false before any true.
  SetLeading(false);
  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0, kJitterFactor);

  log.Info("attempting to acquire leader lease", "lock", lock_name);
  bool acquired = false;
  while (!stop.stop_requested()) {
    acquired = TryAcquireOrRenew(stop);
    if (acquired) break;
    // From 1 to 2.2 retry periods, 2s to 4.4s for a period of 2s, so that candidates started
    // together drift apart.
    const auto wait = options_.retry_period +
                      std::chrono::duration_cast<Duration>(options_.retry_period * jitter(random));
    Sleep(stop, wait);
  }
  if (stop.stop_requested()) {
    // A stop during the attempt that took the lock: hand it on rather than leave it to expire.
    if (acquired) ReleaseOnStop();
    return {};
  }
  log.Info("successfully acquired lease", "lock", lock_name);
  SetLeading(true);
  // Runs on this thread, and renewal starts after it returns: it must come back well within the
  // renew deadline, or the lease is found over.
  if (started_leading) started_leading();

  while (!stop.stop_requested()) {
    Sleep(stop, options_.retry_period);
    if (stop.stop_requested()) break;
    // Retry until the lease this process can show ends: the renew deadline counted from the last
    // renewal, not from now, so that a process that did not run for longer than that finds it
    // over on waking. Every request of the round is cut off there as well.
    const Clock::time_point deadline =
        Clock::time_point(Clock::duration(renewed_.load(std::memory_order_acquire))) +
        options_.renew_deadline;
    bool renewed = false;
    if (const Duration left = deadline - Now(); left > Duration::zero()) {
      // Stops the requests and sleeps of this round at the deadline or at the outer stop,
      // whichever comes first.
      const Deadline round(stop, left, [this](std::stop_token s, Duration d) { Sleep(s, d); });
      while (!round.Token().stop_requested()) {
        if (TryAcquireOrRenew(round.Token())) {
          renewed = true;
          break;
        }
        const Duration rest = deadline - Now();
        if (rest <= Duration::zero()) break;
        // The last sleep is cut to what is left: with 1s to go and a retry period of 2s it takes
        // 1s.
        Sleep(round.Token(), std::min<Duration>(options_.retry_period, rest));
      }
    }
    if (renewed) continue;
    // The stop ended the round, not the deadline: the lease is still ours, so it is released
    // below.
    if (stop.stop_requested() && HoldsLease()) break;
    return Lost(lock_name);
  }
  // A stop once the lease is over (the manager stops when it finds it so): nothing to release.
  if (!HoldsLease()) return Lost(lock_name);
  ReleaseOnStop();
  SetLeading(false);
  return {};
}

// Ends leadership without touching the lock's objects, which another process may hold by now.
Error LeaseLockElector::Lost(const std::string& lock_name) {
  held_.store(false, std::memory_order_release);
  options_.logger.Info("failed to renew lease", "lock", lock_name, "error",
                       Errorf("timed out waiting for the condition"));
  SetLeading(false);
  return Error::New("leader election lost");
}

// Blocks for at most about renew_deadline, provided the client's requests end when their token is
// stopped.
void LeaseLockElector::ReleaseOnStop() {
  // The run's own token is stopped already: the release gets the renew deadline instead.
  const Deadline release({}, options_.renew_deadline,
                         [this](std::stop_token s, Duration d) { Sleep(s, d); });
  Release(release.Token());
}

}  // namespace tessaly::kube
