// A watch of the local API server as its stream gives it: the events of one kind as JSON lines,
// filtered by the request's selectors, with bookmarks, the table form, the end of its time, and
// the cut of a fault.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/apistore/store.h"
#include "kube/http/http_server.h"
#include "kube/localapi/faults.h"
#include "utils/error/error.h"

namespace tessaly::kube::localapi {

// What a watch is served with.
struct WatchContext {
  testing::Store& store;
  FaultInjector& faults;
  // How often an idle watch that asked for bookmarks gets one.
  std::chrono::milliseconds bookmark_interval;
  // The longest a watch lasts.
  std::chrono::seconds max_duration;
};

class WatchStream {
 public:
  // The watch a request asks for (its selectors, resourceVersion, timeoutSeconds,
  // allowWatchBookmarks, table form); a request the server cannot serve is an error. A version the
  // store no longer holds is a stream of one ERROR event.
  static Result<std::unique_ptr<WatchStream>> Open(const HttpRequest& req,
                                                   const testing::ResourceType& type,
                                                   const std::string& namespace_,
                                                   const std::string& user,
                                                   const WatchContext& context);
  ~WatchStream();
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // The next text to send, once there is one; nullopt when the stream has ended (its time is up,
  // `stop` is requested, `client_gone` says the client left, the watch was closed, or a fault cut
  // it after the half line it gave last).
  std::optional<std::string> Next(std::stop_token stop, const std::function<bool()>& client_gone);

  struct State;

 private:
  explicit WatchStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::kube::localapi
