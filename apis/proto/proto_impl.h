// The protobuf engine's templates over the field tables. Include in a record's .cpp only (with
// TESSALY_RECORD_PROTO_INSTANTIATE) and in codecs; everything else includes proto.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "apis/proto/proto.h"
#include "apis/proto/wire.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"

namespace tessaly::proto {

namespace impl {

using record::Kind;
using record::KindOf;
using record::Reflect;

// Where a decoder or encoder is, for error texts and the file's error values.
struct Ctx {
  // The three members only view their texts. CtxOf fills them from the static field tables, so a
  // Ctx can be passed down through nested calls.
  std::string_view record;
  std::string_view field;
  // Handed to ReadVarint, ReadLength and SkipField, which report malformed input with this file's
  // error values.
  std::string_view file;
};

template <class M>
inline constexpr bool kJsonHeld = std::is_base_of_v<record::JsonValue, M>;

// A value held as decoded JSON, directly or in an optional box.
template <class M>
constexpr bool HoldsJson() {
  // Only an optional box is looked into. A list of such values is not caught here; its elements
  // fail later, in ReadMessage.
  if constexpr (KindOf<M>() == Kind::kOptScalar || KindOf<M>() == Kind::kOptRecord) {
    return kJsonHeld<typename M::value_type>;
  } else {
    return kJsonHeld<M>;
  }
}

template <class M>
constexpr bool IsVarintKind() {
  constexpr Kind k = KindOf<M>();
  return k == Kind::kBool || k == Kind::kInt32 || k == Kind::kUint32 || k == Kind::kInt64 ||
         k == Kind::kUint64;
}

// These kinds tell an absent value from a present empty one, which is why sizing and writing ask
// absent() or empty() depending on `always`.
template <class M>
constexpr bool IsBufferKind() {
  constexpr Kind k = KindOf<M>();
  return k == Kind::kBytes || k == Kind::kRawJson;
}

template <class M>
constexpr bool IsOptional() {
  constexpr Kind k = KindOf<M>();
  return k == Kind::kOptScalar || k == Kind::kOptRecord;
}

// An optional travels as the value it holds. Whatever is not a varint kind counts as
// length-delimited, maps included, since each map entry is a small message.
template <class M>
constexpr int WireTypeOf() {
  if constexpr (IsOptional<M>()) {
    return WireTypeOf<typename M::value_type>();
  } else if constexpr (IsVarintKind<M>()) {
    return kWireVarint;
  } else {
    return kWireBytes;
  }
}

// The wire type fills the low three bits and cannot change the length, so it is left out: number
// 15 gives 120 and one byte, number 16 gives 128 and two.
constexpr std::size_t KeySize(int number) noexcept {
  return VarintSize(static_cast<std::uint64_t>(number) << 3);
}

template <class M>
std::uint64_t VarintOf(const M& v) noexcept {
  if constexpr (std::is_same_v<M, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<M>) {
    // An int32 of -1 becomes 2^64 - 1 and takes ten bytes; SetFromVarint gets -1 back from the low
    // 32 bits.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

template <class M>
void SetFromVarint(M& v, std::uint64_t x) noexcept {
  if constexpr (std::is_same_v<M, bool>) {
    // Any nonzero varint reads as true, not just 1.
    v = x != 0;
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x));  // the low 32 bits
  } else {
    v = static_cast<M>(x);
  }
}

// ---- messages: records and custom types --------------------------------------------------------

template <class M>
std::size_t MessageSize(const M& v) {
  if constexpr (record::Record<M>) {
    return SizeRecord(v);
  } else if constexpr (kJsonHeld<M>) {
    return 0;  // never encoded: the encoder fails on it
  } else {
    return Codec<M>::Size(v);
  }
}

template <class M>
bool WriteMessage(Writer& w, const M& v, const Ctx& ctx) {
  if constexpr (record::Record<M>) {
    return WriteRecord(w, v);
  } else if constexpr (kJsonHeld<M>) {
    // The writer keeps this error, and MarshalToSizedBuffer returns it in preference to the text
    // about a small buffer.
    return w.Fail(NoProtobufFormError(ctx.record, ctx.field));
  } else {
    return Codec<M>::Write(w, v);
  }
}

template <class M>
Error ReadMessage(std::string_view payload, M& v, const Ctx& ctx, int depth) {
  if constexpr (record::Record<M>) {
    // Each nested record adds one, so the limit in ReadRecord bounds the recursion through
    // records. Codecs are not told the depth.
    return ReadRecord(payload, v, depth + 1);
  } else if constexpr (kJsonHeld<M>) {
    return NoProtobufFormError(ctx.record, ctx.field);
  } else {
    return Codec<M>::Read(payload, v);
  }
}

// ---- one field occurrence ---------------------------------------------------------------------

// Size of the field `number` holding v (0 when it is not written). `always`: write empty scalars
// and present-but-empty bytes too (proto2 presence, list elements, map values).
template <class M>
std::size_t FieldSize(int number, const M& v, bool always) {
  // Every branch must count exactly the bytes WriteField emits for the same value; Marshal
  // allocates by this sum and fails when the two differ.
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    const std::string& s = record::TextOf(v);
    if (s.empty() && !always) return 0;
    // The text "ns" in field 3 takes 1 byte of key, 1 of length and 2 of text, 4 in all.
    return KeySize(number) + VarintSize(s.size()) + s.size();
  } else if constexpr (IsVarintKind<M>()) {
    const std::uint64_t x = VarintOf(v);
    if (x == 0 && !always) return 0;
    return KeySize(number) + VarintSize(x);
  } else if constexpr (IsBufferKind<M>()) {
    if (always ? v.absent() : v.empty()) return 0;
    return KeySize(number) + VarintSize(v.size()) + v.size();
  } else if constexpr (IsOptional<M>()) {
    // Presence alone decides here: passing true makes an optional that holds 0, false or an empty
    // text count as written.
    return v.has_value() ? FieldSize(number, *v, true) : 0;
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    static_assert(!IsVarintKind<E>() && KindOf<E>() != Kind::kList && KindOf<E>() != Kind::kMap,
                  "lists hold texts, bytes or records");
    std::size_t n = 0;
    for (const E& e : v) {
      if constexpr (IsOptional<E>()) {
        // A null element costs its key and one byte for the length 0, as WriteField emits it.
        n += e.has_value() ? FieldSize(number, *e, true) : KeySize(number) + 1;
      } else {
        // Leaving out an empty element would shorten the list on the reading side.
        n += FieldSize(number, e, true);
      }
    }
    return n;
  } else if constexpr (kind == Kind::kMap) {
    using V = typename M::mapped_type;
    // Empty texts are written as map values, but empty bytes are left out; ReadMapEntry starts
    // bytes values as present and empty, so they still come back that way.
    constexpr bool kValueAlways = KindOf<V>() == Kind::kString;
    std::size_t n = 0;
    for (const auto& [key, value] : v) {
      // The entry's own payload, with the key written even when empty. For "a" = "1" it is 3 + 3 =
      // 6 bytes, and a one-byte field key and the length make 8.
      const std::size_t e =
          KeySize(1) + VarintSize(key.size()) + key.size() + FieldSize(2, value, kValueAlways);
      n += KeySize(number) + VarintSize(e) + e;
    }
    return n;
  } else {  // a record or a custom message held by value: always written
    if constexpr (kJsonHeld<M>) {
      // The size does not matter: WriteField either skips a null value or fails on one that holds
      // something.
      return 0;
    } else {
      const std::size_t n = MessageSize(v);
      return KeySize(number) + VarintSize(n) + n;
    }
  }
}

template <class M>
bool WriteDelimitedMessage(Writer& w, int number, const M& v, const Ctx& ctx) {
  const std::size_t mark = w.Written();
  if (!WriteMessage(w, v, ctx)) return false;
  // Length and key go in after the payload because the writer moves towards the front. A 4-byte
  // payload in field 2 gets 04 and then 12 before it, so it reads 12 04 and the payload.
  return w.PutVarint(w.Written() - mark) && w.PutKey(number, kWireBytes);
}

// Writes the field backwards; true when nothing was to be written.
template <class M>
bool WriteField(Writer& w, int number, const M& v, bool always, const Ctx& ctx) {
  // A false result means the writer has stopped, so callers give up at once instead of writing
  // more.
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    const std::string& s = record::TextOf(v);
    if (s.empty() && !always) return true;
    return w.PutDelimited(number, s);
  } else if constexpr (IsVarintKind<M>()) {
    const std::uint64_t x = VarintOf(v);
    if (x == 0 && !always) return true;
    return w.PutVarint(x) && w.PutKey(number, kWireVarint);
  } else if constexpr (IsBufferKind<M>()) {
    if (always ? v.absent() : v.empty()) return true;
    return w.PutDelimited(number, v.view());
  } else if constexpr (IsOptional<M>()) {
    return !v.has_value() || WriteField(w, number, *v, true, ctx);
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    // Going from the last element to the first makes the finished bytes follow list order.
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if constexpr (IsOptional<E>()) {
        // A null element goes out as an empty record, so that it reads back as a present one.
        if (!it->has_value()) {
          // Without this case the recursive call would write nothing for the null element, and it
          // would vanish from the list.
          if (!w.PutVarint(0) || !w.PutKey(number, kWireBytes)) return false;
          continue;
        }
      }
      if (!WriteField(w, number, *it, true, ctx)) return false;
    }
    return true;
  } else if constexpr (kind == Kind::kMap) {
    using V = typename M::mapped_type;
    constexpr bool kValueAlways = KindOf<V>() == Kind::kString;
    // Entries go out last to first, and within an entry the value before the key, so the bytes
    // read forwards as key, value, in the map's own order.
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      const std::size_t mark = w.Written();
      if (!WriteField(w, 2, it->second, kValueAlways, ctx)) return false;
      if (!w.PutDelimited(1, it->first)) return false;
      if (!w.PutVarint(w.Written() - mark) || !w.PutKey(number, kWireBytes)) return false;
    }
    return true;
  } else {
    if constexpr (kJsonHeld<M>) {
      if (v.IsNull()) return true;  // nothing held, nothing to encode
    }
    return WriteDelimitedMessage(w, number, v, ctx);
  }
}

