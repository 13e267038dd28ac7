// The objects of an informer's cache: each kept as its JSON document (shared and never changed),
// with what reads need without decoding (its resource version, its labels and the places of its
// large values), indexed by the labels of some keys and by the hash of its key.
//
// One thread writes (the informer's watch thread); any number read. Reads get shared handles to
// documents; a list of some parts gets documents with only those.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "kube/client/client.h"
#include "kube/manager/label_index.h"
#include "kube/manager/large_values.h"
#include "kube/manager/selection.h"

namespace tessaly::kube::detail {

// A resource version as a number, when it is a decimal number (as the servers we know write
// them); nullopt for any other text, which is then not compared with another.
std::optional<std::uint64_t> NumericVersion(std::string_view version);

// One object of the store.
struct StoredObject {
  // What the store keeps of an object whose document is `document` and metadata `meta`.
  static StoredObject Of(std::shared_ptr<const std::string> document,
                         const meta::v1::ObjectMeta& meta);

  std::shared_ptr<const std::string> document;
  std::string resource_version;
  FlatLabels labels;
  LargeValues large;
  bool being_deleted = false;  // it has a deletion timestamp
  bool projected = false;      // the document holds only some of the object (informer.h)
};

class ObjectStore {
 public:
  using Objects = std::map<ObjectKey, StoredObject>;

  // `index_labels`: the label keys by which the store indexes its objects (label_index.h).
  explicit ObjectStore(std::vector<std::string> index_labels);
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Writes, from the one writing thread. A version given empty leaves the store's as it is.

  // A difference between the content and a new one: kAdded and kModified with the new document,
  // kModified with the one it replaces, kDeleted with the last one held.
  struct Change {
    EventType type;
    const ObjectKey& key;
    std::shared_ptr<const std::string> old_document;
    std::shared_ptr<const std::string> document;
  };
  // Replaces the content with `fresh` and the store's version with `version`, and counts a list.
  // An object of `keep` that `fresh` lacks keeps what the store holds of it. With `changed`, it
  // is told every difference, in key order, before the new content is in.
  void Replace(Objects fresh, const std::vector<ObjectKey>& keep, std::string version,
               const std::function<void(const Change&)>& changed = {});
  // Puts an object in; the document it replaces (nullptr when it is new).
  std::shared_ptr<const std::string> Put(ObjectKey key, StoredObject object,
                                         const std::string& version);
  // Takes an object out; its document (nullptr when there was none).
  std::shared_ptr<const std::string> Remove(const ObjectKey& key, const std::string& version);
  // Moves the version on without a change of the objects (a bookmark).
  void SetVersion(const std::string& version);

  // Reads.

  // The document of a key; nullptr when there is none. `projected`, when given, is told whether
  // it is a projection.
  std::shared_ptr<const std::string> Get(const ObjectKey& key, bool* projected = nullptr) const;
  // What the store holds of a key, read at one moment: the document (nullptr when there is none)
  // with its resource version, whether it is a projection, whether its labels hold every entry of
  // `selector` (when given), the version the store is at, and the number of lists it has taken in
  // (the first included).
  struct Held {
    std::shared_ptr<const std::string> document;
    std::string resource_version;
    bool projected = false;
    bool selected = false;
    std::string cache_version;
    std::uint64_t lists = 0;
  };
  Held Peek(const ObjectKey& key,
            const std::map<std::string, std::string>* selector = nullptr) const;
  // The documents of one namespace (all when empty) whose labels hold every entry of `labels`,
  // sorted by namespace and name; `resource_version`, when given, gets the version the store was
  // at, and `keys` the key of each document. With `parts`, each document is a new one with only
  // the selected parts of the stored one. With `being_deleted_only`, only objects being deleted.
  std::vector<std::shared_ptr<const std::string>> List(
      std::string_view namespace_, const std::map<std::string, std::string>& labels,
      std::string* resource_version = nullptr, std::vector<ObjectKey>* keys = nullptr,
      const Parts* parts = nullptr, bool being_deleted_only = false) const;
  // Whether a list by `labels` is served from the index (it names an indexed key).
  bool Indexes(const std::map<std::string, std::string>& labels) const;
  std::string ResourceVersion() const;
  // The number of lists taken in so far.
  std::uint64_t Lists() const;

 private:
  using Entry = Objects::value_type;

  // Takes an entry out of the index before it changes or goes; with mu_ held.
  void ReleaseLocked(const Entry& entry);

  // The entries by the hash of their keys, with mu_: a read by key looks at a slot or two where a
  // walk down the tree (a cache miss at every step, at thousands of objects) would take a dozen.
  // Open addressing with linear probing; a slot holds an entry's address with 16 bits of its
  // key's hash in the top bits (unused by addresses), so that a probe reads no other entry's key.
  const Entry* FindLocked(const ObjectKey& key) const;
  void InsertSlotLocked(const Entry& entry);
  // Puts the entry in the first free slot from its hash on (there is one: at most three quarters
  // are taken).
  void PlaceSlotLocked(const Entry& entry);
  void EraseSlotLocked(const Entry& entry);
  void RebuildSlotsLocked();

  mutable std::shared_mutex mu_;
  Objects objects_;
  LabelIndex<Entry> index_;            // with mu_
  std::vector<std::uintptr_t> slots_;  // 0: free; a power of two of them, or none
  std::string resource_version_;
  std::uint64_t lists_ = 0;
};

}  // namespace tessaly::kube::detail
