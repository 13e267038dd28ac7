/*
 * Encodes and decodes the metadata types in protobuf form. Time, Quantity and IntOrString do not
 * expose their wire layout, so each is copied by ToWire into a small struct whose field numbers
 * are given by a Reflect specialization, and the generic record functions size, write and read
 * that struct. Reading goes the other way and rebuilds the value through Time::Unix,
 * Quantity::Parse or plain assignment. Size and Write go through the same conversion, so that the
 * length announced matches the bytes written.
 */
#include "apis/proto/meta.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "apis/proto/proto_impl.h"

namespace tessaly::proto {
namespace {

// The wire shapes of the three value types.
struct TimeWire {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

struct QuantityWire {
  // Optional, so that Read can tell a missing text, which keeps the old value, from one that Parse
  // has to accept; Parse refuses an empty text.
  std::optional<std::string> string;
};

struct IntOrStringWire {
  std::int64_t type = 0;
  std::int32_t int_val = 0;
  std::string str_val;
};

}  // namespace
}  // namespace tessaly::proto

namespace tessaly::record {

// These specializations must come before the codecs below, because a template has to be
// specialized before its first use instantiates it.
template <>
struct Reflect<proto::TimeWire> {
  using T = proto::TimeWire;
  static constexpr std::string_view kName = "Timestamp";
  static constexpr std::string_view kFile = meta::v1::kProtoFile;
  // The numbers identify the fields in the encoded bytes, so changing one makes existing data
  // unreadable or read wrongly.
  static constexpr auto kFields =
      std::tuple{Field{&T::seconds, {.name = "Seconds", .number = 1, .proto_always = true}},
                 Field{&T::nanos, {.name = "Nanos", .number = 2, .proto_always = true}}};
};

template <>
struct Reflect<proto::QuantityWire> {
  using T = proto::QuantityWire;
  static constexpr std::string_view kName = "Quantity";
  static constexpr std::string_view kFile = proto::kQuantityProtoFile;
  static constexpr auto kFields = std::tuple{Field{&T::string, {.name = "String", .number = 1}}};
};

template <>
struct Reflect<proto::IntOrStringWire> {
  using T = proto::IntOrStringWire;
  static constexpr std::string_view kName = "IntOrString";
  static constexpr std::string_view kFile = proto::kIntOrStringProtoFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::type, {.name = "Type", .number = 1, .proto_always = true}},
                 Field{&T::int_val, {.name = "IntVal", .number = 2, .proto_always = true}},
                 Field{&T::str_val, {.name = "StrVal", .number = 3, .proto_always = true}}};
};

}  // namespace tessaly::record

TESSALY_RECORD_PROTO_INSTANTIATE(tessaly::meta::v1::TypeMeta);
TESSALY_RECORD_PROTO_INSTANTIATE(tessaly::meta::v1::OwnerReference);
TESSALY_RECORD_PROTO_INSTANTIATE(tessaly::meta::v1::ObjectMeta);
TESSALY_RECORD_PROTO_INSTANTIATE(tessaly::meta::v1::ListMeta);

namespace tessaly::proto {
namespace {

TimeWire ToWire(const meta::v1::Time& v) { return {v.UnixSeconds(), v.Nanos()}; }

// Sends the canonical text, so a quantity read as "1.5e3" goes out as "1500".
QuantityWire ToWire(const meta::v1::Quantity& v) { return {v.String()}; }

IntOrStringWire ToWire(const meta::v1::IntOrString& v) {
  return {static_cast<std::int64_t>(v.type), v.int_val, v.str_val};
}

}  // namespace

// The zero time has an empty payload. Size, Write and Read must agree on this, since Read turns an
// empty payload back into the zero time.
std::size_t Codec<meta::v1::Time>::Size(const meta::v1::Time& v) {
  return v.IsZero() ? 0 : SizeRecord(ToWire(v));
}

bool Codec<meta::v1::Time>::Write(Writer& w, const meta::v1::Time& v) {
  return v.IsZero() || WriteRecord(w, ToWire(v));
}

Error Codec<meta::v1::Time>::Read(std::string_view payload, meta::v1::Time& v) {
  if (payload.empty()) {
    v = meta::v1::Time();
    return {};
  }
  TimeWire wire;
  // Decoding into a local struct leaves v untouched when the payload is malformed.
  if (Error err = ReadRecord(payload, wire, 0)) return err;
  // Nanoseconds outside a second carry into the seconds; refuse a carry that cannot be held.
  const std::int64_t carry = wire.nanos / 1000000000 - (wire.nanos % 1000000000 < 0 ? 1 : 0);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The carry equals what Time::Unix will add to the seconds: 1500000000 ns gives 1 and -1 ns
  // gives -1. The limits are moved by the carry instead of adding it to the seconds, so the test
  // itself cannot overflow.
  if ((carry > 0 && wire.seconds > kMax - carry) || (carry < 0 && wire.seconds < kMin - carry)) {
    return Errorf("proto: Timestamp: %d seconds and %d nanoseconds are out of range", wire.seconds,
                  wire.nanos);
  }
  v = meta::v1::Time::Unix(wire.seconds, wire.nanos);
  return {};
}

std::size_t Codec<meta::v1::Quantity>::Size(const meta::v1::Quantity& v) {
  return SizeRecord(ToWire(v));
}

bool Codec<meta::v1::Quantity>::Write(Writer& w, const meta::v1::Quantity& v) {
  return WriteRecord(w, ToWire(v));
}

Error Codec<meta::v1::Quantity>::Read(std::string_view payload, meta::v1::Quantity& v) {
  QuantityWire wire;
  if (Error err = ReadRecord(payload, wire, 0)) return err;
  if (!wire.string.has_value()) return {};  // no text: the value stays as it was
  auto parsed = meta::v1::Quantity::Parse(*wire.string);
  // Parse's own error is passed on, and v keeps its value.
  if (!parsed) return parsed.error();
  v = std::move(*parsed);
  return {};
}

std::size_t Codec<meta::v1::IntOrString>::Size(const meta::v1::IntOrString& v) {
  return SizeRecord(ToWire(v));
}

bool Codec<meta::v1::IntOrString>::Write(Writer& w, const meta::v1::IntOrString& v) {
  return WriteRecord(w, ToWire(v));
}

Error Codec<meta::v1::IntOrString>::Read(std::string_view payload, meta::v1::IntOrString& v) {
  IntOrStringWire wire = ToWire(v);  // fields the payload lacks keep their values
  // The error is held until the end, so v receives whatever was decoded even on failure, unlike
  // the Time and Quantity readers, which leave v alone.
  Error err = ReadRecord(payload, wire, 0);
  v.type = static_cast<meta::v1::IntOrString::Type>(wire.type);
  v.int_val = wire.int_val;
  v.str_val = std::move(wire.str_val);
  return err;
}

}  // namespace tessaly::proto
