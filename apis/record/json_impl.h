// The JSON engine's templates over the field tables. Include in a record's .cpp only (with
// TESSALY_RECORD_JSON_INSTANTIATE) and in codecs; everything else includes json.h.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apis/record/json.h"
#include "apis/record/json_io.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"

namespace tessaly::record::json {

// Codecs of the decoded-JSON holders (json_value_codec.cpp). Types derived from them use them too.
template <>
struct Codec<JsonValue> {
  static bool Read(Reader& r, JsonValue& v);
  static void Write(Writer& w, const JsonValue& v);
  // A null value counts as empty, so a field under JsonWhen::kOmitEmpty is left out rather than
  // written as null.
  static bool IsEmpty(const JsonValue& v) { return v.IsNull(); }
};
// There is no IsEmpty in this codec, so impl::IsEmpty answers false and a member using it is
// written even under kOmitEmpty, with or without entries.
template <>
struct Codec<JsonObject> {
  static bool Read(Reader& r, JsonObject& v);
  static void Write(Writer& w, const JsonObject& v);
};

// Standard base64 (json_reader.cpp); false with the offset of the first bad character.
bool DecodeBase64(std::string_view text, std::string& out, std::size_t& bad_offset);

namespace impl {

// The codec a custom type uses: its own, else that of JsonObject/JsonValue when derived from one.
template <class M>
constexpr auto CodecTag() {
  // Codec is only declared in its general form, so this test holds just for types with a
  // specialisation. It comes first so that a derived type's own codec wins over the one of its
  // base.
  if constexpr (requires { &Codec<M>::Read; }) {
    return std::type_identity<Codec<M>>{};
  } else if constexpr (std::is_base_of_v<JsonObject, M>) {
    return std::type_identity<Codec<JsonObject>>{};
  } else if constexpr (std::is_base_of_v<JsonValue, M>) {
    return std::type_identity<Codec<JsonValue>>{};
  } else {
    // The condition depends on M, so the assertion fires only when this branch is chosen for a
    // concrete type, not when the template is parsed.
    static_assert(sizeof(M) == 0, "no JSON codec for this member type");
  }
}
template <class M>
using CodecOf = typename decltype(CodecTag<M>())::type;

template <class M>
constexpr std::string_view TypeName() {
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    if constexpr (kIsNamedString<M>) {
      return M::kTypeName;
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
    // An optional goes by the name of what it holds: a string given to an optional int32 is
    // reported as a mismatch with "int32".
    return TypeName<typename M::value_type>();
  } else if constexpr (kind == Kind::kBytes) {
    return "bytes";
  } else if constexpr (kind == Kind::kRecord) {
    return Reflect<M>::kName;
  } else if constexpr (kind == Kind::kList) {
    return "array";
  } else if constexpr (kind == Kind::kMap) {
    return "object";
  } else {
    return "value";
  }
}

// The test behind JsonWhen::kOmitEmpty. Zero and false are empty when held directly, but an
// optional is empty only when it holds nothing: a plain int32 of 0 is omitted, an optional int32
// holding 0 is written. A record held by value is never empty.
template <class M>
bool IsEmpty(const M& v) {
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString || kind == Kind::kBytes || kind == Kind::kRawJson ||
                kind == Kind::kList || kind == Kind::kMap) {
    return v.empty();
  } else if constexpr (kind == Kind::kBool) {
    return !v;
  } else if constexpr (kind == Kind::kInt32 || kind == Kind::kUint32 || kind == Kind::kInt64 ||
                       kind == Kind::kUint64) {
    return v == 0;
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    return !v.has_value();
  } else if constexpr (kind == Kind::kRecord) {
    return false;
  } else {
    if constexpr (requires { CodecOf<M>::IsEmpty(v); }) {
      return CodecOf<M>::IsEmpty(v);
    } else {
      return false;
    }
  }
}

template <class M>
bool ReadValue(Reader& r, M& v);
template <class M>
void WriteValue(Writer& w, const M& v);

template <class I>
bool ReadSigned(Reader& r, I& v) {
  if (r.Peek() == Reader::Token::kNull) return r.ReadNull();
  std::int64_t x = 0;
  if (!r.ReadInt(x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), TypeName<I>())) {
    return false;
  }
  v = static_cast<I>(x);
  return true;
}

