/*
 * Serves typed reads from shared per-kind informers, with the manager client's own recent writes
 * laid over what the informers hold. A read finds its kind, registry entry and synced informer
 * through TargetOf, then decodes the informer's documents into the caller's object. While
 * own_count_ is zero it goes straight to the informer; otherwise it takes own_mu_, and CaughtUp
 * decides for a kept write whether that or the cache answers. ManagerClient feeds this state:
 * after a create, update, status update or delete it calls Wrote or Deleted, which store the
 * result through Keep.
 */
#include "kube/manager/cache.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kube/manager/wait.h"

namespace tessaly::kube {

CacheReader::CacheReader(const Scheme& scheme, ListWatcher& source, log::Logger logger,
                         InformerOptions options)
    : scheme_(scheme), source_(source), log_(std::move(logger)), options_(options) {}

CacheReader::~CacheReader() = default;  // each entry joins its thread before its informer goes

// Called with mu_ held. The thread captures the heap-allocated informer, not the map entry, and
// the entry's jthread carries the stop token that ends Informer::Run.
void CacheReader::StartLocked(Entry& entry) {
  Informer* informer = entry.informer.get();
  entry.thread = std::jthread([informer](std::stop_token stop) { informer->Run(stop); });
}

Result<Informer*> CacheReader::GetInformer(const GroupVersionKind& kind) {
  const TypeEntry* type = scheme_.Lookup(kind);
  // Lookup may answer with an entry registered under another kind; only an exact match gets an
  // informer.
  if (type == nullptr || type->kind != kind) return Fail(NewNoKindMatch(kind));
  std::lock_guard lock(mu_);
  if (state_ == State::kStopped) return Fail(ErrCacheStopped);
  // Lookup and insertion under one lock keep it to one informer per kind, however many callers ask
  // at once. Before Run the new informer just waits in the map, and Run starts it.
  auto [it, inserted] = informers_.try_emplace(kind);
  if (inserted) {
    it->second.informer = std::make_unique<Informer>(scheme_, kind, source_, log_, options_);
    if (state_ == State::kRunning) StartLocked(it->second);
  }
  return it->second.informer.get();
}

void CacheReader::Run(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    // A second call returns at once: the state only moves forward, from not started to running to
    // stopped.
    if (state_ != State::kNotStarted) return;
    state_ = State::kRunning;
    for (auto& [kind, entry] : informers_) StartLocked(entry);
  }
  WaitForStop(stop);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    state_ = State::kStopped;
    // KnownTarget reads this flag without mu_, so it must change along with state_; otherwise
    // reads of already known types would go on after the stop.
    stopped_.store(true, std::memory_order_release);
    // With state_ already kStopped, GetInformer starts no more threads, so this collects every
    // one. The informers themselves stay in the map, which keeps the pointers handed out valid.
    for (auto& [kind, entry] : informers_) {
      if (entry.thread.joinable()) threads.push_back(std::move(entry.thread));
    }
  }
  // All are asked to stop before the first join, so they wind down side by side rather than one
  // after another.
  for (std::jthread& t : threads) t.request_stop();
  threads.clear();  // joins
}

Error CacheReader::WaitForCacheSync(std::stop_token stop, Clock::time_point deadline) {
  std::vector<Informer*> informers;
  {
    // The pointers are copied so that the wait below runs without mu_, which other reads and
    // GetInformer need. Entries are not erased from the map, so the pointers hold.
    std::lock_guard lock(mu_);
    for (auto& [kind, entry] : informers_) informers.push_back(entry.informer.get());
  }
  // The deadline is one point in time shared by the whole loop, not a fresh allowance per
  // informer. The first failure ends the wait and names its kind.
  for (Informer* informer : informers) {
    if (Error err = informer->WaitForSync(stop, deadline)) {
      return Errorf("%w for %s", err, informer->Kind().String());
    }
  }
  return {};
}

