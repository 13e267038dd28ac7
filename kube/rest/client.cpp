/*
 * Turns object reads, writes, lists and watches into HTTP requests to a Kubernetes API server and
 * decodes the answers. Each call looks its kind up in the scheme, has TargetOf find out from the
 * server's discovery list whether the kind is namespaced, and builds its path with PathOf. Send
 * then takes a rate limit token, asks the write gate and reports the outcome. Lists share one page
 * loop, WalkList, whose callback either gathers the pages or passes each on decoded. A watch takes
 * its token itself and becomes a stream object, started once and then read event by event; it goes
 * on using the client's transport, so it must end first. Concurrent calls share the discovery
 * cache and the random generator, each under its own mutex.
 */
#include "kube/rest/client.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "kube/rest/decode.h"
#include "kube/rest/transport.h"
#include "utils/conv/duration.h"

namespace tessaly::kube::rest {

namespace {

using detail::HttpRequest;
using detail::HttpResponse;
using Clock = std::chrono::steady_clock;

// With background propagation the server removes the object itself first and leaves its dependents
// to be collected afterwards, so a delete does not wait for them.
constexpr std::string_view kDeleteBody =
    R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})";
// 64 MiB, or 67,108,864 bytes. It bounds the unfinished line a watch holds in memory while the
// line's end has not come; going over it ends the stream.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;
constexpr Duration kDefaultWatchTimeout = std::chrono::minutes(5);
constexpr Duration kDefaultWatchIdleTimeout = std::chrono::seconds(90);

bool Success(int code) { return code >= 200 && code < 300; }

// Percent-encodes everything but the unreserved characters.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Plain char may be signed, and a byte from 0x80 up would then be negative and give a bad
    // index into kHex. As unsigned, 0xC3 splits into 12 and 3 and becomes "%C3"; a '/' (0x2F)
    // becomes "%2F".
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// A name or namespace that becomes one segment of a path: anything that could make the path name
// another resource is refused.
Error CheckSegment(std::string_view what, std::string_view value) {
  if (value.empty()) return Errorf("%s may not be empty", what);
  // These two pass the character test below, but path normalization would drop or climb a segment
  // for them.
  if (value == "." || value == "..") return Errorf("%s may not be %s", what, QuoteText(value));
  if (value.find_first_of("/%") != std::string_view::npos) {
    return Errorf("%s %s may not contain '/' or '%%'", what, QuoteText(value));
  }
  return {};
}

// Only a key may hold '/', as between a prefix and a name. Characters with a meaning in a
// selector, such as ',', '=', '!' or a space, fail for both. An empty string passes, so Selector
// tests for an empty key itself and accepts an empty value as "k=".
bool LabelChars(std::string_view s, bool key) {
  return std::all_of(s.begin(), s.end(), [key](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || (key && c == '/');
  });
}

// "k=v,k2=v2" of exact label matches; entries that would change the selector are refused.
Result<std::string> Selector(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [key, value] : labels) {
    if (key.empty() || !LabelChars(key, true) || !LabelChars(value, false)) {
      return Fail(Errorf("invalid label selector entry %s=%s", QuoteText(key), QuoteText(value)));
    }
    // The map yields its keys in order, so the same labels give the same text: {tier: db, app:
    // web} becomes "app=web,tier=db". The result is not yet escaped; WalkList does that when it
    // builds the query.
    if (!out.empty()) out += ',';
    out += key + "=" + value;
  }
  return out;
}

// Replaces the content of `out` with the decoded document.
Error DecodeInto(std::string_view kind, std::string_view text, Object& out) {
  // Emptying first keeps fields that the document leaves out from holding their old values. The
  // former content is gone even when decoding then fails.
  out.Reset();
  if (Error err = out.UnmarshalJson(text)) return DescribeUndecodable(kind, text, err).object.error;
  return {};
}

