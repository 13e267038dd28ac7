// The legacy operation messages against libprotobuf over their compiled descriptor, their registry
// entries, the decoder's errors, the text form and the deep copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apis/proto/test_util.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/peer_test_util_impl.h"

namespace tessaly::qel::v1alpha1 {
namespace {

using proto::testing::Bin;
using proto::testing::Hex;

// Fills each member of the spec and status so that a field lost in encoding or copying shows up.
// The second condition sets its type alone, which covers an entry with empty texts beside a full
// one.
Operation SampleOperation() {
  Operation op;
  op.kind = "Operation";
  op.api_version = "qel.vorn/v1alpha1";
  op.name = "op-1";
  op.namespace_ = "ns";
  op.uid = "u-9";
  op.labels = {{"service.qel.vorn/provision", "u-1"}};
  // Designated initializers must follow the declaration order of the members, so a reordering of
  // OperationSpec has to be repeated here.
  op.spec.emplace(OperationSpec{.agent_name = "agent",
                                .procedure_kind = "kind",
                                .procedure = "deploy",
                                .arguments = RawJson(std::string_view(R"({"a": 1})")),
                                .version = "1",
                                .cancel = true});
  OperationStatus& status = op.status.emplace();
  status.conditions.emplace_back(
      StatusCondition{.type = "Ready", .satisfied = "True", .reason = "r", .message = "m"});
  status.conditions.emplace_back(StatusCondition{.type = "Other"});
  status.phase = "done";
  status.values = RawJson(std::string_view("[1,2]"));
  status.closed = true;
  return op;
}

TEST(LegacyOperationWire, CrossCheckWithLibprotobuf) {
  service::v1::testing::Peer peer(kProtoPackage);
  ASSERT_TRUE(peer.ok());
  using service::v1::testing::CrossCheck;
  // The full message goes first, then its parts on their own, then the empty form of each type, so
  // a mismatch points at the smallest message that shows it.
  CrossCheck(peer, SampleOperation(), true);
  CrossCheck(peer, *SampleOperation().spec, true);
  CrossCheck(peer, *SampleOperation().status, true);
  CrossCheck(peer, Operation{}, true);
  CrossCheck(peer, OperationSpec{}, true);
  CrossCheck(peer, OperationStatus{}, true);
  CrossCheck(peer, StatusCondition{}, true);
  OperationList list;
  list.resource_version = "12";
  list.items = {SampleOperation(), Operation{}};
  CrossCheck(peer, list, true);
  CrossCheck(peer, OperationList{}, true);
  // An absent condition entry travels as an empty message (and comes back as an empty entry).
  Operation with_absent = SampleOperation();
  // This is the one call that passes false: the absent entry is written as an empty message and
  // decodes as a present empty condition, so the round trip does not give back the same value.
  with_absent.status->conditions.emplace_back();
  CrossCheck(peer, with_absent, false);
}

TEST(LegacyOperationWire, Encoding) {
  // A list without items holds only the type and the list metadata (their texts always written).
  EXPECT_EQ(Hex(*proto::Marshal(OperationList{})), "0a 04 0a 00 12 00 12 06 0a 00 12 00 1a 00");
  // Seven bytes of three characters each make the 21 compared. The cut falls just before the
  // length of the object metadata, so the check does not depend on what that holds.
  EXPECT_EQ(Hex(*proto::Marshal(Operation{})).substr(0, 21), "0a 04 0a 00 12 00 12 ");
  // Empty texts, false and empty raw values are left out; an absent condition is an empty message.
  OperationStatus status;
  // The values member below is present but empty, and still adds no bytes; only the absent
  // condition shows, as tag 0a with length 0.
  status.conditions.emplace_back();
  status.values = RawJson(std::string_view(""));
  EXPECT_EQ(Hex(*proto::Marshal(status)), "0a 00");
  OperationSpec spec;
  spec.cancel = true;
  spec.arguments = RawJson(std::string_view("{}"));
  // Tag 22 is field 4 with a length (4 * 8 + 2 = 34), followed by the two bytes of {}. Tag 30 is
  // field 6 as a varint (6 * 8 = 48), followed by 1 for true. That makes the six bytes that Size
  // reports.
  EXPECT_EQ(Hex(*proto::Marshal(spec)), "22 02 7b 7d 30 01");
  EXPECT_EQ(proto::Size(spec), 6U);
  // MarshalTo needs Size bytes; the sized form fills the buffer from its end.
  std::string small(5, '\0');
  // Five bytes are one short of the six needed, so the call must fail rather than write a cut
  // message.
  EXPECT_FALSE(proto::MarshalTo(spec, std::span<char>(small.data(), small.size())).has_value());
  std::string wide(8, '\0');
  auto n = proto::MarshalToSizedBuffer(spec, std::span<char>(wide.data(), wide.size()));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6U);
  // The message takes the last six of eight bytes, so the two in front keep their zeros; the
  // returned length tells the caller where the data starts.
  EXPECT_EQ(Hex(wide), "00 00 22 02 7b 7d 30 01");
}

TEST(LegacyOperationWire, Decoding) {
  // Repeated spec and status fields merge; a present but empty raw value stays present.
  Operation op;
  // Field 3 comes twice: the first spec holds procedure "p", the second only an arguments field of
  // length 0. The status then holds field 4 with the varint 5. The second spec must add to the
  // first, not replace it.
  ASSERT_FALSE(proto::Unmarshal(Bin("1a 03 1a 01 70 1a 02 22 00 22 02 20 05"), op));
  ASSERT_TRUE(op.spec.has_value());
  EXPECT_EQ(op.spec->procedure, "p");
  EXPECT_TRUE(op.spec->arguments.present());
  EXPECT_TRUE(op.spec->arguments.empty());
  EXPECT_FALSE(op.spec->cancel);
  ASSERT_TRUE(op.status.has_value());
  // No values field was in the input, so the member stays absent, unlike the arguments above,
  // which came with length 0.
  EXPECT_TRUE(op.status->values.absent());
  EXPECT_TRUE(op.status->closed);
  Operation cancelled;  // any non-zero varint is true
  ASSERT_FALSE(proto::Unmarshal(Bin("1a 02 30 05"), cancelled));
  EXPECT_TRUE(cancelled.spec->cancel);
  // Each condition occurrence appends one entry.
  OperationStatus status;
  // Two occurrences of field 1: one of three bytes with type "a", one of length 0. The empty one
  // still becomes a present entry.
  ASSERT_FALSE(proto::Unmarshal(Bin("0a 03 0a 01 61 0a 00"), status));
  ASSERT_EQ(status.conditions.size(), 2U);
  EXPECT_EQ(status.conditions[0]->type, "a");
  EXPECT_TRUE(status.conditions[1].has_value());
  // An unknown field with a valid wire type is skipped and dropped.
  Operation unknown;
  // The unknown fields 9 to 12 cover the varint, 64-bit, length-delimited and 32-bit wire types in
  // turn. The spec that follows holds an unknown field 7 of its own. What is left afterwards
  // equals an operation with an empty spec.
  ASSERT_FALSE(
      proto::Unmarshal(Bin("48 01 51 0102030405060708 5a 01 78 65 01020304 1a 02 3a 00"), unknown));
  EXPECT_EQ(Hex(*proto::Marshal(unknown)), Hex(*proto::Marshal([] {
              Operation o;
              o.spec.emplace();
              return o;
            }())));

  // Each input is a tag, divided into field number (tag / 8) and wire type (tag % 8), with
  // whatever the case needs after it. For example 0c is field 1 with type 4, an end group. The end
  // group is reported ahead of the field number, as 04 has number 0 too. A known field with type 6
  // (1e) reports its own name, an unknown one (4e) the illegal type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00", "proto: Operation: illegal tag 0 (wire type 0)"},
      {"02 00", "proto: Operation: illegal tag 0 (wire type 2)"},
      {"0c", "proto: Operation: wiretype end group for non-group"},
      {"18 00", "proto: wrong wireType = 0 for field Spec"},
      {"20 00", "proto: wrong wireType = 0 for field Status"},
      {"08 00", "proto: wrong wireType = 0 for field TypeMeta"},
      {"10 00", "proto: wrong wireType = 0 for field ObjectMeta"},
      {"1a 02 0d 00", "proto: wrong wireType = 5 for field AgentName"},
      {"1a 02 30 02", ""},  // valid: 2 is true
      {"1a 02 32 00", "proto: wrong wireType = 2 for field Cancel"},
      {"22 02 08 00", "proto: wrong wireType = 0 for field Conditions"},
      {"22 04 0a 02 08 00", "proto: wrong wireType = 0 for field Type"},
      {"22 04 0a 02 15 00", "proto: wrong wireType = 5 for field Satisfied"},
      {"22 04 0a 02 4c 00", "proto: StatusCondition: wiretype end group for non-group"},
      {"22 02 00 00", "proto: OperationStatus: illegal tag 0 (wire type 0)"},
      {"1a 01 04", "proto: OperationSpec: wiretype end group for non-group"},
      {"1e", "proto: wrong wireType = 6 for field Spec"},
      {"4e", "proto: illegal wireType 6"},
      {"4f", "proto: illegal wireType 7"},
      {"1a 05 00", "unexpected EOF"},
      {"1a", "unexpected EOF"},
  };
  // A successful decode is turned into an empty text, so the valid entry runs through the same
  // comparison as the failing ones.
  for (const auto& [hex, want] : cases) {
    Operation o;
    const Error err = proto::Unmarshal(Bin(hex), o);
    EXPECT_EQ(err ? err.Message() : "", want) << hex;
  }
  // The list names itself or its field in the message, while a wrong type inside the list metadata
  // names the metadata's field.
  OperationList list;
  EXPECT_EQ(proto::Unmarshal(Bin("18 00"), list).Message(),
            "proto: wrong wireType = 0 for field Items");
  EXPECT_EQ(proto::Unmarshal(Bin("14"), list).Message(),
            "proto: OperationList: wiretype end group for non-group");
  EXPECT_EQ(proto::Unmarshal(Bin("12 02 08 00"), list).Message(),
            "proto: wrong wireType = 0 for field SelfLink");

