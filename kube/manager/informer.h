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
// A list is taken a page at a time as the source hands the pages over (ListKindPages): each page's
// items are kept and their typed objects freed before the next page (their texts, views of the
// page, copied only when kept whole), and the events of a list decode their objects from the kept
// documents on delivery.
//
// The cache (object_store.h) keeps each object as its JSON document (the text the source received,
// shared and never changed; written from the typed object when the source has no text) without
// "metadata"."managedFields", or, for a kind with a KindCache, an object the rule does not keep
// whole as a projection (marked so in the store), with what reads need without decoding: the key,
// the resource version, the labels and the places of its large values. Reads get shared handles
// to documents and decode them into objects of their own; a list of some parts gets documents
// with only those, and what it selected of a document is kept (bounded) for the next list of the
// same parts until the document changes. Handlers get typed objects: the new one of a watch event
// is the object the source decoded, the old one of an update (and an object the informer has only
// as a document, as on a resync, for a list's events or for an object gone while the watch was
// away) is decoded on the event thread from what the cache keeps, a projection included.
#pragma once

#include <atomic>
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
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/backoff.h"
#include "kube/manager/object_store.h"
#include "kube/manager/selection.h"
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

// What the cache keeps of the objects of one kind besides their identity. An object `whole`
// accepts is kept whole; any other only as a projection: a document of the same kind with its
// identity ("apiVersion", "kind", and under "metadata" the name, namespace, uid, resourceVersion,
// generation, labels, ownerReferences, deletionTimestamp and finalizers) and the members `parts`
// names (paths of JSON keys, as ListOptions::parts). Reads of a key that find a projection read
// the object from the API server (cache.h); lists may give projections.
struct KindCache {
  std::function<bool(const meta::v1::ObjectMeta&)> whole;
  std::vector<std::vector<std::string>> parts;
};

struct InformerOptions {
  // The resync period; zero or less: no resync.
  Duration resync_period = std::chrono::hours(10);
  // Each round waits the period times a factor drawn from [1 - jitter, 1 + jitter].
  double resync_jitter = 0.1;
  // The first wait after a failure of the source, doubled per failure up to max_backoff.
  Duration initial_backoff = std::chrono::milliseconds(800);
  Duration max_backoff = std::chrono::seconds(30);
  // The clock the back-off waits go by; the steady clock when empty (tests inject their own).
  SleepFn sleep;
  // For the cache reader: how long it serves a write of the manager's client at most while its
  // informer has not delivered that version (cache.h).
  Duration own_write_limit = std::chrono::minutes(1);
  // The label keys by which the cache indexes its objects: a list whose selector names one of them
  // looks only at the objects that carry the selected value; a key ending in "/" indexes every
  // key under it (label_index.h).
  std::vector<std::string> index_labels;
  // By kind: what the cache keeps of other objects than those it keeps whole (a kind not named
  // here: every object whole). No kind keeps "metadata"."managedFields".
  std::map<GroupVersionKind, KindCache> kinds;
  // Told of every list by labels that names none of `index_labels` (it looks at every object of
  // the namespace): the kind and the selector. Tests hold the indexed keys to what the code
  // selects by with it.
  std::function<void(const GroupVersionKind&, const std::map<std::string, std::string>&)>
      unindexed_list;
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
  // Registers a handler told the key of every object that arrives in a version that does not
  // decode (not of deletions); called on the watch thread, so it must be quick. Refused once Run
  // has begun.
  Error AddUndecodableHandler(std::function<void(const ObjectKey&)> handler);
  // The object of `key` when the version the source last sent of it did not decode; nothing once
  // a version that decodes arrives or the object is deleted.
  std::optional<UndecodableObject> Undecodable(const ObjectKey& key) const;

  // Lists, watches and delivers events until `stop` is requested; returns when its event thread has
  // ended. Called once.
  void Run(std::stop_token stop);

  bool HasSynced() const;
  // Waits until the first list is in the cache. Fails with ErrWaitStopped when `stop` is requested,
  // ErrSyncTimeout at `deadline`, ErrCacheStopped when the informer has stopped, and, with
  // `fail_fast`, with the error of the last list when every list so far has failed. A deadline of
  // Clock::time_point::max() waits without one.
  Error WaitForSync(std::stop_token stop, Clock::time_point deadline, bool fail_fast = false);

