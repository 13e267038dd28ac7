// The walk over the field tables that gives a record's schema. Include only in the kinds_*.cpp
// files that instantiate KindSchema.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "apis/meta/v1/int_or_string.h"
#include "apis/meta/v1/meta.h"
#include "apis/meta/v1/quantity.h"
#include "apis/meta/v1/time.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"
#include "cmd/crdgen/schema.h"

namespace tessaly::crdgen {

namespace walk {

// The records whose schema is being made, outermost first. A record met again inside itself (a
// dependency entry holds further entries) cannot be written out, since a structural schema has
// no references: there its values are kept as they come.
using Open = std::vector<std::type_index>;

template <class M>
Schema Of(Open& open);

template <class T>
void AddMembers(Schema& s, Open& open);

inline Schema Typed(std::string type, std::string format = "") {
  Schema s;
  s.type = std::move(type);
  s.format = std::move(format);
  return s;
}

inline Schema AnyValue() {
  Schema s;
  s.preserve_unknown = true;
  s.nullable = true;
  return s;
}

// Whether the JSON engine writes a member of this type as null when it is always written and
// absent.
template <class M>
constexpr bool kNullWhenAbsent = record::KindOf<M>() == record::Kind::kOptScalar
                                 || record::KindOf<M>() == record::Kind::kOptRecord
                                 || record::KindOf<M>() == record::Kind::kList
                                 || record::KindOf<M>() == record::Kind::kMap
                                 || record::KindOf<M>() == record::Kind::kRawJson;

// An element of a list or a value of a map: optional ones are null when absent.
template <class E>
Schema Element(Open& open) {
  Schema s = Of<E>(open);
  if constexpr (record::KindOf<E>() == record::Kind::kOptRecord ||
                record::KindOf<E>() == record::Kind::kOptScalar) {
    s.nullable = true;
  }
  return s;
}

template <class T>
Schema RecordOf(Open& open) {
  Schema s = Typed("object");
  if constexpr (record::HasUnknownKeys<T>) s.preserve_unknown = true;
  if (std::find(open.begin(), open.end(), std::type_index(typeid(T))) != open.end()) {
    s.preserve_unknown = true;
    return s;
  }
  open.emplace_back(typeid(T));
  AddMembers<T>(s, open);
  open.pop_back();
  return s;
}

template <class M>
Schema Of(Open& open) {
  using record::Kind;
  constexpr Kind kind = record::KindOf<M>();
  if constexpr (kind == Kind::kString) {
    return Typed("string");
  } else if constexpr (kind == Kind::kBool) {
    return Typed("boolean");
  } else if constexpr (kind == Kind::kInt32) {
    return Typed("integer", "int32");
  } else if constexpr (kind == Kind::kUint32 || kind == Kind::kInt64) {
    return Typed("integer", "int64");
  } else if constexpr (kind == Kind::kUint64) {
    return Typed("integer");
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    return Of<typename M::value_type>(open);
  } else if constexpr (kind == Kind::kBytes) {
    return Typed("string", "byte");
  } else if constexpr (kind == Kind::kRawJson) {
    return AnyValue();
  } else if constexpr (kind == Kind::kRecord) {
    return RecordOf<M>(open);
  } else if constexpr (kind == Kind::kList) {
    Schema s = Typed("array");
    s.items.push_back(Element<typename M::value_type>(open));
    return s;
  } else if constexpr (kind == Kind::kMap) {
    Schema s = Typed("object");
    s.additional_properties.push_back(Element<typename M::mapped_type>(open));
    return s;
  } else if constexpr (std::is_same_v<M, meta::v1::Time>) {
    Schema s = Typed("string", "date-time");
    s.nullable = true;  // the zero time is written null
    return s;
  } else if constexpr (std::is_same_v<M, meta::v1::Quantity> ||
                       std::is_same_v<M, meta::v1::IntOrString>) {
    Schema s;
    s.int_or_string = true;
    return s;
  } else if constexpr (std::is_base_of_v<record::JsonObject, M>) {
    // Core specs and statuses held as decoded JSON: every member a newer cluster knows is kept.
    Schema s = Typed("object");
    s.preserve_unknown = true;
    return s;
  } else if constexpr (std::is_base_of_v<record::JsonValue, M>) {
    return AnyValue();
  } else {
    static_assert(sizeof(M) == 0, "no schema for this member type");
  }
}

// An optional record (which a field may flatten), not an optional custom value.
template <class M>
constexpr bool IsOptionalRecord() {
  if constexpr (record::KindOf<M>() == record::Kind::kOptRecord) {
    return record::Record<typename M::value_type>;
  } else {
    return false;
  }
}

template <class T>
void AddMembers(Schema& s, Open& open) {
  record::ForEachField<T>([&](const auto& entry) {
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (record::kIsEmbed<E>) {
      using B = typename E::Base;
      if (entry.Flattened()) {
        AddMembers<B>(s, open);
      } else if constexpr (std::is_same_v<B, meta::v1::ObjectMeta>) {
        // The server owns the object's metadata and checks it itself; nested copies keep
        // whatever they hold, as the record does.
        Schema m = Typed("object");
        if (open.size() > 1) {
          m = RecordOf<B>(open);
          m.description = std::string(entry.doc);
        }
        s.properties.push_back({std::string(entry.info.json), std::move(m)});
      } else {
        Schema m = RecordOf<B>(open);
        m.description = std::string(entry.doc);
        s.properties.push_back({std::string(entry.info.json), std::move(m)});
      }
    } else {
      using M = typename E::Member;
      if constexpr (IsOptionalRecord<M>()) {
        if (entry.info.flatten) {
          AddMembers<typename M::value_type>(s, open);
          return;
        }
      }
      Schema m = Of<M>(open);
      m.description = std::string(entry.doc);
      if (entry.info.when == record::JsonWhen::kAlways && kNullWhenAbsent<M>) m.nullable = true;
      s.properties.push_back({std::string(entry.info.json), std::move(m)});
    }
  });
}

}  // namespace walk

template <class Kind>
Schema KindSchema() {
  walk::Open open;
  return walk::RecordOf<Kind>(open);
}

}  // namespace tessaly::crdgen

// In the one .cpp that walks the tables of `Kind`, after including "cmd/crdgen/schema_impl.h".
#define TESSALY_CRDGEN_KIND(Kind) \
  template tessaly::crdgen::Schema tessaly::crdgen::KindSchema<Kind>()
