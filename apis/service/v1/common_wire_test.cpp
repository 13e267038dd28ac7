/*
 * Checks the common records' byte form, text form, comparison and registry entries. The byte form
 * is checked twice: CrossCheck holds each record against a libprotobuf peer, and ByteForms pins
 * exact bytes through Encode. Decoding is then driven with malformed input for its exact error
 * messages, and with cut or altered encodings just to see that the calls return. Throughout, an
 * Error converts to true when something failed, so ASSERT_FALSE around Unmarshal means that
 * decoding succeeded. The registry test reads the process-wide registry, which is filled while the
 * program starts, before any test runs.
 */
#include "apis/service/v1/common_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "apis/proto/test_util.h"
#include "apis/service/v1/peer_test_util.h"
#include "protos/testing.h"

namespace tessaly::service::v1 {
namespace {

namespace pb = google::protobuf;
using proto::testing::Hex;
using proto::testing::Q;
using testing::CrossCheck;
using testing::Peer;

RawJson Raw(std::string_view text) { return RawJson(text); }

TEST(CommonWire, CrossCheckWithLibprotobuf) {
  Peer peer;
  ASSERT_TRUE(peer.ok());

  // ram stays unset, so the peer also sees a record with a gap between two set fields.
  Limits limits;
  limits.cpu = Q("0.5");
  limits.root_fs = Q("1024Mi");
  AssignedFlag assigned;
  assigned.key = "tier";
  assigned.from = FlagFromValue;
  assigned.value = Raw("\"gold\"");
  assigned.setting = "s";
  assigned.env = "e";
  assigned.event = "ev";
  assigned.to = FlagToLabel;
  NodeFlag node_flag;
  node_flag.key = "zone";
  node_flag.value = Raw("[1,2]");
  node_flag.to = FlagToAnnotation;
  // The empty second group_by element must survive the trip: unlike an empty single string, an
  // empty element of a repeated field is written (22 00 in ByteForms).
  TopologyQuery query{.name = "db",
                      .format = TopologyFormatDict,
                      .group_by = {"zone", ""},
                      .scope = TopologyScopeGlobal};
  query.flags.emplace_back(KeyValue{.key = "a", .value = Raw("true")});
  // Adds an element without giving it a KeyValue, next to the filled one.
  query.flags.emplace_back();
  EndpointsGrouped grouped;
  grouped.ports.emplace_back(ProtoPort{.name = "web", .protocol = "TCP", .port = 8080});
  // A negative port takes the longest varint there is, ten bytes.
  grouped.ports.emplace_back(ProtoPort{.port = -1});
  grouped.addresses.emplace_back(EndpointAddress{.ip = "10.0.0.1", .fqdn = "a.example."});
  ExtensionEntry extension;
  // The keys go in as b, then a, so insertion order differs from key order.
  extension.values["b"] = Raw("1");
  extension.values["a"] = Raw("{\"x\":null}");
  ExtensionEntry extension_empty_value;
  extension_empty_value.values["k"] = Raw("");

  CrossCheck(peer, DefinitionReference{.vendor = "acme", .name = "db", .version = "1.2.3"}, true);
  CrossCheck(peer, limits, true);
  // The cast checks the Flag part as a record of its own. Inside AssignedFlag the same data is
  // nested as field 1, so the two have different bytes.
  CrossCheck(peer, static_cast<const Flag&>(assigned), true);
  CrossCheck(peer, assigned, true);
  CrossCheck(peer, node_flag, true);
  CrossCheck(peer, KeyValue{.key = "k", .value = Raw("null")}, true);
  // The reason begins with a zero byte, so its length is given explicitly; without it the string
  // would end before its first character.
  CrossCheck(peer,
             OwnedValue{.value = Raw("3"),
                        .owner = "service.qel.vorn",
                        .reason = Bytes(std::string("\0\x01\xff", 3))},
             true);
  CrossCheck(peer, CommonStatus{.phase = StatusPhaseWaiting, .reason = "for agent to pick up"},
             true);
  CrossCheck(peer, query, true);
  CrossCheck(peer, ProtoPort{.name = "p", .protocol = "UDP", .port = 53}, true);
  CrossCheck(peer, grouped, true);
  CrossCheck(peer, EndpointAddress{.ip = "::1", .fqdn = "x."}, true);
  // 4294967295 is the largest 32-bit unsigned value, the upper end of the field's range.
  CrossCheck(peer, SizingRange{.initial = 1, .increment = 2, .minimum = 1, .maximum = 4294967295U},
             true);
  CrossCheck(peer, extension, true);
  // The one call that passes false. The value is present but empty, and ByteForms shows such an
  // entry written as its key alone, with no value field.
  CrossCheck(peer, extension_empty_value, false);

  // Every record empty, too.
  CrossCheck(peer, DefinitionReference{}, true);
  // Empty records matter because some still produce bytes: AssignedFlag and NodeFlag write 0a 00
  // for their embedded part, while ProtoPort and SizingRange write nothing.
  CrossCheck(peer, Limits{}, true);
  CrossCheck(peer, Flag{}, true);
  CrossCheck(peer, AssignedFlag{}, true);
  CrossCheck(peer, NodeFlag{}, true);
  CrossCheck(peer, KeyValue{}, true);
  CrossCheck(peer, OwnedValue{}, true);
  CrossCheck(peer, CommonStatus{}, true);
  CrossCheck(peer, TopologyQuery{}, true);
  CrossCheck(peer, ProtoPort{}, true);
  CrossCheck(peer, EndpointsGrouped{}, true);
  CrossCheck(peer, EndpointAddress{}, true);
  CrossCheck(peer, SizingRange{}, true);
  CrossCheck(peer, ExtensionEntry{}, true);
}

// Encodes a record to spaced hex and checks on the way that Size predicts the length Marshal
// produced. A failed Marshal is reported and gives an empty string instead of a dereference of the
// missing result.
template <class T>
std::string Encode(const T& v) {
  auto bytes = proto::Marshal(v);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes ? bytes->size() : 0, proto::Size(v));
  return bytes ? Hex(*bytes) : std::string();
}

TEST(CommonWire, ByteForms) {
  // The embedded record is written even when empty: 0a is field 1 with wire type 2, 00 its length.
  EXPECT_EQ(Encode(AssignedFlag{}), "0a 00");
  EXPECT_EQ(Encode(NodeFlag{}), "0a 00");
  NodeFlag to;
  to.to = FlagToLabel;
  // After the empty embedded part, 1a is field 3 with wire type 2, 05 the length, and the rest
  // spells "label".
  EXPECT_EQ(Encode(to), "0a 00 1a 05 6c 61 62 65 6c");
  NodeFlag skipped;
  // Bytes 12 01 78 are a field 2 of length 1. Decoding has to step over exactly its length to
  // reach field 3 (1a 01 79), which sets to.
  ASSERT_FALSE(proto::Unmarshal(std::string("\x12\x01x\x1a\x01y", 6), skipped));
  EXPECT_EQ(skipped.to, "y");
  Limits root_only;
  root_only.root_fs = Q("1Gi");
  // A quantity is a nested message holding its text: 1a 05 opens field 3 with five bytes, 0a 03
  // the text, and 31 47 69 is "1Gi". The unset cpu and ram leave no trace.
  EXPECT_EQ(Encode(root_only), "1a 05 0a 03 31 47 69");
  // The text written is the normalised one: 0.5 goes out as "500m" (35 30 30 6d).
  EXPECT_EQ(Encode(Limits{.cpu = Q("0.5")}), "0a 06 0a 04 35 30 30 6d");
  // The sign is extended to 64 bits before encoding, so -1 takes nine ff bytes and a final 01
  // after the tag 18.
  EXPECT_EQ(Encode(ProtoPort{.port = -1}), "18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(Encode(ProtoPort{}), "");
  EXPECT_EQ(Encode(SizingRange{}), "");
  EXPECT_EQ(Encode(TopologyQuery{.group_by = {""}}), "22 00");
  ExtensionEntry e;
  e.values["k"] = Raw("");
  EXPECT_EQ(Encode(e), "0a 03 0a 01 6b");
  ExtensionEntry back;
  // An entry without a value field decodes to a value that is present and empty, not to an absent
  // one, so the entry above survives a round trip.
  ASSERT_FALSE(proto::Unmarshal(std::string("\x0a\x03\x0a\x01k", 5), back));
  ASSERT_TRUE(back.values.at("k").present());
  EXPECT_TRUE(back.values.at("k").empty());
  // A present empty reason or value is not written; decoded length 0 gives a present empty value.
  OwnedValue ov;
  ASSERT_FALSE(proto::Unmarshal(std::string("\x1a\x00", 2), ov));
  EXPECT_TRUE(ov.reason.present());
  EXPECT_EQ(Encode(ov), "");
}

TEST(CommonWire, DecodingErrors) {
  struct Case {
    std::string record;
    std::string bytes;
    std::string want;
  };
  // Picks the record type by name. Any name other than the three tested here decodes as
  // ExtensionEntry, so a misspelt name in a case would silently use that type.
  auto decode = [](const Case& c) -> Error {
    if (c.record == "Limits") {
      Limits v;
      return proto::Unmarshal(c.bytes, v);
    }
    if (c.record == "NodeFlag") {
      NodeFlag v;
      return proto::Unmarshal(c.bytes, v);
    }
    if (c.record == "TopologyQuery") {
      TopologyQuery v;
      return proto::Unmarshal(c.bytes, v);
    }
    ExtensionEntry v;
    return proto::Unmarshal(c.bytes, v);
  };
  // A tag byte is the field number times 8 plus the wire type: 18 is field 3, type 0; 02 is field
  // 0, type 2; 36 is field 6, type 6. In the case 12 02 08 01 the fault lies inside a nested
  // KeyValue, and its message comes up unchanged, naming Key and not Flags. In 0a 03 0a 05 6b the
  // key claims five bytes where one is left, hence the EOF.
  const std::vector<Case> cases = {
      {"Limits", std::string("\x18\x01", 2), "proto: wrong wireType = 0 for field RootFS"},
      {"NodeFlag", std::string("\x08\x01", 2), "proto: wrong wireType = 0 for field KeyValue"},
      {"TopologyQuery", std::string("\x20\x01", 2), "proto: wrong wireType = 0 for field GroupBy"},
      {"TopologyQuery", std::string("\x02", 1),
       "proto: TopologyQuery: illegal tag 0 (wire type 2)"},
      {"TopologyQuery", std::string("\x04", 1),
       "proto: TopologyQuery: wiretype end group for non-group"},
      {"TopologyQuery", std::string("\x12\x02\x08\x01", 4),
       "proto: wrong wireType = 0 for field Key"},
      {"Limits", std::string("\x0a\x03\x0a\x01x", 5),
       "quantities must be a number with an optional suffix, such as 500m, 2, 1.5Gi or 1e3"},
      {"ExtensionEntry", std::string("\x0a\x01\x1c", 3), "proto: unexpected end of group"},
      {"ExtensionEntry", std::string("\x0a\x03\x0a\x05k", 5), "unexpected EOF"},
      {"ExtensionEntry", std::string("\x36", 1), "proto: illegal wireType 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c).Message(), c.want) << Hex(c.bytes);

  // The values are those of the common file, not of another file of the package.
  const std::string overflow(10, '\xff');
  ProtoPort p;
  // All ten bytes have the continuation bit set, while a 64-bit varint must end by its tenth byte,
  // so reading the very first tag overflows.
  const Error err = proto::Unmarshal(overflow, p);
  EXPECT_TRUE(Is(err, ProtoErrors(kCommonProto)->ErrIntegerOverflow));
  EXPECT_FALSE(Is(err, ProtoErrors(kConfigProto)->ErrIntegerOverflow));
  // The length is nine 80 bytes and a 01, which puts a single bit at position 63: 2^63, negative
  // when read as a signed 64-bit number.
  const Error length =
      proto::Unmarshal(std::string("\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11), p);
  EXPECT_TRUE(Is(length, ProtoErrors(kCommonProto)->ErrNegativeLength));
  ExtensionEntry e;
  EXPECT_TRUE(Is(proto::Unmarshal(std::string("\x0a\x01\x1c", 3), e),
                 ProtoErrors(kCommonProto)->ErrUnexpectedGroupEnd));
}

// Decodes every prefix of a good encoding, from empty to complete, then 3000 altered copies.
// Results are dropped on purpose, since the point is that each call returns. The record must
// marshal successfully and to at least one byte, because the position is drawn modulo the size.
template <class T>
void Mutate(const T& good_record) {
  const std::string good = *proto::Marshal(good_record);
  for (std::size_t n = 0; n <= good.size(); ++n) {
    T v;
    (void)proto::Unmarshal(std::string_view(good).substr(0, n), v);
  }
  // The fixed seed gives the same alterations on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Overwrites three positions, which may coincide, so between one and three bytes are touched.
    for (int i = 0; i < 3; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    T v;
    // Altered bytes that still decode may leave unusual values in the record, so encoding and
    // printing must cope with those too.
    if (!proto::Unmarshal(bytes, v)) {
      (void)proto::Marshal(v);
      (void)textform::String(v);
    }
  }
}

// The three records bring in quantities, nested and repeated fields, and a map, each with its own
// decoding path.
TEST(CommonWire, HostileBytesNeverCrash) {
  Limits limits;
  limits.cpu = Q("1500m");
  limits.ram = Q("2Gi");
  limits.root_fs = Q("1e3");
  Mutate(limits);
  TopologyQuery query{.name = "db", .format = TopologyFormatDict, .group_by = {"zone", "rack"}};
  query.flags.emplace_back(KeyValue{.key = "a", .value = Raw("true")});
  Mutate(query);
  ExtensionEntry extension;
  extension.values["a"] = Raw("1");
  extension.values["b"] = Raw("[]");
  Mutate(extension);
}

TEST(CommonWire, TextForms) {
  const ProtoPort web{.name = "web", .protocol = "TCP", .port = 8080};
  EndpointsGrouped grouped;
  grouped.ports.emplace_back(web);
  ExtensionEntry extension;
  extension.values["b"] = Raw("1");
  extension.values["a"] = Raw("\"x\"");
  AssignedFlag assigned;
  assigned.key = "k";
  assigned.from = FlagFromValue;
  assigned.value = Raw("true");
  assigned.to = FlagToLabel;
  Limits limits;
  limits.cpu = Q("0.5");
  limits.ram = Q("1024Mi");
  // String names the type and each field, while Plain gives just the values, though records nested
  // in a list keep their full form in both. Quantities print normalised (1024Mi as 1Gi), an unset
  // one as <nil>, and map entries in key order whatever the insertion order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {textform::String(web), "&ProtoPort{Name:web,Protocol:TCP,Port:8080,}"},
      {textform::String(ProtoPort{}), "&ProtoPort{Name:,Protocol:,Port:0,}"},
      {textform::String(grouped),
       "&EndpointsGrouped{Ports:[]*ProtoPort{&ProtoPort{Name:web,Protocol:TCP,Port:8080,},},"
       "Addresses:[]*EndpointAddress{},}"},
      {textform::Plain(grouped), "{[&ProtoPort{Name:web,Protocol:TCP,Port:8080,}] []}"},
      {textform::String(extension), "&ExtensionEntry{Values:map[string]RawJson{a: \"x\",b: 1,},}"},
      {textform::String(ExtensionEntry{}), "&ExtensionEntry{Values:map[string]RawJson{},}"},
      {textform::String(
           TopologyQuery{.name = "db", .format = TopologyFormatDict, .group_by = {"zone", "rack"}}),
       "&TopologyQuery{Name:db,Flags:[]*KeyValue{},Format:dict,GroupBy:[zone rack],Scope:,}"},
      {textform::String(assigned),
       "&AssignedFlag{Flag:Flag{Key:k,From:value,Value:true,Setting:,Env:,Event:,},"
       "To:label,}"},
      {textform::String(limits), "&Limits{CPU:500m,RAM:1Gi,RootFS:<nil>,}"},
      {textform::Plain(CommonStatus{.phase = StatusPhaseOk}), "{ok }"},
      {textform::Plain(DefinitionReference{.vendor = "v", .name = "n", .version = "1"}), "{v n 1}"},
      {textform::String(static_cast<const SizingRange*>(nullptr)), "nil"},
      {Sprintf("%v", web), "&ProtoPort{Name:web,Protocol:TCP,Port:8080,}"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CommonWire, Comparison) {
  CommonStatus a{.phase = StatusPhaseOk};
  CommonStatus b{.phase = StatusPhaseWaiting, .reason = "for node getting an IP"};
  EXPECT_EQ(compare::Diff(a, b), (std::vector<std::string>{"Phase: ok != waiting",
                                                           "Reason:  != for node getting an IP"}));
  Limits l1;
  Limits l2;
  // 1 and 1000m are the same amount, so cpu must yield no difference although the texts differ;
  // the unset ram is the sole line expected.
  l1.cpu = Q("1");
  l2.cpu = Q("1000m");
  l2.ram = Q("1Gi");
  EXPECT_EQ(compare::Diff(l1, l2), (std::vector<std::string>{"RAM: <nil pointer> != 1Gi"}));
  // Against null there are no fields to pair up, so the whole record appears in a single line.
  EXPECT_EQ(compare::Diff(b, nullptr),
            (std::vector<std::string>{
                "&CommonStatus{Phase:waiting,Reason:for node getting an IP,} != <nil pointer>"}));
}

TEST(CommonWire, Registry) {
  std::vector<std::string> names;
  for (const proto::MessageInfo& m : proto::GlobalRegistry().Messages()) {
    // The registry is shared by the whole process, so messages of other files are filtered out.
    if (m.file == kCommonProto) names.push_back(m.name);
  }
  const std::string p = "vorn.qel.service.v1.";
  // The order counts, since a message's position is the index its Descriptor reports. The entry
  // type generated for the map comes last, under its parent's name.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                p + "DefinitionReference", p + "Limits", p + "Flag", p + "AssignedFlag",
                p + "NodeFlag", p + "KeyValue", p + "OwnedValue", p + "CommonStatus",
                p + "TopologyQuery", p + "ProtoPort", p + "EndpointsGrouped", p + "EndpointAddress",
                p + "SizingRange", p + "ExtensionEntry", p + "ExtensionEntry.ValuesEntry"}));
  const proto::MessageInfo* entry =
      proto::GlobalRegistry().FindMessage(p + "ExtensionEntry.ValuesEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value_type, "bytes");
  ASSERT_NE(proto::GlobalRegistry().FindFile(kCommonProto), nullptr);

  auto port = Descriptor<ProtoPort>();
  ASSERT_TRUE(port.has_value());
  // Positions count from zero, so ProtoPort, tenth in the list above, has index 9.
  EXPECT_EQ(port->index, std::vector<int>{9});
  EXPECT_EQ(Descriptor<ExtensionEntry>()->index, std::vector<int>{13});
  EXPECT_EQ(Descriptor<EndpointAddress>()->index, std::vector<int>{11});
  pb::FileDescriptorProto fdp;
  // Unpacks the stored descriptor and lets libprotobuf parse it, so that index 9 is confirmed
  // against the file's own content as well.
  ASSERT_TRUE(fdp.ParseFromString(protos::testing::Gunzip(port->file_descriptor)));
  EXPECT_EQ(fdp.name(), "protos/service/v1/common.proto");
  EXPECT_EQ(fdp.message_type(9).name(), "ProtoPort");

  // Registering the same files again fails and adds nothing.
  const std::size_t count = proto::GlobalRegistry().Messages().size();
  EXPECT_TRUE(RegisterProtoFiles(proto::GlobalRegistry()));
  EXPECT_EQ(proto::GlobalRegistry().Messages().size(), count);
}

}  // namespace
}  // namespace tessaly::service::v1
