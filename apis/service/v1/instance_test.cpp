/*
 * Pins the protobuf, JSON and text forms of Instance and its parts as literals, so a change in
 * encoding shows as a changed byte or character. Tests either encode a small record or decode
 * literal bytes and compare the result. They also cover null map values, errors for malformed
 * input, masking of credentials in text and diffs, and copies that can change apart from their
 * source.
 */
#include "apis/service/v1/instance.h"

#include <gtest/gtest.h>

#include "apis/service/v1/runtime_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

TEST(Instance, EmptyPartsAndCommonStatus) {
  Instance i;
  EXPECT_EQ(Json(i), R"({"metadata":{"creationTimestamp":null}})");
  // Fields 1 and 2 are written even when nothing is set, while the absent spec and status leave no
  // trace.
  EXPECT_EQ(TopLevelFields(*proto::Marshal(i)), (std::vector<int>{1, 2}));
  EXPECT_EQ(Wire(InstanceStatus{}), "0a 00");
  EXPECT_EQ(Json(InstanceStatus{}), "{}");

  // The first call creates the status and the second returns the same one, so writes through the
  // pointer reach i.status.
  CommonStatus* common = i.CommonStatus();
  EXPECT_EQ(common, i.CommonStatus());
  EXPECT_EQ(Json(i), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  common->reason = "r";
  EXPECT_EQ(i.status->reason, "r");

  const InstanceSpec* none = nullptr;
  EXPECT_TRUE(record::Get(none, &InstanceSpec::dependencies).empty());
  EXPECT_TRUE(record::Get(none, &InstanceSpec::flags).empty());
  EXPECT_TRUE(
      record::Get(static_cast<const InstanceDependency*>(nullptr), &InstanceDependency::actual)
          .empty());
}

TEST(Instance, MapEntries) {
  InstanceSpec absent;
  // operator[] inserts the key with an empty optional. The entry is 4 bytes, 0a 02 64 62 for the
  // key "db", with no field 2; JSON shows null, and decoding gives the key back without a value.
  absent.dependencies["db"];
  EXPECT_EQ(Wire(absent), "0a 04 0a 02 64 62");
  EXPECT_EQ(Json(absent), R"({"dependencies":{"db":null}})");
  const InstanceSpec back = FromWire<InstanceSpec>(Bin("0a 04 0a 02 64 62"));
  ASSERT_EQ(back.dependencies.count("db"), 1U);
  EXPECT_FALSE(back.dependencies.at("db").has_value());

  InstanceSpec x;
  x.dependencies["db"] = InstanceDependency{.actual = "x"};
  // Length 9 is 4 bytes of key plus 5 of value: 12 03 opens field 2, and 0a 01 78 is actual = "x".
  EXPECT_EQ(Wire(x), "0a 09 0a 02 64 62 12 03 0a 01 78");
  InstanceSpec k;
  // An empty string is still written, as 12 00, unlike a null record, which leaves field 2 out.
  k.credentials["k"] = "";
  EXPECT_EQ(Wire(k), "1a 05 0a 01 6b 12 00");

  struct Case {
    std::string bytes;
    std::map<std::string, Opt<InstanceDependency>> want;
  };
  const std::vector<Case> cases = {
      {"0a 05 12 03 0a 01 78", {{"", InstanceDependency{.actual = "x"}}}},  // no key: ""
      {"0a 09 0a 02 64 62 12 03 0a 01 78 0a 09 0a 02 64 62 12 03 0a 01 79",
       {{"db", InstanceDependency{.actual = "y"}}}},  // the later entry wins
      {"0a 06 0a 02 64 62 18 05 0a 04 0a 02 64 63", {{"db", {}}, {"dc", {}}}},  // field 3 skipped
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromWire<InstanceSpec>(Bin(c.bytes)).dependencies, c.want) << c.bytes;

  InstanceSpec present_empty;  // a present, empty map is written in neither form
  present_empty.credentials.clear();
  EXPECT_EQ(Json(present_empty), "{}");
  EXPECT_EQ(Wire(present_empty), "");
}

TEST(Instance, DecodingErrors) {
  // Tag byte 02 splits into field 0 (02 >> 3) and wire type 2 (02 & 7); field numbers start at 1.
  EXPECT_EQ(WireError<InstanceSpec>(Bin("02")), "proto: InstanceSpec: illegal tag 0 (wire type 2)");
  EXPECT_EQ(WireError<InstanceSpec>(Bin("10 00")), "proto: wrong wireType = 0 for field Flags");
  EXPECT_EQ(WireError<InstanceDependency>(Bin("14")),
            "proto: InstanceDependency: wiretype end group for non-group");
  // The map entry has 3 bytes, but its key claims 5 and only one is left.
  EXPECT_EQ(WireError<InstanceSpec>(Bin("1a 03 0a 05 6b")), "unexpected EOF");
  // The value of a secret field is never quoted; another field's is.
  EXPECT_EQ(JsonError<InstanceSpec>(R"({"credentials":{"k":987654321987}})"),
            "json: cannot decode number into field InstanceSpec.credentials of type string");
  EXPECT_EQ(JsonError<InstanceSpec>(R"({"credentials":987654321987})"),
            "json: cannot decode number into field InstanceSpec.credentials of type object");
  EXPECT_EQ(JsonError<InstanceDependency>(R"({"actual":987654321987})"),
            "json: cannot decode number 987654321987 into field InstanceDependency.actual of type "
            "string");
  InstanceList list;
  // Nine 80 bytes and a 01 encode a length of 2^63, which is negative as a signed 64-bit number.
  EXPECT_TRUE(Is(proto::Unmarshal(Bin("0a 80 80 80 80 80 80 80 80 80 01"), list),
                 ProtoErrors(kInstanceProto)->ErrNegativeLength));
  ExpectBadInputHandled(SampleInstance());
}

TEST(Instance, CredentialsNeverInTheClearWhereTheyMayBeLogged) {
  const Instance i = SampleInstance();
  const std::string masked = "Credentials:map[string]string{password: <masked>,token: <masked>,}";
  EXPECT_NE(textform::MaskedString(*i.spec).find(masked), std::string::npos);
  EXPECT_NE(Sprintf("%v", i).find(masked), std::string::npos);
  EXPECT_EQ(Sprintf("%v", i).find("s3cret"), std::string::npos);

  Instance changed = i;
  changed.spec->credentials["password"] = "other-secret";
  changed.spec->credentials["new"] = "n3w";
  // The real values are compared and only the output is masked, so the changed password is listed
  // although both sides print alike; the unchanged token is not.
  const std::vector<std::string> diff = compare::Diff(i, changed);
  EXPECT_EQ(diff,
            (std::vector<std::string>{"Spec.Credentials.map[new]: <no value> != <masked>",
                                      "Spec.Credentials.map[password]: <masked> != <masked>"}));
  // With the whole spec missing on one side, the difference is no longer at a single credential,
  // so masking has to hold for the larger value too.
  Instance no_spec = i;
  no_spec.spec.reset();
  for (const std::string& d : compare::Diff(no_spec, i)) {
    EXPECT_EQ(d.find("s3cret"), std::string::npos) << d;
  }
  for (const std::string& d : compare::Diff(i, nullptr))
    EXPECT_EQ(d.find("s3cret"), std::string::npos);
}

TEST(Instance, TextFormOrdersKeys) {
  InstanceSpec s;
  s.dependencies["b"] = InstanceDependency{.actual = "b-1"};
  s.dependencies["a"];
  EXPECT_EQ(textform::MaskedString(s),
            "&InstanceSpec{Dependencies:map[string]*InstanceDependency{a: nil,b: "
            "&InstanceDependency{Actual:b-1,Namespace:,},},Flags:[]*NodeFlag{},"
            "Credentials:map[string]string{},}");
  EXPECT_EQ(textform::String(InstanceStatus{{"ok", "r"}}), "&InstanceStatus{CommonStatus:{ok r},}");
}

TEST(Instance, DeepCopy) {
  ExpectDeepCopy(SampleInstance());
  InstanceList list;
  list.items = {SampleInstance(), Instance{}};
  ExpectDeepCopy(list);
  Instance source = SampleInstance();
  auto clone = source.Clone();
  // A map or element shared with the clone would change the source as well; it has to stay at
  // "db-1".
  static_cast<Instance&>(*clone).spec->dependencies.at("db")->actual = "changed";
  EXPECT_EQ(source.spec->dependencies.at("db")->actual, "db-1");
  EXPECT_FALSE(static_cast<Instance&>(*clone).spec->dependencies.at("cache").has_value());
}

}  // namespace
}  // namespace tessaly::service::v1