// Puts the items in namespace and name order. A server sends them in the order of its storage
// keys ("namespace/name"), which differs across namespaces whose names contain '-' or '.'.
Error SortByKey(kube::List& list) {
  const std::size_t n = list.Len();
  // A list already in order, which includes an empty one and one with a single item, returns
  // without cloning anything. Equal neighbours count as ordered. An example that needs sorting:
  // the storage keys put "a-b/x" before "a/x", since '-' is less than '/', while by namespace "a"
  // comes before "a-b".
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i)
    sorted = !(KeyOf(list.At(i)) < KeyOf(list.At(i - 1)));
  if (sorted) return {};
  std::vector<std::unique_ptr<Object>> items;
  items.reserve(n);
  // The list owns its items, so they are cloned out, sorted through pointers and copied back into
  // the emptied list. A failed copy leaves the list with only part of its items.
  for (std::size_t i = 0; i < n; ++i) items.push_back(list.At(i).Clone());
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return KeyOf(*a) < KeyOf(*b); });
  list.Clear();
  for (const auto& item : items) {
    if (Error err = item->CopyInto(list.Append())) return err;
  }
  return {};
}

}  // namespace

// A whole list, with the answer texts it was read from. Appending to a deque does not relocate the
// strings already in it, and moving the struct hands them over as they are, so the views in items
// hold as long as the struct that owns the bodies does.
struct RestClient::Pages {
  std::deque<std::string> bodies;  // the items are views into these
  std::vector<std::string_view> items;
  std::string resource_version;
};

// ---------------------------------------------------------------------------------------------
// Watch streams

// A watch reads its answer on the thread that asks for events: Next takes the lines already read,
// or reads what arrives next, waiting at most until the idle limit; Close from any thread wakes it.
class RestClient::Watch final : public WatchStream, private detail::Sink {
 public:
  // Prepares the transfer but sends nothing; Start does that. The client is kept by reference.
  Watch(RestClient& client, GroupVersionKind gvk, HttpRequest request, RequestInfo info,
        Duration idle_limit)
      : client_(client),
        gvk_(std::move(gvk)),
        request_(std::move(request)),
        info_(std::move(info)),
        idle_limit_(idle_limit),
        transfer_(client.transport_->NewTransfer()) {}

  ~Watch() override {
    // Destroying the callback waits for one that is running on another thread, so no Close can
    // reach this object once its members start to go. Only then is the transfer cancelled.
    on_stop_.reset();
    Close();
  }

  // Sends the request and reads until its status is known: nothing when the server streams, the
  // error of a refused or failed watch otherwise.
  Error Start(std::stop_token stop) {
    // Set before Open, because OnStatus runs during it and measures the latency from here.
    sent_ = Clock::now();
    if (Error err = client_.transport_->Open(*transfer_, request_, *this, stop)) {
      // Once the status is known, OnStatus has reported the request; reporting here too would
      // count it twice. Code 0 stands for a request that got no answer.
      if (!status_known_) client_.Report(request_.method, 0, sent_);
      return err;
    }
    if (Success(code_)) {
      // The token given to Start stays in force for the life of the stream, beside the one given
      // to each Next. If stop was requested already, the callback runs right here and the first
      // Next returns ErrWatchClosed.
      on_stop_.emplace(stop, CloseOnStop{this});
      return {};
    }
    {  // The refusal's Status, as far as it comes within the idle limit.
      std::stop_callback cancel(stop, [this] { transfer_->Cancel(); });
      // One fixed deadline for the whole body, unlike in Next, where each arrival moves it. A
      // refusal that trickles in therefore cannot hold up Start for longer than the idle limit.
      const Clock::time_point until = Clock::now() + idle_limit_;
      for (;;) {
        Result<bool> more = client_.transport_->Read(*transfer_, request_, *this, until);
        // End of body, time-out, cancel and broken connection all end the loop alike: the status
        // code is known by now, and the error is built from whatever part of the body came.
        if (!more || !*more) break;
      }
    }
    return StatusError(code_, error_body_, retry_after_, info_);
  }

