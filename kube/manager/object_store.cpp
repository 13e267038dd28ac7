/*
 * Keeps the cached objects in a sorted map, with two side structures that point into it: a hash
 * table of slots for reads by key and a label index for lists. Both hold addresses of map entries,
 * which stay valid until the entry is erased, so each write updates them under the exclusive lock
 * together with the map. Reads take the shared lock and hand out shared documents, which outlive a
 * later replacement. Put and Remove return the old document, so that the store does not free it
 * while locked.
 */
#include "kube/manager/object_store.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace tessaly::kube::detail {

// Nineteen digits are the limit because 9999999999999999999 still fits in 64 bits, so the loop
// cannot overflow. "0" is a number, but "" and "007" are not: with leading zeros refused, two
// different texts never give the same number.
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

StoredObject StoredObject::Of(std::shared_ptr<const std::string> document,
                              const meta::v1::ObjectMeta& meta) {
  // Labels and large values are read from the document before the return statement moves the
  // pointer away. The document must not be null. The projected flag keeps its default of false, so
  // a caller storing a projection has to set it.
  FlatLabels labels(meta.labels, *document);
  LargeValues large(*document);
  return StoredObject{std::move(document), meta.resource_version, std::move(labels),
                      std::move(large), meta.deletion_timestamp.has_value()};
}

ObjectStore::ObjectStore(std::vector<std::string> index_labels) : index_(std::move(index_labels)) {}

