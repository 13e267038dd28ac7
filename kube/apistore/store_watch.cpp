// The watch feed: the watchers of a kind, the history they start from and the events they get.
#include <algorithm>
#include <utility>

#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

// Called from Publish for each watcher the event concerns. A reader that falls behind is cut off
// instead of slowing the store: with limit 2 and two unread events, a third is dropped and the
// feed closes, yet Next still hands out the two before it reports ErrWatchClosed.
void StoreWatch::State::Push(const StoreEvent& event) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (queue.size() >= limit) {
      closed = true;
    } else {
      queue.push_back(event);
    }
  }
  cv.notify_all();
}

// Unlike the closing in Push, this throws unread events away, so a reader wakes to an empty queue
// and gets ErrWatchClosed at once.
void StoreWatch::State::Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
    queue.clear();
  }
  cv.notify_all();
}

Result<StoreEvent> StoreWatch::Next(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, stop, [&] { return !state_->queue.empty() || state_->closed; });
  // A stop request wins over queued events. Otherwise an empty queue here can only mean that the
  // feed is closed, since the wait ends for nothing else.
  if (stop.stop_requested() || state_->queue.empty()) return Fail(ErrWatchClosed);
  StoreEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

Result<std::optional<StoreEvent>> StoreWatch::Wait(std::stop_token stop,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  const bool ready = state_->cv.wait_for(lock, stop, timeout,
                                         [&] { return !state_->queue.empty() || state_->closed; });
  // Tested before ready: a stop with nothing queued also leaves ready false and would pass for a
  // timeout, which is reported as an empty optional and not as an error.
  if (stop.stop_requested()) return Fail(ErrWatchClosed);
  if (!ready) return std::optional<StoreEvent>();
  if (state_->queue.empty()) return Fail(ErrWatchClosed);
  StoreEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return std::optional<StoreEvent>(std::move(event));
}

const std::string& StoreWatch::StartVersion() const { return state_->start_version; }

void StoreWatch::Close() { state_->Close(); }

StoreWatch::~StoreWatch() { Close(); }

Result<std::unique_ptr<StoreWatch>> Store::Watch(const GroupVersionKind& gvk,
                                                 std::string_view namespace_,
                                                 std::string_view resource_version) {
  // Held until the watcher is registered, so the starting events and the live ones meet without a
  // gap or a repeat.
  std::lock_guard lock(mu_);
  Result<Kind*> found = Begin(Verb::kWatch, gvk, namespace_, "");
  if (!found) return Fail(found.error());
  Kind& kind = **found;
  auto state = std::make_shared<StoreWatch::State>();
  // An empty namespace means no filter, both here and in Publish.
  state->namespace_ = kind.type.namespaced ? std::string(namespace_) : "";
  state->limit = std::max<std::size_t>(options_.watcher_queue_limit, 1);
  state->start_version = std::to_string(version_);
  if (resource_version.empty() || resource_version == "0") {
    for (const auto& [key, doc] : kind.objects) {
      if (!state->namespace_.empty() && key.first != state->namespace_) continue;
      state->queue.push_back(
          {EventType::kAdded, kind.TextOf(key, doc), Text(Meta(doc), "resourceVersion")});
    }
  } else {
    const std::optional<std::uint64_t> from = ParseVersion(resource_version);
    if (!from) {
      return Fail(NewBadRequest(Sprintf("invalid resource version %s", Quote(resource_version))));
    }
    // dropped is the newest version trimmed from the history. If 5 was trimmed and 6 and 7 are
    // kept, a start at 5 misses nothing, while a start at 4 would lack event 5.
    if (*from < kind.dropped) {
      return Fail(
          NewResourceExpired(Sprintf("too old resource version: %d (%d)", *from, kind.dropped)));
    }
    if (*from > version_) {
      // A version this store never reached: the client knew a store that is gone (state lost
      // in a restart). It lists again and learns what there is now.
      return Fail(NewResourceExpired(
          Sprintf("too large resource version: %d, current: %d", *from, version_)));
    }
    for (const HistoryEntry& h : kind.history) {
      if (h.version <= *from) continue;
      if (!state->namespace_.empty() && h.namespace_ != state->namespace_) continue;
      state->queue.push_back(h.event);
    }
  }
  kind.watchers.push_back(state);
  return std::unique_ptr<StoreWatch>(new StoreWatch(std::move(state)));
}

void Store::Publish(Kind& kind, std::uint64_t version, const std::string& namespace_,
                    const StoreEvent& event) {
  kind.history.push_back({version, namespace_, event});
  // At least one entry stays, even with history_size 0.
  while (kind.history.size() > std::max<std::size_t>(options_.history_size, 1)) {
    kind.dropped = kind.history.front().version;
    kind.history.pop_front();
  }
  // The kind holds watchers weakly, so one whose StoreWatch was destroyed is swept out at the next
  // event.
  std::erase_if(kind.watchers, [&](const std::weak_ptr<StoreWatch::State>& w) {
    std::shared_ptr<StoreWatch::State> s = w.lock();
    if (!s) return true;
    if (s->namespace_.empty() || s->namespace_ == namespace_) s->Push(event);
    return false;
  });
}

}  // namespace tessaly::kube::testing
