// The labels of a cached object and the index of a store's objects by label.
//
// FlatLabels holds the labels of one object in one block, mostly as places in the object's
// document, so that a list by labels selects without decoding. LabelIndex finds the entries of a
// store that carry a label of the keys it indexes, so that a list by such a label looks only at
// them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaly::kube::detail {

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

// The hash of one label, by which the index finds the objects that carry it.
std::uint64_t LabelHash(std::string_view key, std::string_view value);

// The entries of one label in the index: up to two in place, more in an array of their own. Most
// labels of an indexed key are on one or two objects of a kind (a Node's own label, a Provision's
// UID on its one Instance), so that most take no allocation beyond the index's node.
template <class T>
class FewPointers {
 public:
  FewPointers() noexcept {}  // provided, so that a const one may be made empty
  FewPointers(const FewPointers&) = delete;
  FewPointers& operator=(const FewPointers&) = delete;
  ~FewPointers() {
    if (capacity_ > kInPlace) delete[] heap_;
  }

  const T* const* begin() const noexcept { return capacity_ > kInPlace ? heap_ : in_place_; }
  const T* const* end() const noexcept { return begin() + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void push_back(const T* p) {
    if (size_ == capacity_) {
      const std::uint32_t capacity = capacity_ * 2;
      auto* grown = new const T*[capacity];
      std::copy(begin(), end(), grown);
      if (capacity_ > kInPlace) delete[] heap_;
      heap_ = grown;
      capacity_ = capacity;
    }
    (capacity_ > kInPlace ? heap_ : in_place_)[size_++] = p;
  }
  // Takes one `p` out (the last one takes its place); nothing when there is none.
  void erase_one(const T* p) noexcept {
    const T** at = capacity_ > kInPlace ? heap_ : in_place_;
    const T** found = std::find(at, at + size_, p);
    if (found == at + size_) return;
    *found = at[--size_];
  }

 private:
  static constexpr std::uint32_t kInPlace = 2;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInPlace;
  union {
    const T* in_place_[kInPlace] = {};
    const T** heap_;
  };
};

// The entries of a store by the hash of each of their labels of an indexed key. `Entry` is the
// store's element, which stays in place while others come and go (a node of a std::map); the
// index holds its address from Add to Remove. Each indexed label costs memory per entry, so only
// keys whose values are few objects' (UIDs of owners) pay. A key given with a trailing "/" (a
// prefix) indexes every key under it: the keys that name a related object in themselves
// ("<prefix>/<uid>"), one per related object.
template <class Entry>
class LabelIndex {
 public:
  using Entries = FewPointers<Entry>;

  explicit LabelIndex(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  bool Indexed(std::string_view key) const {
    return std::any_of(keys_.begin(), keys_.end(), [key](const std::string& k) {
      return k == key || (k.ends_with('/') && key.size() > k.size() && key.starts_with(k));
    });
  }

  // `labels` and `document`: the entry's (see FlatLabels::ForEach).
  void Add(const Entry& entry, const FlatLabels& labels, std::string_view document) {
    if (keys_.empty()) return;
    labels.ForEach(document, [&](std::string_view k, std::string_view v) {
      if (Indexed(k)) by_label_[LabelHash(k, v)].push_back(&entry);
    });
  }
  // Takes out an entry added with the same labels and document.
  void Remove(const Entry& entry, const FlatLabels& labels, std::string_view document) {
    if (keys_.empty()) return;
    labels.ForEach(document, [&](std::string_view k, std::string_view v) {
      if (!Indexed(k)) return;
      const auto it = by_label_.find(LabelHash(k, v));
      if (it == by_label_.end()) return;
      Entries& entries = it->second;
      entries.erase_one(&entry);
      if (entries.empty()) by_label_.erase(it);
    });
  }
  void Clear() { by_label_.clear(); }

  // Of the labels of `selector` whose key is indexed, the entries that carry the one fewest
  // entries carry, in no particular order (a shared hash only adds entries that the selector then
  // passes over); an empty list when one of them is carried by none; nullptr when `selector`
  // names no indexed key.
  const Entries* Rarest(const std::map<std::string, std::string>& selector) const {
    static const Entries kNone;
    const Entries* rarest = nullptr;
    for (const auto& [k, v] : selector) {
      if (!Indexed(k)) continue;
      const auto found = by_label_.find(LabelHash(k, v));
      if (found == by_label_.end()) return &kNone;
      if (rarest == nullptr || found->second.size() < rarest->size()) rarest = &found->second;
    }
    return rarest;
  }

 private:
  const std::vector<std::string> keys_;
  std::unordered_map<std::uint64_t, Entries> by_label_;
};

}  // namespace tessaly::kube::detail
