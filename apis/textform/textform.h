// The one-line text form of records, for diagnostics only (never parsed), driven by the field
// tables (apis/record/reflect.h).
//
//   textform::String(record)    "&ProtoPort{Name:web,Protocol:TCP,Port:8080,}"
//   textform::String(&record)   the same, "nil" for a null record
//   textform::Plain(record)     the plain value form without field names: "{web TCP 8080}"
//
// Text form: "&", the type name, "{", then per field in declaration order its name, ":", its value
// text and ",", then "}". An embedded record is labelled with its type name. Value texts: texts as
// they are, numbers in decimal, lists of texts "[a b]", bytes as their decimal bytes "[34 120 34]",
// raw JSON values as their JSON text compacted as it is written out ({"a":"x"}; "nil" when empty,
// the bytes of text that is not JSON), optional records in their text form or "nil", records held
// by value in their text form without its first "&" when they come from the same .proto file and in
// their plain value form (first "&" removed) otherwise, lists of records "[]*Name{...,}" /
// "[]Name{...,}", maps as their type text ("map[string]*OwnedValue") and "{key: value,...}" in key
// order, optional quantities in their canonical text or "<nil>". After a record-valued field is
// rendered, the first occurrence of its type name is replaced by its qualified name
// ("v1.ObjectMeta", "v11.PodSpec").
//
// Plain value form: a record held by value is "{" and its fields' plain forms separated by blanks
// and "}", an optional record its text form ("nil" when absent), a list "[a b]", a map
// "map[k:v ...]", an absent optional scalar or quantity "<nil>", raw JSON as in the text form.
//
// Masking: every field whose table entry is marked `secret` (credentials) shows "<masked>" in place
// of its value (a map keeps its keys and masks each value). Options::mask_secrets = false prints
// them in the clear, for tests only.
//
// Instantiation: textform_impl.h holds the templates; a record's header says TESSALY_RECORD_TEXT(T)
// and one .cpp, after including textform_impl.h, says TESSALY_RECORD_TEXT_INSTANTIATE(T).
#pragma once

#include <string>
#include <string_view>

#include "apis/record/reflect.h"
#include "utils/error/plain.h"

namespace tessaly::core::v1 {
class PodSpec;
class PodTemplateSpec;
class ServiceSpec;
}  // namespace tessaly::core::v1

namespace tessaly::textform {

using record::Record;

struct Options {
  bool mask_secrets = true;
};

inline constexpr std::string_view kMasked = "<masked>";
// The value type label of a map of raw JSON values in its type text ("map[string]RawJson").
inline constexpr std::string_view kRawJsonTypeLabel = "RawJson";

// The qualified name under which a JSON-held Kubernetes type prints ("&v11.PodSpec{...}"); types
// without one print as their JSON text.
template <class T>
inline constexpr std::string_view kJsonTypeName = "";
template <>
inline constexpr std::string_view kJsonTypeName<core::v1::PodSpec> = "v11.PodSpec";
template <>
inline constexpr std::string_view kJsonTypeName<core::v1::PodTemplateSpec> = "v11.PodTemplateSpec";
template <>
inline constexpr std::string_view kJsonTypeName<core::v1::ServiceSpec> = "v11.ServiceSpec";

// The engine's per-record operations (textform_impl.h).
template <Record T>
void AppendText(std::string& out, const T& v, const Options& opts);
template <Record T>
void AppendPlainText(std::string& out, const T& v, const Options& opts);

template <Record T>
std::string String(const T& v, const Options& opts = {}) {
  std::string out;
  AppendText(out, v, opts);
  return out;
}

template <Record T>
std::string String(const T* v, const Options& opts = {}) {
  return v == nullptr ? std::string("nil") : String(*v, opts);
}

// The text form with secret fields masked: what may be logged.
template <Record T>
std::string MaskedString(const T& v) {
  return String(v, Options{.mask_secrets = true});
}

template <Record T>
std::string Plain(const T& v, const Options& opts = {}) {
  std::string out;
  AppendPlainText(out, v, opts);
  return out;
}

}  // namespace tessaly::textform

// In a record's header, after its Reflect specialisation.
#define TESSALY_RECORD_TEXT(T)                                                                  \
  extern template void ::tessaly::textform::AppendText<T>(std::string&, const T&,               \
                                                          const ::tessaly::textform::Options&); \
  extern template void ::tessaly::textform::AppendPlainText<T>(                                 \
      std::string&, const T&, const ::tessaly::textform::Options&)

// At global scope after TESSALY_RECORD_TEXT(T): "%v" of the record prints its text form, with
// secret fields masked (what reaches a message or a log).
#define TESSALY_RECORD_PLAIN(T)                                                                    \
  template <>                                                                                      \
  struct tessaly::PlainFormatter<T> {                                                              \
    static void Append(std::string& out, const T& v) {                                             \
      ::tessaly::textform::AppendText(out, v, ::tessaly::textform::Options{.mask_secrets = true}); \
    }                                                                                              \
  }

// In the record's .cpp, after including "apis/textform/textform_impl.h".
#define TESSALY_RECORD_TEXT_INSTANTIATE(T)                                               \
  template void ::tessaly::textform::AppendText<T>(std::string&, const T&,               \
                                                   const ::tessaly::textform::Options&); \
  template void ::tessaly::textform::AppendPlainText<T>(std::string&, const T&,          \
                                                        const ::tessaly::textform::Options&)