  Result<WatchEvent> Next(std::stop_token stop) override {
    // A stop requested during this call closes the whole stream, not just this wait; every later
    // Next fails with ErrWatchClosed.
    const std::stop_callback on_stop(stop, CloseOnStop{this});
    for (;;) {
      // Checked before the queue, so lines already read are no longer handed out once the watch is
      // closed.
      if (closed_.load() || stop.stop_requested()) return Fail(ErrWatchClosed);
      if (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        // The line leaves the queue before it is decoded. A malformed one therefore fails a single
        // call, and the next call goes on with the line after it.
        lines_.pop_front();
        return DecodeWatchEvent(client_.scheme_, gvk_, line);
      }
      // Reached only with an empty queue, so events that came before the end or the failure of the
      // stream are delivered ahead of it.
      if (done_) return Ended();
      // A stream that brings nothing for the idle limit is taken for a dead connection (a healthy
      // quiet one brings bookmarks or keep-alive lines).
      Result<bool> more =
          client_.transport_->Read(*transfer_, request_, *this, last_data_ + idle_limit_);
      if (more) {
        done_ = !*more;
        continue;
      }
      // Close cancels the transfer, which makes a waiting Read fail. Testing the flag first
      // reports that as a closed watch and not as a transfer failure.
      if (closed_.load() || stop.stop_requested()) return Fail(ErrWatchClosed);
      if (Is(more.error(), detail::ErrTimedOut)) {
        // Makes the time-out final: this call returns ErrWatchIdle, later ones ErrWatchClosed.
        Close();
        return Fail(Errorf(
            "%s: %w", client_.transport_->Describe(request_),
            Errorf("%w: nothing arrived for %s", ErrWatchIdle, conv::FormatDuration(idle_limit_))));
      }
      // The error is kept rather than returned, since the failed Read may have queued complete
      // lines first. The loop hands those out, and Ended reports the error once they are gone.
      done_ = true;
      transfer_error_ = more.error();
    }
  }

  void Close() override {
    // The flag must be set before the cancel: a Read woken by the cancel makes Next look at the
    // flag to tell a close from a broken connection.
    closed_.store(true);
    transfer_->Cancel();
  }

 private:
  // A named type, because on_stop_ is a member and has to spell out the type of its callback.
  struct CloseOnStop {
    Watch* watch;
    void operator()() const { watch->Close(); }
  };

  // Once the stream has ended and every line of it went out.
  Result<WatchEvent> Ended() const {
    const std::string what = client_.transport_->Describe(request_);
    // Tested first because an overflow also leaves partial_ filled and may surface as a transfer
    // error; the later tests would then hide the real cause. Nothing is changed here, so repeated
    // calls give the same error.
    if (overflow_)
      return Fail(Errorf("%s: a watch event is larger than %d bytes", what, kMaxLineBytes));
    if (transfer_error_) return Fail(Errorf("the watch stream broke off: %w", transfer_error_));
    if (!partial_.empty()) return Fail(Errorf("%s: the watch stream ended inside an event", what));
    return Fail(ErrWatchClosed);
  }

  // Must come before any body data: OnData chooses by code_ whether bytes are events or an error
  // text, and the initial 0 counts as no success.
  void OnStatus(int code, std::int32_t retry_after) override {
    status_known_ = true;
    code_ = code;
    retry_after_ = retry_after;
    client_.Report(request_.method, code, sent_);
  }