template <class I>
bool ReadUnsigned(Reader& r, I& v) {
  if (r.Peek() == Reader::Token::kNull) return r.ReadNull();
  std::uint64_t x = 0;
  if (!r.ReadUint(x, std::numeric_limits<I>::max(), TypeName<I>())) return false;
  v = static_cast<I>(x);
  return true;
}

// Reads one value into v, with the branch for its Kind picked at compile time. False means the
// reader has recorded an error, and callers must stop at once. Each branch treats null by itself,
// because some kinds keep their content on null and others become absent.
template <class M>
bool ReadValue(Reader& r, M& v) {
  constexpr Kind kind = KindOf<M>();
  using Token = Reader::Token;
  if constexpr (kind == Kind::kString) {
    if (r.Peek() == Token::kNull) return r.ReadNull();
    if (r.Peek() != Token::kString) return r.TypeMismatch(TypeName<M>());
    return r.ReadString(TextOf(v));
  } else if constexpr (kind == Kind::kBool) {
    if (r.Peek() == Token::kNull) return r.ReadNull();
    return r.ReadBool(v);
  } else if constexpr (kind == Kind::kInt32 || kind == Kind::kInt64) {
    return ReadSigned(r, v);
  } else if constexpr (kind == Kind::kUint32 || kind == Kind::kUint64) {
    return ReadUnsigned(r, v);
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    if (r.Peek() == Token::kNull) {
      v.reset();
      return r.ReadNull();
    }
    // A value already held is decoded in place, which is what makes records merge: one holding a=1
    // that reads {"b":2} keeps a. When nothing is held, the value is built aside and moved in only
    // on success, so an error leaves v absent.
    if (v.has_value()) return ReadValue(r, *v);
    typename M::value_type value{};
    if (!ReadValue(r, value)) return false;
    v = std::move(value);
    return true;
  } else if constexpr (kind == Kind::kBytes) {
    if (r.Peek() == Token::kNull) {
      v.Reset();
      return r.ReadNull();
    }
    if (r.Peek() != Token::kString) return r.TypeMismatch("bytes");
    std::string text;
    if (!r.ReadString(text)) return false;
    std::size_t bad = 0;
    // The bytes are decoded straight into v, so on bad input it is reset to keep no half-decoded
    // content. The offset reported counts within the unescaped string, not within the document.
    if (!DecodeBase64(text, v.Mutable(), bad)) {
      v.Reset();
      return r.FieldError(Sprintf("illegal base64 data at input byte %d", bad));
    }
    return true;
  } else if constexpr (kind == Kind::kRawJson) {
    std::string_view span;
    // There is no null check here on purpose of the kind: null is read like other values, so the
    // member holds the text null instead of becoming absent.
    if (!r.ReadRaw(span)) return false;
    v.Assign(span);
    return true;
  } else if constexpr (kind == Kind::kRecord) {
    return ReadRecord(r, v);
  } else if constexpr (kind == Kind::kList) {
    if (r.Peek() == Token::kNull) {
      ResetContainer(v);
      return r.ReadNull();
    }
    if (r.Peek() != Token::kArray) return r.TypeMismatch(TypeName<M>());
    if (!r.BeginArray()) return false;
    // Clearing waits until the array has been opened, so a type mismatch leaves the old list
    // intact. From here on the new elements replace the old: [1,2] followed by [3] gives [3].
    // Presence is marked before the loop so that [] counts as present.
    v.clear();
    MarkPresent(v);
    while (r.NextElement()) {
      // The element is read in place at the back. A null element of a kind that ignores null keeps
      // the value it was created with, and an element that fails midway stays in the list.
      if (!ReadValue(r, v.emplace_back())) return false;
    }
    // NextElement() returns false both at the closing bracket and on an error, so the two are told
    // apart here.
    return !r.Failed();
  } else if constexpr (kind == Kind::kMap) {
    if (r.Peek() == Token::kNull) {
      ResetContainer(v);
      return r.ReadNull();
    }
    if (r.Peek() != Token::kObject) return r.TypeMismatch(TypeName<M>());
    if (!r.BeginObject()) return false;
    // Unlike a list, the map is not cleared, so entries from before or from an earlier occurrence
    // of the key remain.
    MarkPresent(v);
    std::string_view key;
    while (r.NextKey(key)) {
      // The key view lasts only until the next NextKey(), which a nested object calls while its
      // value is read, so the name is copied first.
      std::string name(key);
      // Each value starts fresh, so a repeated map key replaces its entry and does not merge:
      // {"a":{"x":1},"a":{"y":2}} keeps only y under a.
      typename M::mapped_type value{};
      if (!ReadValue(r, value)) return false;
      // Documents mostly come with their keys in order: the end is the hint that spares the search.
      v.insert_or_assign(v.end(), std::move(name), std::move(value));
    }
    return !r.Failed();
  } else {
    return CodecOf<M>::Read(r, v);
  }
}

