/*
 * Pins down the exact bytes and error texts of the meta types' protobuf form. Values go through
 * Marshal and are compared as hex, and Unmarshal brings them back for comparison with what went
 * in. Marshal and Unmarshal accept only records, so a small local record carries the three value
 * types through their codecs. Its field table is defined here, which is why the engine's templates
 * are included to instantiate it.
 */
#include "apis/proto/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

#include "apis/proto/proto_impl.h"
#include "apis/proto/test_util.h"

namespace tessaly::proto {
namespace {

using meta::v1::IntOrString;
using meta::v1::ObjectMeta;
using meta::v1::OwnerReference;
using meta::v1::Quantity;
using meta::v1::Time;
using meta::v1::TypeMeta;
using testing::Hex;
using testing::Q;

struct Holder {
  record::Opt<Quantity> quantity;
  Time time;
  IntOrString port;
};

}  // namespace
}  // namespace tessaly::proto

// A specialisation must stand in a namespace that encloses its template, so both namespaces are
// closed above and reopened below. It must also precede the first use of Holder as a record.
template <>
struct tessaly::record::Reflect<tessaly::proto::Holder> {
  using T = tessaly::proto::Holder;
  static constexpr std::string_view kName = "Holder";
  static constexpr std::string_view kFile = "test/holder.proto";
  static constexpr auto kFields = std::tuple{Field{&T::quantity, {.name = "Quantity", .number = 1}},
                                             Field{&T::time, {.name = "Time", .number = 2}},
                                             Field{&T::port, {.name = "Port", .number = 3}}};
};

namespace tessaly::proto {
namespace {

template <class T>
std::string Encode(const T& v) {
  auto bytes = Marshal(v);
  // On failure the test goes on with an empty string, so a failed encoding also shows up in the
  // caller's comparison.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  return bytes ? *bytes : std::string();
}

TEST(ProtoMeta, EmptyMetadataWritesItsTexts) {
  EXPECT_EQ(Hex(Encode(TypeMeta{})), "0a 00 12 00");
  // 38 00 is field 7 as a varint 0, and 42 00 is field 8 as an empty message; absent optional
  // fields, lists and maps add nothing.
  EXPECT_EQ(Hex(Encode(ObjectMeta{})), "0a 00 12 00 1a 00 22 00 2a 00 32 00 38 00 42 00");
  EXPECT_EQ(Hex(Encode(meta::v1::ListMeta{})), "0a 00 12 00 1a 00");
  EXPECT_EQ(Hex(Encode(TypeMeta{.kind = "Pod", .api_version = "v1"})),
            "0a 03 50 6f 64 12 02 76 31");
}

TEST(ProtoMeta, ValueTypes) {
  Holder h;
  // The absent quantity leaves no field 1, while the time and port held by value are written even
  // when empty.
  EXPECT_EQ(Hex(Encode(h)), "12 00 1a 06 08 00 10 00 1a 00");
  h.quantity = Q("0.5");
  h.time = Time::Unix(1, 5);
  h.port = IntOrString::FromString("http");
  EXPECT_EQ(Hex(Encode(h)),
            "0a 06 0a 04 35 30 30 6d 12 04 08 01 10 05 1a 0a 08 01 10 00 1a 04 68 74 74 70");
  Holder back;
  ASSERT_FALSE(Unmarshal(Encode(h), back));
  EXPECT_EQ(back.quantity->String(), "500m");
  EXPECT_EQ(back.time, Time::Unix(1, 5));
  EXPECT_EQ(back.port, IntOrString::FromString("http"));

  // An empty Time message is the zero time; a present empty quantity message is zero.
  Holder z;
  z.time = Time::Unix(9);
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  ASSERT_FALSE(Unmarshal(std::string("\x0a\x00\x12\x00", 4), z));
  EXPECT_TRUE(z.time.IsZero());
  ASSERT_TRUE(z.quantity.has_value());
  EXPECT_EQ(z.quantity->String(), "0");
}

TEST(ProtoMeta, ValueTypeErrors) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The fourth case holds the largest int64 and int32: 1 + 9 bytes of seconds and 1 + 5 of nanos
  // make the length 0x10. The last announces a 5-byte text with no bytes left.
  const Case cases[] = {
      {std::string("\x0a\x03\x0a\x01x", 5), "quantities must be a number with an optional suffix"},
      {std::string("\x0a\x02\x08\x01", 4), "proto: wrong wireType = 0 for field String"},
      {std::string("\x12\x02\x0a\x00", 4), "proto: wrong wireType = 2 for field Seconds"},
      {std::string("\x12\x10\x08\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x10\xff\xff\xff\xff\x07", 18),
       "proto: Timestamp: 9223372036854775807 seconds and 2147483647 nanoseconds are out of range"},
      {std::string("\x1a\x02\x1a\x05", 4), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Holder h;
    Error err = Unmarshal(c.bytes, h);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
  }
}

TEST(ProtoMeta, ObjectMetaRoundTrip) {
  ObjectMeta m;
  m.name = "a";
  m.namespace_ = "ns";
  m.uid = "u-1";
  m.generation = 3;
  m.creation_timestamp = Time::Unix(1700000000);
  m.deletion_timestamp = Time::Unix(1700000100, 7);
  m.deletion_grace_period_seconds = 0;
  m.labels = {{"b", ""}, {"a", "1"}};
  m.annotations = {{"x", "y"}};
  m.owner_references.push_back(OwnerReference{
      .api_version = "v1", .kind = "K", .name = "o", .uid = "u", .controller = true});
  // The empty finalizer must survive, because list elements are written even when empty.
  m.finalizers = {"f", ""};
  ObjectMeta back;
  ASSERT_FALSE(Unmarshal(Encode(m), back));
  EXPECT_EQ(back, m);
  // The owner reference in its published numbering: kind 1, name 3, uid 4, apiVersion 5,
  // controller 6.
  EXPECT_EQ(Hex(Encode(m.owner_references[0])), "0a 01 4b 1a 01 6f 22 01 75 2a 02 76 31 30 01");
}

}  // namespace
}  // namespace tessaly::proto
