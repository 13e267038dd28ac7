#include "kube/manager/cache.h"
#include "kube/manager/wait.h"

#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tessaly::kube {

CacheReader::CacheReader(const Scheme& scheme, ListWatcher& source, log::Logger logger,
                         InformerOptions options)
    : scheme_(scheme), source_(source), log_(std::move(logger)), options_(options) {}

CacheReader::~CacheReader() = default;  // each entry joins its thread before its informer goes

void CacheReader::StartLocked(Entry& entry) {
  Informer* informer = entry.informer.get();
  entry.thread = std::jthread([informer](std::stop_token stop) { informer->Run(stop); });
}

Result<Informer*> CacheReader::GetInformer(const GroupVersionKind& kind) {
  const TypeEntry* type = scheme_.Lookup(kind);
  if (type == nullptr || type->kind != kind) return Fail(NewNoKindMatch(kind));
  std::lock_guard lock(mu_);
  if (state_ == State::kStopped) return Fail(ErrCacheStopped);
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
    if (state_ != State::kNotStarted) return;
    state_ = State::kRunning;
    for (auto& [kind, entry] : informers_) StartLocked(entry);
  }
  WaitForStop(stop);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    state_ = State::kStopped;
    for (auto& [kind, entry] : informers_) {
      if (entry.thread.joinable()) threads.push_back(std::move(entry.thread));
    }
  }
  for (std::jthread& t : threads) t.request_stop();
  threads.clear();  // joins
}

Error CacheReader::WaitForCacheSync(std::stop_token stop, Clock::time_point deadline) {
  std::vector<Informer*> informers;
  {
    std::lock_guard lock(mu_);
    for (auto& [kind, entry] : informers_) informers.push_back(entry.informer.get());
  }
  for (Informer* informer : informers) {
    if (Error err = informer->WaitForSync(stop, deadline)) {
      return Errorf("%w for %s", err, informer->Kind().String());
    }
  }
  return {};
}

Result<Informer*> CacheReader::ReadInformer(const GroupVersionKind& kind, std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kNotStarted) return Fail(ErrCacheNotStarted);
    if (state_ == State::kStopped) return Fail(ErrCacheStopped);
  }
  Result<Informer*> informer = GetInformer(kind);
  if (!informer) return informer;
  if (Error err = (*informer)->WaitForSync(stop, Clock::time_point::max(), true)) return Fail(err);
  return informer;
}

Error CacheReader::DoGet(const ObjectKey& key, Object& out, std::stop_token stop) {
  Result<GroupVersionKind> kind = ResolveKind(scheme_, out);
  if (!kind) return kind.error();
  const TypeEntry* type = scheme_.Lookup(*kind);
  if (type != nullptr && type->kind == *kind && std::type_index(typeid(out)) != type->object_type) {
    const std::unique_ptr<Object> cached_type = type->new_object();
    const Object& cached = *cached_type;
    return CopyMismatch(typeid(cached), typeid(out));
  }
  Result<Informer*> informer = ReadInformer(*kind, stop);
  if (!informer) return informer.error();
  const std::shared_ptr<const std::string> cached = (*informer)->Get(key);
  if (cached == nullptr) return NewNotFound({kind->group, type->resource}, key.name);
  return DecodeCached(*kind, key, *cached, out);
}

Error CacheReader::DoList(kube::List& out, const ListOptions& options, std::stop_token stop) {
  Result<GroupVersionKind> kind = ResolveItemKind(scheme_, out);
  if (!kind) return kind.error();
  const TypeEntry* type = scheme_.Lookup(*kind);
  if (type != nullptr && type->kind == *kind && std::type_index(typeid(out)) != type->list_type) {
    const std::unique_ptr<kube::List> cached_type = type->new_list();
    const kube::List& cached = *cached_type;
    return CopyMismatch(typeid(cached), typeid(out));
  }
  Result<Informer*> informer = ReadInformer(*kind, stop);
  if (!informer) return informer.error();
  std::string version;
  const std::vector<std::shared_ptr<const std::string>> items =
      (*informer)->List(options.namespace_, options.labels, &version);
  out.Reset();
  out.SetGroupVersionKind(type->ListKind());
  out.GetListMeta().resource_version = std::move(version);
  for (const std::shared_ptr<const std::string>& item : items) {
    Object& into = out.Append();
    if (Error err = DecodeCached(*kind, {}, *item, into)) {
      out.Clear();
      return err;
    }
  }
  return {};
}

Error CacheReader::DecodeCached(const GroupVersionKind& kind, const ObjectKey& key,
                                std::string_view document, Object& out) {
  out.Reset();
  if (Error err = out.UnmarshalJson(document)) {
    out.Reset();
    if (key.name.empty()) return Errorf("unable to decode a cached %s: %w", kind.kind, err);
    return Errorf("unable to decode the cached %s %s: %w", kind.kind, key.String(), err);
  }
  return {};
}

}  // namespace tessaly::kube
