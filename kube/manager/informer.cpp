#include "kube/manager/informer.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "kube/manager/wait.h"

namespace tessaly::kube {

namespace {

bool LabelsMatch(const std::map<std::string, std::string>& labels,
                 const std::map<std::string, std::string>& selector) {
  for (const auto& [key, value] : selector) {
    const auto it = labels.find(key);
    if (it == labels.end() || it->second != value) return false;
  }
  return true;
}

// The version an event brings the watcher to: the event's, else the object's.
std::string EventVersion(const WatchEvent& event) {
  if (!event.resource_version.empty() || event.object == nullptr) return event.resource_version;
  return event.object->GetObjectMeta().resource_version;
}

}  // namespace

Informer::Informer(GroupVersionKind kind, ListWatcher& source, log::Logger logger,
                   InformerOptions options)
    : kind_(std::move(kind)),
      source_(source),
      log_(logger.With("kind", GroupKind{kind_.group, kind_.kind}.String())),
      options_(options),
      random_(std::random_device()()) {}

Informer::~Informer() = default;

Error Informer::AddHandler(EventHandler handler) {
  std::lock_guard lock(state_mu_);
  if (running_) return Errorf("informer of %s runs already: handlers are added before", kind_.String());
  handlers_.push_back(std::move(handler));
  return {};
}

void Informer::Run(std::stop_token stop) {
  {
    std::lock_guard lock(state_mu_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  {
    std::jthread dispatcher;
    if (!handlers_.empty()) dispatcher = std::jthread([this](std::stop_token s) { Dispatch(s); });
    std::stop_callback stop_dispatcher(stop, [&dispatcher] { dispatcher.request_stop(); });
    ListAndWatch(stop);
  }
  {
    std::lock_guard lock(state_mu_);
    stopped_ = true;
  }
  state_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Listing and watching (the watch thread)

Duration Informer::Grow(Duration d) const { return std::min(d * 2, options_.max_backoff); }

void Informer::ListFailed(const Error& err) {
  {
    std::lock_guard lock(state_mu_);
    if (!synced_) list_error_ = err;
  }
  state_cv_.notify_all();
}

void Informer::ListAndWatch(std::stop_token stop) {
  Duration backoff = options_.initial_backoff;
  while (!stop.stop_requested()) {
    Result<ListResult> list = source_.ListKind(kind_, "", stop);
    if (!list) {
      if (stop.stop_requested()) return;
      log_.Error("unable to list objects for the cache", "error", list.error());
      ListFailed(list.error());
      SleepFor(stop, backoff);
      backoff = Grow(backoff);
      continue;
    }
    Replace(std::move(*list));
    backoff = options_.initial_backoff;
    if (!Watch(stop, backoff)) return;
  }
}

bool Informer::Watch(std::stop_token stop, Duration& backoff) {
  while (!stop.stop_requested()) {
    Result<std::unique_ptr<WatchStream>> stream =
        source_.WatchKind(kind_, "", ResourceVersion(), stop);
    if (!stream) {
      if (stop.stop_requested()) return false;
      if (IsGone(stream.error())) {
        log_.Debug("watch version expired, listing again", "error", stream.error());
        return true;
      }
      log_.Error("unable to watch objects for the cache", "error", stream.error());
      SleepFor(stop, backoff);
      backoff = Grow(backoff);
      continue;
    }
    bool delivered = false;
    for (;;) {
      Result<WatchEvent> event = (*stream)->Next(stop);
      if (stop.stop_requested()) return false;
      if (!event) {
        if (Is(event.error(), ErrWatchClosed)) {
          // A stream that ends without bringing anything is not opened again at once.
          if (!delivered) SleepFor(stop, options_.initial_backoff);
        } else {
          log_.Error("watch of the cache failed", "error", event.error());
          SleepFor(stop, backoff);
          backoff = Grow(backoff);
        }
        break;
      }
      if (event->type == EventType::kError) {
        (*stream)->Close();
        if (IsGone(event->error)) {
          log_.Debug("watch version expired, listing again", "error", event->error);
          return true;
        }
        log_.Error("watch of the cache failed", "error", event->error);
        SleepFor(stop, backoff);
        backoff = Grow(backoff);
        break;
      }
      if (event->type == EventType::kBookmark) {
        std::unique_lock lock(objects_mu_);
        const std::string version = EventVersion(*event);
        if (!version.empty()) resource_version_ = version;
        continue;
      }
      if (event->undecodable) {
        Skip(std::move(*event));
        delivered = true;
        continue;
      }
      if (event->object == nullptr) {
        log_.Error("watch event without an object", "type", EventTypeName(event->type));
        continue;
      }
      Apply(std::move(*event));
      delivered = true;
      backoff = options_.initial_backoff;
    }
  }
  return false;
}

void Informer::LogUndecodable(const UndecodableObject& bad) const {
  log_.Error("skipping an object that does not decode", "object", bad.key.String(), "error",
             bad.error);
}

void Informer::Replace(ListResult list) {
  Objects fresh;
  for (std::unique_ptr<Object>& item : list.items) {
    if (item == nullptr) continue;
    ObjectKey key = KeyOf(*item);
    fresh.insert_or_assign(std::move(key), std::shared_ptr<const Object>(std::move(item)));
  }
  // An object that does not decode keeps the last state the cache has of it: it neither vanishes
  // (no delete event for an object that still exists) nor holds up the others. Only this thread
  // changes objects_, so it reads them without the lock.
  for (const UndecodableObject& bad : list.undecodable) {
    LogUndecodable(bad);
    const auto it = objects_.find(bad.key);
    if (it != objects_.end()) fresh.try_emplace(bad.key, it->second);
  }

  // The differences to what the cache held. Only this thread changes objects_, so it reads them
  // without the lock.
  if (!handlers_.empty()) {
    auto old_it = objects_.begin();
    auto new_it = fresh.begin();
    while (old_it != objects_.end() || new_it != fresh.end()) {
      if (new_it == fresh.end() || (old_it != objects_.end() && old_it->first < new_it->first)) {
        Push(EventType::kDeleted, nullptr, old_it->second);
        ++old_it;
      } else if (old_it == objects_.end() || new_it->first < old_it->first) {
        Push(EventType::kAdded, nullptr, new_it->second);
        ++new_it;
      } else {
        if (old_it->second->GetObjectMeta().resource_version !=
            new_it->second->GetObjectMeta().resource_version) {
          Push(EventType::kModified, old_it->second, new_it->second);
        }
        ++old_it;
        ++new_it;
      }
    }
  }

  {
    std::unique_lock lock(objects_mu_);
    objects_.swap(fresh);
    resource_version_ = std::move(list.resource_version);
  }
  {
    std::lock_guard lock(state_mu_);
    synced_ = true;
    list_error_ = Error();
  }
  state_cv_.notify_all();
}

void Informer::Apply(WatchEvent event) {
  const std::string version = EventVersion(event);
  std::shared_ptr<const Object> object(std::move(event.object));
  ObjectKey key = KeyOf(*object);
  std::shared_ptr<const Object> old_object;
  {
    std::unique_lock lock(objects_mu_);
    if (event.type == EventType::kDeleted) {
      const auto it = objects_.find(key);
      if (it != objects_.end()) objects_.erase(it);
    } else {
      old_object = std::exchange(objects_[std::move(key)], object);
    }
    if (!version.empty()) resource_version_ = version;
  }
  if (event.type == EventType::kDeleted) {
    Push(EventType::kDeleted, nullptr, std::move(object));
  } else if (old_object != nullptr) {
    Push(EventType::kModified, std::move(old_object), std::move(object));
  } else {
    Push(EventType::kAdded, nullptr, std::move(object));
  }
}

void Informer::Skip(WatchEvent event) {
  LogUndecodable(*event.undecodable);
  // The watch moves on past the event; the cache keeps the last state that decoded, and a deletion
  // still removes the object (delivered with that last state).
  const std::string version = EventVersion(event);
  std::shared_ptr<const Object> gone;
  {
    std::unique_lock lock(objects_mu_);
    if (event.type == EventType::kDeleted) {
      const auto it = objects_.find(event.undecodable->key);
      if (it != objects_.end()) {
        gone = std::move(it->second);
        objects_.erase(it);
      }
    }
    if (!version.empty()) resource_version_ = version;
  }
  if (gone != nullptr) Push(EventType::kDeleted, nullptr, std::move(gone));
}

// ---------------------------------------------------------------------------------------------
// Events (the event thread)

void Informer::Push(EventType type, std::shared_ptr<const Object> old_object,
                    std::shared_ptr<const Object> object) {
  if (handlers_.empty()) return;
  {
    std::lock_guard lock(dispatch_mu_);
    pending_.push_back({type, std::move(old_object), std::move(object)});
  }
  dispatch_cv_.notify_one();
}

Duration Informer::NextResync() {
  const double jitter = std::clamp(options_.resync_jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> factor(1.0 - jitter, 1.0 + jitter);
  return std::chrono::duration_cast<Duration>(options_.resync_period * factor(random_));
}

void Informer::Deliver(const InformerEvent& event) {
  for (const EventHandler& handler : handlers_) {
    try {
      handler(event);
    } catch (const std::exception& e) {
      log_.Error("event handler failed", "error", e.what());
    } catch (...) {
      log_.Error("event handler failed", "error", "unknown exception");
    }
  }
}

void Informer::Resync(std::stop_token stop) {
  if (!HasSynced()) return;
  std::vector<std::shared_ptr<const Object>> all = List("", {});
  for (const std::shared_ptr<const Object>& object : all) {
    if (stop.stop_requested()) return;
    Deliver({EventType::kModified, object.get(), *object, stop});
  }
}

void Informer::Dispatch(std::stop_token stop) {
  const bool resync = options_.resync_period > Duration::zero();
  Clock::time_point next_resync = resync ? Clock::now() + NextResync() : Clock::time_point::max();
  std::deque<Pending> batch;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(dispatch_mu_);
      const auto ready = [this] { return !pending_.empty(); };
      if (resync) {
        dispatch_cv_.wait_until(lock, stop, next_resync, ready);
      } else {
        dispatch_cv_.wait(lock, stop, ready);
      }
      if (stop.stop_requested()) return;
      batch.swap(pending_);
    }
    for (const Pending& p : batch) {
      if (stop.stop_requested()) return;
      Deliver({p.type, p.old_object.get(), *p.object, stop});
    }
    batch.clear();
    if (resync && Clock::now() >= next_resync) {
      Resync(stop);
      next_resync = Clock::now() + NextResync();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reads

bool Informer::HasSynced() const {
  std::lock_guard lock(state_mu_);
  return synced_;
}

Error Informer::WaitForSync(std::stop_token stop, Clock::time_point deadline, bool fail_fast) {
  std::unique_lock lock(state_mu_);
  const auto ready = [&] { return synced_ || stopped_ || (fail_fast && list_error_); };
  if (deadline == Clock::time_point::max()) {
    state_cv_.wait(lock, stop, ready);
  } else {
    state_cv_.wait_until(lock, stop, deadline, ready);
  }
  if (synced_) return {};
  if (stopped_) return ErrCacheStopped;
  if (fail_fast && list_error_) return list_error_;
  if (stop.stop_requested()) return ErrWaitStopped;
  return ErrSyncTimeout;
}

std::shared_ptr<const Object> Informer::Get(const ObjectKey& key) const {
  std::shared_lock lock(objects_mu_);
  const auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Object>> Informer::List(
    std::string_view namespace_, const std::map<std::string, std::string>& labels,
    std::string* resource_version) const {
  std::vector<std::shared_ptr<const Object>> out;
  std::shared_lock lock(objects_mu_);
  if (resource_version != nullptr) *resource_version = resource_version_;
  auto it = namespace_.empty() ? objects_.begin()
                               : objects_.lower_bound(ObjectKey{std::string(namespace_), ""});
  for (; it != objects_.end(); ++it) {
    if (!namespace_.empty() && it->first.namespace_ != namespace_) break;
    if (LabelsMatch(it->second->GetObjectMeta().labels, labels)) out.push_back(it->second);
  }
  return out;
}

std::string Informer::ResourceVersion() const {
  std::shared_lock lock(objects_mu_);
  return resource_version_;
}

}  // namespace tessaly::kube
