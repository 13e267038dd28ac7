// The informer cache of the manager and the clients over it.
//
// CacheReader holds one shared informer per kind and serves Get and List from them. Informers are
// made by GetInformer (controllers register theirs before the cache runs) or on demand by the first
// read of a kind nobody watches; one made while the cache runs starts at once, and the read waits
// until it has synced (or its first list failed: that error is the answer). Reads fail with
// ErrCacheNotStarted before Run and with ErrCacheStopped after it.
//
// Every read decodes: the object given to Get and the items appended to a list are emptied and
// filled from the cached document, so they share nothing with the cache or with other readers. The
// object (or list) must be of the C++ type the scheme registers for its kind: another type fails
// with an error wrapping ErrObjectTypeMismatch and is left as it was. Lists select by namespace and
// by the cached labels before anything is decoded, come sorted by namespace and name, from one
// namespace or all, with exact label selection, and carry the cache's resource version. A list
// that names the parts it reads (ListOptions::parts) decodes only those of each cached document,
// with its kind and identity (an own write still served is decoded whole).
//
// Own writes: the cache reads the writes of the manager's client. An object it created or updated
// is served at the version the server answered until the informer delivers that version or a newer
// one, and one it deleted is hidden until the informer has it gone or at a newer version, so no
// pass acts on a view older than its own writes, however far the watch lags, and at no extra
// request. Gets and lists alike (namespaces and label selection apply to the written state).
// Versions are compared as numbers, as the informer compares them; a write whose version is not a
// number is not kept. An entry goes once the informer has caught up with it, when the informer
// lists again (the versions may have changed meaning), or after InformerOptions::own_write_limit.
//
// Projections (KindCache): a Get that finds only a projection of the object fails with
// ErrCachedProjection (the manager's client then reads the object from the API server); a list
// gives projections as they are kept, with what the kind's projection names.
//
// ManagerClient is the client the manager gives its reconcilers: reads from the cache (a Get of a
// projection from the API client, so that a read-modify-write sends every member), writes to the
// API client, each accepted write told to the cache; a write gate, when set, may refuse a write
// before it is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/informer.h"
#include "kube/object/scheme.h"

namespace tessaly::kube {

// A Get of the cache that found only a projection of the object (KindCache): the object is to be
// read from the API server.
inline const Error ErrCachedProjection =
    Error::New("the cache holds only a projection of the object");

class CacheReader final : public Reader {
 public:
  // `scheme` and `source` must outlive the cache.
  CacheReader(const Scheme& scheme, ListWatcher& source, log::Logger logger,
              InformerOptions options = {});
  // Stops informers still running and waits for them.
  ~CacheReader() override;
  CacheReader(const CacheReader&) = delete;
  CacheReader& operator=(const CacheReader&) = delete;

  // The informer of a kind (an object kind the scheme knows), made when there is none yet.
  Result<Informer*> GetInformer(const GroupVersionKind& kind);

  // Runs every informer, those made later included, until `stop` is requested; then stops them and
  // waits for their threads. Called once.
  void Run(std::stop_token stop);
  // Waits until every informer made so far has synced (deadline: see Informer::WaitForSync).
  Error WaitForCacheSync(std::stop_token stop, Clock::time_point deadline);

  // Own writes (see the top of the file). Wrote takes the object as the server answered a create
  // or update; Deleted the version the object had when it was deleted (HeldVersion, read before
  // the delete, when the object given carries none or an older one).
  void Wrote(const GroupVersionKind& kind, const Object& object);
  void Deleted(const GroupVersionKind& kind, const ObjectKey& key, std::string_view version);
  // The resource version the informer of a kind holds of `key`; empty when it holds none.
  std::string HeldVersion(const GroupVersionKind& kind, const ObjectKey& key);
  // The own writes kept (all kinds).
  std::size_t OwnWriteCount();