  // Reads of the cache (object_store.h).

  // The cached document of a key; nullptr when there is none. `projected`, when given, is told
  // whether the document is a projection (KindCache).
  std::shared_ptr<const std::string> Get(const ObjectKey& key, bool* projected = nullptr) const {
    return store_.Get(key, projected);
  }
  using Held = detail::ObjectStore::Held;
  Held Peek(const ObjectKey& key,
            const std::map<std::string, std::string>* selector = nullptr) const {
    return store_.Peek(key, selector);
  }
  std::vector<std::shared_ptr<const std::string>> List(
      std::string_view namespace_, const std::map<std::string, std::string>& labels,
      std::string* resource_version = nullptr, std::vector<ObjectKey>* keys = nullptr,
      const detail::Parts* parts = nullptr, bool being_deleted_only = false) const {
    if (options_.unindexed_list && !labels.empty() && !store_.Indexes(labels)) {
      options_.unindexed_list(kind_, labels);
    }
    return store_.List(namespace_, labels, resource_version, keys, parts, being_deleted_only);
  }
  // The resource version the cache is at.
  std::string ResourceVersion() const { return store_.ResourceVersion(); }
  // The number of lists asked of the source so far, failed ones included. A list taken into the
  // cache was asked for after a moment when this was n only if the cache has taken in more than n
  // lists since it started: a list asked for before a write may be answered, and taken in, after
  // it.
  std::uint64_t ListsAsked() const { return lists_asked_.load(std::memory_order_acquire); }

 private:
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
  bool Watch(std::stop_token stop, Backoff& backoff);
  // Whether an event at `version` is older than the cache (both decimal numbers).
  bool WentBack(const std::string& version) const;
  // What the cache keeps of a decoded object: `raw`, else the object's own document, without its
  // managedFields; a projection of it when the kind's rule does not keep it whole.
  // `received`, when given in place of `raw`, is the document as received, copied if kept whole.
  Result<detail::StoredObject> Keep(const Object& object, std::shared_ptr<const std::string> raw,
                                    std::string_view received = {}) const;
  // Keeps the items of a list's page in `fresh` (the undecodable ones in `undecodable`) and
  // frees their typed objects.
  void Take(ListResult& page, detail::ObjectStore::Objects& fresh,
            std::vector<UndecodableObject>& undecodable) const;
  // Puts a whole list into the cache.
  void Replace(detail::ObjectStore::Objects fresh, std::vector<UndecodableObject> undecodable,
               std::string version);
  void Apply(WatchEvent event);
  // An event whose object did not decode.
  void Skip(WatchEvent event);
  void LogUndecodable(const UndecodableObject& bad) const;
  void ListFailed(const Error& err);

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

  // A list of at least this many objects gives the allocator's free pages back once it is in.
  static constexpr std::size_t kLargeList = 1000;

  const GroupVersionKind kind_;
  const std::function<std::unique_ptr<Object>()> new_object_;  // empty: the scheme lacks the kind
  ListWatcher& source_;
  const log::Logger log_;
  const InformerOptions options_;
  std::atomic<std::uint64_t> lists_asked_ = 0;

  std::vector<EventHandler> handlers_;  // fixed once Run begins
  std::vector<std::function<void(const ObjectKey&)>> undecodable_handlers_;  // the same
  // Undecodable: written by the watch thread, read by reconcilers.
  mutable std::mutex undecodable_mu_;
  std::map<ObjectKey, UndecodableObject> undecodable_;
  void Decodes(const ObjectKey& key);
  void DoesNotDecode(const UndecodableObject& bad);

  detail::ObjectStore store_;  // written by the watch thread only
  // What the cache keeps of an object it does not keep whole (nullopt: it keeps every object
  // whole), and which objects it keeps whole (empty: none, with a projection).
  const std::optional<detail::Parts> projection_;
  const std::function<bool(const meta::v1::ObjectMeta&)> whole_;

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