  // Cuts the body into lines, whatever the pieces it arrives in; returning false asks the
  // transport to stop reading.
  bool OnData(std::string_view data) override {
    if (closed_.load()) return false;
    // Any bytes count as a sign of life, even a blank keep-alive line that yields no event.
    last_data_ = Clock::now();
    if (!Success(code_)) {
      if (error_body_.size() + data.size() <= kMaxErrorBody) error_body_.append(data);
      return true;
    }
    // Traced for two pieces: from {"a":1}\n{"b" the first line is queued and {"b" stays in
    // partial_. Then :2}\r\n\n completes {"b":2}, loses its '\r' and is queued; the last '\n'
    // gives an empty line, which is dropped, and partial_ ends up empty.
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = data.find('\n', start);
      if (nl == std::string_view::npos) {
        partial_.append(data.substr(start));
        if (partial_.size() > kMaxLineBytes) {
          overflow_ = true;
          return false;
        }
        return true;
      }
      std::string line = std::move(partial_);
      // A string that was moved from has unspecified content, so it is cleared before the next
      // line collects in it.
      partial_.clear();
      line.append(data.substr(start, nl - start));
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines_.push_back(std::move(line));
    }
  }

  RestClient& client_;
  const GroupVersionKind gvk_;
  // Kept for the life of the stream, since each Read and each error message needs it again.
  const HttpRequest request_;
  const RequestInfo info_;
  const Duration idle_limit_;
  Clock::time_point sent_;  // when Start sent the request
  std::unique_ptr<detail::Transfer> transfer_;

  // Written by Close from any thread; all the rest only by the thread of Start and Next.
  std::atomic<bool> closed_{false};
  // Starts at construction, so the idle limit also runs for a stream that never brings a byte.
  Clock::time_point last_data_ = Clock::now();
  std::deque<std::string> lines_;  // read and not yet taken: at most one read's worth
  std::string partial_;            // the start of a line whose end has not come
  bool status_known_ = false;
  int code_ = 0;
  std::int32_t retry_after_ = 0;
  std::string error_body_;
  bool done_ = false;
  bool overflow_ = false;
  Error transfer_error_;

  std::optional<std::stop_callback<CloseOnStop>> on_stop_;
};

// ---------------------------------------------------------------------------------------------
// The client

RestClient::RestClient(const kube::Scheme& scheme, Config config, ClientOptions options,
                       std::unique_ptr<detail::Transport> transport)
    : scheme_(scheme),
      config_(std::move(config)),
      options_(std::move(options)),
      transport_(std::move(transport)),
      limiter_(config_.qps, config_.burst, TokenBucket::Clock::now, /*paces=*/true),
      random_(std::random_device()()) {}

// Defined here because the header only declares Transport, and destroying the unique_ptr to it
// needs the complete type.
RestClient::~RestClient() = default;

Result<std::unique_ptr<RestClient>> RestClient::New(const kube::Scheme& scheme, Config config,
                                                    ClientOptions options) {
  // Made before config and options are moved into the client, as it reads both. A failure here
  // means no client is built.
  Result<std::unique_ptr<detail::Transport>> transport =
      detail::Transport::New(config, options.logger);
  if (!transport) return Fail(transport.error());
  return std::unique_ptr<RestClient>(
      new RestClient(scheme, std::move(config), std::move(options), std::move(*transport)));
}

std::int64_t RestClient::WatchTimeoutSeconds() {
  // Zero or a negative setting selects the default of five minutes.
  const Duration base =
      config_.watch_timeout > Duration::zero() ? config_.watch_timeout : kDefaultWatchTimeout;
  // The cast drops fractions, so half a second would become 0; the floor of 1 keeps the range
  // below valid.
  const std::int64_t seconds =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(base).count());
  std::lock_guard lock(random_mu_);
  // Draws from the base up to just under twice the base, both ends included: 300 gives 300 to 599,
  // and 1 gives just 1. The spread keeps watches opened together from all ending together. The
  // lock is needed because each draw changes the generator.
  return std::uniform_int_distribution<std::int64_t>(seconds, 2 * seconds - 1)(random_);
}

void RestClient::Report(std::string_view method, int code, Clock::time_point sent) const {
  if (options_.on_request) options_.on_request(method, code);
  if (options_.on_latency) {
    std::string_view host = config_.host;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
      host.remove_prefix(scheme + 3);
    }
    host = host.substr(0, host.find('/'));
    options_.on_latency(host, method, Clock::now() - sent);
  }
}

