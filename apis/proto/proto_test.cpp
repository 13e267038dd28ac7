/*
 * Checks the protobuf codec against exact wire bytes and exact error texts, using a set of small
 * test records. A case fills a record, encodes it through Encode and compares the bytes as hex;
 * decode cases turn hex into bytes with Bin and pass them to Unmarshal. A specialised Codec for
 * Amount stands in for a hand-written message and shares the read helpers with the generic path.
 * Unmarshal merges into the record it is given, so most cases start from a fresh one and the merge
 * cases start from a filled one. An Error converts to true on failure, which is why a successful
 * decode is asserted with ASSERT_FALSE.
 */
#include "apis/proto/proto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "apis/proto/proto_impl.h"
#include "apis/proto/test_records.h"
#include "apis/proto/test_util.h"

namespace tessaly::proto {

// The custom message of the tests: field 1 holds the text, always written.
template <>
struct Codec<testrec::Amount> {
  // Size must equal the number of bytes Write puts. For "10m" that is 0a 03 31 30 6d, five bytes,
  // and the enclosing record writes this 05 as the length in front of the message.
  static std::size_t Size(const testrec::Amount& v) { return DelimitedSize(v.String().size()); }
  static bool Write(Writer& w, const testrec::Amount& v) { return w.PutDelimited(1, v.String()); }
  // Walks the payload field by field. A repeated field 1 overwrites the text, so the last one
  // counts, and an empty payload leaves the text as it was.
  static Error Read(std::string_view payload, testrec::Amount& v) {
    std::size_t pos = 0;
    while (pos < payload.size()) {
      const std::size_t start = pos;
      std::uint64_t key = 0;
      if (Error err = ReadVarint(payload, pos, key, "test/amount.proto")) return err;
      // 0x0a is field 1 with wire type 2: (1 << 3) | 2. Field 1 with another wire type has a
      // different key and is skipped like an unknown field.
      if (key == 0x0a) {
        std::size_t end = 0;
        if (Error err = ReadLength(payload, pos, end, "test/amount.proto")) return err;
        v.text.assign(payload.substr(pos, end - pos));
        pos = end;
      } else {
        // SkipField is handed the position of the key, not the one after it, so the position goes
        // back to where this field began.
        pos = start;
        if (Error err = SkipField(payload, pos, "test/amount.proto")) return err;
      }
    }
    // The check runs on the final text once the loop is done. It gives the tests an error raised
    // by the message itself rather than by the wire format.
    if (v.text == "bad") return Error::New("quantities must match the regular expression");
    return {};
  }
};

namespace {

using record::Bytes;
using record::Opt;
using record::RawJson;
using testing::Bin;
using testing::Hex;
using testrec::EndpointsGrouped;
using testrec::ExtensionEntry;
using testrec::KeyValue;
using testrec::NodeFlag;
using testrec::OwnedValue;
using testrec::ProtoPort;
using testrec::SizingRange;
using testrec::TopologyQuery;
using testrec::TypeMeta;
using testrec::Wide;

// Marshals a record and also checks that Size predicts the length of the result, so the tests that
// encode through here cover both.
template <class T>
std::string Encode(const T& v) {
  auto bytes = Marshal(v);
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds bytes.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  if (!bytes) return {};
  EXPECT_EQ(bytes->size(), Size(v));
  return *bytes;
}

// Returns the error text of decoding into a fresh record. Success gives "<ok>", so an input that
// decodes unexpectedly shows up as a plain mismatch.
template <class T>
std::string DecodeError(std::string_view hex) {
  T v;
  Error err = Unmarshal(Bin(hex), v);
  return err ? err.Message() : "<ok>";
}

// The value is JSON source text, so a JSON string needs its own quotes: "\"a\"" is the three bytes
// 22 61 22.
KeyValue Kv(std::string key, std::string_view value) {
  return KeyValue{.key = std::move(key), .value = RawJson(value)};
}

TEST(ProtoEncode, EmptyRecordsAndPresence) {
  // An empty record has no bytes; records held by value are written even when empty; a present
  // empty optional record is its key and a zero length.
  EXPECT_EQ(Size(KeyValue{}), 0U);
  EXPECT_EQ(Hex(Encode(KeyValue{})), "");
  EXPECT_EQ(Hex(Encode(NodeFlag{})), "0a 00");
  EXPECT_EQ(Hex(Encode(SizingRange{})), "");
  Wide w;
  // TypeMeta writes both of its texts even when they are empty, hence 7a 04 followed by 0a 00 12
  // 00.
  EXPECT_EQ(Hex(Encode(w)), "0a 00 52 00 7a 04 0a 00 12 00");  // status, range, proto2 TypeMeta
  w.child.emplace();
  // The child is field 16, whose key (16 << 3) | 2 = 130 no longer fits in seven bits and takes
  // two bytes, 82 01. The length 0a covers the ten bytes of an empty Wide.
  EXPECT_EQ(Hex(Encode(w)), "0a 00 52 00 7a 04 0a 00 12 00 82 01 0a 0a 00 52 00 7a 04 0a 00 12 00");
}

// Each case sets a few fields of a Wide and lists the complete encoding, so a field written by
// mistake fails the case as well.
TEST(ProtoEncode, FieldKinds) {
  struct Case {
    std::string name;
    std::string want;
    Wide value;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string want, auto fill) {
    Case c{std::move(name), std::move(want), Wide{}};
    fill(c.value);
    cases.push_back(std::move(c));
  };
  // Bytes of fields 10 and 15, which an otherwise empty Wide writes after the lower fields. Cases
  // that set a field between the two, such as 11 (5a) or 13 (6a), spell out the whole encoding
  // instead.
  const std::string tail = "52 00 7a 04 0a 00 12 00";
  add("texts of the flattened status", "0a 07 0a 02 6f 6b 12 01 78 " + tail, [](Wide& v) {
    v.phase = "ok";
    v.reason = "x";
  });
  add("bool true", "0a 00 10 01 " + tail, [](Wide& v) { v.flag = true; });
  // -1 is sent as its 64-bit two's complement: nine groups of seven set bits and one last bit,
  // which makes nine ff and a 01.
  add("negative int64", "0a 00 18 ff ff ff ff ff ff ff ff ff 01 " + tail,
      [](Wide& v) { v.big = -1; });
  add("uint64 max", "0a 00 20 ff ff ff ff ff ff ff ff ff 01 " + tail,
      [](Wide& v) { v.huge = UINT64_MAX; });
  add("present optional scalar 0", "0a 00 28 00 " + tail, [](Wide& v) { v.maybe = 0; });
  // The explicit length 2 is needed because the first byte is zero and would otherwise end the
  // literal at once.
  add("bytes", "0a 00 4a 02 00 ff " + tail,
      [](Wide& v) { v.blob = Bytes(std::string("\0\xff", 2)); });
  add("present empty bytes left out", "0a 00 " + tail,
      [](Wide& v) { v.blob = Bytes(std::string_view()); });
  // "b" is inserted before "a", yet the entry for "a" comes first in the output. Its empty value
  // is still written as 12 00.
  add("map of texts in key order, empty value written",
      "0a 00 3a 05 0a 01 61 12 00 3a 06 0a 01 62 12 01 31 " + tail, [](Wide& v) {
        v.labels["b"] = "1";
        v.labels["a"] = "";
      });
  // The null "n" is an entry of three bytes without field 2; the present but empty "p" adds 12 00.
  // That difference lets a decoder tell the two apart.
  add("map of optional records: a null value is the key alone",
      "0a 00 32 03 0a 01 6e 32 05 0a 01 70 12 00 " + tail, [](Wide& v) {
        v.owned["n"] = Opt<OwnedValue>();
        v.owned["p"] = OwnedValue{};
      });
  add("map of records by value: empty value written", "0a 00 42 05 0a 01 67 12 00 " + tail,
      [](Wide& v) { v.groups["g"] = EndpointsGrouped{}; });
  add("custom message", "0a 00 52 00 5a 05 0a 03 31 30 6d 7a 04 0a 00 12 00",
      [](Wide& v) { v.amount = testrec::Amount{"10m"}; });
  add("absent JSON-held value", "0a 00 " + tail, [](Wide& v) { v.spec.reset(); });
  // The second port has nothing to write but still takes 6a 00, since dropping it would shorten
  // the list.
  add("list of records by value", "0a 00 52 00 6a 02 18 01 6a 00 7a 04 0a 00 12 00", [](Wide& v) {
    v.ports = {ProtoPort{.port = 1}, ProtoPort{}};
  });
  add("TypeMeta texts", "0a 00 52 00 7a 07 0a 01 4b 12 02 76 31", [](Wide& v) {
    v.meta.kind = "K";
    v.meta.api_version = "v1";
  });
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Encode(c.value)), c.want) << c.name;
    Wide back;
    ASSERT_FALSE(Unmarshal(Encode(c.value), back)) << c.name;
    // The round trip compares bytes, not records, because a present empty blob is left out of the
    // encoding and cannot come back as present.
    EXPECT_EQ(Hex(Encode(back)), c.want) << c.name << ": decoded again";
  }
}