  // The package's own error values.
  Operation o;
  // Ten bytes with the continuation bit set need an eleventh, which is more than a 64-bit varint
  // can hold.
  const Error overflow = proto::Unmarshal(Bin("48 ffffffffffffffffffff 01"), o);
  EXPECT_TRUE(Is(overflow, ErrIntegerOverflow)) << overflow.Message();
  EXPECT_EQ(overflow.Message(), "proto: integer overflow");
  // Nine continuation bytes and a final 01 set bit 63 alone, which is negative when taken as a
  // signed length. The check must come before the length is used, for the known field here and for
  // the skipped field 11 below.
  const Error negative = proto::Unmarshal(Bin("1a 80808080808080808001"), o);
  EXPECT_TRUE(Is(negative, ErrNegativeLength)) << negative.Message();
  EXPECT_EQ(negative.Message(), "proto: negative length found during unmarshaling");
  EXPECT_TRUE(Is(proto::Unmarshal(Bin("5a 80808080808080808001"), o), ErrNegativeLength));
  // The inner length asks for five bytes where the spec has none left, so the shortage is found
  // inside the nested message.
  EXPECT_TRUE(Is(proto::Unmarshal(Bin("1a 02 22 05"), o), proto::ErrUnexpectedEOF));
}

// The registry names of the package in registration order.
TEST(LegacyOperationWire, Registry) {
  // The global registry is shared by the packages linked into the test, so the names are filtered
  // by this package's file first.
  std::vector<std::string> names;
  for (const proto::MessageInfo& m : proto::GlobalRegistry().Messages()) {
    if (m.file == kProtoFile) names.push_back(m.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "vorn.qel.v1alpha1.OperationList", "vorn.qel.v1alpha1.Operation",
                       "vorn.qel.v1alpha1.OperationSpec", "vorn.qel.v1alpha1.OperationStatus",
                       "vorn.qel.v1alpha1.StatusCondition"}));
  const proto::FileInfo* file = proto::GlobalRegistry().FindFile(kProtoFile);
  ASSERT_NE(file, nullptr);
  ASSERT_GT(file->descriptor.size(), 2U);
  EXPECT_EQ(file->descriptor[0], 0x1f);  // gzip
  // The index is the position of the message in the file's descriptor and has to match the
  // registration order checked above.
  EXPECT_EQ(Descriptor<OperationList>()->index, std::vector<int>{0});
  EXPECT_EQ(Descriptor<Operation>()->index, std::vector<int>{1});
  EXPECT_EQ(Descriptor<OperationSpec>()->index, std::vector<int>{2});
  EXPECT_EQ(Descriptor<OperationStatus>()->index, std::vector<int>{3});
  EXPECT_EQ(Descriptor<StatusCondition>()->index, std::vector<int>{4});
  // Same address, not just equal bytes: the message descriptor refers to the registered file's
  // data instead of holding a copy.
  EXPECT_EQ(Descriptor<Operation>()->file_descriptor.data(), file->descriptor.data());
  // Registering the file again is refused and changes nothing.
  EXPECT_TRUE(RegisterProtoFile(proto::GlobalRegistry()));
  // The entry found after the refused second registration must still be the first one, with its
  // index unchanged.
  EXPECT_EQ(proto::GlobalRegistry().FindMessage("vorn.qel.v1alpha1.Operation")->index, 1);

  // The descriptor must also load in libprotobuf, which checks the package name and syntax
  // independently of the registry.
  service::v1::testing::Peer peer(kProtoPackage);
  ASSERT_TRUE(peer.ok());
  const auto* fd = peer.pool().FindFileByName(std::string(kProtoFile));
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->package(), kProtoPackage);
  EXPECT_EQ(fd->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
}

