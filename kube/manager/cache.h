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
// namespace or all, with exact label selection, and carry the cache's resource version.
//
// ManagerClient is the client the manager gives its reconcilers: reads from the cache, writes to
// the API client.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/informer.h"
#include "kube/object/scheme.h"

namespace tessaly::kube {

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

 protected:
  Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) override;
  Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) override;

 private:
  enum class State { kNotStarted, kRunning, kStopped };
  struct Entry {
    std::unique_ptr<Informer> informer;
    std::jthread thread;
  };

  // The synced informer of a kind for a read.
  Result<Informer*> ReadInformer(const GroupVersionKind& kind, std::stop_token stop);
  void StartLocked(Entry& entry);
  // Empties `out` and decodes a cached document of `key` (empty in a list) into it.
  static Error DecodeCached(const GroupVersionKind& kind, const ObjectKey& key,
                            std::string_view document, Object& out);

  const Scheme& scheme_;
  ListWatcher& source_;
  const log::Logger log_;
  const InformerOptions options_;

  std::mutex mu_;
  State state_ = State::kNotStarted;
  std::map<GroupVersionKind, Entry> informers_;
};

class ManagerClient final : public Client {
 public:
  // Both must outlive the client.
  ManagerClient(Reader& cache, Client& api) : cache_(cache), api_(api) {}

  const kube::Scheme& Scheme() const override { return api_.Scheme(); }

 protected:
  Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) override {
    return cache_.Get(key, out, stop);
  }
  Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) override {
    return cache_.List(out, options, stop);
  }
  Error DoCreate(Object& object, std::stop_token stop) override { return api_.Create(object, stop); }
  Error DoUpdate(Object& object, std::stop_token stop) override { return api_.Update(object, stop); }
  Error DoUpdateStatus(Object& object, std::stop_token stop) override {
    return api_.UpdateStatus(object, stop);
  }
  Error DoDelete(const Object& object, std::stop_token stop) override {
    return api_.Delete(object, stop);
  }

 private:
  Reader& cache_;
  Client& api_;
};

}  // namespace tessaly::kube