// A negative port is widened to 64 bits before it is written, so it costs ten bytes after the key.
// Decoding has to cut it back to -1.
TEST(ProtoEncode, SignedPortTakesTenBytes) {
  ProtoPort p{.port = -1};
  EXPECT_EQ(Hex(Encode(p)), "18 ff ff ff ff ff ff ff ff ff 01");
  ProtoPort back;
  ASSERT_FALSE(Unmarshal(Encode(p), back));
  EXPECT_EQ(back.port, -1);
}

// A null element has no form of its own on the wire: it is written as an empty record, 0a 00, and
// comes back present. The list keeps its length but not the null.
TEST(ProtoEncode, ListOfOptionalRecordsWithNull) {
  EndpointsGrouped g;
  g.ports.emplace_back(ProtoPort{.name = "a"});
  g.ports.emplace_back();
  g.ports.emplace_back(ProtoPort{.port = 2});
  EXPECT_EQ(Size(g), 5U + 2U + 4U);
  EXPECT_EQ(Hex(Encode(g)), "0a 03 0a 01 61 0a 00 0a 02 18 02");
  EndpointsGrouped back;
  ASSERT_FALSE(Unmarshal(Encode(g), back));
  ASSERT_EQ(back.ports.size(), 3U);
  for (const auto& port : back.ports) EXPECT_TRUE(port.has_value());
  EXPECT_EQ(*back.ports[1], ProtoPort{});
}