TEST(LegacyOperationText, Form) {
  Operation op;
  op.name = "o";
  op.spec.emplace(OperationSpec{.procedure = "p", .arguments = RawJson(std::string_view("1"))});
  OperationStatus& status = op.status.emplace();
  status.conditions.emplace_back(StatusCondition{.type = "Ready", .satisfied = "True"});
  status.conditions.emplace_back();
  status.phase = "done";
  const std::string text = textform::String(op);
  // The text is compared in pieces around the object metadata, whose full form is not pinned here;
  // only its beginning with the name is.
  EXPECT_EQ(text.substr(0, text.find("ObjectMeta:")),
            "&Operation{TypeMeta:{ }," /* the plain form of the empty type metadata */);
  EXPECT_NE(text.find("ObjectMeta:{o   "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find(",Spec:")),
            ",Spec:&OperationSpec{AgentName:,ProcedureKind:,Procedure:p,Arguments:1,Version:,"
            "Cancel:false,},Status:&OperationStatus{Conditions:[]*StatusCondition{"
            "&StatusCondition{Type:Ready,Satisfied:True,Reason:,Message:,},nil,},Phase:done,"
            "Values:nil,Closed:false,},}");
  // A null pointer prints as nil instead of being followed.
  EXPECT_EQ(textform::String(static_cast<const Operation*>(nullptr)), "nil");
  EXPECT_EQ(textform::String(Operation{}).substr(textform::String(Operation{}).find(",Spec:")),
            ",Spec:nil,Status:nil,}");
  OperationList list;
  // Items are held by value and so print without the & that the conditions have, which are
  // optional and print as pointers.
  list.items.emplace_back();
  const std::string list_text = textform::String(list);
  EXPECT_EQ(list_text.substr(0, list_text.find("ListMeta:")), "&OperationList{TypeMeta:{ },");
  EXPECT_NE(list_text.find(",Items:[]Operation{Operation{TypeMeta:{ },"), std::string::npos)
      << list_text;
  EXPECT_EQ(PlainText(StatusCondition{.type = "t"}),
            "&StatusCondition{Type:t,Satisfied:,Reason:,Message:,}");
}

