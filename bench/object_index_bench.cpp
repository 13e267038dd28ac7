// Reads by key among the objects of an informer's store: the store's own read (ObjectStore::Get)
// beside the same read, under the same shared lock and handing out the same shared document,
// through other indexes over the same entries: the store's tree itself, a standard hash set and
// Abseil's flat hash set of the entries' addresses. At 1,000 and 10,000 objects, keys read in a
// shuffled order (so that a read finds no key near the last one in a cache line). Each also counts
// the bytes its index asks the allocator for, per entry (`index_bytes_per_entry`; the tree's are
// those the store keeps anyway, its nodes less their objects).
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "bench/counting_new.h"
#include "kube/manager/object_store.h"

namespace tessaly::bench {
namespace {

using kube::ObjectKey;
using Store = kube::detail::ObjectStore;
using Objects = Store::Objects;
using Entry = Objects::value_type;

// Names as the road has them: a few namespaces, objects named by their Provision.
ObjectKey KeyOf(int i) {
  return {"tenant-" + std::to_string(i % 4), "provision-" + std::to_string(i) + "-cluster-a-node"};
}

kube::detail::StoredObject StoredOf(const ObjectKey& key) {
  meta::v1::ObjectMeta meta;
  meta.namespace_ = key.namespace_;
  meta.name = key.name;
  meta.resource_version = "1";
  const std::string doc = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" +
                          key.name + R"(","namespace":")" + key.namespace_ +
                          R"(","resourceVersion":"1"}})";
  return kube::detail::StoredObject::Of(std::make_shared<const std::string>(doc), meta);
}

Objects ObjectsOf(int n) {
  Objects objects;
  for (int i = 0; i < n; ++i) {
    ObjectKey key = KeyOf(i);
    kube::detail::StoredObject stored = StoredOf(key);
    objects.emplace(std::move(key), std::move(stored));
  }
  return objects;
}

// The keys to read, each a copy of its own (as a reader's request holds it), shuffled.
std::vector<ObjectKey> ReadOrder(int n) {
  std::vector<ObjectKey> keys;
  for (int i = 0; i < n; ++i) keys.push_back(KeyOf(i));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  return keys;
}

std::size_t HashOfKey(std::string_view namespace_, std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(namespace_);
  return h ^ (std::hash<std::string_view>{}(name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Hash and equality of entries' addresses by their keys, and of keys against them.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const Entry* e) const noexcept { return (*this)(e->first); }
  std::size_t operator()(const ObjectKey& k) const noexcept {
    return HashOfKey(k.namespace_, k.name);
  }
};
struct KeyEqual {
  using is_transparent = void;
  static const ObjectKey& Of(const Entry* e) { return e->first; }
  static const ObjectKey& Of(const ObjectKey& k) { return k; }
  bool operator()(const auto& a, const auto& b) const noexcept { return Of(a) == Of(b); }
};

// The store's tree alone.
struct TreeIndex {
  explicit TreeIndex(const Objects&) {}
  static const Entry* Find(const Objects& objects, const ObjectKey& key) {
    const auto it = objects.find(key);
    return it == objects.end() ? nullptr : &*it;
  }
};

template <typename Set>
struct SetIndex {
  explicit SetIndex(const Objects& objects) {
    for (const Entry& e : objects) set.insert(&e);
  }
  const Entry* Find(const Objects&, const ObjectKey& key) const {
    const auto it = set.find(key);
    return it == set.end() ? nullptr : *it;
  }
  Set set;
};
using StdIndex = SetIndex<std::unordered_set<const Entry*, KeyHash, KeyEqual>>;
using AbslIndex = SetIndex<absl::flat_hash_set<const Entry*, KeyHash, KeyEqual>>;

// The entries with an index, read as the store reads: under a shared lock, the document's handle
// copied out.
template <typename Index>
struct Indexed {
  explicit Indexed(Objects o) : objects(std::move(o)), index(objects) {}
  std::shared_ptr<const std::string> Get(const ObjectKey& key) const {
    std::shared_lock lock(mu);
    const Entry* e = index.Find(objects, key);
    return e == nullptr ? nullptr : e->second.document;
  }
  mutable std::shared_mutex mu;
  Objects objects;
  Index index;
};

template <typename Read>
void Reads(benchmark::State& state, const Read& read, double index_bytes) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ObjectKey> keys = ReadOrder(n);
  std::size_t i = 0;
  for (auto _ : state) {
    std::shared_ptr<const std::string> doc = read(keys[i]);
    benchmark::DoNotOptimize(doc);
    if (++i == keys.size()) i = 0;
  }
  state.counters["index_bytes_per_entry"] = index_bytes / n;
}

void BM_StoreGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Objects objects = ObjectsOf(n);
  Store store({});
  // What the store holds beyond the entries it is handed: its index (no label is indexed here).
  CountAllocations(true);
  const std::int64_t before = LiveBytes();
  store.Replace(std::move(objects), {}, "1");
  const double index_bytes = static_cast<double>(LiveBytes() - before);
  CountAllocations(false);
  Reads(
      state, [&](const ObjectKey& key) { return store.Get(key); }, index_bytes);
}

template <typename Index>
void BM_IndexGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Objects objects = ObjectsOf(n);
  CountAllocations(true);
  const std::int64_t before = LiveBytes();
  const Indexed<Index> indexed(std::move(objects));
  double index_bytes = static_cast<double>(LiveBytes() - before);
  CountAllocations(false);
  if constexpr (std::is_same_v<Index, TreeIndex>) {
    // A tree node's own bytes: its links and colour beside the entry.
    index_bytes = 32.0 * n;
  }
  Reads(
      state, [&](const ObjectKey& key) { return indexed.Get(key); }, index_bytes);
}

BENCHMARK(BM_StoreGet)->Arg(1000)->Arg(10000);
BENCHMARK(BM_IndexGet<TreeIndex>)->Arg(1000)->Arg(10000);
BENCHMARK(BM_IndexGet<StdIndex>)->Arg(1000)->Arg(10000);
BENCHMARK(BM_IndexGet<AbslIndex>)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace tessaly::bench