// Writes one value, with the branch picked at compile time as in ReadValue. It returns nothing: a
// failure is kept in the writer, and writing simply goes on until the caller asks for it.
template <class M>
void WriteValue(Writer& w, const M& v) {
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    w.String(TextOf(v));
  } else if constexpr (kind == Kind::kBool) {
    w.Bool(v);
  } else if constexpr (kind == Kind::kInt32 || kind == Kind::kInt64) {
    w.Int(v);
  } else if constexpr (kind == Kind::kUint32 || kind == Kind::kUint64) {
    w.Uint(v);
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    if (v.has_value()) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (kind == Kind::kBytes) {
    // The test is for absent, not empty, so bytes that are present with length zero still go to
    // Base64() and do not turn into null.
    if (v.absent()) {
      w.Null();
    } else {
      w.Base64(v.view());
    }
  } else if constexpr (kind == Kind::kRawJson) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.view());
    }
  } else if constexpr (kind == Kind::kRecord) {
    WriteRecord(w, v);
  } else if constexpr (kind == Kind::kList) {
    // Only presence lists can tell absent from empty. An empty standard container that is itself
    // an element comes out as [] here, while one that is a direct field is turned into null by
    // WriteFields before it gets this far.
    if constexpr (kIsPresenceList<M>) {
      if (v.absent()) {
        w.Null();
        return;
      }
    }
    w.BeginArray();
    bool first = true;
    for (const auto& element : v) {
      if (!first) w.Comma();
      first = false;
      WriteValue(w, element);
    }
    w.EndArray();
  } else if constexpr (kind == Kind::kMap) {
    if constexpr (kIsPresenceMap<M>) {
      if (v.absent()) {
        w.Null();
        return;
      }
    }
    w.BeginObject();
    bool first = true;
    // Nothing is sorted here: the output follows the iteration order of the map, so sorted keys
    // depend on the container type.
    for (const auto& [key, element] : v) {
      if (!first) w.Comma();
      first = false;
      w.Key(TextOf(key));
      WriteValue(w, element);
    }
    w.EndObject();
  } else {
    CodecOf<M>::Write(w, v);
  }
}

// ---- key dispatch -------------------------------------------------------------------------------

// The keys a record reads directly, flattened bases included, each with the function that reads its
// value into the record.
template <Record T>
struct Keys {
  using ReadFn = bool (*)(Reader&, T&);
  struct Entry {
    std::string_view key;
    ReadFn read;
  };

  // One instance exists per field index, which lets the table hold plain function pointers
  // although the members differ in type.
  template <std::size_t I>
  static bool ReadField(Reader& r, T& v) {
    const auto& entry = std::get<I>(Reflect<T>::kFields);
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (kIsEmbed<E>) {
      return ReadRecord(r, entry.Get(v));  // an embedded record under its own key
    } else {
      // The flag is only ever raised here. ReadRecord hands it on to the fields of a nested record
      // and sets it anew for the next sibling.
      if (entry.info.secret) r.ctx.secret = true;
      return ReadValue(r, entry.Get(v));
    }
  }
  template <class B, std::size_t J>
  static bool ReadBase(Reader& r, T& v) {
    // Goes through the base's own table, so a base that flattens another base is resolved one
    // level at a time.
    return Keys<B>::kEntries[J].read(r, static_cast<B&>(v));
  }
  // A key of an optional record flattened into T: the record is created when absent.
  template <std::size_t I, class B, std::size_t J>
  static bool ReadFlattened(Reader& r, T& v) {
    // Ensure() runs only once one of the record's keys turns up, so without them the optional
    // stays absent. It runs before the value is read, so even a null under such a key creates the
    // record.
    return Keys<B>::kEntries[J].read(r, std::get<I>(Reflect<T>::kFields).Get(v).Ensure());
  }
  template <std::size_t I>
  static constexpr bool IsFlattenedField() {
    using E = std::remove_cvref_t<decltype(std::get<I>(Reflect<T>::kFields))>;
    if constexpr (kIsEmbed<E>) {
      return false;
    } else {
      return std::get<I>(Reflect<T>::kFields).info.flatten;
    }
  }
  // Well-formed only for members with a value_type, so it may be named only where IsFlattenedField
  // holds.
  template <std::size_t I>
  using FieldRecord =
      typename std::remove_cvref_t<decltype(std::get<I>(Reflect<T>::kFields))>::Member::value_type;