// Decodes the payload of one length-delimited occurrence into a text, bytes or message value.
template <class M>
Error ReadPayload(std::string_view payload, M& v, const Ctx& ctx, int depth) {
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    // The payload is a view into the input, so the text is copied. A later occurrence of the field
    // replaces an earlier one.
    record::TextOf(v).assign(payload.data(), payload.size());
    return {};
  } else if constexpr (IsBufferKind<M>()) {
    v.Mutable().assign(payload.data(), payload.size());  // reuses the value's storage
    return {};
  } else if constexpr (IsOptional<M>()) {
    if constexpr (kind == Kind::kOptRecord) {
      return ReadPayload(payload, v.Ensure(), ctx, depth);
    } else {
      // Only an absent value is created, so a second occurrence is read onto what the first one
      // left.
      if (!v.has_value()) v.emplace();
      return ReadPayload(payload, *v, ctx, depth);
    }
  } else {
    // Lists and maps never get here as whole values; ReadField takes them apart into elements and
    // entries first.
    static_assert(kind == Kind::kRecord || kind == Kind::kCustom, "not a length-delimited value");
    return ReadMessage(payload, v, ctx, depth);
  }
}

// Decodes one map entry (the whole payload of one occurrence) and stores it.
template <class Map>
Error ReadMapEntry(std::string_view entry, Map& map, const Ctx& ctx, int depth) {
  using V = typename Map::mapped_type;
  // An entry may lack either field: a missing key is stored as the empty text, a missing value as
  // a default one.
  std::string key;
  V value{};
  if constexpr (IsBufferKind<V>()) value.Mutable();  // present and empty until field 2 comes
  std::size_t pos = 0;
  while (pos < entry.size()) {
    const std::size_t start = pos;
    std::uint64_t tag = 0;
    if (Error err = ReadVarint(entry, pos, tag, ctx.file)) return err;
    const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(tag >> 3));
    if (number == 1 || number == 2) {
      std::size_t end = 0;
      if (Error err = ReadLength(entry, pos, end, ctx.file)) return err;
      const std::string_view payload = entry.substr(pos, end - pos);
      pos = end;
      if (number == 1) {
        key.assign(payload.data(), payload.size());
      } else {
        // A repeated field 2 replaces the value inside an entry instead of merging into it.
        value = V{};
        if (Error err = ReadPayload(payload, value, ctx, depth)) return err;
      }
    } else {
      // SkipField reads the key itself, so the position goes back to where the key began.
      pos = start;
      if (Error err = SkipField(entry, pos, ctx.file)) return err;
    }
  }
  // Storing comes last, so an entry that fails to decode leaves the map as it was. A later entry
  // with the same key replaces the earlier one.
  map.insert_or_assign(std::move(key), std::move(value));
  return {};
}

