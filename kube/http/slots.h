// The connections a server is serving, a thread each, up to a cap: at the cap the connection
// that has waited longest for a request head is closed to admit a new one, so that idle sockets
// cannot keep real clients out; when none is waiting, the answer that has streamed longest (a
// watch, which its client resumes on a new connection) is ended instead, so that streams nobody
// reads cannot either. A new connection finds no room only while every connection is serving a
// request that is not a stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace tessaly::kube::http_detail {

constexpr std::size_t kMaxConnections = 256;

// A connection as the acceptor sees it. Waiting means it has not sent a complete request head
// since it was accepted or since its last answer (a TLS handshake included); such a connection
// may be closed (`closed`, by a shutdown of its socket) to admit a new one.
struct Slot {
  int fd = -1;
  std::chrono::steady_clock::time_point waiting_since;
  bool waiting = true;
  bool closed = false;
  // Streaming an answer, since this time.
  bool streaming = false;
  std::chrono::steady_clock::time_point streaming_since;
};

class Slots {
 public:
  using Handle = std::list<Slot>::iterator;

  // A slot for a new connection on `fd`; at the cap the longest waiting connection is closed and
  // its thread given a moment to end. nullopt: no room.
  std::optional<Handle> Take(int fd);
  // Takes the slot off the list, before its descriptor closes, so that a descriptor number given
  // to another file meanwhile is never shut down.
  void Release(Handle slot);
  // A head has come in: the connection is serving, unless it was closed meanwhile.
  bool Serving(Handle slot);
  // The answer is a stream: the connection may be ended for a new one at the cap.
  void Streaming(Handle slot);
  // An answer is out: the connection waits for its next request.
  void Waiting(Handle slot);
  // Returns once every slot is released.
  void WaitAllReleased();

 private:
  // Under `mu_`: closes the connection that has waited longest for a request head; false when
  // every connection is serving a request (or was closed already).
  bool CloseLongestWaiting();
  // Under `mu_`: ends the stream that has gone on longest (both directions of its socket shut, so
  // that a write waiting for a client that reads nothing ends too); false when there is none.
  bool CloseLongestStream();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Slot> slots_;
};

}  // namespace tessaly::kube::http_detail