Result<HttpResponse> RestClient::Send(const HttpRequest& request, std::stop_token stop) {
  // The order matters: the gate is asked after the wait, so its answer is fresh when the request
  // goes out, and the clock starts after both. A request stopped in the limiter or refused by the
  // gate is not reported, as it was never sent.
  if (Error err = limiter_.Wait(stop)) {
    return Fail(Errorf("%s: %w", transport_->Describe(request), err));
  }
  if (write_gate_ && request.method != "GET") {
    if (Error refused = write_gate_()) {
      return Fail(Errorf("%s: %w", transport_->Describe(request), refused));
    }
  }
  const Clock::time_point sent = Clock::now();
  Result<HttpResponse> response = transport_->Do(request, stop);
  Report(request.method, response ? response->code : 0, sent);
  return response;
}

Result<RestClient::Target> RestClient::TargetOf(const GroupVersionKind& gvk, std::stop_token stop) {
  const TypeEntry* entry = scheme_.Lookup(gvk);
  // The entry found must be for exactly this group, version and kind; any other counts as no
  // match, before the server is asked.
  if (entry == nullptr || entry->kind != gvk) return Fail(NewNoKindMatch(gvk));
  Target target;
  target.kind = gvk;
  target.resource = {gvk.group, entry->resource};
  target.prefix = gvk.group.empty() ? "/api/" + Escape(gvk.version)
                                    : "/apis/" + Escape(gvk.group) + "/" + Escape(gvk.version);
  const GroupVersion gv = gvk.GetGroupVersion();
  {
    // Held only for the lookup and, further down, for the store, never across the request. Two
    // threads may thus fetch the same list at once; the later store simply replaces the earlier
    // one.
    std::lock_guard lock(discovery_mu_);
    const auto cached = discovery_.find(gv);
    if (cached != discovery_.end()) {
      const auto it = cached->second.find(entry->resource);
      if (it != cached->second.end()) {
        target.namespaced = it->second;
        return target;
      }
    }
  }
  // Not known yet, or not listed when last asked (a definition may have been added since).
  HttpRequest request{"GET", target.prefix};
  Result<HttpResponse> response = Send(request, stop);
  if (!response) return Fail(response.error());
  // The server does not serve this group version at all, which callers see as the same error as a
  // kind missing from its list.
  if (response->code == 404) return Fail(NewNoKindMatch(gvk));
  if (!Success(response->code)) {
    return Fail(StatusError(response->code, response->body, response->retry_after,
                            {"get", {gvk.group, ""}, gv.String()}));
  }
  Result<std::map<std::string, bool>> resources = DecodeResourceList(response->body);
  if (!resources) return Fail(Errorf("%s: %w", transport_->Describe(request), resources.error()));
  const auto it = resources->find(entry->resource);
  const bool listed = it != resources->end();
  // Taken before the map is moved into the cache below.
  if (listed) target.namespaced = it->second;
  options_.logger.Debug("read the resources the server serves", "groupVersion", gv.String(),
                        "resources", static_cast<std::int64_t>(resources->size()));
  {
    std::lock_guard lock(discovery_mu_);
    // Stored even when the wanted resource is missing, so other kinds of the group version profit
    // from it. The missing one is asked for again at each call, which is how a definition added
    // later gets found.
    discovery_[gv] = std::move(*resources);
  }
  if (!listed) return Fail(NewNoKindMatch(gvk));
  return target;
}

Result<std::string> RestClient::PathOf(const Target& target, std::string_view namespace_,
                                       std::string_view name, bool status) const {
  std::string path = target.prefix;
  // A namespace given for a cluster-scoped kind is ignored. Without one, a namespaced kind gets
  // the path that spans all namespaces, which lists and watches rely on.
  if (target.namespaced && !namespace_.empty()) {
    if (Error err = CheckSegment("namespace", namespace_)) return Fail(err);
    path += "/namespaces/" + Escape(namespace_);
  }
  path += "/" + target.resource.resource;
  // An empty name yields the path of the collection, except with status, where the check refuses
  // it. For example, group apps, version v1, resource deployments, namespace prod, name web and
  // status give "/apis/apps/v1/namespaces/prod/deployments/web/status".
  if (!name.empty() || status) {
    if (Error err = CheckSegment("resource name", name)) return Fail(err);
    path += "/" + Escape(name);
  }
  if (status) path += "/status";
  return path;
}