// Decodes one occurrence of a known field; pos is just after its key and moves past it.
template <class M>
Error ReadField(std::string_view in, std::size_t& pos, int wire_type, M& v, const Ctx& ctx,
                int depth) {
  constexpr Kind kind = KindOf<M>();
  // Checked before the wire type, so such a field gives this error whatever form its bytes have.
  if constexpr (HoldsJson<M>()) {
    return NoProtobufFormError(ctx.record, ctx.field);
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    if (wire_type != WireTypeOf<E>()) return WrongWireTypeError(ctx.field, wire_type);
    std::size_t end = 0;
    if (Error err = ReadLength(in, pos, end, ctx.file)) return err;
    const std::string_view payload = in.substr(pos, end - pos);
    pos = end;
    // The element is appended before it is decoded; when decoding fails, the list keeps a partly
    // filled last element. An optional element is made present even by an empty payload.
    return ReadPayload(payload, v.emplace_back(), ctx, depth);
  } else {
    if (wire_type != WireTypeOf<M>()) return WrongWireTypeError(ctx.field, wire_type);
    if constexpr (WireTypeOf<M>() == kWireVarint) {
      std::uint64_t x = 0;
      if (Error err = ReadVarint(in, pos, x, ctx.file)) return err;
      if constexpr (IsOptional<M>()) {
        // The box is filled even for a varint 0, so a present zero stays distinct from an absent
        // value.
        SetFromVarint(v.emplace(), x);
      } else {
        SetFromVarint(v, x);
      }
      return {};
    } else {
      std::size_t end = 0;
      if (Error err = ReadLength(in, pos, end, ctx.file)) return err;
      const std::string_view payload = in.substr(pos, end - pos);
      // Moves past the whole occurrence whatever the nested decoder does, so the caller resumes at
      // the next key.
      pos = end;
      if constexpr (kind == Kind::kMap) {
        return ReadMapEntry(payload, v, ctx, depth);
      } else {
        return ReadPayload(payload, v, ctx, depth);
      }
    }
  }
}