  template <std::size_t I>
  static constexpr std::size_t CountOne() {
    using E = std::remove_cvref_t<decltype(std::get<I>(Reflect<T>::kFields))>;
    if constexpr (kIsEmbed<E>) {
      if (std::get<I>(Reflect<T>::kFields).Flattened())
        return Keys<typename E::Base>::kEntries.size();
    } else if constexpr (IsFlattenedField<I>()) {
      return Keys<FieldRecord<I>>::kEntries.size();
    }
    return 1;
  }
  template <std::size_t... I>
  static constexpr std::size_t Count(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + CountOne<I>());
  }
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Reflect<T>::kFields)>;
  static constexpr std::size_t kCount = Count(std::make_index_sequence<kFieldCount>{});

  template <class B, std::size_t... J>
  static constexpr void AddBase(std::array<Entry, kCount>& out, std::size_t& n,
                                std::index_sequence<J...>) {
    ((out[n++] = Entry{Keys<B>::kEntries[J].key, &ReadBase<B, J>}), ...);
  }
  template <std::size_t I, class B, std::size_t... J>
  static constexpr void AddFlattened(std::array<Entry, kCount>& out, std::size_t& n,
                                     std::index_sequence<J...>) {
    ((out[n++] = Entry{Keys<B>::kEntries[J].key, &ReadFlattened<I, B, J>}), ...);
  }
  // Must take the same cases as CountOne: the array is sized by that count, and any difference
  // would overrun it or leave blank entries at its end.
  template <std::size_t I>
  static constexpr void AddOne(std::array<Entry, kCount>& out, std::size_t& n) {
    const auto& entry = std::get<I>(Reflect<T>::kFields);
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (kIsEmbed<E>) {
      if (entry.Flattened()) {
        using B = typename E::Base;
        AddBase<B>(out, n, std::make_index_sequence<Keys<B>::kCount>{});
        return;
      }
    } else if constexpr (IsFlattenedField<I>()) {
      using B = FieldRecord<I>;
      AddFlattened<I, B>(out, n, std::make_index_sequence<Keys<B>::kCount>{});
      return;
    }
    out[n++] = Entry{entry.info.json, &ReadField<I>};
  }
  template <std::size_t... I>
  static constexpr std::array<Entry, kCount> Build(std::index_sequence<I...>) {
    std::array<Entry, kCount> out{};
    [[maybe_unused]] std::size_t n = 0;  // unused by a record without fields
    (AddOne<I>(out, n), ...);
    return out;
  }
  static constexpr std::array<Entry, kCount> kEntries =
      Build(std::make_index_sequence<kFieldCount>{});

  static constexpr bool Unique() {
    for (std::size_t i = 0; i < kCount; ++i) {
      for (std::size_t j = i + 1; j < kCount; ++j) {
        if (kEntries[i].key == kEntries[j].key) return false;
      }
    }
    return true;
  }
  // Find returns the first match from a moving start, so with a shared key the field that gets the
  // value would depend on what was read before.
  static_assert(Unique(), "two fields of a record (flattened bases included) share a JSON key");

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Keys mostly come in declaration order, so the search starts after the last match.
  static std::size_t Find(std::string_view key, std::size_t hint) noexcept {
    for (std::size_t k = 0; k < kCount; ++k) {
      // The hint can be kCount after the last field, so i stays below 2 * kCount and one
      // subtraction wraps it. With 4 keys, hint 3 tries 3, 0, 1, 2 and hint 4 tries 0, 1, 2, 3. An
      // unknown key costs one full round.
      std::size_t i = hint + k;
      if (i >= kCount) i -= kCount;
      if (kEntries[i].key == key) return i;
    }
    return kNone;
  }
};

