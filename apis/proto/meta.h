// The published Kubernetes protobuf form of the meta types, for records that hold them.
//
// TypeMeta, ObjectMeta, ListMeta and OwnerReference follow their field tables (apis/meta/v1); the
// three value types have codecs here:
//   Time         {1: seconds, 2: nanos} (both always written); the zero time is an empty message,
//                and an empty message reads as the zero time.
//   Quantity     {1: the canonical text}, always written; a text that does not parse is the
//                parser's error.
//   IntOrString  {1: type, 2: intVal, 3: strVal}, all always written.
// Include this header wherever the engine (proto_impl.h) is instantiated for a record holding one.
#pragma once

#include <cstddef>
#include <string_view>

#include "apis/meta/v1/int_or_string.h"
#include "apis/meta/v1/meta.h"
#include "apis/meta/v1/quantity.h"
#include "apis/meta/v1/time.h"
#include "apis/proto/proto.h"

namespace tessaly::proto {

// The .proto files that publish the value types (their decoders use these files' error values).
inline constexpr std::string_view kQuantityProtoFile =
    "k8s.io/apimachinery/pkg/api/resource/generated.proto";
inline constexpr std::string_view kIntOrStringProtoFile =
    "k8s.io/apimachinery/pkg/util/intstr/generated.proto";

template <>
struct Codec<meta::v1::Time> {
  static std::size_t Size(const meta::v1::Time& v);
  static bool Write(Writer& w, const meta::v1::Time& v);
  static Error Read(std::string_view payload, meta::v1::Time& v);
};

template <>
struct Codec<meta::v1::Quantity> {
  static std::size_t Size(const meta::v1::Quantity& v);
  static bool Write(Writer& w, const meta::v1::Quantity& v);
  static Error Read(std::string_view payload, meta::v1::Quantity& v);
};

template <>
struct Codec<meta::v1::IntOrString> {
  static std::size_t Size(const meta::v1::IntOrString& v);
  static bool Write(Writer& w, const meta::v1::IntOrString& v);
  static Error Read(std::string_view payload, meta::v1::IntOrString& v);
};

}  // namespace tessaly::proto

TESSALY_RECORD_PROTO(tessaly::meta::v1::TypeMeta);
TESSALY_RECORD_PROTO(tessaly::meta::v1::OwnerReference);
TESSALY_RECORD_PROTO(tessaly::meta::v1::ObjectMeta);
TESSALY_RECORD_PROTO(tessaly::meta::v1::ListMeta);