TEST(LegacyOperation, DeepCopy) {
  Operation source = SampleOperation();
  // Puts an absent entry between the two conditions, so the copy has to keep both its position and
  // its absence.
  source.status->conditions.insert(source.status->conditions.begin() + 1, Opt<StatusCondition>());
  source.spec->arguments = RawJson(std::string_view(""));  // present and empty
  Operation copy = source;
  ASSERT_EQ(copy.status->conditions.size(), 3U);
  EXPECT_FALSE(copy.status->conditions[1].has_value());
  EXPECT_TRUE(copy.spec->arguments.present());
  EXPECT_TRUE(compare::Equal(copy, source));
  // The copied condition must live at another address; the edits that follow would otherwise reach
  // the source as well.
  EXPECT_NE(copy.status->conditions[0].get(), source.status->conditions[0].get());
  copy.status->conditions[0]->reason = "changed";
  // Mutable hands out the copy's own bytes, so appending gives "[1,2]x" there while the source
  // keeps "[1,2]".
  copy.status->values.Mutable() += "x";
  copy.labels["service.qel.vorn/provision"] = "u-2";
  EXPECT_EQ(source.status->conditions[0]->reason, "r");
  EXPECT_EQ(source.status->values.view(), "[1,2]");
  EXPECT_EQ(source.labels.at("service.qel.vorn/provision"), "u-1");
  EXPECT_FALSE(compare::Equal(copy, source));

  Operation bare;  // absent spec and status stay absent
  const Operation bare_copy = bare;
  EXPECT_FALSE(bare_copy.spec.has_value());
  EXPECT_FALSE(bare_copy.status.has_value());

  OperationList list;
  list.items = {source};
  // Clone returns the object behind its base type, hence the cast; clearing the clone's conditions
  // must leave the three in the original list.
  auto clone = list.Clone();
  auto& cloned = static_cast<OperationList&>(*clone);
  cloned.items[0].status->conditions.clear();
  EXPECT_EQ(list.items[0].status->conditions.size(), 3U);
  auto object = source.Clone();
  EXPECT_TRUE(compare::Equal(static_cast<const Operation&>(*object), source));
}

}  // namespace
}  // namespace tessaly::qel::v1alpha1
