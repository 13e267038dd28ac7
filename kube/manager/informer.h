// A shared informer: keeps an in-memory copy of every object of one kind (all namespaces) up to
// date from a ListWatcher and tells its handlers what changed.
//
// Run lists the kind, puts the objects into the cache (the informer has synced once the first list
// is in), then watches from the list's resource version. A watch that ends is opened again from the
// last version seen; a watch refused with 410 or ended by an ERROR event with 410 (the version is
// no longer held), and an event whose resource version is older than the cache's (the server's
// versions went back), list again after the back-off, and the differences between the cache and the
// new list become events. Errors of the source are logged and retried after a back-off that doubles
// up to a cap; every event (bookmarks included) sets it back to its start. An object that the
// source could not decode is logged ("skipping an object that does not decode", with namespace/name
// and the error) and skipped: the cache keeps the last state of it that decoded (a deletion still
// removes it), the watch goes on past it, and a later version that decodes is taken up as usual.
// Every resync period (varied at random by the jitter factor, per informer and per round) each
// cached object is decoded once and delivered again as an update whose old and new object are the
// same.
//
// Events go to the handlers on a thread of their own, one event after another in the order they
// happened, so a slow handler never holds up the watch or the cache; a handler that throws is
// logged and the next one runs. While a handler runs the cache may already be ahead of the event.
//
// The cache keeps each object as its JSON document (the text the source received, shared and never
// changed; written from the typed object when the source has no text), with what reads need without
// decoding: the key, the resource version, the labels and the places of its large values. Reads get
// shared handles to documents and decode them into objects of their own; a list of some parts gets
// documents with only those, and what it selected of a document is kept (bounded) for the next
// list of the same parts until the document changes. Handlers get typed objects: the new one is
// the object the source decoded, the old one of an update (and an object the informer has only as
// a document, as on a resync or for an object gone while the watch was away) is decoded on the
// event thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/workqueue.h"
#include "kube/object/scheme.h"

namespace tessaly::kube {

// Reads before the cache runs.
inline const Error ErrCacheNotStarted =
    Error::New("the cache is not started, can not read objects");
// Waits and reads after the cache (or the informer) stopped.
inline const Error ErrCacheStopped = Error::New("the cache is stopped");
// A wait given up because its stop token was requested.
inline const Error ErrWaitStopped = Error::New("stopped while waiting for the cache to sync");
// A wait for the cache that reached its deadline.
inline const Error ErrSyncTimeout = Error::New("timed out waiting for the cache to sync");

struct InformerOptions {
  // The resync period; zero or less: no resync.
  Duration resync_period = std::chrono::hours(10);
  // Each round waits the period times a factor drawn from [1 - jitter, 1 + jitter].
  double resync_jitter = 0.1;
  // The first wait after a failure of the source, doubled per failure up to max_backoff.
  Duration initial_backoff = std::chrono::milliseconds(800);
  Duration max_backoff = std::chrono::seconds(30);
  // For the cache reader: how long it serves a write of the manager's client at most while its
  // informer has not delivered that version (cache.h).
  Duration own_write_limit = std::chrono::minutes(1);
  // The label keys by which the cache indexes its objects: a list whose selector names one of them
  // looks only at the objects that carry the selected value. Each indexed label costs memory per
  // object, so only keys whose values are few objects' (UIDs of owners) pay.
  std::vector<std::string> index_labels;
};

// One change. kAdded: `object` is new. kModified: `old_object` became `object` (the same object on
// a resync). kDeleted: `object` is the last state known. The objects live for the call only.
struct InformerEvent {
  EventType type;
  const Object* old_object;
  const Object& object;
  std::stop_token stop;  // requested when the informer stops
};

using EventHandler = std::function<void(const InformerEvent&)>;

namespace detail {

// A resource version as a number, when it is a decimal number (as the servers we know write
// them); nullopt for any other text, which is then not compared with another.
std::optional<std::uint64_t> NumericVersion(std::string_view version);

// The labels of a cached object in one block: the entries in key order, each either held as the
// places of its key and value in the object's document (a few bytes an entry, when the document
// holds both as plain JSON texts), or, when they are not all found there, as text: each key and
// value preceded by its length. No allocation per entry.
class FlatLabels {
 public:
  FlatLabels() = default;
  explicit FlatLabels(const std::map<std::string, std::string>& labels);
  // The labels of `document`'s object as places in it; the document must outlive this and be
  // given to Hold.
  FlatLabels(const std::map<std::string, std::string>& labels, std::string_view document);
  // Whether every entry of `selector` is among the labels, with the same value. `document`: the
  // one given to the constructor.
  bool Hold(const std::map<std::string, std::string>& selector,
            std::string_view document = {}) const;
  // Calls `fn(key, value)` for every label, in key order. `document`: the one given to the
  // constructor.
  template <class F>
  void ForEach(std::string_view document, F&& fn) const {
    if (text_.empty()) return;
    const bool places = text_.front() == kPlaceModeByte;
    std::size_t pos = 1;
    while (pos < text_.size()) {
      const std::string_view k = places ? ReadPlaceAt(pos, document) : ReadSizedAt(pos);
      const std::string_view v = places ? ReadPlaceAt(pos, document) : ReadSizedAt(pos);
      fn(k, v);
    }
  }