// ---- the table ---------------------------------------------------------------------------------

template <Record T>
inline constexpr std::size_t kEntryCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Reflect<T>::kFields)>>;

template <Record T, std::size_t I>
constexpr int NumberOf() {
  return std::get<I>(Reflect<T>::kFields).info.number;
}

template <Record T, std::size_t... I>
constexpr std::array<int, sizeof...(I)> NumbersOf(std::index_sequence<I...>) {
  return {NumberOf<T, I>()...};
}

template <Record T>
inline constexpr auto kNumbers = NumbersOf<T>(std::make_index_sequence<kEntryCount<T>>{});

// Entries numbered 0 have no protobuf form. Counting the others fixes the length of the array
// FieldOrder returns.
template <Record T>
constexpr std::size_t CountNumbered() {
  std::size_t n = 0;
  for (int number : kNumbers<T>) n += number != 0 ? 1 : 0;
  return n;
}

// Indices of the entries that have a protobuf form, by ascending field number.
template <Record T>
constexpr auto FieldOrder() {
  constexpr auto& numbers = kNumbers<T>;
  std::array<std::size_t, CountNumbered<T>()> order{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != 0) order[n++] = i;
  }
  // With numbers {3, 0, 1} the loop above collects indices {0, 2}, and the sort turns them into
  // {2, 0}, so number 1 comes first.
  for (std::size_t i = 1; i < order.size(); ++i) {  // insertion sort, stable
    for (std::size_t j = i; j > 0 && numbers[order[j - 1]] > numbers[order[j]]; --j) {
      std::swap(order[j - 1], order[j]);
    }
  }
  return order;
}

template <Record T>
inline constexpr auto kOrder = FieldOrder<T>();

template <Record T>
constexpr bool TableIsValid() {
  constexpr auto& numbers = kNumbers<T>;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Protobuf numbers end at 2^29 - 1. Zero passes because it marks an entry without a protobuf
    // form, and for the same reason it may repeat.
    if (numbers[i] < 0 || numbers[i] >= (1 << 29)) return false;
    for (std::size_t j = i + 1; j < numbers.size(); ++j) {
      if (numbers[i] != 0 && numbers[i] == numbers[j]) return false;
    }
  }
  return true;
}

template <Record T>
constexpr std::string_view FileName() {
  return record::FileOf<T>();
}

template <Record T, class E>
constexpr Ctx CtxOf(const E& entry) {
  // Embedded entries give their name through a method, plain ones through their table info.
  if constexpr (record::kIsEmbed<E>) {
    return {Reflect<T>::kName, entry.Name(), FileName<T>()};
  } else {
    return {Reflect<T>::kName, entry.info.name, FileName<T>()};
  }
}

template <Record T, class E>
std::size_t EntrySize(const E& entry, const T& v) {
  // Uses the same member and the same proto_always flag as WriteEntry; the two must stay in step
  // for sizes to match.
  return FieldSize(entry.info.number, entry.Get(v), entry.info.proto_always);
}

