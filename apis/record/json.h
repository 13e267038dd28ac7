// The JSON form of records, driven by their field tables (reflect.h).
//
//   Error err = json::Unmarshal(text, record);      // decodes onto the record's current content
//   Result<std::string> text = json::Marshal(record);
//
// Reading: one pass over the text with a pull reader (no document tree); keys match exactly,
// unknown keys are skipped (validated), raw values keep their exact text, a type mismatch fails
// with the record and key ("json: cannot decode string into field ProtoPort.port of type int32"),
// nesting deeper than kMaxDepth fails, strings are unescaped with invalid UTF-8 and lone surrogates
// replaced by U+FFFD, numbers must be integers in the field's range. A JSON null leaves texts,
// numbers, records held by value unchanged, makes lists, maps, Opt, Bytes absent ([], {}: present),
// is `null` in RawJson. A key given twice: the later value wins (records merge, lists are replaced,
// maps gain entries). Reading stops at the first error; the record then holds what was read before
// it.
//
// Writing: declaration order, the JsonWhen rules of the table, map keys sorted, bytes as standard
// base64, strings escaped like the reference encoder of the API server's clients (", \, control
// characters, <, >, &, U+2028, U+2029; invalid UTF-8 as \ufffd), raw values validated and compacted
// (an invalid raw value is an error and nothing is returned).
//
// Instantiation: json_impl.h holds the templates. Each record's header says TESSALY_RECORD_JSON(T)
// (declarations only) and its .cpp, after including json_impl.h, says
// TESSALY_RECORD_JSON_INSTANTIATE(T), so each record's reader and writer are compiled once.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "apis/record/reflect.h"
#include "utils/error/error.h"

namespace tessaly::record::json {

inline constexpr int kMaxDepth = 1000;

class Reader;
class Writer;

// Codec of a Kind::kCustom type: specialise with
//   static bool Read(Reader&, T&);          // false after r.Fail...(); JSON null handled by Read
//   static void Write(Writer&, const T&);
//   static bool IsEmpty(const T&);          // optional; without it the value is never empty
template <class T>
struct Codec;

// Read one JSON value (an object, or null) into a record; false when the reader failed.
template <Record T>
bool ReadRecord(Reader& r, T& v);
// Write a record as one JSON object.
template <Record T>
void WriteRecord(Writer& w, const T& v);

namespace detail {
using ReadFn = bool (*)(Reader&, void*);
using WriteFn = void (*)(Writer&, const void*);
Error Decode(std::string_view text, void* v, ReadFn read);
Error Encode(std::string& out, const void* v, WriteFn write);
}  // namespace detail

// Decodes one JSON document (only whitespace may follow it) onto `v`.
template <Record T>
Error Unmarshal(std::string_view text, T& v) {
  return detail::Decode(text, &v,
                        [](Reader& r, void* p) { return ReadRecord(r, *static_cast<T*>(p)); });
}

// Appends the JSON document of `v` to `out`; on an error `out` is left as it was.
template <Record T>
Error MarshalTo(std::string& out, const T& v) {
  return detail::Encode(
      out, &v, [](Writer& w, const void* p) { WriteRecord(w, *static_cast<const T*>(p)); });
}

template <Record T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = MarshalTo(out, v)) return Fail(std::move(err));
  return out;
}

// Decoded JSON with the same reader: depth cap, invalid UTF-8 and lone surrogates replaced,
// integers kept as integers, only whitespace after the value. A document that holds documents of
// the cap in a few levels of its own passes those levels on top (the decoder recurses, so the cap
// stays).
Error ParseJsonValue(std::string_view text, nlohmann::json& out, int max_depth = kMaxDepth);
// The text of the member `key` of the JSON object `text` (checked JSON, as a JsonValue holds it;
// of a key given twice the later one), without building anything; false when `text` has no such
// member or is no object.
bool FindMember(std::string_view text, std::string_view key, std::string_view& value);
// Whether the checked JSON `text` is exactly what the writer writes of the value it stands for
// (no whitespace, object keys unique and in ascending byte order, strings without escapes of bytes
// the writer copies as they are, integers of 64 bits), so that writing the value may copy it.
bool IsWrittenForm(std::string_view text);
// The text a JSON string value stands for (unescaped as the reader does); false when `value` is
// no string.
bool ReadStringValue(std::string_view value, std::string& out);
// Decoded JSON written with the record writer's escapes (keys in sorted order); fails only on a
// non-finite number.
Result<std::string> WriteJsonValue(const nlohmann::json& value);

}  // namespace tessaly::record::json

// In a record's header, after its Reflect specialisation.
#define TESSALY_RECORD_JSON(T)                                                                   \
  extern template bool ::tessaly::record::json::ReadRecord<T>(::tessaly::record::json::Reader&,  \
                                                              T&);                               \
  extern template void ::tessaly::record::json::WriteRecord<T>(::tessaly::record::json::Writer&, \
                                                               const T&)

// In the record's .cpp, after including "apis/record/json_impl.h".
#define TESSALY_RECORD_JSON_INSTANTIATE(T)                                                    \
  template bool ::tessaly::record::json::ReadRecord<T>(::tessaly::record::json::Reader&, T&); \
  template void ::tessaly::record::json::WriteRecord<T>(::tessaly::record::json::Writer&, const T&)