 private:
  static constexpr char kPlaceModeByte = 'p';  // as the constructors write it
  std::string_view ReadPlaceAt(std::size_t& pos, std::string_view document) const;
  std::string_view ReadSizedAt(std::size_t& pos) const;

  std::string text_;  // empty: no labels; else a mode byte, then the entries
};

// The hash of one label, by which the cache finds the objects that carry it.
std::uint64_t LabelHash(std::string_view key, std::string_view value);

// The places (start and end offsets) of the large member values of a cached document: those of
// its top level and of its "metadata" object of at least kMinSize bytes, so that a read of some
// parts passes over the others without scanning them. Nothing is kept for a document without any.
class LargeValues {
 public:
  static constexpr std::size_t kMinSize = 512;
  LargeValues() = default;
  // `document` must be valid JSON (it decoded, or was written from a decoded object).
  explicit LargeValues(std::string_view document);
  LargeValues(const LargeValues& other);
  LargeValues& operator=(const LargeValues& other);
  LargeValues(LargeValues&&) noexcept = default;
  LargeValues& operator=(LargeValues&&) noexcept = default;
  ~LargeValues() = default;

  std::size_t Count() const noexcept { return places_ ? places_[0] : 0; }
  // The end of the large value that starts at `offset`, else 0. `cursor` (0 at first) makes a
  // walk that asks in document order cost one step per value.
  std::size_t EndOf(std::size_t offset, std::size_t& cursor) const noexcept;

 private:
  std::unique_ptr<std::uint32_t[]> places_;  // the count, then start and end of each value
};

// What a list read takes of each object: the members that paths of JSON keys name ({"status"},
// {"metadata", "labels", "team"}), with the object's kind and identity ("apiVersion", "kind" and
// the name, namespace, uid and resourceVersion under "metadata").
class Parts {
 public:
  explicit Parts(const std::vector<std::vector<std::string>>& paths);
  // `document` (valid JSON) reduced to the selected members: their texts as they stand, in
  // document order, under their keys. A member named with a deeper path whose value is no object
  // is taken whole. The document as it is when it is no object or does not read.
  std::string Select(std::string_view document, const LargeValues* large = nullptr) const;
  // A text that names the paths given, in their order (the same paths in another order give
  // another text, which selects the same).
  const std::string& Key() const noexcept { return key_; }

  struct Node {
    std::string key;
    bool whole = false;
    std::vector<Node> children;
    const Node* Find(std::string_view name) const noexcept;
  };

 private:
  Node root_;
  std::string key_;
};

}  // namespace detail

class Informer {
 public:
  // `source` must outlive the informer; `scheme` gives the type documents are decoded into.
  Informer(const Scheme& scheme, GroupVersionKind kind, ListWatcher& source, log::Logger logger,
           InformerOptions options = {});
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  const GroupVersionKind& Kind() const noexcept { return kind_; }

  // Registers a handler; refused once Run has begun. Handlers are called in the order they were
  // added.
  Error AddHandler(EventHandler handler);

  // Lists, watches and delivers events until `stop` is requested; returns when its event thread has
  // ended. Called once.
  void Run(std::stop_token stop);

  bool HasSynced() const;
  // Waits until the first list is in the cache. Fails with ErrWaitStopped when `stop` is requested,
  // ErrSyncTimeout at `deadline`, ErrCacheStopped when the informer has stopped, and, with
  // `fail_fast`, with the error of the last list when every list so far has failed. A deadline of
  // Clock::time_point::max() waits without one.
  Error WaitForSync(std::stop_token stop, Clock::time_point deadline, bool fail_fast = false);

  // The cached document of a key; nullptr when there is none.
  std::shared_ptr<const std::string> Get(const ObjectKey& key) const;
  // What the cache holds of a key, read at one moment: the document (nullptr when there is none)
  // with its resource version, whether its labels hold every entry of `selector` (when given),
  // the version the cache is at, and the number of lists it has taken in (the first included).
  struct Held {
    std::shared_ptr<const std::string> document;
    std::string resource_version;
    bool selected = false;
    std::string cache_version;
    std::uint64_t lists = 0;
  };
  Held Peek(const ObjectKey& key,
            const std::map<std::string, std::string>* selector = nullptr) const;
  // The cached documents of one namespace (all when empty) whose labels hold every entry of
  // `labels`, sorted by namespace and name; `resource_version`, when given, gets the version the
  // cache was at, and `keys` the key of each document. With `parts`, each document is a new one
  // with only the selected parts of the cached one.
  std::vector<std::shared_ptr<const std::string>> List(
      std::string_view namespace_, const std::map<std::string, std::string>& labels,
      std::string* resource_version = nullptr, std::vector<ObjectKey>* keys = nullptr,
      const detail::Parts* parts = nullptr) const;
  // The resource version the cache is at.
  std::string ResourceVersion() const;
  // The number of lists taken into the cache so far.
  std::uint64_t Lists() const;