template <Record T, class E>
bool WriteEntry(Writer& w, const E& entry, const T& v) {
  return WriteField(w, entry.info.number, entry.Get(v), entry.info.proto_always, CtxOf<T>(entry));
}

template <Record T, std::size_t... K>
std::size_t SizeAll(const T& v, std::index_sequence<K...>) {
  // The leading zero gives a record without numbered fields the size 0, as a sum over an empty
  // pack needs a start value.
  return (std::size_t{0} + ... + EntrySize(std::get<kOrder<T>[K]>(Reflect<T>::kFields), v));
}

// Highest number first: the bytes come out in ascending order.
template <Record T, std::size_t... K>
bool WriteAll(Writer& w, const T& v, std::index_sequence<K...>) {
  constexpr std::size_t n = sizeof...(K);
  // With three fields, K = 0, 1, 2 picks positions 2, 1, 0. The chain stops at the first entry
  // that fails, and an empty one is true.
  return (WriteEntry(w, std::get<kOrder<T>[n - 1 - K]>(Reflect<T>::kFields), v) && ...);
}

// Decodes the occurrence when entry I has this field number; false when it has another.
template <Record T, std::size_t I>
bool ReadIfNumber(std::string_view in, std::size_t& pos, std::int32_t number, int wire_type, T& v,
                  int depth, Error& err) {
  constexpr int kNumber = NumberOf<T, I>();
  // A wire number of 0 can never select such an entry, and its member type need not have a
  // decoder.
  if constexpr (kNumber == 0) {
    return false;
  } else {
    if (number != kNumber) return false;
    const auto& entry = std::get<I>(Reflect<T>::kFields);
    err = ReadField(in, pos, wire_type, entry.Get(v), CtxOf<T>(entry), depth);
    // True means the number was matched, not that decoding worked; the caller must look at err as
    // well.
    return true;
  }
}

// A record without fields reads none of its parameters.
template <Record T, std::size_t... I>
bool ReadKnown([[maybe_unused]] std::string_view in, std::size_t& pos,
               [[maybe_unused]] std::int32_t number, [[maybe_unused]] int wire_type, T& v,
               [[maybe_unused]] int depth, Error& err, std::index_sequence<I...>) {
  // Numbers are unique, so at most one entry matches and the chain ends there. With no match the
  // position is untouched, which lets ReadRecord treat the field as unknown.
  return (ReadIfNumber<T, I>(in, pos, number, wire_type, v, depth, err) || ...);
}

}  // namespace impl

template <Record T>
std::size_t SizeRecord(const T& v) {
  // TESSALY_RECORD_PROTO_INSTANTIATE instantiates this function, so a bad field table stops the
  // build of the record's .cpp.
  static_assert(impl::TableIsValid<T>(), "protobuf field numbers must be unique and in range");
  return impl::SizeAll(v, std::make_index_sequence<impl::kOrder<T>.size()>{});
}

template <Record T>
bool WriteRecord(Writer& w, const T& v) {
  return impl::WriteAll(w, v, std::make_index_sequence<impl::kOrder<T>.size()>{});
}

template <Record T>
Error ReadRecord(std::string_view in, T& v, int depth) {
  constexpr std::string_view name = record::Reflect<T>::kName;
  constexpr std::string_view file = impl::FileName<T>();
  // Unmarshal starts at 0, so the outermost record may hold kMaxDepth levels of records below it.
  if (depth > kMaxDepth) return DepthError(name);
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    std::uint64_t key = 0;
    if (Error err = ReadVarint(in, pos, key, file)) return err;
    // The low three bits are the wire type and the rest the number: key 0x12 is 18, which gives
    // type 2 and number 2.
    const int wire_type = static_cast<int>(key & 7);
    if (wire_type == kWireEndGroup) return EndGroupError(name);
    // Only 32 bits of the number are kept, read as signed, so an oversized key can come out zero
    // or negative and is refused just below.
    const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 3));
    if (number <= 0) return IllegalTagError(name, number, wire_type);
    Error err;
    if (!impl::ReadKnown(in, pos, number, wire_type, v, depth, err,
                         std::make_index_sequence<impl::kEntryCount<T>>{})) {
      // Back to the start of the key, because SkipField reads it again before passing over the
      // value.
      pos = start;
      err = SkipField(in, pos, file);
    }
    // Returning here leaves the fields decoded so far in the record; nothing is rolled back.
    if (err) return err;
  }
  return {};
}

}  // namespace tessaly::proto