Result<std::string> RestClient::WalkList(const Target& target, std::string_view namespace_,
                                         std::string selector, const PageFn& on_page,
                                         std::stop_token stop) {
  Result<std::string> base = PathOf(target, namespace_, "", false);
  if (!base) return Fail(base.error());
  std::string continue_token;
  bool paged = true;
  bool restart = false;
  for (;;) {
    std::string query;
    if (paged) query += "&limit=" + std::to_string(kListPageSize);
    if (!selector.empty()) query += "&labelSelector=" + Escape(selector);
    if (!continue_token.empty()) query += "&continue=" + Escape(continue_token);
    // Each parameter is added with a leading '&', and the first one is swapped for '?':
    // "&limit=500&labelSelector=app%3Dweb" becomes "?limit=500&labelSelector=app%3Dweb".
    HttpRequest request{"GET", *base + (query.empty() ? "" : "?" + query.substr(1))};
    Result<HttpResponse> response = Send(request, stop);
    if (!response) return Fail(response.error());
    if (!Success(response->code)) {
      // Only a request that carried a token is restarted; a 410 without one is returned as an
      // error, which keeps this from looping.
      if (response->code == 410 && !continue_token.empty()) {
        // The continue token expired: list again in one piece.
        continue_token.clear();
        paged = false;
        restart = true;
        continue;
      }
      return Fail(StatusError(response->code, response->body, response->retry_after,
                              {"list", target.resource, ""}));
    }
    Result<ListPage> page = DecodeListPage(response->body);
    if (!page) return Fail(Errorf("%s: %w", transport_->Describe(request), page.error()));
    // The callback may move the body out, so the body must not be used after this call.
    if (Error err = on_page(response->body, *page, restart)) return Fail(err);
    // Cleared only after a page was delivered, so just the first page of the new list carries the
    // flag.
    restart = false;
    continue_token = std::move(page->continue_token);
    if (continue_token.empty()) return std::move(page->resource_version);
  }
}

Result<RestClient::Pages> RestClient::FetchList(const Target& target, std::string_view namespace_,
                                                std::string selector, std::stop_token stop) {
  Pages pages;
  Result<std::string> version = WalkList(
      target, namespace_, std::move(selector),
      [&pages](std::string& body, const ListPage& page, bool restart) {
        // Drops the texts and the views into them together; keeping the earlier pages would list
        // their items twice.
        if (restart) pages = Pages();
        // The page's views stay valid: a moved string keeps its buffer (a page with items is
        // too long to be held in place).
        pages.bodies.push_back(std::move(body));
        pages.items.insert(pages.items.end(), page.items.begin(), page.items.end());
        return Error();
      },
      stop);
  if (!version) return Fail(version.error());
  pages.resource_version = std::move(*version);
  return pages;
}

Error RestClient::DoGet(const ObjectKey& key, Object& out, std::stop_token stop) {
  Result<GroupVersionKind> gvk = ResolveKind(scheme_, out);
  if (!gvk) return gvk.error();
  Result<Target> target = TargetOf(*gvk, stop);
  if (!target) return target.error();
  // PathOf accepts an empty name and would return the collection's path, turning this get into a
  // list.
  if (Error err = CheckSegment("resource name", key.name)) return err;
  Result<std::string> path = PathOf(*target, key.namespace_, key.name, false);
  if (!path) return path.error();
  Result<HttpResponse> response = Send({"GET", *path}, stop);
  if (!response) return response.error();
  if (!Success(response->code)) {
    return StatusError(response->code, response->body, response->retry_after,
                       {"get", target->resource, key.name});
  }
  return DecodeInto(gvk->kind, response->body, out);
}

