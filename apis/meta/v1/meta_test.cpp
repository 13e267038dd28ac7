/*
 * Checks the metadata types through their JSON form: kept unknown keys, what empty values write,
 * and the parsing of times, quantities and integer-or-text values. Most cases read or build a
 * value and compare the written text exactly, so the order of keys counts. A small record local to
 * the tests, with a field table of its own, carries the value types that ObjectMeta does not use.
 */
#include "apis/meta/v1/meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/record/json_impl.h"

namespace tessaly::meta::v1 {
namespace {

namespace json = record::json;

// The input has its labels out of order and an unknown key with spaces before the owner
// references, so the output shows what is reordered and what is kept.
TEST(ObjectMeta, UnknownKeysSurviveReadModifyWrite) {
  const std::string in =
      R"({"name":"a","namespace":"ns","uid":"u1","resourceVersion":"7","generation":3,)"
      R"("creationTimestamp":"2024-05-01T10:00:00Z","labels":{"b":"2","a":"1"},)"
      R"("managedFields":[{"manager":"kubectl","fieldsV1":{"f:metadata":{}}}],)"
      R"("futureField":{"x" : [1, 2]},"ownerReferences":[{"apiVersion":"v1","kind":"Pod",)"
      R"("name":"p","uid":"u2","controller":true}]})";
  ObjectMeta m;
  ASSERT_FALSE(json::Unmarshal(in, m));
  EXPECT_EQ(m.namespace_, "ns");
  EXPECT_EQ(m.generation, 3);
  EXPECT_EQ(m.creation_timestamp.Rfc3339(), "2024-05-01T10:00:00Z");
  ASSERT_EQ(m.owner_references.size(), 1u);
  EXPECT_EQ(m.owner_references[0].controller, std::optional<bool>(true));
  // The two are managedFields and futureField; the other keys have members of their own.
  EXPECT_EQ(m.unknown_fields.size(), 2u);

  m.labels["c"] = "3";
  auto out = json::Marshal(m);
  ASSERT_TRUE(out.has_value());
  // Known keys come first in table order, so ownerReferences moves ahead of the unknown ones,
  // which follow sorted. The writer also drops the spaces inside futureField.
  EXPECT_EQ(*out,
            R"({"name":"a","namespace":"ns","uid":"u1","resourceVersion":"7","generation":3,)"
            R"("creationTimestamp":"2024-05-01T10:00:00Z","labels":{"a":"1","b":"2","c":"3"},)"
            R"("ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"p","uid":"u2",)"
            R"("controller":true}],"futureField":{"x":[1,2]},)"
            R"("managedFields":[{"manager":"kubectl","fieldsV1":{"f:metadata":{}}}]})");

