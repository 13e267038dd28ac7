#include "resolver/query_all.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tessaly::resolver {

Answers QueryAll(const Resolver& resolver, std::span<const std::string> names, RecordType type,
                 std::stop_token stop, QueryAllOptions options) {
  std::vector<std::string> distinct(names.begin(), names.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;

  // Requested at the deadline or by the caller's stop: ends the waits of the lookups in flight.
  std::stop_source cut;
  std::stop_callback on_stop(stop, [&cut] { cut.request_stop(); });
  std::vector<std::optional<Result<std::vector<Record>>>> answers(distinct.size());
  std::mutex mu;
  std::condition_variable done_cv;
  std::size_t done = 0;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next++;
      if (i >= distinct.size() || cut.stop_requested() ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      Result<std::vector<Record>> answer = resolver.Query(distinct[i], type, cut.get_token());
      std::lock_guard lock(mu);
      // An answer that ended because of the cut is no answer of the server's.
      if (!cut.stop_requested()) answers[i] = std::move(answer);
      ++done;
      done_cv.notify_all();
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(std::max<std::size_t>(options.parallel, 1), distinct.size());
    try {
      for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: the ones started do the work, or this one does.
      if (workers.empty()) work();
    }
    std::unique_lock lock(mu);
    done_cv.wait_until(lock, deadline,
                       [&] { return done == distinct.size() || cut.stop_requested(); });
    lock.unlock();
    cut.request_stop();
  }

  const bool stopped = stop.stop_requested();
  Answers out;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    Result<std::vector<Record>> answer = Fail(stopped ? ErrCanceled : ErrTimeout);
    if (answers[i]) answer = std::move(*answers[i]);
    out.emplace(std::move(distinct[i]), std::move(answer));
  }
  return out;
}

}  // namespace tessaly::resolver