Error RestClient::DoList(kube::List& out, const ListOptions& options, std::stop_token stop) {
  Result<GroupVersionKind> gvk = ResolveItemKind(scheme_, out);
  if (!gvk) return gvk.error();
  Result<Target> target = TargetOf(*gvk, stop);
  if (!target) return target.error();
  Result<std::string> selector = Selector(options.labels);
  if (!selector) return selector.error();
  Result<Pages> pages = FetchList(*target, options.namespace_, std::move(*selector), stop);
  if (!pages) return pages.error();
  // Emptied only once all pages are here, so a failed fetch leaves the caller's list as it was. A
  // decoding error below leaves it partly filled.
  out.Reset();
  // The lookup cannot come back null: TargetOf found the same kind in the same scheme above.
  out.SetGroupVersionKind(scheme_.Lookup(*gvk)->ListKind());
  out.GetListMeta().resource_version = pages->resource_version;
  for (const std::string_view item : pages->items) {
    if (Error err = DecodeInto(gvk->kind, item, out.Append())) return err;
  }
  return SortByKey(out);
}

Error RestClient::Write(std::string_view method, std::string_view verb, bool status, Object& object,
                        std::stop_token stop) {
  Result<GroupVersionKind> gvk = ResolveKind(scheme_, object);
  if (!gvk) return gvk.error();
  Result<Target> target = TargetOf(*gvk, stop);
  if (!target) return target.error();
  const meta::v1::ObjectMeta& m = object.GetObjectMeta();
  // A create posts to the collection and carries its name in the body, so an empty name is let
  // through for it and refused for the other writes.
  const bool create = method == "POST";
  Result<std::string> path = PathOf(*target, m.namespace_, create ? "" : m.name, status);
  if (!path) return path.error();
  if (!create) {
    if (Error err = CheckSegment("resource name", m.name)) return err;
  }
  // Set before encoding so that the body names its kind and version even if the caller left them
  // out. The object keeps them when the write fails.
  object.SetGroupVersionKind(*gvk);
  std::string body;
  if (Error err = object.MarshalJson(body)) return err;
  const std::string name = m.name;
  Result<HttpResponse> response = Send({method, *path, &body}, stop);
  if (!response) return response.error();
  if (!Success(response->code)) {
    return StatusError(response->code, response->body, response->retry_after,
                       {std::string(verb), target->resource, name});
  }
  // Replaces the object with the server's version of it, including what the server filled in. An
  // error from here does not mean the write failed: the server had already accepted it.
  return DecodeInto(gvk->kind, response->body, object);
}

Error RestClient::DoCreate(Object& object, std::stop_token stop) {
  return Write("POST", "create", false, object, stop);
}
Error RestClient::DoUpdate(Object& object, std::stop_token stop) {
  return Write("PUT", "update", false, object, stop);
}
Error RestClient::DoUpdateStatus(Object& object, std::stop_token stop) {
  return Write("PUT", "update", true, object, stop);
}

Error RestClient::DoWriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                                        std::stop_token stop) {
  return PutDocument(kind, document, true, stop);
}

Error RestClient::DoWriteDocument(const GroupVersionKind& kind, const std::string& document,
                                  std::stop_token stop) {
  return PutDocument(kind, document, false, stop);
}

Error RestClient::PutDocument(const GroupVersionKind& kind, const std::string& document,
                              bool status, std::stop_token stop) {
  Result<Target> target = TargetOf(kind, stop);
  if (!target) return target.error();
  // Namespace and name come from the document's own text, so the path and the body name the same
  // object.
  const ObjectKey key = DocumentKey(document);
  if (Error err = CheckSegment("resource name", key.name)) return err;
  Result<std::string> path = PathOf(*target, key.namespace_, key.name, status);
  if (!path) return path.error();
  Result<HttpResponse> response = Send({"PUT", *path, &document}, stop);
  if (!response) return response.error();
  if (!Success(response->code)) {
    return StatusError(response->code, response->body, response->retry_after,
                       {"update", target->resource, key.name});
  }
  return {};
}

