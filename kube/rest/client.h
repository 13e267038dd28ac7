// kube::Client and the informer source over HTTP: the API server's REST interface (our HTTP/1.1
// client, transport.h).
//
//   Result<std::unique_ptr<rest::RestClient>> client = rest::RestClient::New(scheme, *config);
//
// Paths: "/api/v1[/namespaces/NS]/RESOURCE[/NAME][/status]" for the core group,
// "/apis/GROUP/VERSION/..." for the others; the resource is the scheme's. Whether a kind is
// namespaced comes from the server's discovery list of its group version, fetched once and kept
// (fetched again after a kind was not found in it); a kind the server does not list is a NoMatch.
// Names and namespaces that would change the path ("", ".", "..", or with "/" or "%") are refused
// before anything is sent.
//
// Get and List decode the answer into the object or list given (emptied first; list items sorted
// by namespace and name, as ListKind's are); Create (POST),
// Update (PUT), UpdateStatus (PUT .../status) write the kind's type metadata into the object, send
// it and decode the answer into it; Delete sends background propagation. Lists go in pages (limit
// and continue); a continue token that expired starts the list again in one piece.
//
// A refusal is an API error (NewApiError) with the server's Status or, without one, a status made
// from the HTTP code (404 NotFound, 409 Conflict, 429 TooManyRequests with Retry-After, ...) whose
// message names the request. Transport failures are plain errors naming the method and URL (never
// the query or a header).
//
// Every request (each page and watch included) first takes a token of the client's rate limit
// (Config::qps, Config::burst); waiting for it, the transfer and a watch all end when the stop
// token is requested. Requests other than watches are limited to Config::timeout (30 s when zero).
// ClientOptions::on_request is called once per request with the HTTP method and status code (0
// for a transport failure); for a watch as soon as its status is known.
//
// Watches run on a thread of their own per stream: the transfer fills a bounded queue of event
// lines that Next decodes (DecodeWatchEvent). Each watch asks for bookmarks and for a server
// time-out (timeoutSeconds, drawn at random per watch, see Config::watch_timeout); a stream that
// brings nothing for Config::watch_idle_timeout fails Next with ErrWatchIdle. A malformed line, or
// a stream that breaks off inside a transfer, fails Next; a stream the server ended fails Next with
// ErrWatchClosed; Close ends the transfer and wakes Next. Watch streams must end before the client
// does. The client is safe to use from many threads at once. It logs nothing of a request (no
// headers, no bodies).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/object/scheme.h"
#include "kube/rest/config.h"
#include "kube/rest/errors.h"
#include "kube/rest/rate_limit.h"

namespace tessaly::kube::rest {

namespace detail {
class Transport;
struct HttpRequest;
struct HttpResponse;
}  // namespace detail

struct ClientOptions {
  log::Logger logger;
  // Called after every finished request: the HTTP method and the status code (0: no answer).
  std::function<void(std::string_view verb, int code)> on_request;
  // Called beside on_request: the server's host and port (Config::host without its scheme), the
  // HTTP method and the time from sending the request (after the rate limit) to its answer's
  // status, or to the failure.
  std::function<void(std::string_view host, std::string_view verb, std::chrono::nanoseconds took)>
      on_latency;
};

// The number of items asked for per page of a list.
inline constexpr int kListPageSize = 500;

struct ListPage;

class RestClient final : public kube::Client, public kube::ListWatcher {
 public:
  // `scheme` must outlive the client.
  static Result<std::unique_ptr<RestClient>> New(const kube::Scheme& scheme, Config config,
                                                 ClientOptions options = {});
  ~RestClient() override;
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  const kube::Scheme& Scheme() const override { return scheme_; }

  // Consulted for every request other than a GET once it has passed the rate limit, right before
  // it is sent; its error refuses the request, which is then not sent. A write that waited in the
  // limiter goes out only if the gate still lets it (a leader checks that it still holds its
  // lease). Set it before the client is used from other threads.
  void SetWriteGate(std::function<Error()> gate) { write_gate_ = std::move(gate); }

  Result<ListResult> ListKind(const GroupVersionKind& gvk, std::string_view namespace_,
                              std::stop_token stop) override;
  // Each page decoded and handed over as it arrives; only one page's text is held at a time.
  Result<std::string> ListKindPages(const GroupVersionKind& gvk, std::string_view namespace_,
                                    const ListPageFn& page, std::stop_token stop) override;
  Result<std::unique_ptr<WatchStream>> WatchKind(const GroupVersionKind& gvk,
                                                 std::string_view namespace_,
                                                 std::string_view resource_version,
                                                 std::stop_token stop) override;

 protected:
  Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) override;
  Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) override;
  Error DoCreate(Object& object, std::stop_token stop) override;
  Error DoUpdate(Object& object, std::stop_token stop) override;
  Error DoUpdateStatus(Object& object, std::stop_token stop) override;
  Error DoWriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                              std::stop_token stop) override;
  Error DoWriteDocument(const GroupVersionKind& kind, const std::string& document,
                        std::stop_token stop) override;
  Error DoDelete(const Object& object, std::stop_token stop) override;

 private:
  // PUT of a document as it is, to the object or (with `status`) its status; the answer is not
  // decoded.
  Error PutDocument(const GroupVersionKind& kind, const std::string& document, bool status,
                    std::stop_token stop);
  // Where the objects of a kind live.
  struct Target {
    GroupVersionKind kind;
    GroupResource resource;
    std::string prefix;  // "/api/v1" or "/apis/group/version"
    bool namespaced = false;
  };
  struct Pages;
  class Watch;

  RestClient(const kube::Scheme& scheme, Config config, ClientOptions options,
             std::unique_ptr<detail::Transport> transport);

  Result<Target> TargetOf(const GroupVersionKind& gvk, std::stop_token stop);
  Result<std::string> PathOf(const Target& target, std::string_view namespace_,
                             std::string_view name, bool status) const;
  // A request after the rate limit, reported to on_request.
  Result<detail::HttpResponse> Send(const detail::HttpRequest& request, std::stop_token stop);
  // Every page of a list.
  Result<Pages> FetchList(const Target& target, std::string_view namespace_, std::string selector,
                          std::stop_token stop);
  // The pages of a list one after another: `page` gets each answer's text (it may take it) and
  // the page read from it, with `restart` when the list begins again in one piece (an expired
  // continue token). The list's resource version, or the first error (`page`'s included).
  using PageFn = std::function<Error(std::string& body, const ListPage& page, bool restart)>;
  Result<std::string> WalkList(const Target& target, std::string_view namespace_,
                               std::string selector, const PageFn& page, std::stop_token stop);
  Error Write(std::string_view method, std::string_view verb, bool status, Object& object,
              std::stop_token stop);
  void Report(std::string_view method, int code, std::chrono::steady_clock::time_point sent) const;
  // The timeoutSeconds of the next watch (see Config::watch_timeout).
  std::int64_t WatchTimeoutSeconds();

  const kube::Scheme& scheme_;
  const Config config_;
  const ClientOptions options_;
  std::unique_ptr<detail::Transport> transport_;
  TokenBucket limiter_;
  std::function<Error()> write_gate_;

  std::mutex random_mu_;
  std::mt19937_64 random_;

  std::mutex discovery_mu_;
  std::map<GroupVersion, std::map<std::string, bool>> discovery_;  // resource -> namespaced
};

}  // namespace tessaly::kube::rest