 protected:
  Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) override;
  Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) override;
  std::optional<UndecodableObject> DoUndecodable(const ObjectKey& key,
                                                 const Object& of_kind) override;

 private:
  enum class State { kNotStarted, kRunning, kStopped };
  struct Entry {
    std::unique_ptr<Informer> informer;
    std::jthread thread;
  };

  // The synced informer of a kind for a read.
  Result<Informer*> ReadInformer(const GroupVersionKind& kind, std::stop_token stop);

  // What a read into a C++ type (an object or a list type) comes to: the kind (of the items, for
  // a list), its registry entry and its synced informer.
  struct ReadTarget {
    GroupVersionKind kind;
    const TypeEntry* type = nullptr;
    Informer* informer = nullptr;
  };
  // The target of a read into `type` given without type information (`given` empty), once a read
  // of it has found a synced informer: informers are never replaced and stay synced, so such a
  // read skips the resolution of its kind and the wait. nullptr when not known, or when the cache
  // has stopped.
  const ReadTarget* KnownTarget(const meta::v1::TypeMeta& given, const std::type_info& type);
  // The target of a read into `out_type` (a list type when `list`): the known one, else that of
  // the kind `resolve` gives, failing as the read fails (a kind not resolved, a type other than
  // the registered one, no synced informer). Kept for KnownTarget when `given` is empty and the
  // kind is registered, else in `resolved`.
  Result<const ReadTarget*> TargetOf(const meta::v1::TypeMeta& given,
                                     const std::type_info& out_type, bool list,
                                     const std::function<Result<GroupVersionKind>()>& resolve,
                                     std::optional<ReadTarget>& resolved, std::stop_token stop);
  void StartLocked(Entry& entry);
  // The selection of the parts a list names, built once for each list of parts: the code names a
  // handful. nullptr once kKeptParts of them are kept (the list then builds its own).
  const detail::Parts* KeptParts(const std::vector<std::vector<std::string>>& paths);
  // Empties `out` and decodes a cached document of `key` (empty in a list) into it.
  static Error DecodeCached(const GroupVersionKind& kind, const ObjectKey& key,
                            std::string_view document, Object& out);

  // A write of the manager's client the informer may not have delivered yet.
  struct OwnWrite {
    std::shared_ptr<const std::string> document;  // nullptr: deleted
    std::uint64_t version = 0;  // as answered; of a deletion: the last version known
    detail::FlatLabels labels;
    std::uint64_t lists = 0;  // the lists the informer had asked for when written (0: none yet)
    Clock::time_point until;
  };
  using OwnWrites = std::map<ObjectKey, OwnWrite>;
  // Whether the informer's view `held` of the object is as new as `own` (or `own` is no longer
  // to be trusted): then the entry goes and the cache is served.
  bool CaughtUp(const OwnWrite& own, const Informer::Held& held, Clock::time_point now) const;
  // The informer of a kind if there is one; never makes one.
  Informer* FindInformer(const GroupVersionKind& kind);
  void Keep(const GroupVersionKind& kind, const ObjectKey& key, OwnWrite own);
  // Drops every entry the informers have caught up with; at most once a second. Called with
  // own_mu_ held; takes mu_.
  void SweepLocked(Clock::time_point now);
  // The document a Get is served: the cache's, or the own write's (nullptr: not found);
  // `projected`: it is a projection of the object (KindCache).
  std::shared_ptr<const std::string> Served(const GroupVersionKind& kind, const ObjectKey& key,
                                            const Informer& informer, bool& projected);
  // Applies the own writes of a kind to a list of the cache (documents with their keys), with
  // own_mu_ held since before the list was taken.
  void ApplyOwnWritesLocked(const GroupVersionKind& kind, const Informer& informer,
                            const ListOptions& options,
                            std::vector<std::shared_ptr<const std::string>>& items,
                            std::vector<ObjectKey>& keys);

  const Scheme& scheme_;
  ListWatcher& source_;
  const log::Logger log_;
  const InformerOptions options_;

  std::mutex mu_;
  State state_ = State::kNotStarted;
  std::map<GroupVersionKind, Entry> informers_;
  std::atomic<bool> stopped_ = false;  // state_ is kStopped, read without mu_

  static constexpr std::size_t kKeptParts = 64;
  std::shared_mutex parts_mu_;
  std::map<std::vector<std::vector<std::string>>, std::unique_ptr<const detail::Parts>> parts_;

  std::shared_mutex targets_mu_;
  // By the C++ type read into; the targets stay where they are.
  std::unordered_map<std::type_index, std::unique_ptr<const ReadTarget>> targets_;

  // Lock order: own_mu_, then mu_, then an informer's own locks.
  std::mutex own_mu_;
  std::map<GroupVersionKind, OwnWrites> own_;
  std::atomic<std::size_t> own_count_ = 0;  // entries in own_, read without the lock
  Clock::time_point next_sweep_;
};

class ManagerClient final : public Client {
 public:
  // Both must outlive the client.
  ManagerClient(CacheReader& cache, Client& api) : cache_(cache), api_(api) {}

  const kube::Scheme& Scheme() const override { return api_.Scheme(); }
  // Asked before each write: a write it refuses is not sent and fails with its error. Set before
  // the client is used (the manager sets one that holds writes to its leader lease).
  void SetWriteGate(std::function<Error()> gate) { gate_ = std::move(gate); }

 protected:
  // A projection is never served: the object is read whole from the API server, so that a
  // read-modify-write sends every member of it.
  Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) override {
    Error err = cache_.Get(key, out, stop);
    if (err && Is(err, ErrCachedProjection)) return api_.Get(key, out, stop);
    return err;
  }
  Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) override {
    return cache_.List(out, options, stop);
  }
  std::optional<UndecodableObject> DoUndecodable(const ObjectKey& key,
                                                 const Object& of_kind) override {
    return cache_.Undecodable(key, of_kind);
  }
  Error DoCreate(Object& object, std::stop_token stop) override;
  Error DoUpdate(Object& object, std::stop_token stop) override;
  Error DoUpdateStatus(Object& object, std::stop_token stop) override;
  Error DoDelete(const Object& object, std::stop_token stop) override;
  // Not kept as an own write: the cache holds the object as undecodable until a version that
  // decodes arrives.
  Error DoWriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                              std::stop_token stop) override {
    if (Error refused = Gate()) return refused;
    return api_.WriteStatusDocument(kind, document, stop);
  }
  Error DoWriteDocument(const GroupVersionKind& kind, const std::string& document,
                        std::stop_token stop) override {
    if (Error refused = Gate()) return refused;
    return api_.WriteDocument(kind, document, stop);
  }

 private:
  Error Gate() const { return gate_ ? gate_() : Error(); }
  // Tells the cache of a write the server accepted.
  Error Wrote(Error err, const Object& object);

  CacheReader& cache_;
  Client& api_;
  std::function<Error()> gate_;
};

}  // namespace tessaly::kube
