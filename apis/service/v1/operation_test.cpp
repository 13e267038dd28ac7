/*
 * Pins how Operation records are encoded and decoded, and which phases end an operation. Much of
 * it concerns the raw JSON fields, where absent and present but empty are different states that
 * decoding and copying must keep apart.
 */
#include "apis/service/v1/operation.h"

#include <gtest/gtest.h>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

TEST(Operation, IsTerminalPhase) {
  // Near misses in case, spelling and trailing space must not count as terminal.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"done", true}, {"error", true}, {"cancelled", true}, {"waiting", false},  {"ok", false},
      {"", false},    {"Done", false}, {"ERROR", false},    {"canceled", false}, {"done ", false},
  };
  for (const auto& [phase, want] : cases) {
    Operation o;
    // CommonStatus() creates the status on this fresh operation, so the phase has somewhere to go.
    o.CommonStatus()->phase = phase;
    EXPECT_EQ(o.IsTerminalPhase(), want) << phase;
  }
  Operation none;
  EXPECT_FALSE(none.IsTerminalPhase());
  EXPECT_FALSE(none.status.has_value());  // reading the phase creates no status
}

TEST(Operation, Forms) {
  EXPECT_EQ(Wire(OperationStatus{}), "0a 00");
  // 12 02 is field 2 with two bytes, 7b 7d, the text {} itself; absent values write no field 2 at
  // all.
  EXPECT_EQ(Wire(OperationStatus{{}, Raw("{}")}), "0a 00 12 02 7b 7d");
  EXPECT_EQ(Wire(OperationSpec{.cancel = true}), "18 01");
  EXPECT_EQ(Wire(OperationSpec{}), "");
  EXPECT_EQ(Json(OperationSpec{.arguments = Raw("{}")}), R"({"arguments":{}})");
  EXPECT_EQ(Json(OperationSpec{.procedure = "qelevent::x"}), R"({"procedure":"qelevent::x"})");
  // Raw JSON goes into the output as JSON, not as a quoted string, and its spaces are dropped.
  EXPECT_EQ(Json(OperationStatus{{"done", ""}, Raw(R"({"ok": [1, 2]})")}),
            R"({"phase":"done","values":{"ok":[1,2]}})");
  // A field 2 of length 0 makes the values present though they hold no bytes.
  const OperationStatus present = FromWire<OperationStatus>(Bin("12 00"));
  EXPECT_TRUE(present.values.present());
  EXPECT_TRUE(present.values.empty());
  EXPECT_EQ(FromWire<OperationStatus>(Bin("12 01 31 12 01 32")).values.view(), "2");  // later wins
  EXPECT_TRUE(FromWire<OperationSpec>(Bin("18 07")).cancel);
  // The raw value keeps the quotes, since it is the JSON text and not the decoded string.
  EXPECT_EQ(FromJson<OperationSpec>(R"({"arguments":"x"})").arguments.view(), "\"x\"");

  Operation o;
  o.CommonStatus();
  EXPECT_EQ(Json(o), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  EXPECT_EQ(textform::String(OperationSpec{.arguments = Raw("{}")}),
            "&OperationSpec{Procedure:,Arguments:{},Cancel:false,}");
  EXPECT_EQ(textform::String(OperationStatus{}), "&OperationStatus{CommonStatus:{ },Values:nil,}");
}

TEST(Operation, DecodingErrors) {
  EXPECT_EQ(WireError<OperationSpec>(Bin("10 00")),
            "proto: wrong wireType = 0 for field Arguments");
  EXPECT_EQ(WireError<OperationSpec>(Bin("1a 00")), "proto: wrong wireType = 2 for field Cancel");
  EXPECT_EQ(WireError<OperationStatus>(Bin("08 00")),
            "proto: wrong wireType = 0 for field CommonStatus");
  // 04 is field 0 with wire type 4; the end group is reported, not the illegal field number.
  EXPECT_EQ(WireError<OperationList>(Bin("04")),
            "proto: OperationList: wiretype end group for non-group");
  // The offset counts from the start of the whole input: 13 bytes up to the inner object and 5 for
  // {"a": stand before the bad brace.
  EXPECT_EQ(JsonError<OperationSpec>(R"({"arguments":{"a":})"),
            "json: invalid character '}' looking for beginning of value at offset 18");
  EXPECT_EQ(JsonError<OperationSpec>(R"({"cancel":"true"})"),
            "json: cannot decode string into field OperationSpec.cancel of type bool");
  ExpectBadInputHandled(SampleOperation());
}

TEST(Operation, DeepCopy) {
  ExpectDeepCopy(SampleOperation());
  Operation present_empty;
  present_empty.spec.Ensure().arguments = Raw("");  // present and empty, beside absent values
  // The copy has to keep the empty arguments present and the missing status missing.
  const Operation copy = present_empty;
  EXPECT_TRUE(copy.spec->arguments.present());
  EXPECT_TRUE(copy.status.has_value() == false);
  EXPECT_TRUE(Operation(Operation{}).spec.has_value() == false);
  OperationList list;
  list.items = {SampleOperation()};
  ExpectDeepCopy(list);
}

}  // namespace
}  // namespace tessaly::service::v1
