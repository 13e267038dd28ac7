// The comparison engine's templates over the field tables. Include in a record's .cpp only (with
// TESSALY_RECORD_COMPARE_INSTANTIATE); everything else includes compare.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>

#include "apis/compare/compare.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform_impl.h"

namespace tessaly::compare {

namespace impl {

using record::Kind;
using record::KindOf;

// Decoded JSON compared as JSON (compare.cpp).
void CompareJson(Differ& d, const record::JsonValue& a, const record::JsonValue& b);

template <class M>
std::string PlainOf(const Differ& d, const M& v) {
  // A raw JSON value shows as the JSON it is (as the text form prints it), an empty one as none.
  if constexpr (KindOf<M>() == Kind::kRawJson) {
    if (v.view().empty()) return std::string(kNoValue);
  }
  std::string out;
  textform::impl::AppendPlainValue(out, v, textform::Options{.mask_secrets = d.MaskSecrets()});
  return out;
}

template <class M>
void CompareValue(Differ& d, const M& a, const M& b);

template <class L>
void CompareList(Differ& d, const L& a, const L& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n && !d.Full(); ++i) {
    d.PushIndex(i);
    if (i < a.size() && i < b.size()) {
      CompareValue(d, a[i], b[i]);
    } else if (i < a.size()) {
      d.Save(PlainOf(d, a[i]), std::string(kNoValue));
    } else {
      d.Save(std::string(kNoValue), PlainOf(d, b[i]));
    }
    d.Pop();
  }
}

// Entries in ascending key order, each key once.
template <class Map>
void CompareMap(Differ& d, const Map& a, const Map& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  while ((ia != a.end() || ib != b.end()) && !d.Full()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      d.PushKey(ia->first);
      d.Save(PlainOf(d, ia->second), std::string(kNoValue));
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      d.PushKey(ib->first);
      d.Save(std::string(kNoValue), PlainOf(d, ib->second));
      ++ib;
    } else {
      d.PushKey(ia->first);
      CompareValue(d, ia->second, ib->second);
      ++ia;
      ++ib;
    }
    d.Pop();
  }
}

template <class M>
void CompareValue(Differ& d, const M& a, const M& b) {
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    if (record::TextOf(a) != record::TextOf(b)) d.Save(PlainOf(d, a), PlainOf(d, b));
  } else if constexpr (kind == Kind::kBool || kind == Kind::kInt32 || kind == Kind::kUint32 ||
                       kind == Kind::kInt64 || kind == Kind::kUint64) {
    if (a != b) d.Save(PlainOf(d, a), PlainOf(d, b));
  } else if constexpr (kind == Kind::kBytes || kind == Kind::kRawJson) {
    // Absent and empty are equal, as a nil and an empty byte list are.
    if (a.view() != b.view()) d.Save(PlainOf(d, a), PlainOf(d, b));
  } else if constexpr (kind == Kind::kRecord) {
    CompareRecord(d, a, b);
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    if (!a.has_value() && !b.has_value()) return;
    if (!a.has_value()) {
      d.Save(std::string(kNilPointer), PlainOf(d, b));
    } else if (!b.has_value()) {
      d.Save(PlainOf(d, a), std::string(kNilPointer));
    } else {
      CompareValue(d, *a, *b);
    }
  } else if constexpr (kind == Kind::kList) {
    CompareList(d, a, b);
  } else if constexpr (kind == Kind::kMap) {
    CompareMap(d, a, b);
  } else if constexpr (std::is_base_of_v<record::JsonValue, M>) {
    CompareJson(d, a, b);
  } else {
    if (!(a == b)) d.Save(PlainOf(d, a), PlainOf(d, b));
  }
}

template <class T, class E>
void CompareEntry(Differ& d, const E& entry, const T& a, const T& b) {
  if (d.Full()) return;
  if constexpr (record::kIsEmbed<E>) {
    d.Push(entry.Name());
    CompareRecord(d, entry.Get(a), entry.Get(b));
  } else {
    d.Push(entry.info.name);
    if (entry.info.secret) d.EnterSecret();
    CompareValue(d, entry.Get(a), entry.Get(b));
    if (entry.info.secret) d.LeaveSecret();
  }
  d.Pop();
}

}  // namespace impl

template <Record T>
void CompareRecord(Differ& d, const T& a, const T& b) {
  record::ForEachField<T>([&](const auto& entry) { impl::CompareEntry(d, entry, a, b); });
  if constexpr (record::HasUnknownKeys<T>) {
    // Keys the table does not know are data kept through a read-modify-write: they count too.
    constexpr auto member = record::Reflect<T>::kUnknownKeys;
    if (!d.Full()) impl::CompareMap(d, a.*member, b.*member);
  }
}

}  // namespace tessaly::compare
