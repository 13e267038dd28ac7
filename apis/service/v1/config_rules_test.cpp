// The Config kind's credential masking, the owned-value rules and texts, status, copies and bad
// input (its JSON and protobuf forms are in config_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apis/service/v1/config.h"
#include "apis/service/v1/definition_test_util.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the package's test helpers

TEST(Config, CredentialsAreMaskedInDiagnostics) {
  const Config sample = SampleConfig();
  EXPECT_EQ(Sprintf("%v", *sample.data).find("s3cret"), std::string::npos);
  EXPECT_EQ(textform::MaskedString(sample).find("s3cret"), std::string::npos);
  // The credential's name stays readable; just its value is masked.
  EXPECT_NE(textform::MaskedString(*sample.data)
                .find("Credentials:map[string]*OwnedValue{password: <masked>,}"),
            std::string::npos);
  Config changed = sample;
  // Changes nothing but this credential, so the list must hold exactly one line: the change is
  // reported, yet neither the old nor the new value may appear in it.
  changed.data->credentials["password"] = Owned(R"("other")", "vault");
  const std::vector<std::string> diff = compare::Diff(changed, sample);
  ASSERT_EQ(diff.size(), 1U);
  EXPECT_EQ(diff[0].find("other"), std::string::npos) << diff[0];
  EXPECT_EQ(diff[0].find("s3cret"), std::string::npos) << diff[0];
  // The text form itself keeps the value for whoever asks for it unmasked.
  EXPECT_NE(textform::String(sample).find("Credentials:"), std::string::npos);
}

// A map of owned values from "key=value@owner" items (value raw JSON; "key" alone: a null entry;
// "key=@" an entry with every field empty).
OwnedValueMap Map(std::vector<std::string> items) {
  OwnedValueMap map;
  for (const std::string& item : items) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      // Indexing alone creates the key with a null entry.
      map[item];
      continue;
    }
    // The key ends at the first '=' and the owner starts after the last '@', so the value itself
    // may contain either sign. For "a=9@ops", eq is 1 and at is 3, which gives value "9" and owner
    // "ops". An item with '=' needs an '@' as well.
    const std::size_t at = item.rfind('@');
    map[item.substr(0, eq)] = Owned(item.substr(eq + 1, at - eq - 1), item.substr(at + 1));
  }
  return map;
}

// An empty text stands for a key that was computed without JSON; it becomes a default RawJson.
ComputedValues Computed(std::vector<std::pair<std::string, std::string>> items) {
  ComputedValues out;
  for (auto& [key, value] : items) out[key] = value.empty() ? RawJson() : Raw(value);
  return out;
}

TEST(Config, OwnedValueRule) {
  const std::string sys = "@service.qel.vorn";
  struct Case {
    std::string name;
    OwnedValueMap before;
    ComputedValues computed;
    OwnedValueMap after;
  };
  // In the last case the key a is computed but has no JSON: being computed saves the entry from
  // removal, and the empty value does not overwrite the stored 1. With ops as owner, neither a
  // computed nor a missing key changes anything.
  const std::vector<Case> cases = {
      {"new keys get the system's owner", {}, Computed({{"a", "1"}}), Map({"a=1" + sys})},
      {"an entry without owner becomes the system's", Map({"a=1@"}), Computed({{"a", "2"}}),
       Map({"a=2" + sys})},
      {"a null or empty entry takes the computed value", Map({"a", "b=@"}),
       Computed({{"a", "1"}, {"b", "2"}}), Map({"a=1" + sys, "b=2" + sys})},
      {"another owner's entry stays and so does one not computed", Map({"a=9@ops", "b=8@ops"}),
       Computed({{"a", "1"}}), Map({"a=9@ops", "b=8@ops"})},
      {"a system entry no longer computed goes, with null and empty ones",
       Map({"a=1" + sys, "b", "c=@"}), Computed({}), Map({})},
      {"a computed value without JSON keeps the old one", Map({"a=1" + sys}), Computed({{"a", ""}}),
       Map({"a=1" + sys})},
  };
  for (const Case& c : cases) {
    // Works on a copy, because ApplyOwnedValues changes the map in place.
    OwnedValueMap map = c.before;
    ApplyOwnedValues(map, c.computed);
    EXPECT_EQ(map, c.after) << c.name;
  }
  // The reason of a system entry stays as it was.
  OwnedValueMap reasoned = Map({"a=1@"});
  // The entry has a value but no owner, so it takes the branch that sets value and owner one by
  // one. The branch for empty entries replaces the whole record and would lose the reason.
  reasoned["a"]->reason = Bytes(std::string_view("why"));
  ApplyOwnedValues(reasoned, Computed({{"a", "2"}}));
  EXPECT_EQ(reasoned["a"]->reason, Bytes(std::string_view("why")));
  EXPECT_EQ(reasoned["a"]->owner, "service.qel.vorn");
  EXPECT_TRUE(OwnedBySystem(OwnedValue{}));
  EXPECT_FALSE(OwnedBySystem(Owned("1", "ops")));
}

TEST(Config, OwnedExtensions) {
  // The names cover each combination: "old" and "gone" are recorded but not computed, "null" is a
  // null record that is computed, and "new" is computed but not recorded.
  std::map<std::string, Opt<ConfigExtension>> extensions;
  extensions["old"].Ensure().values = Map({"x=1@service.qel.vorn", "y=2@ops"});
  extensions["gone"].Ensure().values = Map({"x=1@service.qel.vorn"});
  extensions["null"];
  ApplyOwnedExtensions(extensions,
                       {{"null", Computed({{"k", "1"}})}, {"new", Computed({{"k", "2"}})}});
  // Names no longer computed stay, with the other owners' entries or none.
  EXPECT_EQ(extensions.at("old")->values, Map({"y=2@ops"}));
  // The record itself remains, with an empty map; only its entries were the system's.
  EXPECT_EQ(extensions.at("gone")->values, Map({}));
  EXPECT_EQ(extensions.at("null")->values, Map({"k=1@service.qel.vorn"}));
  EXPECT_EQ(extensions.at("new")->values, Map({"k=2@service.qel.vorn"}));
}

TEST(Config, OwnedValueTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("web")", "web"}, {"3", "3"},   {"1.5", "1.5"}, {"true", "true"}, {R"({"a":1})", ""},
      {"[1]", ""},         {"null", ""}, {"", ""},       {"not json", ""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(OwnedValueText(Owned(value, "ops")), want) << value;
  }
  // A null entry, as distinct from the entry with an empty value in the list above.
  EXPECT_EQ(OwnedValueText(Opt<OwnedValue>()), "");
}

TEST(Config, StatusAndCopies) {
  Config c;
  // The first call creates the missing status. The second must return the same pointer, since
  // replacing the status would discard whatever a caller had already written to it.
  CommonStatus* first = c.CommonStatus();
  EXPECT_EQ(c.CommonStatus(), first);
  ExpectDeepCopy(SampleConfig());
  ConfigList list;
  // Pairs a filled config with an empty one, so the copy also meets absent data and status.
  list.items = {SampleConfig(), Config{}};
  ExpectDeepCopy(list);
  // Null can be passed to the free function alone; the member of the same name needs an object to
  // be called on.
  EXPECT_EQ(DeepCopyClientObject(static_cast<const Config*>(nullptr)), nullptr);
}

TEST(Config, BadInputNeverCrashes) { ExpectBadInputHandled(SampleConfig()); }

}  // namespace
}  // namespace tessaly::service::v1