// Fields come out in number order: name 1, flags 2, format 3, group_by 4. The empty second group
// ends the output as 22 00; without it the decoded list would have one element and differ from q.
TEST(ProtoEncode, ListOfTextsKeepsEmptyElements) {
  TopologyQuery q{.name = "db", .format = "dict", .group_by = {"zone", ""}};
  q.flags.emplace_back(Kv("tier", "\"a\""));
  EXPECT_EQ(
      Hex(Encode(q)),
      "0a 02 64 62 12 0b 0a 04 74 69 65 72 12 03 22 61 22 1a 04 64 69 63 74 22 04 7a 6f 6e 65 "
      "22 00");
  TopologyQuery back;
  ASSERT_FALSE(Unmarshal(Encode(q), back));
  EXPECT_EQ(back, q);
}

// Unlike the map of texts in Wide, this map writes no field 2 for an empty value. Decoding an
// entry without field 2 gives a present, empty value, so the record still survives the round trip.
TEST(ProtoEncode, ExtensionValuesEmptyValueIsKeyOnly) {
  ExtensionEntry e;
  e.values["b"] = RawJson(std::string_view("1"));
  e.values["a"] = RawJson(std::string_view());
  EXPECT_EQ(Hex(Encode(e)), "0a 03 0a 01 61 0a 06 0a 01 62 12 01 31");
  ExtensionEntry back;
  ASSERT_FALSE(Unmarshal(Encode(e), back));
  ASSERT_TRUE(back.values.contains("a"));
  EXPECT_TRUE(back.values["a"].present());
  EXPECT_TRUE(back.values["a"].empty());
  EXPECT_EQ(back, e);
}

