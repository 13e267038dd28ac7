#include "kube/manager/informer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/memory/block_cache.h"
#include "kube/manager/wait.h"

namespace tessaly::kube {

namespace {

// The version an event brings the watcher to: the event's, else the object's.
std::string EventVersion(const WatchEvent& event) {
  if (!event.resource_version.empty() || event.object == nullptr) return event.resource_version;
  return event.object->GetObjectMeta().resource_version;
}

std::function<std::unique_ptr<Object>()> FactoryOf(const Scheme& scheme,
                                                   const GroupVersionKind& kind) {
  const TypeEntry* type = scheme.Lookup(kind);
  if (type == nullptr || type->kind != kind) return {};
  return type->new_object;
}

// The identity a projection keeps beside the members its kind names (Parts adds the rest).
const std::vector<std::vector<std::string>> kProjectedIdentity = {{"metadata", "generation"},
                                                                  {"metadata", "labels"},
                                                                  {"metadata", "ownerReferences"},
                                                                  {"metadata", "deletionTimestamp"},
                                                                  {"metadata", "finalizers"}};

std::optional<detail::Parts> ProjectionOf(const InformerOptions& options,
                                          const GroupVersionKind& kind) {
  const auto it = options.kinds.find(kind);
  if (it == options.kinds.end()) return std::nullopt;
  std::vector<std::vector<std::string>> paths = kProjectedIdentity;
  paths.insert(paths.end(), it->second.parts.begin(), it->second.parts.end());
  return detail::Parts(paths);
}

std::function<bool(const meta::v1::ObjectMeta&)> WholeOf(const InformerOptions& options,
                                                         const GroupVersionKind& kind) {
  const auto it = options.kinds.find(kind);
  return it == options.kinds.end() ? nullptr : it->second.whole;
}

}  // namespace

Informer::Informer(const Scheme& scheme, GroupVersionKind kind, ListWatcher& source,
                   log::Logger logger, InformerOptions options)
    : kind_(std::move(kind)),
      new_object_(FactoryOf(scheme, kind_)),
      source_(source),
      log_(logger.With("kind", GroupKind{kind_.group, kind_.kind}.String())),
      options_(options),
      store_(options_.index_labels),
      projection_(ProjectionOf(options_, kind_)),
      whole_(WholeOf(options_, kind_)),
      random_(std::random_device()()) {}

Informer::~Informer() = default;

Error Informer::AddHandler(EventHandler handler) {
  std::lock_guard lock(state_mu_);
  if (running_)
    return Errorf("informer of %s runs already: handlers are added before", kind_.String());
  handlers_.push_back(std::move(handler));
  return {};
}

Error Informer::AddUndecodableHandler(std::function<void(const ObjectKey&)> handler) {
  std::lock_guard lock(state_mu_);
  if (running_)
    return Errorf("informer of %s runs already: handlers are added before", kind_.String());
  undecodable_handlers_.push_back(std::move(handler));
  return {};
}

std::optional<UndecodableObject> Informer::Undecodable(const ObjectKey& key) const {
  std::lock_guard lock(undecodable_mu_);
  const auto it = undecodable_.find(key);
  if (it == undecodable_.end()) return std::nullopt;
  return it->second;
}

void Informer::Decodes(const ObjectKey& key) {
  std::lock_guard lock(undecodable_mu_);
  if (!undecodable_.empty()) undecodable_.erase(key);
}

void Informer::DoesNotDecode(const UndecodableObject& bad) {
  {
    std::lock_guard lock(undecodable_mu_);
    undecodable_.insert_or_assign(bad.key, bad);
  }
  for (const auto& handler : undecodable_handlers_) handler(bad.key);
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

void Informer::ListFailed(const Error& err) {
  {
    std::lock_guard lock(state_mu_);
    if (!synced_) list_error_ = err;
  }
  state_cv_.notify_all();
}

void Informer::ListAndWatch(std::stop_token stop) {
  if (!new_object_) {
    const Error err = NewNoKindMatch(kind_);
    log_.Error("unable to list objects for the cache", "error", err);
    ListFailed(err);
    WaitForStop(stop);
    return;
  }
  Backoff backoff(options_.initial_backoff, options_.max_backoff, options_.sleep);
  while (!stop.stop_requested()) {
    lists_asked_.fetch_add(1, std::memory_order_acq_rel);
    // Each page is kept as it comes (its typed objects and texts go with it), so the list never
    // holds more than one page beyond what the cache keeps.
    detail::ObjectStore::Objects fresh;
    std::vector<UndecodableObject> undecodable;
    Result<std::string> version = source_.ListKindPages(
        kind_, "",
        [&](ListResult& page, bool restart) {
          if (restart) {
            fresh.clear();
            undecodable.clear();
          }
          Take(page, fresh, undecodable);
        },
        stop);
    if (!version) {
      if (stop.stop_requested()) return;
      log_.Error("unable to list objects for the cache", "error", version.error());
      ListFailed(version.error());
      backoff.Sleep(stop);
      continue;
    }
    Replace(std::move(fresh), std::move(undecodable), std::move(*version));
    if (!Watch(stop, backoff)) return;
    // The version is gone or went back: list again after the back-off, so that a server that
    // refuses every watch costs one list per back-off rather than the client's whole rate.
    backoff.Sleep(stop);
  }
}

bool Informer::WentBack(const std::string& version) const {
  const std::optional<std::uint64_t> next = detail::NumericVersion(version);
  const std::optional<std::uint64_t> held = detail::NumericVersion(ResourceVersion());
  return next && held && *next < *held;
}

bool Informer::Watch(std::stop_token stop, Backoff& backoff) {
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
      if (IsNotFound(stream.error())) {
        // The kind is no longer served: its objects went with it, and once it is served again
        // its versions say nothing of what this cache holds. Only a new list tells.
        return true;
      }
      backoff.Sleep(stop);
      continue;
    }
    bool delivered = false;
    for (;;) {
      Result<WatchEvent> event = (*stream)->Next(stop);
      if (stop.stop_requested()) return false;
      if (!event) {
        if (Is(event.error(), ErrWatchClosed)) {
          // A stream that ends without bringing anything is not opened again at once.
          if (!delivered) backoff.SleepInitial(stop);
        } else {
          log_.Error("watch of the cache failed", "error", event.error());
          backoff.Sleep(stop);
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
        backoff.Sleep(stop);
        break;
      }
      if (WentBack(EventVersion(*event))) {
        // The server's versions went back (it lost its storage, or another server answers):
        // what the cache holds may be gone there, only a new list tells.
        (*stream)->Close();
        log_.Info("the server's resource version went back, listing again", "held",
                  ResourceVersion(), "event", EventVersion(*event));
        return true;
      }
      // Any event, a bookmark included, shows a healthy watch.
      backoff.Reset();
      if (event->type == EventType::kBookmark) {
        store_.SetVersion(EventVersion(*event));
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
    }
  }
  return false;
}

void Informer::LogUndecodable(const UndecodableObject& bad) const {
  log_.Error("skipping an object that does not decode", "object", bad.key.String(), "error",
             bad.error);
}

Result<detail::StoredObject> Informer::Keep(const Object& object,
                                            std::shared_ptr<const std::string> raw,
                                            std::string_view received) const {
  std::string text;
  if (raw == nullptr && received.empty()) {
    if (Error err = object.MarshalJson(text)) {
      return Fail(Errorf("unable to encode %s %s: %w", kind_.kind, KeyOf(object).String(), err));
    }
  }
  const std::string_view document = raw != nullptr      ? std::string_view(*raw)
                                    : !received.empty() ? received
                                                        : std::string_view(text);
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  const bool project = projection_.has_value() && !(whole_ && whole_(meta));
  if (project) {
    text = projection_->Select(document);
    text.shrink_to_fit();  // kept for as long as the object lives, at the size it has
    raw = nullptr;
  } else if (document.find("\"managedFields\"") != std::string_view::npos) {
    text = detail::WithoutManagedFields(document);
    raw = nullptr;
  } else if (raw == nullptr && !received.empty()) {
    text = received;  // a copy: the page the view is of goes
  }
  if (raw == nullptr) raw = std::make_shared<const std::string>(std::move(text));
  detail::StoredObject stored = detail::StoredObject::Of(std::move(raw), meta);
  stored.projected = project;
  return stored;
}

void Informer::Take(ListResult& page, detail::ObjectStore::Objects& fresh,
                    std::vector<UndecodableObject>& undecodable) const {
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    std::unique_ptr<Object>& item = page.items[i];
    if (item == nullptr) continue;
    ObjectKey key = KeyOf(*item);
    Result<detail::StoredObject> stored =
        Keep(*item, i < page.raw.size() ? std::move(page.raw[i]) : nullptr,
             i < page.texts.size() ? page.texts[i] : std::string_view());
    if (!stored) {
      undecodable.push_back({std::move(key), stored.error()});
    } else {
      fresh.insert_or_assign(std::move(key), std::move(*stored));
    }
    item.reset();
  }
  for (UndecodableObject& bad : page.undecodable) undecodable.push_back(std::move(bad));
}

void Informer::Replace(detail::ObjectStore::Objects fresh,
                       std::vector<UndecodableObject> undecodable, std::string version) {
  // An object that does not decode keeps the last state the cache has of it: it neither vanishes
  // (no delete event for an object that still exists) nor holds up the others.
  std::vector<ObjectKey> keep;
  keep.reserve(undecodable.size());
  {
    std::lock_guard lock(undecodable_mu_);
    undecodable_.clear();
  }
  for (UndecodableObject& bad : undecodable) {
    LogUndecodable(bad);
    DoesNotDecode(bad);
    keep.push_back(std::move(bad.key));
  }

  // The differences to what the cache held, sent once the cache holds the new content, so that a
  // handler reading the cache never finds it behind its event. Their objects are decoded from the
  // kept documents on delivery: a first list of thousands holds no typed objects in the queue.
  std::vector<Pending> events;
  std::function<void(const detail::ObjectStore::Change&)> changed;
  if (!handlers_.empty()) {
    changed = [&](const detail::ObjectStore::Change& change) {
      events.push_back({change.type, change.old_document, nullptr, change.document});
    };
  }
  const bool large = fresh.size() >= kLargeList;
  store_.Replace(std::move(fresh), keep, std::move(version), changed);
  for (Pending& event : events) Push(std::move(event));
  // The pages of the list and their decoded objects are gone; what they held between the kept
  // documents would stay resident (a first list of 10,000 pods: near twice what the cache holds).
  if (large) memory::GiveBackFreePages();
  {
    std::lock_guard lock(state_mu_);
    synced_ = true;
    list_error_ = Error();
  }
  state_cv_.notify_all();
}

void Informer::Apply(WatchEvent event) {
  const std::string version = EventVersion(event);
  std::unique_ptr<Object> object = std::move(event.object);
  ObjectKey key = KeyOf(*object);
  Decodes(key);
  if (event.type == EventType::kDeleted) {
    store_.Remove(key, version);
    Push({EventType::kDeleted, nullptr, std::move(object), nullptr});
    return;
  }
  Result<detail::StoredObject> stored = Keep(*object, std::move(event.raw));
  if (!stored) {
    event.undecodable = UndecodableObject{std::move(key), stored.error()};
    event.resource_version = version;
    Skip(std::move(event));
    return;
  }
  std::shared_ptr<const std::string> document = stored->document;
  std::shared_ptr<const std::string> old_document =
      store_.Put(std::move(key), std::move(*stored), version);
  const EventType type = old_document != nullptr ? EventType::kModified : EventType::kAdded;
  Push({type, std::move(old_document), std::move(object), std::move(document)});
}

void Informer::Skip(WatchEvent event) {
  LogUndecodable(*event.undecodable);
  // The watch moves on past the event; the cache keeps the last state that decoded, and a deletion
  // still removes the object (delivered with that last state).
  const std::string version = EventVersion(event);
  if (event.type != EventType::kDeleted) {
    DoesNotDecode(*event.undecodable);
    store_.SetVersion(version);
    return;
  }
  Decodes(event.undecodable->key);
  std::shared_ptr<const std::string> gone = store_.Remove(event.undecodable->key, version);
  if (gone != nullptr) Push({EventType::kDeleted, nullptr, nullptr, std::move(gone)});
}

// ---------------------------------------------------------------------------------------------
// Events (the event thread)

void Informer::Push(Pending pending) {
  if (handlers_.empty()) return;
  std::vector<std::unique_ptr<Object>> spent;
  {
    std::lock_guard lock(dispatch_mu_);
    pending_.push_back(std::move(pending));
    spent.swap(spent_);
  }
  dispatch_cv_.notify_one();
  // `spent` goes here, on the thread that made its objects.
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

std::unique_ptr<Object> Informer::DecodeCached(const std::string& document) const {
  std::unique_ptr<Object> object = new_object_();
  if (Error err = object->UnmarshalJson(document)) {
    log_.Error("unable to decode a cached object", "error", err);
    return nullptr;
  }
  return object;
}

void Informer::Deliver(const Pending& pending, std::stop_token stop) {
  std::unique_ptr<Object> decoded;
  const Object* object = pending.object.get();
  if (object == nullptr) {
    if (pending.document == nullptr) return;
    decoded = DecodeCached(*pending.document);
    if (decoded == nullptr) return;
    object = decoded.get();
  }
  std::unique_ptr<Object> old_object;
  if (pending.old_document != nullptr) old_object = DecodeCached(*pending.old_document);
  Deliver({pending.type, old_object.get(), *object, stop});
}

void Informer::GiveBack(std::deque<Pending>& delivered) {
  // The source's objects were made on the watch thread; it frees them on its next event (up to a
  // bound, so that a watch gone quiet holds little), which spares the allocator the frees of
  // another thread's memory.
  std::lock_guard lock(dispatch_mu_);
  for (Pending& p : delivered) {
    if (spent_.size() >= kMaxSpent) break;
    if (p.object != nullptr) spent_.push_back(std::move(p.object));
  }
}

void Informer::Resync(std::stop_token stop) {
  if (!HasSynced()) return;
  const std::vector<std::shared_ptr<const std::string>> all = List("", {});
  for (const std::shared_ptr<const std::string>& document : all) {
    if (stop.stop_requested()) return;
    const std::unique_ptr<Object> object = DecodeCached(*document);
    if (object != nullptr) Deliver({EventType::kModified, object.get(), *object, stop});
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
      Deliver(p, stop);
    }
    GiveBack(batch);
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

}  // namespace tessaly::kube
