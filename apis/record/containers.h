// List<E> and Map<V>: the list and map members of records. They are a std::vector and a
// std::map<std::string, V> with one more bit: whether the value is present at all. JSON tells a
// null list from an empty one (`null` against `[]`), and so do the merge rules (an absent list
// never overrides, an empty present one may), so a record must keep the difference.
//
// A value is present when it holds an element or when it was marked present (decoding `[]` or `{}`
// does that); everything else reads and appends as the standard container does, and a reference to
// the standard container binds to it. Comparison with == ignores the bit (an absent list equals an
// empty one, as the deep comparison of records wants); `SameAs` also compares presence.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::record {

template <class E>
class List : public std::vector<E> {
 public:
  using Base = std::vector<E>;
  using Base::Base;

  List() = default;
  List(const Base& other) : Base(other) {}                 // NOLINT(google-explicit-constructor)
  List(Base&& other) noexcept : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
  List& operator=(std::initializer_list<E> elements) {
    Base::operator=(elements);
    return *this;
  }

  // Present: marked so, or holding an element.
  bool present() const noexcept { return present_ || !this->empty(); }
  bool absent() const noexcept { return !present(); }
  // Present even when empty (the `[]` of JSON).
  void MarkPresent() noexcept { present_ = true; }
  // Back to absent (the `null` of JSON): no elements and not marked.
  void Reset() noexcept {
    this->clear();
    present_ = false;
  }

  // Equal elements and equal presence.
  bool SameAs(const List& other) const { return present() == other.present() && *this == other; }

 private:
  bool present_ = false;
};

template <class V>
class Map : public std::map<std::string, V> {
 public:
  using Base = std::map<std::string, V>;
  using Base::Base;

  Map() = default;
  Map(const Base& other) : Base(other) {}                 // NOLINT(google-explicit-constructor)
  Map(Base&& other) noexcept : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
  Map& operator=(std::initializer_list<typename Base::value_type> entries) {
    Base::operator=(entries);
    return *this;
  }

  bool present() const noexcept { return present_ || !this->empty(); }
  bool absent() const noexcept { return !present(); }
  void MarkPresent() noexcept { present_ = true; }
  void Reset() noexcept {
    this->clear();
    present_ = false;
  }

  bool SameAs(const Map& other) const { return present() == other.present() && *this == other; }

 private:
  bool present_ = false;
};

template <class T>
inline constexpr bool kIsPresenceList = false;
template <class E>
inline constexpr bool kIsPresenceList<List<E>> = true;
template <class T>
inline constexpr bool kIsPresenceMap = false;
template <class V>
inline constexpr bool kIsPresenceMap<Map<V>> = true;

// Whether a list or map member is present: the bit of List/Map; a plain standard container is
// present when it holds something.
template <class C>
bool IsPresent(const C& c) noexcept {
  if constexpr (kIsPresenceList<C> || kIsPresenceMap<C>) {
    return c.present();
  } else {
    return !c.empty();
  }
}
template <class C>
void MarkPresent(C& c) noexcept {
  if constexpr (kIsPresenceList<C> || kIsPresenceMap<C>) c.MarkPresent();
}
template <class C>
void ResetContainer(C& c) noexcept {
  if constexpr (kIsPresenceList<C> || kIsPresenceMap<C>) {
    c.Reset();
  } else {
    c.clear();
  }
}

}  // namespace tessaly::record
