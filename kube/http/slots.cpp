#include "kube/http/slots.h"

#include <sys/socket.h>

namespace tessaly::kube::http_detail {

namespace {

// How long the acceptor waits for the thread of a connection it closed to end.
constexpr auto kMakeRoomWait = std::chrono::seconds(1);

}  // namespace

std::optional<Slots::Handle> Slots::Take(int fd) {
  std::unique_lock lock(mu_);
  if (slots_.size() >= kMaxConnections && (CloseLongestWaiting() || CloseLongestStream())) {
    cv_.wait_for(lock, kMakeRoomWait, [this] { return slots_.size() < kMaxConnections; });
  }
  if (slots_.size() >= kMaxConnections) return std::nullopt;
  return slots_.insert(slots_.end(), Slot{fd, std::chrono::steady_clock::now()});
}

void Slots::Release(Handle slot) {
  // Notified under the lock: once the list is empty, the server may return and go.
  std::lock_guard lock(mu_);
  slots_.erase(slot);
  cv_.notify_all();
}

bool Slots::Serving(Handle slot) {
  std::lock_guard lock(mu_);
  slot->waiting = false;
  return !slot->closed;
}

void Slots::Streaming(Handle slot) {
  std::lock_guard lock(mu_);
  slot->streaming = true;
  slot->streaming_since = std::chrono::steady_clock::now();
}

void Slots::Waiting(Handle slot) {
  std::lock_guard lock(mu_);
  slot->waiting = true;
  slot->streaming = false;
  slot->waiting_since = std::chrono::steady_clock::now();
}

void Slots::WaitAllReleased() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return slots_.empty(); });
}

bool Slots::CloseLongestWaiting() {
  Slot* oldest = nullptr;
  for (Slot& slot : slots_) {
    if (slot.waiting && !slot.closed &&
        (oldest == nullptr || slot.waiting_since < oldest->waiting_since)) {
      oldest = &slot;
    }
  }
  if (oldest == nullptr) return false;
  oldest->closed = true;
  // Its thread sees the end of the stream in its wait and leaves (what it may still send, a TLS
  // alert, reaches the client); the descriptor stays open until the thread has taken the slot
  // off the list.
  ::shutdown(oldest->fd, SHUT_RD);
  return true;
}

bool Slots::CloseLongestStream() {
  Slot* oldest = nullptr;
  for (Slot& slot : slots_) {
    if (slot.streaming && !slot.closed &&
        (oldest == nullptr || slot.streaming_since < oldest->streaming_since)) {
      oldest = &slot;
    }
  }
  if (oldest == nullptr) return false;
  oldest->closed = true;
  // The stream sees its client gone, or its write fails; the descriptor stays open until its
  // thread has taken the slot off the list.
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

}  // namespace tessaly::kube::http_detail
