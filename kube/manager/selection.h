// Reads of some parts of cached documents: what a list read takes of each object (Parts), and
// what such reads selected, kept for the next read of the same parts (SelectionMemo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/manager/large_values.h"

namespace tessaly::kube::detail {

// What a list read takes of each object: the members that paths of JSON keys name ({"status"},
// {"metadata", "labels", "team"}), with the object's kind and identity ("apiVersion", "kind" and
// the name, namespace, uid and resourceVersion under "metadata").
class Parts {
 public:
  explicit Parts(const std::vector<std::vector<std::string>>& paths);
  // `document` (valid JSON) reduced to the selected members: their texts as they stand, in
  // document order, under their keys. A member named with a deeper path whose value is no object
  // is taken whole. The document as it is when it is no object or does not read.
  std::string Select(std::string_view document, const LargeValues* large = nullptr) const;
  // A text that names the paths given, in their order (the same paths in another order give
  // another text, which selects the same).
  const std::string& Key() const noexcept { return key_; }

  struct Node {
    std::string key;
    bool whole = false;
    std::vector<Node> children;
    const Node* Find(std::string_view name) const noexcept;
  };

 private:
  Node root_;
  std::string key_;
};

// What reads of some parts selected of cached documents, by document (its address) and the key of
// the parts, for the next read of the same parts; a document read with several parts (a Node's
// name by one read, its finalizers by another) keeps a selection for each. The owner of the
// documents tells it when one goes (Forget), so that no other document can come to have its
// address. Bounded: everything goes when kMaxSelected selections are kept, or when reads have asked
// for more than kMaxPartKeys different parts.
class SelectionMemo {
 public:
  static constexpr std::size_t kMaxSelected = 16384;
  static constexpr std::size_t kMaxPartKeys = 16;

  // The memo held locked for reads of one parts' key.
  class Locked {
   public:
    // What was selected of `document` for these parts; nullptr when nothing is kept.
    std::shared_ptr<const std::string> Find(const std::string* document) const;
    // Keeps `selected` as what these parts select of `document`.
    void Keep(const std::string* document, std::shared_ptr<const std::string> selected);

   private:
    friend SelectionMemo;
    Locked(SelectionMemo& memo, const std::string& parts_key);

    SelectionMemo& memo_;
    std::unique_lock<std::mutex> lock_;
    std::uint32_t parts_;
  };

  Locked Lock(const std::string& parts_key) { return Locked(*this, parts_key); }
  void Forget(const std::string* document);
  void Clear();
  // The selections kept.
  std::size_t Size();

 private:
  struct Of {
    const std::string* document;
    std::uint32_t parts;  // the index of the parts' key in parts_
    friend bool operator==(const Of&, const Of&) = default;
  };
  struct OfHash {
    std::size_t operator()(const Of& of) const noexcept {
      return std::hash<const std::string*>()(of.document) ^ (std::size_t{of.parts} << 1);
    }
  };
  // The index of a parts' key among those kept; called with mu_ held.
  std::uint32_t PartsIndexLocked(const std::string& key);

  std::mutex mu_;
  std::unordered_map<Of, std::shared_ptr<const std::string>, OfHash> selected_;
  std::vector<std::string> parts_;
};

}  // namespace tessaly::kube::detail