Result<Informer*> CacheReader::ReadInformer(const GroupVersionKind& kind, std::stop_token stop) {
  {
    // Checked before GetInformer, which would accept a cache not yet started and make an informer
    // that no thread runs, leaving the read to wait on it.
    std::lock_guard lock(mu_);
    if (state_ == State::kNotStarted) return Fail(ErrCacheNotStarted);
    if (state_ == State::kStopped) return Fail(ErrCacheStopped);
  }
  Result<Informer*> informer = GetInformer(kind);
  if (!informer) return informer;
  if (Error err = (*informer)->WaitForSync(stop, Clock::time_point::max(), true)) return Fail(err);
  return informer;
}

const CacheReader::ReadTarget* CacheReader::KnownTarget(const meta::v1::TypeMeta& given,
                                                        const std::type_info& type) {
  // Only an object without type information is looked up by its C++ type alone; one that names a
  // kind or version has to be resolved by that name.
  if (!given.kind.empty() || !given.api_version.empty()) return nullptr;
  if (stopped_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(targets_mu_);
  const auto it = targets_.find(type);
  return it == targets_.end() ? nullptr : it->second.get();
}

Result<const CacheReader::ReadTarget*> CacheReader::TargetOf(
    const meta::v1::TypeMeta& given, const std::type_info& out_type, bool list,
    const std::function<Result<GroupVersionKind>()>& resolve, std::optional<ReadTarget>& resolved,
    std::stop_token stop) {
  if (const ReadTarget* known = KnownTarget(given, out_type)) return known;
  Result<GroupVersionKind> kind = resolve();
  if (!kind) return Fail(kind.error());
  const TypeEntry* type = scheme_.Lookup(*kind);
  // An unregistered kind skips the type check below and gets its error from ReadInformer.
  const bool registered = type != nullptr && type->kind == *kind;
  // Compared before ReadInformer, so a read into the wrong C++ type neither makes an informer nor
  // waits for one.
  if (registered && std::type_index(out_type) != (list ? type->list_type : type->object_type)) {
    // An instance is made only for the error text: typeid on the reference gives the registered
    // concrete type, to be named beside the caller's.
    if (list) {
      const std::unique_ptr<kube::List> held_type = type->new_list();
      const kube::List& held = *held_type;
      return Fail(CopyMismatch(typeid(held), out_type));
    }
    const std::unique_ptr<Object> held_type = type->new_object();
    const Object& held = *held_type;
    return Fail(CopyMismatch(typeid(held), out_type));
  }
  Result<Informer*> informer = ReadInformer(*kind, stop);
  if (!informer) return Fail(informer.error());
  ReadTarget target{std::move(*kind), type, *informer};
  // Such a target is not shared: it lives in the caller's optional, and the returned pointer is
  // good only as long as that is.
  if (!registered || !given.kind.empty() || !given.api_version.empty()) {
    return &resolved.emplace(std::move(target));
  }
  // Two first reads of a type may both get here; the earlier insertion stays and both return it.
  // The unique_ptr keeps the target's address fixed when the map rehashes.
  std::lock_guard lock(targets_mu_);
  auto [it, inserted] =
      targets_.try_emplace(out_type, std::make_unique<const ReadTarget>(std::move(target)));
  return it->second.get();
}

Error CacheReader::DoGet(const ObjectKey& key, Object& out, std::stop_token stop) {
  // Must outlive the use of target below, which may point into it.
  std::optional<ReadTarget> resolved;
  const Result<const ReadTarget*> found = TargetOf(
      out.GetTypeMeta(), typeid(out), false, [&] { return ResolveKind(scheme_, out); }, resolved,
      stop);
  if (!found) return found.error();
  const ReadTarget* target = *found;
  bool projected = false;
  const std::shared_ptr<const std::string> cached =
      Served(target->kind, key, *target->informer, projected);
  // Null stands both for an object the informer does not hold and for one hidden by a kept
  // deletion, so the caller gets the same not-found error for either.
  if (cached == nullptr) return NewNotFound({target->kind.group, target->type->resource}, key.name);
  if (projected) {
    return Errorf("%w: %s %s", ErrCachedProjection, target->kind.kind, key.String());
  }
  return DecodeCached(target->kind, key, *cached, out);
}

std::optional<UndecodableObject> CacheReader::DoUndecodable(const ObjectKey& key,
                                                            const Object& of_kind) {
  const Result<GroupVersionKind> kind = ResolveKind(scheme_, of_kind);
  if (!kind) return std::nullopt;
  const Informer* informer = FindInformer(*kind);
  return informer != nullptr ? informer->Undecodable(key) : std::nullopt;
}

const detail::Parts* CacheReader::KeptParts(const std::vector<std::vector<std::string>>& paths) {
  {
    // The usual case, a selection already built, needs only the shared lock and so does not block
    // other lists.
    std::shared_lock lock(parts_mu_);
    if (const auto it = parts_.find(paths); it != parts_.end()) return it->second.get();
  }
  std::lock_guard lock(parts_mu_);
  // Looked up again, since another thread may have added it between the two locks.
  auto it = parts_.find(paths);
  if (it == parts_.end()) {
    // Entries are never evicted: once 64 are kept, a 65th distinct list of paths gets nullptr and
    // DoList builds its own for that one call.
    if (parts_.size() >= kKeptParts) return nullptr;
    it = parts_.emplace(paths, std::make_unique<const detail::Parts>(paths)).first;
  }
  return it->second.get();
}

Error CacheReader::DoList(kube::List& out, const ListOptions& options, std::stop_token stop) {
  std::optional<ReadTarget> resolved;
  const Result<const ReadTarget*> found = TargetOf(
      out.GetTypeMeta(), typeid(out), true, [&] { return ResolveItemKind(scheme_, out); }, resolved,
      stop);
  if (!found) return found.error();
  const ReadTarget* target = *found;
  const GroupVersionKind& kind = target->kind;
  Informer& informer = *target->informer;
  std::string version;
  std::vector<ObjectKey> keys;
  std::vector<std::shared_ptr<const std::string>> items;
  std::optional<detail::Parts> own_parts;
  const detail::Parts* selected = nullptr;
  if (!options.parts.empty()) {
    selected = KeptParts(options.parts);
    if (selected == nullptr) selected = &own_parts.emplace(options.parts);
  }
  // Keep raises the count before the writing call returns, so a caller that lists after its own
  // write does not miss it here.
  if (own_count_.load(std::memory_order_acquire) == 0) {
    items = informer.List(options.namespace_, options.labels, &version, nullptr, selected,
                          options.being_deleted_only);
  } else {
    // The list and the own writes at one moment: no entry goes in between.
    std::lock_guard lock(own_mu_);
    items = informer.List(options.namespace_, options.labels, &version, &keys, selected,
                          options.being_deleted_only);
    ApplyOwnWritesLocked(kind, informer, options, items, keys);
  }
  out.Reset();
  out.SetGroupVersionKind(target->type->ListKind());
  // This is the version of the informer's list, even where own writes replaced some of its items.
  out.GetListMeta().resource_version = std::move(version);
  out.Reserve(items.size());
  for (const std::shared_ptr<const std::string>& item : items) {
    Object& into = out.Append();
    // A single undecodable item fails the whole list, which is cleared so that no partial result
    // is left. The empty key selects the error text without a name.
    if (Error err = DecodeCached(kind, {}, *item, into)) {
      out.Clear();
      return err;
    }
  }
  return {};
}

Error CacheReader::DecodeCached(const GroupVersionKind& kind, const ObjectKey& key,
                                std::string_view document, Object& out) {
  // Emptied first so that nothing of the caller's earlier content survives, and again on failure
  // so that no half-decoded object does.
  out.Reset();
  if (Error err = out.UnmarshalJson(document)) {
    out.Reset();
    if (key.name.empty()) return Errorf("unable to decode a cached %s: %w", kind.kind, err);
    return Errorf("unable to decode the cached %s %s: %w", kind.kind, key.String(), err);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Own writes

namespace {

// Entries the informers caught up with are looked for at most this often.
constexpr Duration kSweepPeriod = std::chrono::seconds(1);

}  // namespace

// Takes mu_, so it may be called with own_mu_ held but not with mu_ held.
Informer* CacheReader::FindInformer(const GroupVersionKind& kind) {
  std::lock_guard lock(mu_);
  const auto it = informers_.find(kind);
  return it == informers_.end() ? nullptr : it->second.informer.get();
}

bool CacheReader::CaughtUp(const OwnWrite& own, const Informer::Held& held,
                           Clock::time_point now) const {
  // Tested first, so an entry ends at its time limit even if the informer never syncs.
  if (now >= own.until) return true;
  if (held.lists == 0) return false;  // not synced: nothing to compare with yet
  // A list asked for after the write, and taken in: the server may have lost its state, or
  // answers from elsewhere, and its versions no longer compare with the one kept. (A list asked
  // for before the write may not hold it, however late it is taken in.)
  if (held.lists > std::max<std::uint64_t>(own.lists, 1)) return true;
  // For a write kept at version 120, a cached 118 is still behind and 120 has caught up. For a
  // deletion at 120, a cached 120 is the very state to hide, and only 121 or later ends the
  // hiding.
  if (held.document != nullptr) {
    const std::optional<std::uint64_t> version = detail::NumericVersion(held.resource_version);
    if (!version) return true;
    // A deleted object held at a newer version was changed after the delete (marked for deletion
    // while finalizers hold it, or made again).
    return own.document != nullptr ? *version >= own.version : *version > own.version;
  }
  // Not in the cache: caught up once the cache is at the version kept (the object was there and
  // went since), not before (its event is still to come).
  const std::optional<std::uint64_t> at = detail::NumericVersion(held.cache_version);
  // With a write kept at 120 and the object absent, a cache at 119 has yet to see it, while one at
  // 120 or later has seen it come and go.
  return !at || *at >= own.version;
}

void CacheReader::SweepLocked(Clock::time_point now) {
  // Reads call this too, so the scan of all entries is limited: after a sweep at 10.0 s, a call at
  // 10.4 s returns here and the next scan runs from 11.0 s.
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepPeriod;
  for (auto kind = own_.begin(); kind != own_.end();) {
    const Informer* informer = FindInformer(kind->first);
    OwnWrites& writes = kind->second;
    for (auto it = writes.begin(); it != writes.end();) {
      // Without an informer there is no view to compare with, so only the time limit can end the
      // entry.
      const bool gone = informer == nullptr ? now >= it->second.until
                                            : CaughtUp(it->second, informer->Peek(it->first), now);
      if (gone) {
        it = writes.erase(it);
        own_count_.fetch_sub(1, std::memory_order_release);
      } else {
        ++it;
      }
    }
    kind = writes.empty() ? own_.erase(kind) : std::next(kind);
  }
}

void CacheReader::Keep(const GroupVersionKind& kind, const ObjectKey& key, OwnWrite own) {
  const Informer* informer = FindInformer(kind);
  // Read once the server has answered: lists asked for up to now may predate the write, so only a
  // higher count later lets CaughtUp drop the entry for a new list.
  own.lists = informer != nullptr ? informer->ListsAsked() : 0;
  const Clock::time_point now = Clock::now();
  own.until = now + options_.own_write_limit;
  std::lock_guard lock(own_mu_);
  OwnWrites& writes = own_[kind];
  auto [it, inserted] = writes.try_emplace(key);
  if (inserted && own.document == nullptr && own.version == 0) {
    // A deletion of an unknown version, with nothing kept of the object: nothing to hide.
    writes.erase(it);
    if (writes.empty()) own_.erase(kind);
    return;
  }
  if (inserted) {
    // Only a new key counts; replacing an entry leaves own_count_ equal to the number of entries
    // in own_.
    own_count_.fetch_add(1, std::memory_order_release);
  } else if (own.document != nullptr && it->second.version > own.version) {
    // The answer of a later write came first.
    it->second.until = own.until;
    return;
  } else if (own.document == nullptr) {
    // A deletion must hide at least the write it replaces: with a write kept at 130 and a deletion
    // that knows 125, or no version at all, the object is hidden up to 130.
    own.version = std::max(own.version, it->second.version);
  }
  it->second = std::move(own);
  // Comes last, because the sweep may erase the entry just stored and leave the iterator and the
  // writes reference dangling.
  SweepLocked(now);
}

void CacheReader::Wrote(const GroupVersionKind& kind, const Object& object) {
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  const ObjectKey key = KeyOf(object);
  const std::optional<std::uint64_t> version = detail::NumericVersion(meta.resource_version);
  std::string text;
  if (!version || object.MarshalJson(text)) {
    // Not kept; an entry of an earlier write would now hide a newer state.
    std::lock_guard lock(own_mu_);
    const auto writes = own_.find(kind);
    if (writes != own_.end() && writes->second.erase(key) > 0) {
      own_count_.fetch_sub(1, std::memory_order_release);
    }
    return;
  }
  OwnWrite own;
  // The plain text search spares documents without that key the rewriting.
  if (text.find("\"managedFields\"") != std::string::npos) {
    text = detail::WithoutManagedFields(text);
  }
  own.document = std::make_shared<const std::string>(std::move(text));
  own.version = *version;
  // Kept beside the document so that a list can match its label selector without decoding.
  own.labels = detail::FlatLabels(meta.labels);
  Keep(kind, key, std::move(own));
}

// The document stays null, which marks the entry as a deletion for CaughtUp, Served and the list
// merge.
void CacheReader::Deleted(const GroupVersionKind& kind, const ObjectKey& key,
                          std::string_view version) {
  // Without a version the deletion still hides an own write kept of the object.
  OwnWrite own;
  own.version = detail::NumericVersion(version).value_or(0);
  Keep(kind, key, std::move(own));
}

// Gives the informer's own view and ignores kept writes; Keep later raises a deletion's version to
// that of a kept write.
std::string CacheReader::HeldVersion(const GroupVersionKind& kind, const ObjectKey& key) {
  const Informer* informer = FindInformer(kind);
  return informer != nullptr ? informer->Peek(key).resource_version : std::string();
}

std::size_t CacheReader::OwnWriteCount() { return own_count_.load(std::memory_order_acquire); }

std::shared_ptr<const std::string> CacheReader::Served(const GroupVersionKind& kind,
                                                       const ObjectKey& key,
                                                       const Informer& informer, bool& projected) {
  projected = false;
  if (own_count_.load(std::memory_order_acquire) == 0) return informer.Get(key, &projected);
  std::lock_guard lock(own_mu_);
  const Clock::time_point now = Clock::now();
  SweepLocked(now);
  const auto writes = own_.find(kind);
  if (writes == own_.end()) return informer.Get(key, &projected);
  const auto it = writes->second.find(key);
  if (it == writes->second.end()) return informer.Get(key, &projected);
  Informer::Held held = informer.Peek(key);
  // The own write is served while the cache is behind it; for a deletion the document is null,
  // which DoGet reports as not found. projected stays false, since a kept write is not a
  // projection.
  if (!CaughtUp(it->second, held, now)) return it->second.document;
  writes->second.erase(it);
  own_count_.fetch_sub(1, std::memory_order_release);
  projected = held.projected;
  // Returns the very view CaughtUp judged; asking the informer again could give a different state.
  return std::move(held.document);
}

void CacheReader::ApplyOwnWritesLocked(const GroupVersionKind& kind, const Informer& informer,
                                       const ListOptions& options,
                                       std::vector<std::shared_ptr<const std::string>>& items,
                                       std::vector<ObjectKey>& keys) {
  // The state of each own write of the listed namespace replaces what the list has of it
  // (nullptr: left out, deleted or not selected): the write's while the cache is behind it, else
  // the cache's as it is now, which may be newer than the list.
  std::vector<std::pair<ObjectKey, std::shared_ptr<const std::string>>> own;
  const Clock::time_point now = Clock::now();
  SweepLocked(now);
  const auto writes = own_.find(kind);
  if (writes == own_.end()) return;
  // Keys sort by namespace, then name, so the entries of one namespace lie together: the scan
  // starts at its first and stops at the next namespace.
  auto it = options.namespace_.empty()
                ? writes->second.begin()
                : writes->second.lower_bound(ObjectKey{options.namespace_, ""});
  while (it != writes->second.end()) {
    if (!options.namespace_.empty() && it->first.namespace_ != options.namespace_) break;
    Informer::Held held = informer.Peek(it->first, &options.labels);
    if (CaughtUp(it->second, held, now)) {
      own.emplace_back(it->first, held.selected ? std::move(held.document) : nullptr);
      it = writes->second.erase(it);
      own_count_.fetch_sub(1, std::memory_order_release);
      continue;
    }
    const bool selected = it->second.document != nullptr && it->second.labels.Hold(options.labels);
    own.emplace_back(it->first, selected ? it->second.document : nullptr);
    ++it;
  }
  // No own write in the listed namespace: the informer's list stands as it is.
  if (own.empty()) return;
  // Both are sorted by key: one merge.
  std::vector<std::shared_ptr<const std::string>> merged;
  merged.reserve(items.size() + own.size());
  std::size_t i = 0;
  std::size_t j = 0;
  // With cached items a, b, d and own entries b (null) and c, the result is a, c, d: a and d are
  // copied, b is dropped and c is inserted in order.
  while (i < items.size() || j < own.size()) {
    if (j == own.size() || (i < items.size() && keys[i] < own[j].first)) {
      merged.push_back(std::move(items[i++]));
      continue;
    }
    // The same key on both sides: the cached copy is passed over, so the own state replaces it
    // rather than appearing twice.
    if (i < items.size() && keys[i] == own[j].first) ++i;
    if (own[j].second != nullptr) merged.push_back(std::move(own[j].second));
    ++j;
  }
  // From here keys no longer matches items index by index; DoList does not use it again.
  items.swap(merged);
}

// ---------------------------------------------------------------------------------------------
// The manager's client

Error ManagerClient::Wrote(Error err, const Object& object) {
  // A failed request leaves the kept writes untouched. If only the kind cannot be resolved, the
  // write has still succeeded, so that is not reported as an error.
  if (err) return err;
  const Result<GroupVersionKind> kind = ResolveKind(api_.Scheme(), object);
  if (kind) cache_.Wrote(*kind, object);
  return {};
}

Error ManagerClient::DoCreate(Object& object, std::stop_token stop) {
  // The gate comes before the request, so a refused write reaches neither the server nor the
  // cache.
  if (Error refused = Gate()) return refused;
  // The API call completes before Wrote reads the object, which arrives there by reference.
  return Wrote(api_.Create(object, stop), object);
}

Error ManagerClient::DoUpdate(Object& object, std::stop_token stop) {
  if (Error refused = Gate()) return refused;
  return Wrote(api_.Update(object, stop), object);
}

Error ManagerClient::DoUpdateStatus(Object& object, std::stop_token stop) {
  if (Error refused = Gate()) return refused;
  return Wrote(api_.UpdateStatus(object, stop), object);
}

Error ManagerClient::DoDelete(const Object& object, std::stop_token stop) {
  if (Error refused = Gate()) return refused;
  const Result<GroupVersionKind> kind = ResolveKind(api_.Scheme(), object);
  // Without a kind there is no key to hide under, so the request goes out and the cache is not
  // told.
  if (!kind) return api_.Delete(object, stop);
  const ObjectKey key = KeyOf(object);
  // The version the object is hidden up to: the newer of what the caller and the cache hold,
  // read before the request (the cache may get the deletion's own change before it returns).
  std::string version = cache_.HeldVersion(*kind, key);
  const std::string& given = object.GetObjectMeta().resource_version;
  const std::optional<std::uint64_t> held = detail::NumericVersion(version);
  const std::optional<std::uint64_t> known = detail::NumericVersion(given);
  // With 121 in the cache, a caller holding 118 gives 121 and one holding 125 gives 125. A caller
  // without a numeric version leaves the cache's.
  if (known && (!held || *known > *held)) version = given;
  Error err = api_.Delete(object, stop);
  // Not found: gone already, which the cache may not show yet either.
  if (!err || IsNotFound(err)) cache_.Deleted(*kind, key, version);
  return err;
}

}  // namespace tessaly::kube