Error RestClient::DoDelete(const Object& object, std::stop_token stop) {
  Result<GroupVersionKind> gvk = ResolveKind(scheme_, object);
  if (!gvk) return gvk.error();
  Result<Target> target = TargetOf(*gvk, stop);
  if (!target) return target.error();
  const meta::v1::ObjectMeta& m = object.GetObjectMeta();
  // An empty name would make this a deletion of the whole collection.
  if (Error err = CheckSegment("resource name", m.name)) return err;
  Result<std::string> path = PathOf(*target, m.namespace_, m.name, false);
  if (!path) return path.error();
  // The request takes a pointer to a string, so the constant is copied into one once and shared by
  // all deletes.
  static const std::string body(kDeleteBody);
  Result<HttpResponse> response = Send({"DELETE", *path, &body}, stop);
  if (!response) return response.error();
  if (!Success(response->code)) {
    // An object that is already gone comes back as the server's 404 error; callers that accept
    // this must test for it. The deletion goes by namespace and name alone, as nothing else of the
    // object is sent.
    return StatusError(response->code, response->body, response->retry_after,
                       {"delete", target->resource, m.name});
  }
  return {};
}

Result<ListResult> RestClient::ListKind(const GroupVersionKind& gvk, std::string_view namespace_,
                                        std::stop_token stop) {
  Result<Target> target = TargetOf(gvk, stop);
  if (!target) return Fail(target.error());
  Result<Pages> pages = FetchList(*target, namespace_, "", stop);
  if (!pages) return Fail(pages.error());
  Result<ListResult> out = DecodeListItems(scheme_, gvk, pages->items);
  if (!out) return out;
  out->resource_version = std::move(pages->resource_version);
  return out;
}

Result<std::string> RestClient::ListKindPages(const GroupVersionKind& gvk,
                                              std::string_view namespace_, const ListPageFn& page,
                                              std::stop_token stop) {
  Result<Target> target = TargetOf(gvk, stop);
  if (!target) return Fail(target.error());
  return WalkList(
      *target, namespace_, "",
      [&](std::string&, const ListPage& listed, bool restart) {
        // A page that cannot be decoded ends the walk with its error, while pages handed over
        // earlier stay with the receiver. With restart set, the receiver has to discard those, as
        // the list begins anew.
        Result<ListResult> items = DecodeListItems(scheme_, gvk, listed.items, true);
        if (!items) return items.error();
        page(*items, restart);
        return Error();
      },
      stop);
}

Result<std::unique_ptr<WatchStream>> RestClient::WatchKind(const GroupVersionKind& gvk,
                                                           std::string_view namespace_,
                                                           std::string_view resource_version,
                                                           std::stop_token stop) {
  Result<Target> target = TargetOf(gvk, stop);
  if (!target) return Fail(target.error());
  Result<std::string> path = PathOf(*target, namespace_, "", false);
  if (!path) return Fail(path.error());
  std::string query =
      "?watch=1&allowWatchBookmarks=true&timeoutSeconds=" + std::to_string(WatchTimeoutSeconds());
  // Continues from the version a list returned. Without one the parameter is left out, and where
  // to start is up to the server.
  if (!resource_version.empty()) query += "&resourceVersion=" + Escape(resource_version);
  HttpRequest request{"GET", *path + query, nullptr, true};
  // Taken here because a watch does not go through Send, which returns only when it has a response
  // as a whole.
  if (Error err = limiter_.Wait(stop)) {
    return Fail(Errorf("%s: %w", transport_->Describe(request), err));
  }
  const Duration idle = config_.watch_idle_timeout > Duration::zero() ? config_.watch_idle_timeout
                                                                      : kDefaultWatchIdleTimeout;
  // On the heap before it starts, since the stop callback and the transport hold its address. If
  // Start fails, leaving this function destroys the watch and so cancels its transfer.
  auto watch = std::make_unique<Watch>(*this, gvk, std::move(request),
                                       RequestInfo{"watch", target->resource, ""}, idle);
  if (Error err = watch->Start(stop)) return Fail(err);
  return std::unique_ptr<WatchStream>(std::move(watch));
}

}  // namespace tessaly::kube::rest
