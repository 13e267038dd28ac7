// The protobuf binary form of records, driven by their field tables (apis/record/reflect.h).
//
//   std::size_t n = proto::Size(record);
//   Result<std::string> bytes = proto::Marshal(record);
//   Result<std::size_t> n = proto::MarshalToSizedBuffer(record, buffer);  // ends at buffer's end
//   Error err = proto::Unmarshal(bytes, record);  // decodes onto the record's current content
//
// Encoding is deterministic: fields in ascending number, list elements in list order, map entries
// in ascending key order. Proto3 rules leave empty texts, false and 0 out; a field whose table says
// `proto_always` (the proto2 Kubernetes types) is written also when empty. Records held by value
// (flattened ones too) are always written, optional records whenever present, a null element of a
// list of optional records as an empty record. The encoding is written backwards from the end of
// the buffer, so each nested record's length is known right after it is written and nothing is
// sized twice. A buffer too small for the encoding is an error, never an overrun.
//
// Decoding: scalars overwrite, lists append one element per occurrence, records (optional or by
// value) merge every occurrence into what they hold, maps set one entry per occurrence; unknown
// fields are skipped with the skip function of the record's .proto file and dropped. Errors are
// the values of the record's file (wire.h) and the texts of the protobuf decoders ("proto: wrong
// wireType = %d for field X", "proto: R: illegal tag %d (wire type %d)", ...). After a failure the
// record holds what was decoded before it.
//
// Custom member types (Kind::kCustom) are messages with a codec of their own: specialise
//   template <> struct proto::Codec<T> {
//     static std::size_t Size(const T&);                       // payload length
//     static bool Write(Writer&, const T&);                     // payload, backwards
//     static Error Read(std::string_view payload, T&);          // payload onto the value
//   };
// Values held as decoded JSON (types derived from record::JsonValue: pod and service templates)
// have no protobuf form: meeting one, present, while encoding or decoding is an error.
//
// Instantiation: proto_impl.h holds the templates. Each record's header says
// TESSALY_RECORD_PROTO(T) (declarations only) and one .cpp, after including proto_impl.h, says
// TESSALY_RECORD_PROTO_INSTANTIATE(T).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "apis/proto/wire.h"
#include "apis/record/reflect.h"
#include "utils/error/error.h"

namespace tessaly::proto {

using record::Record;

template <class T>
struct Codec;

// The engine's per-record operations (defined in proto_impl.h).
template <Record T>
std::size_t SizeRecord(const T& v);
// Writes the record's fields backwards in front of what `w` holds; false when the writer stopped.
template <Record T>
bool WriteRecord(Writer& w, const T& v);
// Decodes `in` onto `v`; depth counts the records around it.
template <Record T>
Error ReadRecord(std::string_view in, T& v, int depth);

// Exact length of the record's encoding.
template <Record T>
std::size_t Size(const T& v) {
  return SizeRecord(v);
}

namespace detail {
Error TooSmall(std::string_view record, std::size_t have, std::size_t need);
Error TooSmallUnknown(std::string_view record, std::size_t have);
Error SizeMismatch(std::string_view record, std::size_t sized, std::size_t written);
}  // namespace detail

// Writes the encoding so that it ends exactly at the end of `buf`; returns the bytes written.
template <Record T>
Result<std::size_t> MarshalToSizedBuffer(const T& v, std::span<char> buf) {
  Writer w(buf.data(), buf.data() + buf.size());
  if (!WriteRecord(w, v)) {
    if (w.error()) return Fail(w.error());
    return Fail(detail::TooSmallUnknown(record::Reflect<T>::kName, buf.size()));
  }
  return w.Written();
}

// Writes the encoding into the first Size(v) bytes of `buf`; returns that count.
template <Record T>
Result<std::size_t> MarshalTo(const T& v, std::span<char> buf) {
  const std::size_t n = Size(v);
  if (buf.size() < n) return Fail(detail::TooSmall(record::Reflect<T>::kName, buf.size(), n));
  return MarshalToSizedBuffer(v, buf.first(n));
}

// The encoding in a string of exactly Size(v) bytes.
template <Record T>
Result<std::string> Marshal(const T& v) {
  std::string out(Size(v), '\0');
  auto n = MarshalToSizedBuffer(v, std::span<char>(out.data(), out.size()));
  if (!n) return Fail(std::move(n).error());
  if (*n != out.size()) {
    // The record changed between sizing and writing: no shifted encoding leaves here.
    return Fail(detail::SizeMismatch(record::Reflect<T>::kName, out.size(), *n));
  }
  return out;
}

// Decodes `bytes` onto `v`: fields the bytes do not contain keep their values.
template <Record T>
Error Unmarshal(std::string_view bytes, T& v) {
  return ReadRecord(bytes, v, 0);
}

}  // namespace tessaly::proto

// In a record's header, after its Reflect specialisation.
#define TESSALY_RECORD_PROTO(T)                                                               \
  extern template std::size_t(::tessaly::proto::SizeRecord<T>)(const T&);                     \
  extern template bool ::tessaly::proto::WriteRecord<T>(::tessaly::proto::Writer&, const T&); \
  extern template ::tessaly::Error(::tessaly::proto::ReadRecord<T>)(std::string_view, T&, int)

// In the record's .cpp, after including "apis/proto/proto_impl.h".
#define TESSALY_RECORD_PROTO_INSTANTIATE(T)                                            \
  template std::size_t(::tessaly::proto::SizeRecord<T>)(const T&);                     \
  template bool ::tessaly::proto::WriteRecord<T>(::tessaly::proto::Writer&, const T&); \
  template ::tessaly::Error(::tessaly::proto::ReadRecord<T>)(std::string_view, T&, int)
