/*
 * Pins the JSON form of the operation records: what decoding keeps, what writing leaves out and
 * how decode errors read. The cases decode literal text into an Operation or OperationList, check
 * members, and compare the text written back, which for a single operation comes from Json. The
 * closing case registers the kinds in a fresh scheme and builds an object from the entry.
 */
#include "apis/qel/v1alpha1/operation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/service/v1/common_status.h"

namespace tessaly::qel::v1alpha1 {
namespace {

// The JSON form through the object interface, as the clients write it.
std::string Json(const kube::Object& o) {
  std::string out;
  // MarshalJson returns an error that tests true on failure, so a failed write shows up as a
  // readable mismatch in the comparison instead of as empty text.
  return o.MarshalJson(out) ? "<not encodable>" : out;
}

TEST(LegacyOperation, JsonWithoutSpecAndStatus) {
  Operation op;
  ASSERT_FALSE(op.UnmarshalJson(
      R"({"apiVersion":"qel.vorn/v1alpha1","kind":"Operation","metadata":{"name":"o","namespace":"ns",)"
      R"("labels":{"service.qel.vorn/provision":"u-1"}}})"));
  EXPECT_FALSE(op.spec.has_value());
  EXPECT_FALSE(op.status.has_value());
  EXPECT_EQ(Json(op),
            R"({"kind":"Operation","apiVersion":"qel.vorn/v1alpha1","metadata":{"name":"o",)"
            R"("namespace":"ns","creationTimestamp":null,)"
            R"("labels":{"service.qel.vorn/provision":"u-1"}}})");
  // Empty kind and apiVersion are left out, but metadata and its null creationTimestamp are
  // written even for an operation with nothing set.
  EXPECT_EQ(Json(Operation{}), R"({"metadata":{"creationTimestamp":null}})");
}

TEST(LegacyOperation, JsonKeepsRawValuesExactly) {
  // Odd spacing, a line break and the trailing zero of 2.50 are there on purpose: the raw members
  // must return these exact bytes, while the written form drops only the space between tokens and
  // keeps 2.50.
  const std::string arguments = "{ \"a\" : [1, 2.50,\n\"x\"] }";
  const std::string values = "[ true , null ]";
  Operation op;
  ASSERT_FALSE(op.UnmarshalJson(
      R"({"spec":{"agentName":"ag","procedureKind":"pk","procedure":"p","arguments":)" + arguments +
      R"(,"version":"1","cancel":true},"status":{"conditions":[{"type":"Done","satisfied":"yes",)"
      R"("reason":"r","message":"m"},null],"phase":"done","values":)" +
      values + R"(,"closed":true}})"));
  ASSERT_TRUE(op.spec.has_value());
  EXPECT_EQ(op.spec->arguments.view(), arguments);
  ASSERT_TRUE(op.status.has_value());
  EXPECT_EQ(op.status->values.view(), values);
  ASSERT_EQ(op.status->conditions.size(), 2U);
  // A null array element keeps its place as an absent entry, so the list still has two elements
  // and index 0 stays the real condition.
  EXPECT_FALSE(op.status->conditions[1].has_value());
  EXPECT_EQ(op.status->conditions[0]->satisfied, "yes");
  EXPECT_EQ(op.status->phase, "done");
  // Written compacted, every field in table order, the absent condition as null.
  EXPECT_EQ(
      Json(op),
      R"({"metadata":{"creationTimestamp":null},"spec":{"agentName":"ag","procedureKind":"pk",)"
      R"("procedure":"p","arguments":{"a":[1,2.50,"x"]},"version":"1","cancel":true},)"
      R"("status":{"conditions":[{"type":"Done","satisfied":"yes","reason":"r","message":"m"},)"
      R"(null],"phase":"done","values":[true,null],"closed":true}})");

  // Empty records stay present and write as empty objects; empty fields are left out.
  Operation empty;
  ASSERT_FALSE(empty.UnmarshalJson(R"({"spec":{"cancel":false,"procedure":""},"status":{}})"));
  EXPECT_EQ(Json(empty), R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
}

TEST(LegacyOperation, BadJson) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"spec":{"cancel":"yes"}})",
       "json: cannot decode string into field OperationSpec.cancel of type bool"},
      {R"({"status":{"conditions":{}}})",
       "json: cannot decode object into field OperationStatus.conditions of type array"},
      {R"({"status":{"phase":1}})",
       "json: cannot decode number 1 into field OperationStatus.phase of type OperationPhase"},
      {R"({"spec":{"arguments":[1,}})", ""},
  };
  // An empty expected text means that only the failure itself is checked, as for the raw array
  // broken off after its comma.
  for (const auto& [text, want] : cases) {
    Operation op;
    const Error err = op.UnmarshalJson(text);
    ASSERT_TRUE(err) << text;
    if (!want.empty()) {
      EXPECT_EQ(err.Message(), want) << text;
    }
  }
}

TEST(LegacyOperationList, ItemsAlwaysWritten) {
  // A list never filled writes its items as null, not as [] and not left out.
  OperationList list;
  std::string out;
  ASSERT_FALSE(list.MarshalJson(out));
  EXPECT_EQ(out, R"({"metadata":{},"items":null})");
  ASSERT_FALSE(list.UnmarshalJson(
      R"({"metadata":{"resourceVersion":"5"},"items":[{"metadata":{"name":"a"}}]})"));
  ASSERT_EQ(list.Len(), 1U);
  EXPECT_EQ(list.At(0).GetObjectMeta().name, "a");
}

TEST(LegacyOperationGroup, AddToScheme) {
  kube::Scheme scheme;
  ASSERT_FALSE(AddToScheme(scheme));
  ASSERT_EQ(scheme.Entries().size(), 1U);
  const kube::TypeEntry& e = scheme.Entries()[0];
  EXPECT_EQ(e.kind.String() + " " + e.list_kind + " " + e.resource,
            "qel.vorn/v1alpha1, Kind=Operation OperationList operations");
  EXPECT_TRUE(e.object_type == typeid(Operation) && e.list_type == typeid(OperationList));
  auto object = scheme.New(e.kind);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ((*object)->GetGroupVersionKind(), e.kind);
  // The lookup must give null for a type outside the service group, even though Operation has a
  // status member of its own.
  EXPECT_EQ(service::v1::CommonStatusOf(**object), nullptr);  // not the service group's status
}

}  // namespace
}  // namespace tessaly::qel::v1alpha1