 private:
  struct Cached {
    std::shared_ptr<const std::string> document;
    std::string resource_version;
    detail::FlatLabels labels;
    detail::LargeValues large;
  };
  using Objects = std::map<ObjectKey, Cached>;
  using Entry = Objects::value_type;
  // The cached objects by the hash of each of their labels of an indexed key (a map's entries stay
  // in place while others come and go), so that a list by labels looks only at those that carry
  // one of them.
  using LabelIndex = std::unordered_map<std::uint64_t, std::vector<const Entry*>>;
  void IndexLocked(const Entry& entry);
  void UnindexLocked(const Entry& entry);
  bool Indexed(std::string_view key) const;
  // An event waiting for the event thread. Its object is the typed object the source decoded, or,
  // when that is null, `document` decoded on delivery; the old object of an update is
  // `old_document` decoded on delivery.
  struct Pending {
    EventType type;
    std::shared_ptr<const std::string> old_document;
    std::unique_ptr<Object> object;
    std::shared_ptr<const std::string> document;
  };

  void ListAndWatch(std::stop_token stop);
  // Watches until the version is gone or went back (true: list again) or `stop` (false).
  bool Watch(std::stop_token stop, Duration& backoff);
  // Whether an event at `version` is older than the cache (both decimal numbers).
  bool WentBack(const std::string& version) const;
  // What the cache keeps of a decoded object: `raw`, else the object's own document.
  Result<Cached> Keep(const Object& object, std::shared_ptr<const std::string> raw) const;
  void Replace(ListResult list);
  void Apply(WatchEvent event);
  // An event whose object did not decode.
  void Skip(WatchEvent event);
  void LogUndecodable(const UndecodableObject& bad) const;
  void ListFailed(const Error& err);

  // Drops what reads of some parts selected of a document the cache no longer holds.
  void Forget(const std::string* document);
  void Push(Pending pending);
  void Dispatch(std::stop_token stop);
  // A new object of the kind decoded from a cached document; nullptr (logged) when it does not.
  std::unique_ptr<Object> DecodeCached(const std::string& document) const;
  void Deliver(const Pending& pending, std::stop_token stop);
  // Hands the source's objects of delivered events back to the watch thread.
  void GiveBack(std::deque<Pending>& delivered);
  void Deliver(const InformerEvent& event);
  void Resync(std::stop_token stop);
  Duration NextResync();
  Duration Grow(Duration d) const;

  const GroupVersionKind kind_;
  const std::function<std::unique_ptr<Object>()> new_object_;  // empty: the scheme lacks the kind
  ListWatcher& source_;
  const log::Logger log_;
  const InformerOptions options_;

  std::vector<EventHandler> handlers_;  // fixed once Run begins

  mutable std::shared_mutex objects_mu_;  // written by the watch thread only
  Objects objects_;
  LabelIndex label_index_;  // with objects_mu_
  std::string resource_version_;
  std::uint64_t lists_ = 0;

  // What reads of some parts selected of the cached documents, by document, for the next read of
  // the same parts. An entry goes when its document leaves the cache (so no other document can
  // have its address), all of them when there are kMaxSelected, or when reads have asked for more
  // than kMaxPartKeys different parts.
  struct Selected {
    std::uint32_t parts;  // the index of the parts' key in selected_parts_
    std::shared_ptr<const std::string> selected;
  };
  static constexpr std::size_t kMaxSelected = 8192;
  static constexpr std::size_t kMaxPartKeys = 16;
  // The index of a parts' key among those kept; called with selected_mu_ held.
  std::uint32_t PartsIndexLocked(const std::string& key) const;
  mutable std::mutex selected_mu_;  // taken after objects_mu_
  mutable std::unordered_map<const std::string*, Selected> selected_;
  mutable std::vector<std::string> selected_parts_;

  mutable std::mutex state_mu_;
  mutable std::condition_variable_any state_cv_;
  bool running_ = false;
  bool synced_ = false;
  bool stopped_ = false;
  Error list_error_;  // the failure of the last list while not synced

  std::mutex dispatch_mu_;
  std::condition_variable_any dispatch_cv_;
  std::deque<Pending> pending_;
  static constexpr std::size_t kMaxSpent = 256;
  std::vector<std::unique_ptr<Object>> spent_;  // delivered, for the watch thread to free
  std::mt19937_64 random_;                      // resync jitter; used on the event thread only
};

}  // namespace tessaly::kube
