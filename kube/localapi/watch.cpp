#include "kube/localapi/watch.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <utility>

#include "kube/localapi/request.h"
#include "kube/localapi/table.h"

namespace tessaly::kube::localapi {

using testing::ResourceType;
using testing::StoreEvent;
using testing::StoreWatch;

namespace {

// How often a waiting watch looks whether the server is stopping or its time is up.
constexpr std::chrono::milliseconds kWatchTick{500};

std::uint64_t VersionOf(std::string_view text) {
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

struct WatchStream::State {
  std::chrono::steady_clock::time_point deadline;
  // A version the store no longer holds: the one ERROR event the stream gives.
  std::optional<std::string> expired;
  std::unique_ptr<StoreWatch> feed;
  Selector filter;
  // The newest version the client has been brought to.
  std::uint64_t last_version = 0;
  bool bookmarks = false;
  std::chrono::milliseconds interval{0};
  std::chrono::steady_clock::time_point next_bookmark;
  std::string bookmark_head;
  // With selectors: the objects the client has been shown as matching, so that an object
  // that stops matching is DELETED for it and one that starts matching is ADDED.
  std::set<std::pair<std::string, std::string>> shown;
  // A watch that asks for tables (kubectl get -w) gets each object of a definition's kind as a
  // table of one row.
  std::optional<std::string> table_definition;
  RowObject row_object = RowObject::kMetadata;
  std::string table_version;
  // A fault may cut the stream: at this time it ends in the middle of a line.
  std::optional<std::chrono::steady_clock::time_point> cut_at;
  FaultInjector* injector = nullptr;
  bool ended = false;

  // The line of an event, or nullopt when the selectors keep it from the client.
  std::optional<std::string> EventLine(const StoreEvent& e);
};

Result<std::unique_ptr<WatchStream>> WatchStream::Open(const HttpRequest& req,
                                                       const ResourceType& type,
                                                       const std::string& namespace_,
                                                       const std::string& user,
                                                       const WatchContext& context) {
  Result<Selector> selector = ParseSelector(req);
  if (!selector) return Fail(selector.error());
  auto state = std::make_unique<State>();
  state->deadline = std::chrono::steady_clock::now() + context.max_duration;
  if (const std::string text = Param(req, "timeoutSeconds"); !text.empty()) {
    long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
      return Fail(NewBadRequest(Sprintf("invalid timeoutSeconds %v", QuoteText(text))));
    }
    // 0: the server's own limit, as servers read it.
    if (seconds > 0 && std::chrono::seconds(seconds) < context.max_duration) {
      state->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
  }
  const std::string from = Param(req, "resourceVersion");
  Result<std::unique_ptr<StoreWatch>> watch = context.store.Watch(type.kind, namespace_, from);
  // A version the store no longer holds ends the stream with one ERROR event, as servers do.
  if (!watch) {
    if (!IsGone(watch.error())) return Fail(watch.error());
    state->expired =
        R"({"type":"ERROR","object":)" + StatusJson(StatusFor(watch.error())).dump() + "}\n";
  } else {
    state->feed = std::move(*watch);
  }
  if (state->feed) state->last_version = VersionOf(state->feed->StartVersion());
  state->next_bookmark = std::chrono::steady_clock::now() + context.bookmark_interval;
  state->filter = std::move(*selector);
  const Selector& filter = state->filter;
  if (state->feed && filter.FiltersDocuments() && !from.empty() && from != "0") {
    // Watching on from a list: what matches now stands for what the client listed.
    // The keys are taken as the store reads its objects; no document is written out.
    ListOptions current;
    current.namespace_ = namespace_;
    current.labels = filter.labels;
    testing::ListPage keys;
    auto& shown = state->shown;
    keys.filter = [&filter, &shown](const json& doc) {
      if (filter.Matches(doc)) shown.insert(KeyOfDocument(doc));
      return false;
    };
    (void)context.store.List(type.kind, current, keys);
  }
  state->bookmarks = ParamTrue(req, "allowWatchBookmarks");
  if (WantsTable(req.Header("Accept"))) {
    state->table_definition = context.store.Definition(type.kind);
  }
  state->row_object = ParseRowObject(req.Param("includeObject")).value_or(RowObject::kMetadata);
  state->table_version = type.kind.version;
  state->bookmark_head = R"({"type":"BOOKMARK","object":{"apiVersion":)" +
                         json(type.kind.ApiVersion()).dump() + R"(,"kind":)" +
                         json(type.kind.kind).dump() + R"(,"metadata":{"resourceVersion":)";
  state->interval = context.bookmark_interval;
  if (const std::chrono::milliseconds cut = context.faults.WatchCut(user); cut.count() > 0) {
    state->cut_at = std::chrono::steady_clock::now() + cut;
  }
  state->injector = &context.faults;
  return std::unique_ptr<WatchStream>(new WatchStream(std::move(state)));
}

WatchStream::WatchStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

WatchStream::~WatchStream() = default;

std::optional<std::string> WatchStream::Next(std::stop_token stop,
                                             const std::function<bool()>& client_gone) {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  if (s.expired) {
    s.ended = true;
    return std::move(*s.expired);
  }
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= s.deadline || stop.stop_requested() || client_gone()) return std::nullopt;
    auto wait = std::min<std::chrono::steady_clock::duration>(s.deadline - now, kWatchTick);
    if (s.cut_at) {
      if (now >= *s.cut_at) {
        // Cut in the middle of a line, as a broken connection leaves it.
        s.injector->CountCut();
        s.ended = true;
        return std::string(std::string_view(s.bookmark_head).substr(0, s.bookmark_head.size() / 2));
      }
      wait = std::min<std::chrono::steady_clock::duration>(wait, *s.cut_at - now);
    }
    if (s.bookmarks) {
      wait = std::min<std::chrono::steady_clock::duration>(wait, s.next_bookmark - now);
    }
    Result<std::optional<StoreEvent>> event =
        s.feed->Wait(stop, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                                    std::chrono::milliseconds(1)));
    if (!event) return std::nullopt;
    if (!*event) {
      // Nothing is queued: every change up to the last version has been delivered.
      if (!s.bookmarks || std::chrono::steady_clock::now() < s.next_bookmark) continue;
      s.next_bookmark = std::chrono::steady_clock::now() + s.interval;
      return s.bookmark_head + json(std::to_string(s.last_version)).dump() + "}}}\n";
    }
    const StoreEvent& e = **event;
    s.last_version = std::max(s.last_version, VersionOf(e.resource_version));
    if (std::optional<std::string> line = s.EventLine(e)) return line;
  }
}

std::optional<std::string> WatchStream::State::EventLine(const StoreEvent& e) {
  EventType type_sent = e.type;
  if (filter.FiltersDocuments()) {
    const json doc = json::parse(*e.object, nullptr, false);
    const auto key = KeyOfDocument(doc);
    const bool matches = e.type != EventType::kDeleted && filter.Matches(doc);
    const bool was_shown = shown.contains(key);
    if (matches) {
      shown.insert(key);
      type_sent = was_shown ? EventType::kModified : EventType::kAdded;
    } else if (was_shown || (e.type == EventType::kDeleted && filter.Matches(doc))) {
      shown.erase(key);
      type_sent = EventType::kDeleted;
    } else {
      return std::nullopt;
    }
  }
  std::string line = R"({"type":)";
  line += json(std::string(EventTypeName(type_sent))).dump();
  line += R"(,"object":)";
  line += table_definition ? TableDocument(*table_definition, table_version,
                                           {{*e.object}, e.resource_version, ""}, row_object,
                                           std::chrono::system_clock::now())
                           : *e.object;
  line += "}\n";
  return line;
}

}  // namespace tessaly::kube::localapi