  // Edits a raw value, a map and a list element of the copy to show that none of them is shared.
  // The kept text in the source still has its spaces, because they are removed on writing and not
  // on reading.
  ObjectMeta copy = m;
  copy.unknown_fields["futureField"].Assign("1");
  copy.labels.clear();
  copy.owner_references[0].name = "q";
  EXPECT_EQ(m.unknown_fields.at("futureField").view(), R"({"x" : [1, 2]})");
  EXPECT_EQ(m.labels.size(), 3u);
  EXPECT_EQ(m.owner_references[0].name, "p");
}

TEST(ObjectMeta, PublishedEmptyForms) {
  // The zero creation time is written as null; the owner reference's four texts always.
  EXPECT_EQ(json::Marshal(ObjectMeta{}).value(), R"({"creationTimestamp":null})");
  EXPECT_EQ(json::Marshal(OwnerReference{}).value(),
            R"({"apiVersion":"","kind":"","name":"","uid":""})");
  EXPECT_EQ(json::Marshal(TypeMeta{}).value(), "{}");
  EXPECT_EQ(json::Marshal(TypeMeta{"Pod", "v1"}).value(), R"({"kind":"Pod","apiVersion":"v1"})");
  ListMeta l;
  l.continue_ = "c";
  // Zero is set on purpose: an optional that holds 0 must be written, whereas a plain zero number
  // such as generation is left out.
  l.remaining_item_count = 0;
  EXPECT_EQ(json::Marshal(l).value(), R"({"continue":"c","remainingItemCount":0})");

  ObjectMeta m;
  // The epoch is not the zero Time, which is the start of year 1, so it counts as a real value.
  m.deletion_timestamp = Time::Unix(0);
  m.deletion_grace_period_seconds = 30;
  EXPECT_EQ(json::Marshal(m).value(),
            R"({"creationTimestamp":null,"deletionTimestamp":"1970-01-01T00:00:00Z",)"
            R"("deletionGracePeriodSeconds":30})");
}

TEST(Time, Rfc3339) {
  struct Case {
    std::string in;
    std::string out;  // empty: rejected
  };
  // Offsets are converted to UTC: 12:30 at +02:30 is 10:00Z, and 00:30 at -01:00 is 01:30Z.
  // Fractions are accepted but not printed. The rejected inputs have a day missing from that year,
  // a space for the T, hour 24, no zone, a dot without digits, and trailing text.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00+02:30", "2024-05-01T10:00:00Z"},
      {"2024-01-01T00:30:00-01:00", "2024-01-01T01:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-01 10:00:00Z", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2024-05-01T10:00:00", ""},
      {"2024-05-01T10:00:00.Z", ""},
      {"2024-05-01T10:00:00Zx", ""},
  };
  for (const Case& c : cases) {
    auto t = Time::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(t.has_value()) << c.in;
    } else {
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(t->Rfc3339(), c.out) << c.in;
    }
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  // The fraction is kept in the value even though Rfc3339 prints whole seconds: .5 becomes
  // 500000000 nanoseconds.
  EXPECT_EQ(Time::Parse("2024-05-01T10:00:00.5Z")->Nanos(), 500000000);

  ObjectMeta m;
  EXPECT_EQ(json::Unmarshal(R"({"creationTimestamp":"yesterday"})", m).Message(),
            "json: cannot decode field ObjectMeta.creationTimestamp: invalid RFC 3339 time "
            "\"yesterday\"");
  // Starts from a non-zero time so that the check proves null clears the field, rather than
  // leaving it untouched.
  m.creation_timestamp = Time::Unix(5);
  ASSERT_FALSE(json::Unmarshal(R"({"creationTimestamp":null})", m));
  EXPECT_TRUE(m.creation_timestamp.IsZero());
}

// Holds a quantity by value and one as an optional, so the tests can show the difference: zero is
// written as "0", an empty optional is left out.
struct Holder {
  Quantity q;
  record::Opt<Quantity> opt;
  IntOrString port;
};

}  // namespace
}  // namespace tessaly::meta::v1

// A specialization must stand in a namespace that encloses the template, so the test's namespaces
// are closed before this and opened again after it.
template <>
struct tessaly::record::Reflect<tessaly::meta::v1::Holder> {
  using T = tessaly::meta::v1::Holder;
  static constexpr std::string_view kName = "Holder";
  static constexpr auto kFields =
      std::tuple{Field{&T::q, {"Q", "q", 1}}, Field{&T::opt, {"Opt", "opt", 2}},
                 Field{&T::port, {"Port", "port", 3}}};
};

namespace tessaly::meta::v1 {
namespace {

TEST(Quantity, JsonForm) {
  Holder h;
  // Surrounding spaces are ignored and the quantity takes its shortest form: 1024Mi is 1024 times
  // 2^20, or 2^30, hence 1Gi. A bare number is accepted too, but is written back as a string.
  ASSERT_FALSE(json::Unmarshal(R"({"q":" 1024Mi ","opt":2,"port":"http"})", h));
  EXPECT_EQ(h.q.String(), "1Gi");
  EXPECT_EQ(h.opt->String(), "2");
  EXPECT_EQ(h.port, IntOrString::FromString("http"));
  EXPECT_EQ(json::Marshal(h).value(), R"({"q":"1Gi","opt":"2","port":"http"})");

  // Reuses the filled holder, so the nulls must clear old values, and port must switch from the
  // text form to the integer.
  ASSERT_FALSE(json::Unmarshal(R"({"q":null,"opt":null,"port":8080})", h));
  EXPECT_TRUE(h.q.IsZero());
  EXPECT_FALSE(h.opt.has_value());
  EXPECT_EQ(json::Marshal(h).value(), R"({"q":"0","port":8080})");

  EXPECT_EQ(json::Unmarshal(R"({"q":"1Kk"})", h).Message(),
            "json: cannot decode field Holder.q: unable to parse quantity's suffix");
  EXPECT_EQ(json::Unmarshal(R"({"q":true})", h).Message(),
            "json: cannot decode bool into field Holder.q of type Quantity");
  // Anything but a string goes to the integer reader, so the message names int32 and not
  // IntOrString.
  EXPECT_EQ(json::Unmarshal(R"({"port":1.5})", h).Message(),
            "json: cannot decode number 1.5 into field Holder.port of type int32");
}

}  // namespace
}  // namespace tessaly::meta::v1