TEST(ProtoEncode, BufferTooSmallIsAnError) {
  const KeyValue kv = Kv("key", "true");
  const std::size_t n = Size(kv);
  // Three spare bytes with a recognisable pattern, so that a write in front of the encoded record
  // becomes visible.
  std::string buf(n + 3, '\x55');
  // Sized writing ends at the buffer's end and leaves the front alone.
  auto written = MarshalToSizedBuffer(kv, std::span<char>(buf.data(), buf.size()));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, n);
  EXPECT_EQ(buf.substr(0, 3), "\x55\x55\x55");
  EXPECT_EQ(buf.substr(3), Encode(kv));
  // MarshalTo writes at the front.
  std::string front(n + 2, '\0');
  auto at_front = MarshalTo(kv, std::span<char>(front.data(), front.size()));
  ASSERT_TRUE(at_front.has_value());
  EXPECT_EQ(front.substr(0, n), Encode(kv));
  // n is 11 here: 0a 03 and "key" make five bytes, 12 04 and "true" six. The sizes tried are
  // therefore 0, 1 and 10, the last one byte short.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, n - 1}) {
    // A heap buffer of exactly that size: a write in front of it would be caught by the sanitizer.
    std::vector<char> small(size);
    auto sized = MarshalToSizedBuffer(kv, std::span<char>(small.data(), small.size()));
    ASSERT_FALSE(sized.has_value()) << size;
    EXPECT_EQ(sized.error().Message(),
              Sprintf("proto: buffer of %d bytes too small for KeyValue", size));
    auto to = MarshalTo(kv, std::span<char>(small.data(), small.size()));
    ASSERT_FALSE(to.has_value());
    // MarshalTo also reports the number of bytes needed, which MarshalToSizedBuffer leaves out of
    // its message.
    EXPECT_EQ(
        to.error().Message(),
        Sprintf("proto: buffer of %d bytes too small for KeyValue: %d bytes needed", size, n));
  }
}

// A set Spec makes the encoding fail, while an absent one is simply not written, as the "absent
// JSON-held value" case shows.
TEST(ProtoEncode, JsonHeldValueIsRefusedBothWays) {
  Wide w;
  w.spec.emplace();
  w.spec->MutableObject();
  auto bytes = Marshal(w);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(),
            "proto: field Spec of Wide has no protobuf form: it is exchanged as JSON only");
  // Nested: the error of the nested encoder comes up unchanged.
  Wide outer;
  outer.children["x"] = std::move(w);
  auto nested = Marshal(outer);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(),
            "proto: field Spec of Wide has no protobuf form: it is exchanged as JSON only");
  // 62 is field 12 with wire type 2. The field is refused by its number, even with a length of
  // zero.
  EXPECT_EQ(DecodeError<Wide>("62 00"),
            "proto: field Spec of Wide has no protobuf form: it is exchanged as JSON only");
}

