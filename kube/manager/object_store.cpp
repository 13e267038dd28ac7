#include "kube/manager/object_store.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tessaly::kube::detail {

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
  FlatLabels labels(meta.labels, *document);
  LargeValues large(*document);
  return StoredObject{std::move(document), meta.resource_version, std::move(labels),
                      std::move(large), meta.deletion_timestamp.has_value()};
}

ObjectStore::ObjectStore(std::vector<std::string> index_labels) : index_(std::move(index_labels)) {}

void ObjectStore::ReleaseLocked(const Entry& entry) {
  index_.Remove(entry, entry.second.labels, *entry.second.document);
}

void ObjectStore::Replace(Objects fresh, const std::vector<ObjectKey>& keep, std::string version,
                          const std::function<void(const Change&)>& changed) {
  // Only this thread changes objects_, so it reads them without the lock.
  for (const ObjectKey& key : keep) {
    const auto it = objects_.find(key);
    if (it != objects_.end()) fresh.try_emplace(key, it->second);
  }
  if (changed) {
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
  index_.Clear();
  for (const Entry& entry : objects_)
    index_.Add(entry, entry.second.labels, *entry.second.document);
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
  if (!inserted) {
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
    ReleaseLocked(*it);
    gone = std::move(it->second.document);
    objects_.erase(it);
  }
  if (!version.empty()) resource_version_ = version;
  return gone;
}

void ObjectStore::SetVersion(const std::string& version) {
  if (version.empty()) return;
  std::unique_lock lock(mu_);
  resource_version_ = version;
}

std::shared_ptr<const std::string> ObjectStore::Get(const ObjectKey& key) const {
  std::shared_lock lock(mu_);
  const auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second.document;
}

ObjectStore::Held ObjectStore::Peek(const ObjectKey& key,
                                    const std::map<std::string, std::string>* selector) const {
  Held out;
  std::shared_lock lock(mu_);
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

std::vector<std::shared_ptr<const std::string>> ObjectStore::List(
    std::string_view namespace_, const std::map<std::string, std::string>& labels,
    std::string* resource_version, std::vector<ObjectKey>* keys, const Parts* parts,
    bool being_deleted_only) const {
  std::vector<std::shared_ptr<const std::string>> out;
  std::shared_lock lock(mu_);
  if (resource_version != nullptr) *resource_version = resource_version_;
  const auto visit = [&](const Entry& entry) {
    if (being_deleted_only && !entry.second.being_deleted) return;
    if (!entry.second.labels.Hold(labels, *entry.second.document)) return;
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
  return out;
}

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
  return resource_version_;
}

}  // namespace tessaly::kube::detail