namespace {

// Addresses of the process's heap fit in the low 48 bits.
static_assert(sizeof(std::uintptr_t) == 8);
constexpr int kTagShift = 48;
constexpr std::uintptr_t kAddressMask = (std::uintptr_t{1} << kTagShift) - 1;

std::size_t HashOf(const ObjectKey& key) {
  const std::size_t h = std::hash<std::string_view>{}(key.namespace_);
  // Mixes the namespace's hash in shifted form, so that swapping namespace and name gives a
  // different hash in general.
  return h ^
         (std::hash<std::string_view>{}(key.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Keeps the top 16 bits of the hash in place, where they can be or-ed with an address. The slot
// position comes from the low bits, so keys that collide on a slot usually still differ in their
// tags.
std::uintptr_t TagOf(std::size_t hash) {
  return static_cast<std::uintptr_t>(hash >> kTagShift) << kTagShift;
}

}  // namespace

// The caller holds mu_. The probe ends because at least a quarter of the slots are free, and a
// free slot means the key is absent.
const ObjectStore::Entry* ObjectStore::FindLocked(const ObjectKey& key) const {
  // Before the first insert there are no slots, and the mask below would wrap around to all ones.
  if (slots_.empty()) return nullptr;
  const std::size_t hash = HashOf(key);
  const std::uintptr_t tag = TagOf(hash);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uintptr_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if ((slot & ~kAddressMask) != tag) continue;
    const auto* entry = reinterpret_cast<const Entry*>(slot & kAddressMask);
    // An equal tag is only a hint, as two keys can share 16 bits; the full comparison decides.
    if (entry->first == key) return entry;
  }
}

void ObjectStore::InsertSlotLocked(const Entry& entry) {
  // At most three quarters of the slots taken (objects_ holds the entry already).
  if (objects_.size() * 4 > slots_.size() * 3) {
    RebuildSlotsLocked();
    return;  // the rebuild took in every entry of objects_, this one too
  }
  PlaceSlotLocked(entry);
}

void ObjectStore::PlaceSlotLocked(const Entry& entry) {
  const std::size_t hash = HashOf(entry.first);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = TagOf(hash) | reinterpret_cast<std::uintptr_t>(&entry);
}

// Must run before the entry leaves objects_, because it hashes the entry's key again. The slot is
// found by address, so no keys are compared.
void ObjectStore::EraseSlotLocked(const Entry& entry) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(&entry);
  std::size_t i = HashOf(entry.first) & mask;
  while (slots_[i] != 0 && (slots_[i] & kAddressMask) != address) i = (i + 1) & mask;
  if (slots_[i] == 0) return;
  // Moves back every later slot of the run that its hash lets take the freed one.
  for (std::size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const auto* moved = reinterpret_cast<const Entry*>(slots_[j] & kAddressMask);
    // Distances are taken modulo the table size, so runs that wrap past the end work as well. With
    // 8 slots, slot 3 freed and j = 5, an entry whose home is 2 moves (3 >= 2), but one whose home
    // is 4 stays (1 < 2), since a probe starting at 4 would never look at slot 3.
    const std::size_t home = HashOf(moved->first) & mask;
    // The freed slot lies on the way from its home slot to j: it moves there.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  // Only the last gap is cleared. Clearing the first one without the moves would cut the run, and
  // FindLocked would miss the entries behind it.
  slots_[i] = 0;
}

void ObjectStore::RebuildSlotsLocked() {
  // The size must stay a power of two for the masks to work. It starts from 8 every time, so the
  // table can also shrink: 100 objects need 256 slots, because 128 * 3 = 384 is less than 400.
  std::size_t size = 8;
  while (objects_.size() * 4 > size * 3) size *= 2;
  slots_.assign(size, 0);
  for (const Entry& entry : objects_) PlaceSlotLocked(entry);
}

// Call this while the entry still has its old labels and document, as the index needs both to find
// what to remove.
void ObjectStore::ReleaseLocked(const Entry& entry) {
  index_.Remove(entry, entry.second.labels, *entry.second.document);
}

void ObjectStore::Replace(Objects fresh, const std::vector<ObjectKey>& keep, std::string version,
                          const std::function<void(const Change&)>& changed) {
  // Only this thread changes objects_, so it reads them without the lock.
  for (const ObjectKey& key : keep) {
    const auto it = objects_.find(key);
    // An object that fresh already holds wins; try_emplace leaves it alone.
    if (it != objects_.end()) fresh.try_emplace(key, it->second);
  }
  if (changed) {
    // Walks both sorted maps side by side, always taking the smaller key. Old {a, b} against fresh
    // {b, c} reports a as deleted, compares the versions of b, and reports c as added. The
    // callback runs without the lock, so it may read the store and still sees the old content.
    auto old_it = objects_.begin();
    auto new_it = fresh.begin();
    while (old_it != objects_.end() || new_it != fresh.end()) {
      if (new_it == fresh.end() || (old_it != objects_.end() && old_it->first < new_it->first)) {
        changed({EventType::kDeleted, old_it->first, nullptr, old_it->second.document});
        ++old_it;
      } else if (old_it == objects_.end() || new_it->first < old_it->first) {
        changed({EventType::kAdded, new_it->first, nullptr, new_it->second.document});
        ++new_it;
      } else {
        // The same resource version counts as no change, and the callback is not told.
        if (old_it->second.resource_version != new_it->second.resource_version) {
          changed({EventType::kModified, new_it->first, old_it->second.document,
                   new_it->second.document});
        }
        ++old_it;
        ++new_it;
      }
    }
  }
  std::unique_lock lock(mu_);
  objects_.swap(fresh);
  // After the swap, the index and the slots still point at entries now owned by fresh. Both must
  // be rebuilt before the lock is released, or readers would follow them into freed memory.
  index_.Clear();
  for (const Entry& entry : objects_)
    index_.Add(entry, entry.second.labels, *entry.second.document);
  RebuildSlotsLocked();
  resource_version_ = std::move(version);
  ++lists_;
  lock.unlock();
  // `fresh`, the old content, goes here, outside the lock.
}

std::shared_ptr<const std::string> ObjectStore::Put(ObjectKey key, StoredObject object,
                                                    const std::string& version) {
  std::shared_ptr<const std::string> old_document;
  std::unique_lock lock(mu_);
  auto [it, inserted] = objects_.try_emplace(std::move(key));
  if (inserted) {
    // Needs only the key, so it may run before the value is filled in. A replaced entry keeps its
    // address and key, and therefore its slot.
    InsertSlotLocked(*it);
  } else {
    // Has to come before the document is moved out, because it dereferences it.
    ReleaseLocked(*it);
    old_document = std::move(it->second.document);
  }
  it->second = std::move(object);
  index_.Add(*it, it->second.labels, *it->second.document);
  if (!version.empty()) resource_version_ = version;
  return old_document;
}

std::shared_ptr<const std::string> ObjectStore::Remove(const ObjectKey& key,
                                                       const std::string& version) {
  std::shared_ptr<const std::string> gone;
  std::unique_lock lock(mu_);
  const auto it = objects_.find(key);
  if (it != objects_.end()) {
    // The order matters: the index needs the document, the slot search needs the key, and only
    // then may the document be moved out and the entry erased.
    ReleaseLocked(*it);
    EraseSlotLocked(*it);
    gone = std::move(it->second.document);
    objects_.erase(it);
  }
  // The version moves on even when the key was not there.
  if (!version.empty()) resource_version_ = version;
  return gone;
}

void ObjectStore::SetVersion(const std::string& version) {
  if (version.empty()) return;
  std::unique_lock lock(mu_);
  resource_version_ = version;
}

std::shared_ptr<const std::string> ObjectStore::Get(const ObjectKey& key, bool* projected) const {
  std::shared_lock lock(mu_);
  const Entry* entry = FindLocked(key);
  if (projected != nullptr) *projected = entry != nullptr && entry->second.projected;
  // The handle is copied before the lock is released, so the document stays alive even if the
  // writer replaces it right after.
  return entry == nullptr ? nullptr : entry->second.document;
}

ObjectStore::Held ObjectStore::Peek(const ObjectKey& key,
                                    const std::map<std::string, std::string>* selector) const {
  Held out;
  std::shared_lock lock(mu_);
  if (const Entry* entry = FindLocked(key); entry != nullptr) {
    out.document = entry->second.document;
    out.resource_version = entry->second.resource_version;
    out.projected = entry->second.projected;
    // Stays false without a selector, and also when the key is absent.
    out.selected =
        selector != nullptr && entry->second.labels.Hold(*selector, *entry->second.document);
  }
  out.cache_version = resource_version_;
  out.lists = lists_;
  return out;
}

std::vector<std::shared_ptr<const std::string>> ObjectStore::List(
    std::string_view namespace_, const std::map<std::string, std::string>& labels,
    std::string* resource_version, std::vector<ObjectKey>* keys, const Parts* parts,
    bool being_deleted_only) const {
  std::vector<std::shared_ptr<const std::string>> out;
  std::shared_lock lock(mu_);
  // Read under the same lock as the documents, so that the version matches the list.
  if (resource_version != nullptr) *resource_version = resource_version_;
  const auto visit = [&](const Entry& entry) {
    if (being_deleted_only && !entry.second.being_deleted) return;
    // Checked for indexed candidates as well: they are known to carry only the rarest label, not
    // the others.
    if (!entry.second.labels.Hold(labels, *entry.second.document)) return;
    // Pushed only once the entry has passed the filters, so that keys[n] belongs to the nth
    // document.
    if (keys != nullptr) keys->push_back(entry.first);
    if (parts == nullptr) {
      out.push_back(entry.second.document);
      return;
    }
    // Selected anew each time: a selection kept per document would cost its text for every
    // object listed so, as long as the object lives.
    out.push_back(std::make_shared<const std::string>(
        parts->Select(*entry.second.document, &entry.second.large)));
  };
  // With indexed labels: only the entries that carry the rarest of them, in key order; else the
  // namespace's.
  if (const LabelIndex<Entry>::Entries* rarest = index_.Rarest(labels); rarest != nullptr) {
    std::vector<const Entry*> candidates;
    candidates.reserve(rarest->size());
    for (const Entry* entry : *rarest) {
      if (namespace_.empty() || entry->first.namespace_ == namespace_) candidates.push_back(entry);
    }
    // The index does not give key order, which callers are promised; sorting pointers avoids
    // copying entries.
    std::sort(candidates.begin(), candidates.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* entry : candidates) visit(*entry);
  } else {
    // An empty name sorts before every other, so the walk starts at the namespace's first object.
    // The objects of a namespace lie together in the map, which is why the first foreign one ends
    // the walk.
    auto it = namespace_.empty() ? objects_.begin()
                                 : objects_.lower_bound(ObjectKey{std::string(namespace_), ""});
    for (; it != objects_.end(); ++it) {
      if (!namespace_.empty() && it->first.namespace_ != namespace_) break;
      visit(*it);
    }
  }
  return out;
}

// One indexed key among the labels is enough. Without labels the answer is false, and a list walks
// the map.
bool ObjectStore::Indexes(const std::map<std::string, std::string>& labels) const {
  // The keys are fixed at construction: no lock needed.
  return std::any_of(labels.begin(), labels.end(),
                     [this](const auto& label) { return index_.Indexed(label.first); });
}

std::uint64_t ObjectStore::Lists() const {
  std::shared_lock lock(mu_);
  return lists_;
}

std::string ObjectStore::ResourceVersion() const {
  std::shared_lock lock(mu_);
  // Returns a copy made under the lock, since the writer may change the string at any time after
  // it.
  return resource_version_;
}

}  // namespace tessaly::kube::detail