TEST(ProtoDecode, ErrorTexts) {
  struct Case {
    std::string hex;
    std::string want;
  };
  // The key f8 ff ff ff 7f is the number 0x7fffffff8; shifted right by three it is 0xffffffff,
  // which reads as field -1 in 32 bits. Lengths fail in two ways: 2^63 (nine 80 and 01) is
  // negative as a signed number, and 2^63 - 1 (eight ff and 7f) passes the limit once the position
  // is added. 2^62 - 1 (ending in 3f) does neither and is just longer than the input.
  const std::vector<Case> cases = {
      {"02", "proto: KeyValue: illegal tag 0 (wire type 2)"},
      {"04", "proto: KeyValue: wiretype end group for non-group"},
      {"0c", "proto: KeyValue: wiretype end group for non-group"},
      {"f8 ff ff ff 7f", "proto: KeyValue: illegal tag -1 (wire type 0)"},
      {"08 01", "proto: wrong wireType = 0 for field Key"},
      {"15 00 00 00 00", "proto: wrong wireType = 5 for field Value"},
      {"ff ff ff ff ff ff ff ff ff ff", "proto: integer overflow"},
      {"ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
      {"0a ff ff ff ff ff ff ff ff ff ff", "proto: integer overflow"},
      {"ff", "unexpected EOF"},
      {"0a", "unexpected EOF"},
      {"0a 80", "unexpected EOF"},
      {"0a 05 61 62", "unexpected EOF"},
      {"0a 80 80 80 80 80 80 80 80 80 01", "proto: negative length found during unmarshaling"},
      {"0a ff ff ff ff ff ff ff ff 7f", "proto: negative length found during unmarshaling"},
      {"0a ff ff ff ff ff ff ff ff 3f", "unexpected EOF"},
      {"1a 00 0a ff ff ff ff ff ff ff ff 7f", "proto: negative length found during unmarshaling"},
      // Unknown fields: groups are skipped whole, wire types 6 and 7 are illegal.
      {"1e", "proto: illegal wireType 6"},
      {"1f", "proto: illegal wireType 7"},
      {"1b 08 01", "unexpected EOF"},
      {"19 00 00", "unexpected EOF"},
      {"1d 00 00 00", "unexpected EOF"},
      {"1a 05 00", "unexpected EOF"},
      {"1a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling"},
      {"18 ff ff ff ff ff ff ff ff ff ff", "proto: integer overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError<KeyValue>(c.hex), c.want) << c.hex;
  // A group end inside a skipped group that has not started, and one in a map entry.
  EXPECT_EQ(DecodeError<ExtensionEntry>("0a 01 1c"), "proto: unexpected end of group");
  // The lengths in these three entries run past the end of the entry: in the first, a key of five
  // bytes is announced and one is there.
  EXPECT_EQ(DecodeError<ExtensionEntry>("0a 03 0a 05 61"), "unexpected EOF");
  EXPECT_EQ(DecodeError<ExtensionEntry>("0a 04 12 05 31 32"), "unexpected EOF");
  EXPECT_EQ(DecodeError<ExtensionEntry>("0a 03 1a 05 00"), "unexpected EOF");
  // Embedded records are named by their type, nested errors come up unchanged.
  EXPECT_EQ(DecodeError<NodeFlag>("08 00"), "proto: wrong wireType = 0 for field KeyValue");
  EXPECT_EQ(DecodeError<NodeFlag>("0a 01 02"), "proto: KeyValue: illegal tag 0 (wire type 2)");
  EXPECT_EQ(DecodeError<Wide>("12 00"), "proto: wrong wireType = 2 for field Flag");
  // 5a is the Amount, and 62 61 64 spells "bad", which its Codec refuses after reading it.
  EXPECT_EQ(DecodeError<Wide>("5a 05 0a 03 62 61 64"),
            "quantities must match the regular expression");
}

TEST(ProtoDecode, SkipsUnknownFieldsAndDropsThem) {
  // Field 3 unknown to KeyValue in every wire type, groups with nested groups included.
  const std::string known = "0a 01 6b 12 01 31";
  // The keys 18, 19, 1a, 1d and 1b are field 3 with wire types 0, 1, 2, 5 and 3. In 1b 08 01 23 24
  // 1c, group 3 holds a varint and an empty group 4 (23 24), so skipping has to track the nesting
  // to find the right end, 1c.
  for (std::string unknown : {"18 96 01", "19 01 02 03 04 05 06 07 08", "1a 02 61 62",
                              "1d 01 02 03 04", "1b 08 01 23 24 1c", "1b 1c"}) {
    KeyValue v;
    // The unknown field stands both before and after the known ones, so the position must be right
    // after the skip in both places.
    ASSERT_FALSE(Unmarshal(Bin(unknown + " " + known + " " + unknown), v)) << unknown;
    EXPECT_EQ(v, Kv("k", "1")) << unknown;
    EXPECT_EQ(Hex(Encode(v)), known);
  }
  // A NodeFlag's field 2 is not its own.
  NodeFlag f;
  ASSERT_FALSE(Unmarshal(Bin("12 01 61 1a 05 6c 61 62 65 6c"), f));
  EXPECT_EQ(f.to, "label");
  // The input had no field 1, yet 0a 00 appears because the embedded record is held by value. The
  // skipped field 2 is gone.
  EXPECT_EQ(Hex(Encode(f)), "0a 00 1a 05 6c 61 62 65 6c");
}

TEST(ProtoDecode, MergeSemantics) {
  // Texts keep the last value, lists append, optional and embedded records merge, maps keep the
  // last value per key; fields the input lacks keep their values.
  TopologyQuery q{.name = "old", .format = "dict", .group_by = {"zone"}};
  ASSERT_FALSE(Unmarshal(Bin("0a 01 61 0a 01 62 22 01 72 22 01 73"), q));
  EXPECT_EQ(q.name, "b");
  EXPECT_EQ(q.format, "dict");
  EXPECT_EQ(q.group_by, (std::vector<std::string>{"zone", "r", "s"}));

  Wide w;
  w.phase = "ok";
  w.child.emplace().reason = "kept";
  w.labels["a"] = "1";
  // The status carries a reason alone, so the phase set earlier stays. The child's status holds an
  // empty phase and no reason, so "kept" survives. Key "b" comes twice, with "3" and then "4".
  ASSERT_FALSE(Unmarshal(Bin("0a 03 12 01 78 82 01 04 0a 02 0a 00 3a 06 0a 01 61 12 01 32 "
                             "3a 06 0a 01 62 12 01 33 3a 06 0a 01 62 12 01 34"),
                         w));
  EXPECT_EQ(w.phase, "ok");
  EXPECT_EQ(w.reason, "x");
  EXPECT_EQ(w.child->reason, "kept");
  EXPECT_EQ(w.labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "4"}}));

  // A varint of any non-zero value is true; 32-bit integers take the low 32 bits.
  SizingRange r;
  // ff ff ff ff 1f is 0x1ffffffff, 33 set bits, of which the low 32 remain. 80 80 80 80 10 is
  // 2^32, whose low 32 bits are zero.
  ASSERT_FALSE(Unmarshal(Bin("08 ff ff ff ff 1f 10 80 80 80 80 10"), r));
  EXPECT_EQ(r.initial, 0xFFFFFFFFU);
  EXPECT_EQ(r.increment, 0U);
  Wide b;
  // The same 2^32 must give true here: the flag is tested on the full 64-bit number, since cutting
  // it to 32 bits first would give false.
  ASSERT_FALSE(Unmarshal(Bin("10 80 80 80 80 10"), b));
  EXPECT_TRUE(b.flag);

  // Decoding zero bytes changes nothing.
  KeyValue kv = Kv("k", "1");
  ASSERT_FALSE(Unmarshal("", kv));
  EXPECT_EQ(kv, Kv("k", "1"));
}

