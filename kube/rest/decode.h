// The API server's documents as the REST client reads them: watch event lines, list pages, Status
// answers and discovery lists. No transport here, so the decoders can be measured and tested alone.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/client.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::kube::rest {

// One line of a watch stream, {"type": ..., "object": {...}}, as an event: ADDED, MODIFIED and
// DELETED carry a new typed object of `gvk` and a copy of its document (`raw`), BOOKMARK one that
// holds the resource version, ERROR the Status as an API error. An object that does not decode is
// named in `undecodable` (with the resource version it brings) instead. A line that is not such an
// event is an error.
Result<WatchEvent> DecodeWatchEvent(const Scheme& scheme, const GroupVersionKind& gvk,
                                    std::string_view line);

// The items of a list (documents of `gvk`) as the informer source hands them over: typed objects
// with copies of their documents (or views of them), sorted by namespace and name; an item that
// does not decode is named in `undecodable` and left out. The resource version is left to the
// caller. With `views`, `texts` has views of `items` in place of the copies in `raw`.
Result<ListResult> DecodeListItems(const Scheme& scheme, const GroupVersionKind& gvk,
                                   const std::vector<std::string_view>& items, bool views = false);

// The Status document of a refused request; nullopt when `body` is not one.
std::optional<ApiStatus> DecodeStatus(std::string_view body);

// What a request was, for the messages of answers without a Status: "get configmaps x".
struct RequestInfo {
  std::string verb;  // "get", "list", "watch", "create", "update", "delete"
  GroupResource resource;
  std::string name;
};

// The error of an answer with a status code outside 2xx: the Status of the body when it has one
// (its code filled in from the answer when missing), else a status made from the code, its message
// naming the request.
Error StatusError(int code, std::string_view body, std::int32_t retry_after,
                  const RequestInfo& info);

// One page of a list: the raw items and where the list goes on.
struct ListPage {
  std::string resource_version;
  std::string continue_token;
  std::vector<std::string_view> items;  // views into the page's text
};
Result<ListPage> DecodeListPage(std::string_view body);

// The resources of an APIResourceList: name -> namespaced (subresources left out).
Result<std::map<std::string, bool>> DecodeResourceList(std::string_view body);

}  // namespace tessaly::kube::rest
