// Type descriptions for the merge engine, made from the records' field tables. Include only in the
// .cpp that instantiates them (TESSALY_STRUCTMERGE_INSTANTIATE) and in tests of the engine.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "apis/meta/v1/int_or_string.h"
#include "apis/meta/v1/quantity.h"
#include "apis/meta/v1/time.h"
#include "apis/record/buffer.h"
#include "apis/record/containers.h"
#include "apis/record/json_value.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "structmerge/structmerge.h"

namespace tessaly::structmerge {

namespace describe {

// Builds the name by recursion over the element type: a list of optional int32 reads "[]*int32".
// The merge engine prints these names in errors and compares types by id, so two types may share a
// name.
template <class T>
std::string TypeName() {
  using record::Kind;
  constexpr Kind kind = record::KindOf<T>();
  if constexpr (kind == Kind::kString) {
    if constexpr (record::kIsNamedString<T>) {
      return std::string(T::kTypeName);
    } else {
      return "string";
    }
  } else if constexpr (kind == Kind::kBool) {
    return "bool";
  } else if constexpr (kind == Kind::kInt32) {
    return "int32";
  } else if constexpr (kind == Kind::kUint32) {
    return "uint32";
  } else if constexpr (kind == Kind::kInt64) {
    return "int64";
  } else if constexpr (kind == Kind::kUint64) {
    return "uint64";
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (kind == Kind::kBytes) {
    return "Bytes";
  } else if constexpr (kind == Kind::kRawJson) {
    return "RawJson";
  } else if constexpr (kind == Kind::kRecord) {
    return std::string(record::Reflect<T>::kName);
  } else if constexpr (kind == Kind::kList) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (kind == Kind::kMap) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, meta::v1::Quantity>) {
    return "Quantity";
  } else if constexpr (std::is_same_v<T, meta::v1::Time>) {
    return "Time";
  } else if constexpr (std::is_same_v<T, meta::v1::IntOrString>) {
    return "IntOrString";
  } else if constexpr (std::is_same_v<T, meta::v1::IntOrString::Type>) {
    return "Type";
  } else if constexpr (std::is_base_of_v<record::JsonValue, T>) {
    // Types derived from JsonValue share this name but keep ids of their own.
    return "JSON";
  } else {
    // Within Describe only an enum gets here, since Fill stops other unlisted types with its
    // static_assert.
    return typeid(T).name();
  }
}

// Both pointers must refer to a T; nothing checks it. Presence lists and maps are compared through
// SameAs instead of ==.
template <class T>
bool Equal(const void* a, const void* b) {
  const T& x = *static_cast<const T*>(a);
  const T& y = *static_cast<const T*>(b);
  if constexpr (record::kIsPresenceList<T> || record::kIsPresenceMap<T>) {
    return x.SameAs(y);
  } else {
    return x == y;
  }
}

// Copy assignment, so dst must already hold a constructed T.
template <class T>
void Assign(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}

// The answer for types that have no absent state. Describe installs it for `absent`, and Fill
// replaces it where a type can be absent.
template <class T>
bool Never(const void*) {
  return false;
}

template <class T>
bool IsDefault(const void* v) {
  return *static_cast<const T*>(v) == T{};
}

// Declared ahead because describing is mutually recursive: Fill makes the fields, and each field
// asks TypeOf for its own type.
template <class T, std::size_t I>
FieldDesc MakeField();

template <class T, std::size_t... I>
std::vector<FieldDesc> Fields(std::index_sequence<I...>) {
  return {MakeField<T, I>()...};
}

template <class M>
void Fill(TypeInfo& info);

// Sets what is common to all types and then lets Fill add the rest. `zero` is not set here; each
// branch of Fill must do so, because the merge functions call it unchecked.
template <class T>
TypeInfo Describe() {
  TypeInfo info;
  info.id = typeid(T);
  info.name = TypeName<T>();
  info.equal = &Equal<T>;
  info.assign = &Assign<T>;
  info.absent = &Never<T>;
  Fill<T>(info);
  return info;
}

// Picks the merge kind of M and the callbacks that go with it. Callbacks of other kinds stay
// unset, so a caller has to check `kind` before it uses one. The untyped pointers they take must
// refer to an M.
template <class M>
void Fill(TypeInfo& info) {
  using record::Kind;
  constexpr Kind kind = record::KindOf<M>();
  if constexpr (kind == Kind::kString) {
    info.kind = structmerge::Kind::kScalar;
    info.zero = [](const void* v) { return record::TextOf(*static_cast<const M*>(v)).empty(); };
    // Returns a pointer into the value itself, good only while the value lives and is unchanged.
    info.text = [](const void* v) -> const std::string* {
      return &record::TextOf(*static_cast<const M*>(v));
    };
  } else if constexpr (kind == Kind::kBool || kind == Kind::kInt32 || kind == Kind::kUint32 ||
                       kind == Kind::kInt64 || kind == Kind::kUint64 || std::is_enum_v<M>) {
    info.kind = structmerge::Kind::kScalar;
    info.zero = &IsDefault<M>;
  } else if constexpr (kind == Kind::kBytes || kind == Kind::kRawJson) {
    info.kind = structmerge::Kind::kBytes;
    info.absent = [](const void* v) { return static_cast<const M*>(v)->absent(); };
    info.zero = info.absent;  // a present value, even an empty one, is a value
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    using E = typename M::value_type;
    info.kind = structmerge::Kind::kReference;
    info.absent = [](const void* v) { return !static_cast<const M*>(v)->has_value(); };
    info.zero = info.absent;
    // A function instead of a pointer, so the element type is described on first use. A record
    // with a list of its own type would otherwise enter TypeOf again while its description is
    // still being made.
    info.elem = [] { return &TypeOf<E>(); };
    info.deref = [](void* v) -> void* {
      M& m = *static_cast<M*>(v);
      return m.has_value() ? &*m : nullptr;
    };
    info.cderef = [](const void* v) -> const void* {
      const M& m = *static_cast<const M*>(v);
      return m.has_value() ? &*m : nullptr;
    };
    // Fills an unset optional with a default E and leaves a set one as it is, so the result is
    // never null.
    info.emplace = [](void* v) -> void* {
      M& m = *static_cast<M*>(v);
      if (!m.has_value()) m = E{};
      return &*m;
    };
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    info.kind = structmerge::Kind::kList;
    // Presence decides here and, through `zero`, for IgnoreEmpty as well; the size is not asked.
    info.absent = [](const void* v) { return !record::IsPresent(*static_cast<const M*>(v)); };
    info.zero = info.absent;
    info.elem = [] { return &TypeOf<E>(); };
    info.size = [](const void* v) { return static_cast<const M*>(v)->size(); };
    // The address points into the list, so it should be fetched again after a push.
    info.at = [](void* v, std::size_t i) -> void* { return &(*static_cast<M*>(v))[i]; };
    info.cat = [](const void* v, std::size_t i) -> const void* {
      return &(*static_cast<const M*>(v))[i];
    };
    info.push = [](void* v, const void* e) {
      static_cast<M*>(v)->push_back(*static_cast<const E*>(e));
    };
  } else if constexpr (kind == Kind::kMap) {
    using V = typename M::mapped_type;
    info.kind = structmerge::Kind::kMap;
    info.absent = [](const void* v) { return !record::IsPresent(*static_cast<const M*>(v)); };
    info.zero = info.absent;
    info.elem = [] { return &TypeOf<V>(); };
    // Returns copies of the keys, so a caller's loop does not depend on the map's iterators.
    info.keys = [](const void* v) {
      std::vector<std::string> out;
      for (const auto& [k, value] : *static_cast<const M*>(v)) out.push_back(k);
      return out;
    };
    info.find = [](void* v, const std::string& k) -> void* {
      M& m = *static_cast<M*>(v);
      auto it = m.find(k);
      return it == m.end() ? nullptr : &it->second;
    };
    info.cfind = [](const void* v, const std::string& k) -> const void* {
      const M& m = *static_cast<const M*>(v);
      auto it = m.find(k);
      return it == m.end() ? nullptr : &it->second;
    };
    // Replaces the value when the key is already there.
    info.insert = [](void* v, const std::string& k, const void* value) {
      static_cast<M*>(v)->insert_or_assign(k, *static_cast<const V*>(value));
    };
    info.erase = [](void* v, const std::string& k) { static_cast<M*>(v)->erase(k); };
  } else if constexpr (kind == Kind::kRecord) {
    info.kind = structmerge::Kind::kRecord;
    constexpr std::size_t n = std::tuple_size_v<decltype(record::Reflect<M>::kFields)>;
    info.fields = Fields<M>(std::make_index_sequence<n>{});
    // A record with == is compared with a default one; without it, all fields must be zero by
    // their own rule, which recurses into nested records.
    if constexpr (requires(const M& x) { x == x; }) {
      info.zero = &IsDefault<M>;
    } else {
      info.zero = [](const void* v) {
        // TypeOf<M>() may be used here because the lambda runs later; a call from Fill itself
        // would enter the unfinished initialization.
        for (const FieldDesc& f : TypeOf<M>().fields) {
          if (!f.type->zero(f.cget(v))) return false;
        }
        return true;
      };
    }
  } else if constexpr (std::is_same_v<M, meta::v1::Quantity> || std::is_same_v<M, meta::v1::Time>) {
    info.kind = structmerge::Kind::kRecord;
    // Marks a record whose inside is not described: `fields` stays empty, and mergeStruct takes or
    // keeps the value as a whole.
    info.hidden = true;
    if constexpr (std::is_same_v<M, meta::v1::Time>) {
      info.zero = [](const void* v) { return static_cast<const M*>(v)->IsZero(); };
    } else {
      info.zero = &Never<M>;  // a quantity is a parsed value, "0" included; none is absent
    }
  } else if constexpr (std::is_same_v<M, meta::v1::IntOrString>) {
    info.kind = structmerge::Kind::kRecord;
    info.zero = &IsDefault<M>;
    using IOS = meta::v1::IntOrString;
    // The three parts are merged one by one like the fields of a record, so under IgnoreEmpty a
    // zero part of the source leaves the destination's part in place.
    info.fields = {
        FieldDesc{"Type", &TypeOf<IOS::Type>(), false,
                  [](void* p) -> void* { return &static_cast<IOS*>(p)->type; },
                  [](const void* p) -> const void* { return &static_cast<const IOS*>(p)->type; }},
        FieldDesc{
            "IntVal", &TypeOf<std::int32_t>(), false,
            [](void* p) -> void* { return &static_cast<IOS*>(p)->int_val; },
            [](const void* p) -> const void* { return &static_cast<const IOS*>(p)->int_val; }},
        FieldDesc{
            "StrVal", &TypeOf<std::string>(), false,
            [](void* p) -> void* { return &static_cast<IOS*>(p)->str_val; },
            [](const void* p) -> const void* { return &static_cast<const IOS*>(p)->str_val; }}};
  } else if constexpr (std::is_base_of_v<record::JsonValue, M>) {
    info.kind = structmerge::Kind::kDynamic;
    info.absent = [](const void* v) { return static_cast<const M*>(v)->IsNull(); };
    info.zero = info.absent;
    // The merge engine reads the held value as nlohmann::json and picks its description from what
    // it contains at that moment.
    info.held = [](void* v) -> void* { return &static_cast<M*>(v)->Mutable(); };
    info.cheld = [](const void* v) -> const void* { return &static_cast<const M*>(v)->Get(); };
  } else {
    // The condition depends on M, so it fails only when this branch is instantiated, not whenever
    // the header is read.
    static_assert(sizeof(M) == 0, "no merge description for this member type");
  }
}

template <class T, std::size_t I>
FieldDesc MakeField() {
  const auto& entry = std::get<I>(record::Reflect<T>::kFields);
  using E = std::remove_cvref_t<decltype(entry)>;
  FieldDesc f;
  if constexpr (record::kIsEmbed<E>) {
    using B = typename E::Base;
    f.name = entry.Name();
    f.type = &TypeOf<B>();
    f.embedded = true;
    // The pointer goes back to T* before it becomes B*, because the base need not start at the
    // record's own address.
    f.get = [](void* p) -> void* { return static_cast<B*>(static_cast<T*>(p)); };
    f.cget = [](const void* p) -> const void* {
      return static_cast<const B*>(static_cast<const T*>(p));
    };
  } else {
    using M = typename E::Member;
    f.name = entry.info.name;
    f.type = &TypeOf<M>();
    f.get = [](void* p) -> void* {
      return &std::get<I>(record::Reflect<T>::kFields).Get(*static_cast<T*>(p));
    };
    f.cget = [](const void* p) -> const void* {
      return &std::get<I>(record::Reflect<T>::kFields).Get(*static_cast<const T*>(p));
    };
  }
  return f;
}

}  // namespace describe

// One description per type, made at the first call and kept for the rest of the program. Its
// address stays the same, so field descriptions can point to it, and the language makes the first
// call safe between threads.
template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = describe::Describe<T>();
  return info;
}

}  // namespace tessaly::structmerge

// In the one .cpp that describes the types merged through `Merge<T>`, after including
// "structmerge/describe_impl.h".
#define TESSALY_STRUCTMERGE_INSTANTIATE(T) \
  template const ::tessaly::structmerge::TypeInfo& ::tessaly::structmerge::TypeOf<T>()