TEST(ProtoDecode, PresenceOfOptionalRecordsAndBytes) {
  Wide w;
  // Fields of length zero still mark the child and the blob as present. For the blob this differs
  // from encoding, which drops a present empty value.
  ASSERT_FALSE(Unmarshal(Bin("82 01 00 4a 00"), w));
  ASSERT_TRUE(w.child.has_value());
  EXPECT_TRUE(w.blob.present());
  EXPECT_TRUE(w.blob.empty());
  Wide none;
  ASSERT_FALSE(Unmarshal(Bin("0a 00"), none));
  EXPECT_FALSE(none.child.has_value());
  EXPECT_TRUE(none.blob.absent());
  EXPECT_FALSE(none.maybe.has_value());
}

TEST(ProtoDecode, MapEntries) {
  struct Case {
    std::string name;
    std::string hex;
    std::map<std::string, std::string> want;  // value "<absent>" for a null optional value
  };
  // A missing key means the empty key. In the last case the second entry has no value and replaces
  // the first one's present value with null; the two are not merged.
  const std::vector<Case> cases = {
      {"no key", "32 04 12 02 22 00", {{"", "present"}}},
      {"no value", "32 03 0a 01 6b", {{"k", "<absent>"}}},
      {"value before key, unknown field skipped",
       "32 09 12 02 22 00 18 05 0a 01 6b",
       {{"k", "present"}}},
      {"last entry wins", "32 07 0a 01 6b 12 02 22 00 32 03 0a 01 6b", {{"k", "<absent>"}}},
  };
  for (const Case& c : cases) {
    Wide w;
    ASSERT_FALSE(Unmarshal(Bin(c.hex), w)) << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [key, value] : w.owned) got[key] = value.has_value() ? "present" : "<absent>";
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Keys and values are read as length-delimited whatever their wire type says.
  ExtensionEntry e;
  // 08 and 10 are fields 1 and 2 with wire type 0. Each is followed by a length of 1 and one byte,
  // giving "a" and "1".
  ASSERT_FALSE(Unmarshal(Bin("0a 06 08 01 61 10 01 31"), e));
  EXPECT_EQ(e.values.at("a"), RawJson(std::string_view("1")));
  // A record value held by value is empty when field 2 is missing.
  Wide g;
  ASSERT_FALSE(Unmarshal(Bin("42 03 0a 01 67"), g));
  EXPECT_EQ(g.groups.at("g"), EndpointsGrouped{});
  // A failed entry is not stored.
  Wide bad;
  // The key "a" is read in full before the value, announced with five bytes and holding none,
  // fails. Storing must wait until the whole entry has been read.
  EXPECT_TRUE(Unmarshal(Bin("3a 05 0a 01 61 12 05"), bad));
  EXPECT_TRUE(bad.labels.empty());
}

