#include "kube/manager/informer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "apis/record/json_io.h"
#include "kube/manager/wait.h"

namespace tessaly::kube {

namespace {

// The version an event brings the watcher to: the event's, else the object's.
std::string EventVersion(const WatchEvent& event) {
  if (!event.resource_version.empty() || event.object == nullptr) return event.resource_version;
  return event.object->GetObjectMeta().resource_version;
}

void AppendSized(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

std::string_view ReadSized(std::string_view text, std::size_t& pos) {
  std::uint32_t size = 0;
  std::memcpy(&size, text.data() + pos, sizeof size);
  pos += sizeof size;
  const std::string_view out = text.substr(pos, size);
  pos += size;
  return out;
}

std::function<std::unique_ptr<Object>()> FactoryOf(const Scheme& scheme,
                                                   const GroupVersionKind& kind) {
  const TypeEntry* type = scheme.Lookup(kind);
  if (type == nullptr || type->kind != kind) return {};
  return type->new_object;
}

}  // namespace

namespace detail {

std::optional<std::uint64_t> NumericVersion(std::string_view version) {
  if (version.empty() || version.size() > 19 || (version.size() > 1 && version.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : version) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

namespace {

constexpr char kTextMode = 't';
constexpr char kPlaceMode = 'p';
constexpr std::size_t kPlaceSize = 2 * (sizeof(std::uint32_t) + sizeof(std::uint16_t));

void AppendPlace(std::string& out, std::size_t offset, std::size_t size) {
  const auto o = static_cast<std::uint32_t>(offset);
  const auto n = static_cast<std::uint16_t>(size);
  out.append(reinterpret_cast<const char*>(&o), sizeof o);
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

std::string_view ReadPlace(std::string_view text, std::size_t& pos, std::string_view document) {
  std::uint32_t o = 0;
  std::uint16_t n = 0;
  std::memcpy(&o, text.data() + pos, sizeof o);
  std::memcpy(&n, text.data() + pos + sizeof o, sizeof n);
  pos += sizeof o + sizeof n;
  return o + std::size_t{n} <= document.size() ? document.substr(o, n) : std::string_view();
}

// The texts of the entries of every "labels" object under a "metadata" key of the document that
// stand in it as they are (no escapes), in document order.
std::vector<std::pair<std::string_view, std::string_view>> PlainLabels(std::string_view document) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  const auto inside = [&](std::string_view v) {
    return v.data() >= document.data() && v.data() + v.size() <= document.data() + document.size();
  };
  record::json::Reader r(document);
  std::string_view key;
  if (r.Peek() != record::json::Reader::Token::kObject || !r.BeginObject()) return out;
  while (r.NextKey(key)) {
    if (key != "metadata" || r.Peek() != record::json::Reader::Token::kObject) {
      if (!r.Skip()) return out;
      continue;
    }
    if (!r.BeginObject()) return out;
    while (r.NextKey(key)) {
      if (key != "labels" || r.Peek() != record::json::Reader::Token::kObject) {
        if (!r.Skip()) return out;
        continue;
      }
      if (!r.BeginObject()) return out;
      std::string_view label;
      while (r.NextKey(label)) {
        const bool plain_key = inside(label);
        std::string_view value;
        if (r.Peek() != record::json::Reader::Token::kString) {
          if (!r.Skip()) return out;
          continue;
        }
        if (!r.ReadRaw(value)) return out;
        value = value.substr(1, value.size() - 2);  // the quotes
        if (plain_key && value.find('\\') == std::string_view::npos) out.emplace_back(label, value);
      }
      if (r.Failed()) return out;
    }
    if (r.Failed()) return out;
  }
  return out;
}

}  // namespace

FlatLabels::FlatLabels(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return;
  std::size_t size = 1;
  for (const auto& [key, value] : labels) {
    size += 2 * sizeof(std::uint32_t) + key.size() + value.size();
  }
  text_.reserve(size);
  text_ += kTextMode;
  for (const auto& [key, value] : labels) {
    AppendSized(text_, key);
    AppendSized(text_, value);
  }
}

FlatLabels::FlatLabels(const std::map<std::string, std::string>& labels,
                       std::string_view document) {
  if (labels.empty()) return;
  const auto plain = PlainLabels(document);
  std::string places;
  places.reserve(1 + labels.size() * kPlaceSize);
  places += kPlaceMode;
  for (const auto& label : labels) {
    const std::string& key = label.first;
    const std::string& value = label.second;
    // The last entry of the key wins, as when the document is decoded.
    const auto found = std::find_if(plain.rbegin(), plain.rend(), [&label](const auto& entry) {
      return entry.first == label.first && entry.second == label.second;
    });
    if (found == plain.rend() || key.size() > 0xFFFF || value.size() > 0xFFFF ||
        document.size() > 0xFFFFFFFFu) {
      *this = FlatLabels(labels);
      return;
    }
    AppendPlace(places, static_cast<std::size_t>(found->first.data() - document.data()),
                key.size());
    AppendPlace(places, static_cast<std::size_t>(found->second.data() - document.data()),
                value.size());
  }
  text_ = std::move(places);
}

std::string_view FlatLabels::ReadPlaceAt(std::size_t& pos, std::string_view document) const {
  return ReadPlace(text_, pos, document);
}

std::string_view FlatLabels::ReadSizedAt(std::size_t& pos) const { return ReadSized(text_, pos); }

std::uint64_t LabelHash(std::string_view key, std::string_view value) {
  const std::uint64_t k = std::hash<std::string_view>{}(key);
  const std::uint64_t v = std::hash<std::string_view>{}(value);
  return k ^ (v + 0x9e3779b97f4a7c15ULL + (k << 6) + (k >> 2));
}

bool FlatLabels::Hold(const std::map<std::string, std::string>& selector,
                      std::string_view document) const {
  if (selector.empty()) return true;
  if (text_.empty()) return false;
  const bool places = text_.front() == kPlaceMode;
  // Both are in key order: one pass over the labels.
  std::size_t pos = 1;
  for (const auto& [key, value] : selector) {
    for (;;) {
      if (pos >= text_.size()) return false;
      const std::string_view k = places ? ReadPlace(text_, pos, document) : ReadSized(text_, pos);
      const std::string_view v = places ? ReadPlace(text_, pos, document) : ReadSized(text_, pos);
      if (k < key) continue;
      if (k != key || v != value) return false;
      break;
    }
  }
  return true;
}

namespace {

using record::json::Reader;

// Passes over the next value of a walk, through its place when it is a large one.
bool PassValue(Reader& r, const LargeValues* large, std::size_t& cursor) {
  if (r.Peek() == Reader::Token::kEnd) return false;
  const std::size_t end = large != nullptr ? large->EndOf(r.Offset(), cursor) : 0;
  if (end == 0) return r.SkipTrusted();
  r.SkipTo(end);
  return true;
}

// Copies the members of the object at the reader that `node` selects; false when the text does
// not read as an object.
bool SelectObject(Reader& r, const Parts::Node& node, const LargeValues* large, std::size_t& cursor,
                  std::string& out) {
  if (!r.BeginObject()) return false;
  out += '{';
  bool first = true;
  std::string_view key;
  while (r.NextKey(key)) {
    const Parts::Node* child = node.Find(key);
    if (child == nullptr) {
      if (!PassValue(r, large, cursor)) return false;
      continue;
    }
    if (!first) out += ',';
    first = false;
    record::json::Writer w(out);
    w.Key(key);
    const Reader::Token next = r.Peek();  // past the blanks before the value
    if (!child->whole && next == Reader::Token::kObject) {
      if (!SelectObject(r, *child, large, cursor, out)) return false;
      continue;
    }
    const std::size_t start = r.Offset();
    if (!PassValue(r, large, cursor)) return false;
    out += r.Since(start);
  }
  if (r.Failed()) return false;
  out += '}';
  return true;
}

}  // namespace

LargeValues::LargeValues(std::string_view document) {
  if (document.size() > 0xFFFFFFFFu) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  Reader r(document);
  const auto note = [&](std::size_t start) {
    if (r.Offset() - start >= kMinSize) {
      found.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(r.Offset()));
    }
  };
  if (r.Peek() != Reader::Token::kObject || !r.BeginObject()) return;
  std::string_view key;
  while (r.NextKey(key)) {
    const bool metadata = key == "metadata";
    if (r.Peek() == Reader::Token::kEnd) return;
    const std::size_t start = r.Offset();
    if (metadata && r.Peek() == Reader::Token::kObject) {
      if (!r.BeginObject()) return;
      while (r.NextKey(key)) {
        if (r.Peek() == Reader::Token::kEnd) return;
        const std::size_t inner = r.Offset();
        if (!r.SkipTrusted()) return;
        note(inner);
      }
      if (r.Failed()) return;
    } else if (!r.SkipTrusted()) {
      return;
    }
    note(start);
  }
  if (r.Failed() || found.empty()) return;
  std::sort(found.begin(), found.end());
  places_ = std::make_unique<std::uint32_t[]>(1 + 2 * found.size());
  places_[0] = static_cast<std::uint32_t>(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    places_[1 + 2 * i] = found[i].first;
    places_[2 + 2 * i] = found[i].second;
  }
}

LargeValues::LargeValues(const LargeValues& other) { *this = other; }

LargeValues& LargeValues::operator=(const LargeValues& other) {
  if (this == &other) return *this;
  places_.reset();
  if (const std::size_t n = other.Count(); n > 0) {
    places_ = std::make_unique<std::uint32_t[]>(1 + 2 * n);
    std::copy_n(other.places_.get(), 1 + 2 * n, places_.get());
  }
  return *this;
}

std::size_t LargeValues::EndOf(std::size_t offset, std::size_t& cursor) const noexcept {
  const std::size_t n = Count();
  while (cursor < n && places_[1 + 2 * cursor] < offset) ++cursor;
  if (cursor < n && places_[1 + 2 * cursor] == offset) return places_[2 + 2 * cursor];
  return 0;
}

const Parts::Node* Parts::Node::Find(std::string_view name) const noexcept {
  for (const Node& child : children) {
    if (child.key == name) return &child;
  }
  return nullptr;
}

Parts::Parts(const std::vector<std::vector<std::string>>& paths) {
  const auto add = [this](const std::vector<std::string>& path) {
    if (path.empty()) return;
    Node* node = &root_;
    for (const std::string& key : path) {
      if (node->whole) return;
      auto it = std::find_if(node->children.begin(), node->children.end(),
                             [&](const Node& child) { return child.key == key; });
      if (it == node->children.end()) {
        node->children.push_back(Node{key, false, {}});
        it = std::prev(node->children.end());
      }
      node = &*it;
    }
    node->whole = true;
    node->children.clear();
  };
  static const std::vector<std::vector<std::string>> kAlways = {
      {"apiVersion"},       {"kind"},
      {"metadata", "name"}, {"metadata", "namespace"},
      {"metadata", "uid"},  {"metadata", "resourceVersion"}};
  for (const std::vector<std::string>& path : kAlways) add(path);
  for (const std::vector<std::string>& path : paths) {
    add(path);
    for (const std::string& key : path) {
      AppendSized(key_, key);
    }
    key_ += '\0';
  }
}

std::string Parts::Select(std::string_view document, const LargeValues* large) const {
  std::string out;
  out.reserve(document.size() / 4);
  Reader r(document);
  std::size_t cursor = 0;
  if (r.Peek() != Reader::Token::kObject || !SelectObject(r, root_, large, cursor, out)) {
    return std::string(document);
  }
  return out;
}

}  // namespace detail

Informer::Informer(const Scheme& scheme, GroupVersionKind kind, ListWatcher& source,
                   log::Logger logger, InformerOptions options)
    : kind_(std::move(kind)),
      new_object_(FactoryOf(scheme, kind_)),
      source_(source),
      log_(logger.With("kind", GroupKind{kind_.group, kind_.kind}.String())),
      options_(options),
      random_(std::random_device()()) {}

Informer::~Informer() = default;

Error Informer::AddHandler(EventHandler handler) {
  std::lock_guard lock(state_mu_);
  if (running_)
    return Errorf("informer of %s runs already: handlers are added before", kind_.String());
  handlers_.push_back(std::move(handler));
  return {};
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

Duration Informer::Grow(Duration d) const { return std::min(d * 2, options_.max_backoff); }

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
  Duration backoff = options_.initial_backoff;
  while (!stop.stop_requested()) {
    Result<ListResult> list = source_.ListKind(kind_, "", stop);
    if (!list) {
      if (stop.stop_requested()) return;
      log_.Error("unable to list objects for the cache", "error", list.error());
      ListFailed(list.error());
      SleepFor(stop, backoff);
      backoff = Grow(backoff);
      continue;
    }
    Replace(std::move(*list));
    if (!Watch(stop, backoff)) return;
    // The version is gone or went back: list again after the back-off, so that a server that
    // refuses every watch costs one list per back-off rather than the client's whole rate.
    SleepFor(stop, backoff);
    backoff = Grow(backoff);
  }
}

bool Informer::WentBack(const std::string& version) const {
  const std::optional<std::uint64_t> next = detail::NumericVersion(version);
  const std::optional<std::uint64_t> held = detail::NumericVersion(ResourceVersion());
  return next && held && *next < *held;
}

bool Informer::Watch(std::stop_token stop, Duration& backoff) {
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
      SleepFor(stop, backoff);
      backoff = Grow(backoff);
      continue;
    }
    bool delivered = false;
    for (;;) {
      Result<WatchEvent> event = (*stream)->Next(stop);
      if (stop.stop_requested()) return false;
      if (!event) {
        if (Is(event.error(), ErrWatchClosed)) {
          // A stream that ends without bringing anything is not opened again at once.
          if (!delivered) SleepFor(stop, options_.initial_backoff);
        } else {
          log_.Error("watch of the cache failed", "error", event.error());
          SleepFor(stop, backoff);
          backoff = Grow(backoff);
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
        SleepFor(stop, backoff);
        backoff = Grow(backoff);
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
      backoff = options_.initial_backoff;
      if (event->type == EventType::kBookmark) {
        std::unique_lock lock(objects_mu_);
        const std::string version = EventVersion(*event);
        if (!version.empty()) resource_version_ = version;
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

Result<Informer::Cached> Informer::Keep(const Object& object,
                                        std::shared_ptr<const std::string> raw) const {
  if (raw == nullptr) {
    std::string text;
    if (Error err = object.MarshalJson(text)) {
      return Fail(Errorf("unable to encode %s %s: %w", kind_.kind, KeyOf(object).String(), err));
    }
    raw = std::make_shared<const std::string>(std::move(text));
  }
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  detail::FlatLabels labels(meta.labels, *raw);
  detail::LargeValues large(*raw);
  return Cached{std::move(raw), meta.resource_version, std::move(labels), std::move(large)};
}

void Informer::Replace(ListResult list) {
  // The new content, and the typed objects of the list for the events (only with handlers).
  Objects fresh;
  std::map<ObjectKey, std::unique_ptr<Object>> typed;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    std::unique_ptr<Object>& item = list.items[i];
    if (item == nullptr) continue;
    ObjectKey key = KeyOf(*item);
    Result<Cached> cached = Keep(*item, i < list.raw.size() ? std::move(list.raw[i]) : nullptr);
    if (!cached) {
      list.undecodable.push_back({std::move(key), cached.error()});
      continue;
    }
    fresh.insert_or_assign(key, std::move(*cached));
    if (!handlers_.empty()) typed.insert_or_assign(std::move(key), std::move(item));
  }
  list.items.clear();
  // An object that does not decode keeps the last state the cache has of it: it neither vanishes
  // (no delete event for an object that still exists) nor holds up the others. Only this thread
  // changes objects_, so it reads them without the lock.
  for (const UndecodableObject& bad : list.undecodable) {
    LogUndecodable(bad);
    const auto it = objects_.find(bad.key);
    if (it != objects_.end()) fresh.try_emplace(bad.key, it->second);
  }

  // The differences to what the cache held, sent once the cache holds the new content, so that a
  // handler reading the cache never finds it behind its event.
  std::vector<Pending> events;
  if (!handlers_.empty()) {
    const auto take = [&typed](const ObjectKey& key) -> std::unique_ptr<Object> {
      const auto it = typed.find(key);
      if (it == typed.end()) return nullptr;
      return std::move(it->second);
    };
    auto old_it = objects_.begin();
    auto new_it = fresh.begin();
    while (old_it != objects_.end() || new_it != fresh.end()) {
      if (new_it == fresh.end() || (old_it != objects_.end() && old_it->first < new_it->first)) {
        events.push_back({EventType::kDeleted, nullptr, nullptr, old_it->second.document});
        ++old_it;
      } else if (old_it == objects_.end() || new_it->first < old_it->first) {
        events.push_back(
            {EventType::kAdded, nullptr, take(new_it->first), new_it->second.document});
        ++new_it;
      } else {
        if (old_it->second.resource_version != new_it->second.resource_version) {
          events.push_back({EventType::kModified, old_it->second.document, take(new_it->first),
                            new_it->second.document});
        }
        ++old_it;
        ++new_it;
      }
    }
  }

  {
    std::unique_lock lock(objects_mu_);
    objects_.swap(fresh);
    label_index_.clear();
    for (const Entry& entry : objects_) IndexLocked(entry);
    resource_version_ = std::move(list.resource_version);
    ++lists_;
    std::lock_guard selected(selected_mu_);
    selected_.clear();
  }
  for (Pending& event : events) Push(std::move(event));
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
  if (event.type == EventType::kDeleted) {
    {
      std::unique_lock lock(objects_mu_);
      const auto it = objects_.find(key);
      if (it != objects_.end()) {
        Forget(it->second.document.get());
        UnindexLocked(*it);
        objects_.erase(it);
      }
      if (!version.empty()) resource_version_ = version;
    }
    Push({EventType::kDeleted, nullptr, std::move(object), nullptr});
    return;
  }
  Result<Cached> cached = Keep(*object, std::move(event.raw));
  if (!cached) {
    event.undecodable = UndecodableObject{std::move(key), cached.error()};
    event.resource_version = version;
    Skip(std::move(event));
    return;
  }
  std::shared_ptr<const std::string> document = cached->document;
  std::shared_ptr<const std::string> old_document;
  {
    std::unique_lock lock(objects_mu_);
    auto [it, inserted] = objects_.try_emplace(std::move(key));
    if (!inserted) {
      Forget(it->second.document.get());
      UnindexLocked(*it);
      old_document = std::move(it->second.document);
    }
    it->second = std::move(*cached);
    IndexLocked(*it);
    if (!version.empty()) resource_version_ = version;
  }
  const EventType type = old_document != nullptr ? EventType::kModified : EventType::kAdded;
  Push({type, std::move(old_document), std::move(object), std::move(document)});
}

void Informer::Skip(WatchEvent event) {
  LogUndecodable(*event.undecodable);
  // The watch moves on past the event; the cache keeps the last state that decoded, and a deletion
  // still removes the object (delivered with that last state).
  const std::string version = EventVersion(event);
  std::shared_ptr<const std::string> gone;
  {
    std::unique_lock lock(objects_mu_);
    if (event.type == EventType::kDeleted) {
      const auto it = objects_.find(event.undecodable->key);
      if (it != objects_.end()) {
        Forget(it->second.document.get());
        UnindexLocked(*it);
        gone = std::move(it->second.document);
        objects_.erase(it);
      }
    }
    if (!version.empty()) resource_version_ = version;
  }
  if (gone != nullptr) Push({EventType::kDeleted, nullptr, nullptr, std::move(gone)});
}

std::uint32_t Informer::PartsIndexLocked(const std::string& key) const {
  const auto it = std::find(selected_parts_.begin(), selected_parts_.end(), key);
  if (it != selected_parts_.end()) {
    return static_cast<std::uint32_t>(it - selected_parts_.begin());
  }
  if (selected_parts_.size() >= kMaxPartKeys) {
    selected_.clear();
    selected_parts_.clear();
  }
  selected_parts_.push_back(key);
  return static_cast<std::uint32_t>(selected_parts_.size() - 1);
}

bool Informer::Indexed(std::string_view key) const {
  return std::find(options_.index_labels.begin(), options_.index_labels.end(), key) !=
         options_.index_labels.end();
}

void Informer::IndexLocked(const Entry& entry) {
  if (options_.index_labels.empty()) return;
  entry.second.labels.ForEach(*entry.second.document, [&](std::string_view k, std::string_view v) {
    if (Indexed(k)) label_index_[detail::LabelHash(k, v)].push_back(&entry);
  });
}

void Informer::UnindexLocked(const Entry& entry) {
  if (options_.index_labels.empty()) return;
  entry.second.labels.ForEach(*entry.second.document, [&](std::string_view k, std::string_view v) {
    if (!Indexed(k)) return;
    const auto it = label_index_.find(detail::LabelHash(k, v));
    if (it == label_index_.end()) return;
    std::vector<const Entry*>& entries = it->second;
    const auto at = std::find(entries.begin(), entries.end(), &entry);
    if (at != entries.end()) {
      *at = entries.back();
      entries.pop_back();
    }
    if (entries.empty()) label_index_.erase(it);
  });
}

void Informer::Forget(const std::string* document) {
  std::lock_guard lock(selected_mu_);
  selected_.erase(document);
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

std::shared_ptr<const std::string> Informer::Get(const ObjectKey& key) const {
  std::shared_lock lock(objects_mu_);
  const auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second.document;
}

Informer::Held Informer::Peek(const ObjectKey& key,
                              const std::map<std::string, std::string>* selector) const {
  Held out;
  std::shared_lock lock(objects_mu_);
  const auto it = objects_.find(key);
  if (it != objects_.end()) {
    out.document = it->second.document;
    out.resource_version = it->second.resource_version;
    out.selected = selector != nullptr && it->second.labels.Hold(*selector, *it->second.document);
  }
  out.cache_version = resource_version_;
  out.lists = lists_;
  return out;
}

std::vector<std::shared_ptr<const std::string>> Informer::List(
    std::string_view namespace_, const std::map<std::string, std::string>& labels,
    std::string* resource_version, std::vector<ObjectKey>* keys, const detail::Parts* parts) const {
  std::vector<std::shared_ptr<const std::string>> out;
  std::shared_lock lock(objects_mu_);
  if (resource_version != nullptr) *resource_version = resource_version_;
  std::vector<const Cached*> missed;  // with parts: the documents selected anew
  std::unique_lock<std::mutex> selected;
  std::uint32_t index = 0;
  if (parts != nullptr) {
    selected = std::unique_lock(selected_mu_);
    index = PartsIndexLocked(parts->Key());
  }
  const auto visit = [&](const Entry& entry) {
    if (!entry.second.labels.Hold(labels, *entry.second.document)) return;
    if (keys != nullptr) keys->push_back(entry.first);
    if (parts == nullptr) {
      out.push_back(entry.second.document);
      return;
    }
    const auto memo = selected_.find(entry.second.document.get());
    if (memo != selected_.end() && memo->second.parts == index) {
      out.push_back(memo->second.selected);
      return;
    }
    out.emplace_back();  // filled below
    missed.push_back(&entry.second);
  };
  // With indexed labels: only the entries that carry the rarest of them (a shared hash only adds
  // entries that Hold then passes over), in key order; else the namespace's.
  const std::vector<const Entry*>* rarest = nullptr;
  for (const auto& [k, v] : labels) {
    if (!Indexed(k)) continue;
    const auto found = label_index_.find(detail::LabelHash(k, v));
    if (found == label_index_.end()) return out;
    if (rarest == nullptr || found->second.size() < rarest->size()) rarest = &found->second;
  }
  if (rarest != nullptr) {
    std::vector<const Entry*> candidates;
    candidates.reserve(rarest->size());
    for (const Entry* entry : *rarest) {
      if (namespace_.empty() || entry->first.namespace_ == namespace_) candidates.push_back(entry);
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* entry : candidates) visit(*entry);
  } else {
    auto it = namespace_.empty() ? objects_.begin()
                                 : objects_.lower_bound(ObjectKey{std::string(namespace_), ""});
    for (; it != objects_.end(); ++it) {
      if (!namespace_.empty() && it->first.namespace_ != namespace_) break;
      visit(*it);
    }
  }
  if (missed.empty()) return out;
  // The selections are made without the memo's lock (the cache's shared lock keeps every document
  // in place), then kept, each text at its size.
  selected.unlock();
  std::vector<std::shared_ptr<const std::string>> made;
  made.reserve(missed.size());
  for (const Cached* cached : missed) {
    const std::string text = parts->Select(*cached->document, &cached->large);
    made.push_back(std::make_shared<const std::string>(text));
  }
  selected.lock();
  index = PartsIndexLocked(parts->Key());  // the kept keys may have changed meanwhile
  std::size_t next = 0;
  for (std::shared_ptr<const std::string>& item : out) {
    if (item != nullptr) continue;
    const Cached& cached = *missed[next];
    item = made[next++];
    if (selected_.size() >= kMaxSelected) selected_.clear();
    selected_.insert_or_assign(cached.document.get(), Selected{index, item});
  }
  return out;
}

std::uint64_t Informer::Lists() const {
  std::shared_lock lock(objects_mu_);
  return lists_;
}

std::string Informer::ResourceVersion() const {
  std::shared_lock lock(objects_mu_);
  return resource_version_;
}

}  // namespace tessaly::kube