// Writes the fields of T's table without the braces, so that flattened records land in the
// enclosing object. The flag `first` is shared by reference through the recursion, which keeps the
// commas right even when a flattened part writes nothing.
template <Record T, class U>
void WriteFields(Writer& w, const U& v, bool& first) {
  ForEachField<T>([&](const auto& entry) {
    using E = std::remove_cvref_t<decltype(entry)>;
    if constexpr (kIsEmbed<E>) {
      using B = typename E::Base;
      if (entry.Flattened()) {
        WriteFields<B>(w, static_cast<const B&>(v), first);
        return;
      }
      // An embedded record under its own key is written whatever its content; the omit rule below
      // applies to ordinary fields only.
      if (!first) w.Comma();
      first = false;
      w.TableKey(entry.info.json);
      WriteRecord(w, static_cast<const B&>(v));
    } else {
      const auto& value = entry.Get(v);
      using M = std::remove_cvref_t<decltype(value)>;
      if constexpr (KindOf<M>() == Kind::kOptRecord) {
        if constexpr (Record<typename M::value_type>) {
          if (entry.info.flatten) {
            // An absent flattened record adds no keys at all, not even a null. The return leaves
            // only the lambda, so the next field follows.
            if (value.has_value()) WriteFields<typename M::value_type>(w, *value, first);
            return;
          }
        }
      }
      // Decided before the comma is written, so an omitted field leaves no stray separator.
      if (entry.info.when == JsonWhen::kOmitEmpty && IsEmpty(value)) return;
      if (!first) w.Comma();
      first = false;
      w.TableKey(entry.info.json);
      w.ctx = FieldContext{Reflect<T>::kName, entry.info.json};
      if constexpr ((KindOf<M>() == Kind::kList || KindOf<M>() == Kind::kMap) &&
                    !kIsPresenceList<M> && !kIsPresenceMap<M>) {
        // As a result, [] read into a standard list is written back as null, unless kOmitEmpty has
        // already dropped the field.
        if (value.empty()) {  // a standard container cannot tell empty from absent
          w.Null();
          return;
        }
      }
      WriteValue(w, value);  // List and Map: null when absent, [] or {} when present and empty
    }
  });
}

}  // namespace impl

template <Record T>
bool ReadRecord(Reader& r, T& v) {
  using Token = Reader::Token;
  const Token t = r.Peek();
  if (t == Token::kNull) return r.ReadNull();  // a record held by value: null changes nothing
  if (t != Token::kObject) return r.TypeMismatch(Reflect<T>::kName);
  if (!r.BeginObject()) return false;
  using K = impl::Keys<T>;
  // Kept so that, after a nested record, the context names the enclosing field again. On an error
  // the function returns without restoring it.
  const FieldContext saved = r.ctx;
  std::string_view key;
  std::size_t hint = 0;
  while (r.NextKey(key)) {
    const std::size_t i = K::Find(key, hint);
    if (i == K::kNone) {
      if constexpr (HasUnknownKeys<T>) {
        // Copied before the value is read, since the view belongs to the reader. The value is kept
        // as raw text, and WriteRecord writes it back after the table's fields.
        std::string name(key);
        std::string_view span;
        if (!r.ReadRaw(span)) return false;
        (v.*Reflect<T>::kUnknownKeys).insert_or_assign(std::move(name), RawJson(span));
      } else {
        if (!r.Skip()) return false;
      }
      // The hint stays as it was, so an unknown key between two known ones does not spoil the
      // in-order search.
      continue;
    }
    // The secret flag comes from the saved context, not from r.ctx, which the previous field may
    // have raised: after a secret field, an ordinary sibling is unmarked again, while everything
    // inside a secret record stays marked.
    r.ctx = FieldContext{Reflect<T>::kName, K::kEntries[i].key, saved.secret};
    if (!K::kEntries[i].read(r, v)) return false;
    hint = i + 1;
  }
  r.ctx = saved;
  return !r.Failed();
}

template <Record T>
void WriteRecord(Writer& w, const T& v) {
  const FieldContext saved = w.ctx;
  w.BeginObject();
  bool first = true;
  impl::WriteFields<T>(w, v, first);
  // Unknown keys follow the declared fields and go on with the same `first`, so a record whose
  // fields were all omitted still starts without a comma.
  if constexpr (HasUnknownKeys<T>) {
    for (const auto& [key, raw] : v.*Reflect<T>::kUnknownKeys) {
      if (!first) w.Comma();
      first = false;
      // These keys come from input, so they are escaped, unlike the table's own keys.
      w.Key(key);
      w.ctx = FieldContext{Reflect<T>::kName, key};
      // An empty text is no JSON value and would fail validation in Raw(), so it is written as
      // null.
      if (raw.empty()) {
        w.Null();
      } else {
        w.Raw(raw.view());
      }
    }
  }
  w.EndObject();
  w.ctx = saved;
}

}  // namespace tessaly::record::json