// The second port reads its name "b" and then meets the bad key 02. The element is already in the
// list by then, and what was read so far stays in the record.
TEST(ProtoDecode, PartialResultsAfterAFailure) {
  EndpointsGrouped g;
  Error err = Unmarshal(Bin("0a 03 0a 01 61 0a 04 0a 01 62 02"), g);
  EXPECT_EQ(err.Message(), "proto: ProtoPort: illegal tag 0 (wire type 2)");
  ASSERT_EQ(g.ports.size(), 2U);
  EXPECT_EQ(g.ports[0]->name, "a");
  EXPECT_EQ(g.ports[1]->name, "b");  // partly decoded
}

TEST(ProtoDecode, ErrorValuesBelongToTheRecordsFile) {
  KeyValue a;  // test/a.proto
  Wide b;      // test/b.proto
  const Error err_a = Unmarshal(Bin("ff ff ff ff ff ff ff ff ff ff"), a);
  const Error err_b = Unmarshal(Bin("ff ff ff ff ff ff ff ff ff ff"), b);
  EXPECT_EQ(err_a.Message(), err_b.Message());
  // Is compares error values, not texts: both files have the same overflow message but a value of
  // their own, so a caller can tell where the failure arose.
  EXPECT_TRUE(Is(err_a, ErrorsOf(testrec::kFileA).integer_overflow));
  EXPECT_FALSE(Is(err_a, ErrorsOf(testrec::kFileB).integer_overflow));
  EXPECT_TRUE(Is(err_b, ErrorsOf(testrec::kFileB).integer_overflow));
  // A nested record of another file fails with that file's value.
  const Error nested = Unmarshal(Bin("3a 02 0a 80"), b);
  EXPECT_TRUE(Is(nested, ErrUnexpectedEOF));
  // 42 is a group entry of Wide, but the ten ff bytes belong to the EndpointsGrouped inside it, so
  // the overflow value is that of file A.
  const Error in_a = Unmarshal(Bin("42 0c 12 0a ff ff ff ff ff ff ff ff ff ff"), b);
  EXPECT_TRUE(Is(in_a, ErrorsOf(testrec::kFileA).integer_overflow)) << in_a.Message();
}

TEST(ProtoDecode, DeepNestingFailsCleanly) {
  // Wide.child nested far deeper than any real record: an error, not a stack overflow.
  std::string bytes;
  // Builds from the inside out: each round puts the child key 82 01 and a length in front of the
  // bytes so far.
  for (int i = 0; i < 5000; ++i) {
    std::string outer = "\x82\x01";
    std::string len;
    std::size_t n = bytes.size();
    // The length as a varint, low seven bits first, with 0x80 set while more follow. For example
    // 300 gives ac 02.
    while (n >= 0x80) {
      len += static_cast<char>((n & 0x7F) | 0x80);
      n >>= 7;
    }
    len += static_cast<char>(n);
    bytes = outer + len + bytes;
  }
  Wide w;
  EXPECT_EQ(Unmarshal(bytes, w).Message(), "proto: Wide: records nested deeper than 1000 levels");
}

TEST(ProtoDecode, HostileBytesNeverCrash) {
  Wide w;
  w.phase = "error";
  w.labels = {{"a", "1"}, {"b", ""}};
  w.owned["o"] = OwnedValue{.value = RawJson(std::string_view("{}")),
                            .owner = "x",
                            .reason = Bytes(std::string_view("r"))};
  w.groups["g"].ports.emplace_back(ProtoPort{.name = "web", .protocol = "TCP", .port = 8080});
  w.amount = testrec::Amount{"5"};
  // Two further levels of Wide, one through the optional child and one through a map, so that
  // changed bytes also land in nested lengths and keys.
  w.child.emplace().children["c"].emplace().big = -5;
  const std::string good = Encode(w);
  // Every prefix and a field of random single-byte changes: errors or values, never a fault.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    Wide v;
    (void)Unmarshal(std::string_view(good).substr(0, n), v);
  }
  // The fixed seed gives the same changes on each run, so a failing round can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = good;
    const int changes = 1 + static_cast<int>(rng() % 4);
    // A position can be drawn twice and the new byte can equal the old one, so a round changes at
    // most four bytes and perhaps none.
    for (int i = 0; i < changes; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    Wide v;
    // Bytes that still decode may give an unusual record, so it is encoded too. Either outcome of
    // Marshal is accepted.
    if (!Unmarshal(bytes, v)) (void)Marshal(v);
  }
}

}  // namespace
}  // namespace tessaly::proto
