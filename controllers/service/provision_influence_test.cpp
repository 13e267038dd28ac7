/*
 * Runs each influence function on a small Config map and a computed target, then compares both
 * sides, because a call can change either one. The tables and blocks turn on who owns an entry:
 * one held by kSys follows the computed value, while one held by another name such as "ops"
 * overrides it. Owned, Flag and Q build the inputs and the expected results alike, so an
 * expectation states the exact JSON text and owner that must remain. Separate tests cover null
 * pointers, absent against empty containers, and the conversions particular to each kind of map.
 */
#include "controllers/service/provision_influence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/meta/v1/quantity.h"

namespace tessaly::controllers::service {
namespace {

// Must equal the owner name the influence functions write and recognise; otherwise the expected
// entries would differ and the seeded system entries would count as another owner's and stay.
constexpr const char* kSys = "service.qel.vorn";

// The first argument is JSON text, not a plain string: R"("x")" is the text x and needs its inner
// quotes, while "3" is the number three.
v1::OwnedValue Owned(std::string raw, std::string owner) {
  return v1::OwnedValue{
      .value = v1::RawJson(std::move(raw)), .owner = std::move(owner), .reason = {}};
}

// As in Owned, `raw` is JSON text. An empty `to` is stored as it is, which lets a test tell an
// empty target from the default one.
v1::NodeFlag Flag(std::string key, std::string raw, std::string to) {
  v1::NodeFlag f;
  f.key = std::move(key);
  f.value = v1::RawJson(std::move(raw));
  f.to = std::move(to);
  return f;
}

// Dereferences the parse result unchecked, so pass only texts that are valid quantities.
meta::v1::Quantity Q(const char* text) { return *meta::v1::Quantity::Parse(text); }

TEST(InfluenceTest, MissingReferencesAreUnableToInfluence) {
  v1::OwnedValueMap cnf;
  record::Map<std::string> texts;
  nlohmann::json values;
  record::List<v1::Opt<v1::NodeFlag>> flags;
  v1::Opt<v1::Limits> limits;
  record::Map<v1::Opt<v1::ConfigExtension>> cnf_ext;
  record::Map<v1::Opt<v1::ExtensionEntry>> ext;
  // Each pair nulls one argument at a time, so a check on only the Config or only the target would
  // be noticed. All the calls can share one `cnf` because each of them fails.
  const std::vector<Error> errs = {
      influenceMapStrStr(nullptr, &texts),   influenceMapStrStr(&cnf, nullptr),
      influenceMapStrIntf(nullptr, &values), influenceMapStrIntf(&cnf, nullptr),
      influenceNodeFlags(nullptr, &flags),   influenceNodeFlags(&cnf, nullptr),
      influenceLimits(nullptr, &limits),     influenceLimits(&cnf, nullptr),
      influenceExtensions(nullptr, &ext),    influenceExtensions(&cnf_ext, nullptr),
  };
  for (const Error& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrUnableToInfluence));
    EXPECT_EQ(err.Message(), "unable to influence with nil value");
  }
}

TEST(InfluenceTest, CredentialsReachTheInstanceUnaltered) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // The numbers are chosen to break any detour through a numeric type: 18446744073709551615 is the
  // largest unsigned 64-bit value, 1e400 overflows a double, and 1.5e3 would be printed
  // differently. Compacting the object drops only the outer blanks; its 1.50 keeps the trailing
  // zero.
  const std::vector<Case> cases = {
      {R"("s3cr3t")", "s3cr3t"},
      {"4242424242", "4242424242"},
      {"18446744073709551615", "18446744073709551615"},
      {"-12", "-12"},
      {"0.1", "0.1"},
      {"1e400", "1e400"},
      {"1.5e3", "1.5e3"},
      {"true", "true"},
      {R"({"user":"a","pass":7})", R"({"user":"a","pass":7})"},
      {R"( {"n":1.50} )", R"({"n":1.50})"},
      {R"([1,"b"])", R"([1,"b"])"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    v1::OwnedValueMap cnf{{"key", Owned(c.raw, "vault")}};
    record::Map<std::string> credentials;
    ASSERT_FALSE(influenceCredentials(&cnf, &credentials));
    EXPECT_EQ(credentials, (record::Map<std::string>{{"key", c.want}}));
    // Compacting concerns the target alone: the Config entry keeps its original text, including
    // the leading blank of the padded object.
    EXPECT_EQ(cnf, (v1::OwnedValueMap{{"key", Owned(c.raw, "vault")}}));
  }
  // The system's own credentials are texts and come back as they went in.
  v1::OwnedValueMap cnf;
  // A text made only of digits is recorded with quotes, so the next read sees a JSON string and
  // not a number.
  record::Map<std::string> credentials{{"token", "4242424242"}};
  ASSERT_FALSE(influenceCredentials(&cnf, &credentials));
  EXPECT_EQ(credentials, (record::Map<std::string>{{"token", "4242424242"}}));
  EXPECT_EQ(cnf, (v1::OwnedValueMap{{"token", Owned(R"("4242424242")", kSys)}}));
  EXPECT_TRUE(Is(influenceCredentials(nullptr, &credentials), ErrUnableToInfluence));
}

TEST(InfluenceTest, TextMapsFollowTheOwners) {
  struct Case {
    const char* name;
    v1::OwnedValueMap cnf;
    record::Map<std::string> target;
    v1::OwnedValueMap want_cnf;
    record::Map<std::string> want_target;
  };
  std::vector<Case> cases;
  cases.push_back({"first pass records the computed values",
                   {},
                   {{"tier", "frontend"}},
                   {{"tier", Owned(R"("frontend")", kSys)}},
                   {{"tier", "frontend"}}});
  cases.push_back({"another owner wins and keeps its entry",
                   {{"tier", Owned(R"("backend")", "ops")}},
                   {{"tier", "frontend"}},
                   {{"tier", Owned(R"("backend")", "ops")}},
                   {{"tier", "backend"}}});
  // The two entries differ in owner. "old" belongs to the system and has no computed value, so it
  // is dropped; "keep" has an empty owner, so it yields to the computed "z" and becomes the
  // system's.
  cases.push_back({"the system's entry of a value no longer computed goes",
                   {{"old", Owned(R"("x")", kSys)}, {"keep", Owned(R"("y")", "")}},
                   {{"keep", "z"}},
                   {{"keep", Owned(R"("z")", kSys)}},
                   {{"keep", "z"}}});
  // The key "o" stays in the target although its object has no text form. Credentials differ here,
  // since they would receive the object's JSON.
  cases.push_back(
      {"a number and a boolean of another owner become text, an object the empty text",
       {{"n", Owned("3", "ops")}, {"b", Owned("true", "ops")}, {"o", Owned(R"({"a":1})", "ops")}},
       {},
       {{"n", Owned("3", "ops")}, {"b", Owned("true", "ops")}, {"o", Owned(R"({"a":1})", "ops")}},
       {{"n", "3"}, {"b", "true"}, {"o", ""}}});
  // "e" has neither value nor owner and gives way to the computed "v". "n" is a null entry with
  // nothing computed for it, so it disappears from the Config and never reaches the target.
  cases.push_back({"an empty entry is replaced by the computed value, a null one removed",
                   {{"e", v1::OwnedValue{}}, {"n", v1::Opt<v1::OwnedValue>()}},
                   {{"e", "v"}},
                   {{"e", Owned(R"("v")", kSys)}},
                   {{"e", "v"}}});
  // In the expected raw literal, \n is the two-character JSON escape, whereas the target holds a
  // real line break; the round trip has to restore it.
  cases.push_back({"text is encoded as a JSON string",
                   {},
                   {{"q", "a \"quoted\"\nline"}},
                   {{"q", Owned(R"("a \"quoted\"\nline")", kSys)}},
                   {{"q", "a \"quoted\"\nline"}}});
  // The loop variable is not const because the call rewrites the case's own maps, which are then
  // compared with the wanted ones.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(influenceMapStrStr(&c.cnf, &c.target));
    EXPECT_EQ(c.cnf, c.want_cnf);
    EXPECT_EQ(c.target, c.want_target);
  }
}

TEST(InfluenceTest, AbsentStaysAbsent) {
  v1::OwnedValueMap cnf;
  record::Map<std::string> texts;
  // The same `cnf` serves the next three calls as well, which works only while each call leaves it
  // absent.
  ASSERT_FALSE(influenceMapStrStr(&cnf, &texts));
  EXPECT_TRUE(cnf.absent());
  EXPECT_TRUE(texts.absent());

  nlohmann::json values;  // null: absent
  ASSERT_FALSE(influenceMapStrIntf(&cnf, &values));
  EXPECT_TRUE(values.is_null());
  EXPECT_TRUE(cnf.absent());

  record::List<v1::Opt<v1::NodeFlag>> flags;
  ASSERT_FALSE(influenceNodeFlags(&cnf, &flags));
  EXPECT_TRUE(flags.absent());

  v1::Opt<v1::Limits> limits;
  ASSERT_FALSE(influenceLimits(&cnf, &limits));
  EXPECT_FALSE(limits.has_value());

  record::Map<v1::Opt<v1::ConfigExtension>> cnf_ext;
  record::Map<v1::Opt<v1::ExtensionEntry>> ext;
  ASSERT_FALSE(influenceExtensions(&cnf_ext, &ext));
  EXPECT_TRUE(cnf_ext.absent());
  EXPECT_TRUE(ext.absent());

  // A present target that ends empty stays present; a Config map that only loses entries too.
  v1::OwnedValueMap held{{"old", Owned(R"("x")", kSys)}};
  // An empty map alone would count as absent; MarkPresent is what makes this one present and
  // empty.
  record::Map<std::string> present;
  present.MarkPresent();
  ASSERT_FALSE(influenceMapStrStr(&held, &present));
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(held.present());
  EXPECT_TRUE(present.present());
}

TEST(InfluenceTest, SettingsKeepTheirJsonTypes) {
  // One entry for each outcome: "replicas" overrides the computed 1 with 3, "broken" does not
  // parse and reads as null, and "gone" is the system's without a computed value, so it is
  // removed.
  v1::OwnedValueMap cnf{{"replicas", Owned("3", "ops")},
                        {"broken", Owned("{no json", "ops")},
                        {"gone", Owned(R"("x")", kSys)}};
  nlohmann::json settings = {{"replicas", 1}, {"name", "shop"}, {"nested", {{"b", 2}, {"a", 1}}}};
  ASSERT_FALSE(influenceMapStrIntf(&cnf, &settings));
  EXPECT_EQ(settings["replicas"], 3);
  EXPECT_EQ(settings["name"], "shop");
  EXPECT_EQ(settings["nested"], nlohmann::json({{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(settings["broken"].is_null());
  EXPECT_FALSE(settings.contains("gone"));
  EXPECT_EQ(cnf.at("replicas")->owner, "ops");
  // The settings list "b" before "a", but nlohmann::json keeps object keys sorted by default, so
  // the recorded text starts with "a".
  EXPECT_EQ(cnf.at("nested")->value.view(), R"({"a":1,"b":2})");
  EXPECT_EQ(cnf.at("name")->owner, kSys);

  // A list has no keys to merge by, so it is refused with the same identity as a null pointer.
  nlohmann::json not_object = nlohmann::json::array({1});
  Error err = influenceMapStrIntf(&cnf, &not_object);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrUnableToInfluence));
}

TEST(InfluenceTest, FlagsSortedWithTheirTargets) {
  v1::OwnedValueMap cnf{{"c", Owned(R"("only config")", "ops")}};
  // Four list elements become three flags: the null one is skipped, the two "b" flags collapse
  // into one, and "c" is added from the Config.
  record::List<v1::Opt<v1::NodeFlag>> flags = {Flag("b", "1", "label"), v1::Opt<v1::NodeFlag>(),
                                               Flag("a", R"({"y":1,"x":2})", "label"),
                                               Flag("b", "2", "")};
  ASSERT_FALSE(influenceNodeFlags(&cnf, &flags));
  ASSERT_EQ(flags.size(), 3u);
  // The keys stay in the order y, x, so a flag's JSON text is carried over as written, unlike a
  // setting, which is encoded anew with sorted keys.
  EXPECT_EQ(*flags[0], Flag("a", R"({"y":1,"x":2})", "label"));  // raw value unchanged
  // The empty `to` of the second "b" replaces "label" and is not turned into "annotation"; that
  // default is for keys without a computed flag, such as "c".
  EXPECT_EQ(*flags[1], Flag("b", "2", ""));                      // the last flag of a key counts
  EXPECT_EQ(*flags[2], Flag("c", R"("only config")", "annotation"));
  EXPECT_EQ(cnf.at("b")->value.view(), "2");
}

TEST(InfluenceTest, LimitsAsQuantities) {
  {
    // Covers three situations at once: "ram" is held by both sides and becomes 2Gi, "cpu" is only
    // computed and gets recorded as a quoted text, and "rootfs" is on neither side and stays
    // unset.
    v1::OwnedValueMap cnf{{"ram", Owned(R"("2Gi")", "ops")}};
    v1::Opt<v1::Limits> limits = v1::Limits{.cpu = Q("500m"), .ram = Q("1Gi"), .root_fs = {}};
    ASSERT_FALSE(influenceLimits(&cnf, &limits));
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->cpu->String(), "500m");
    EXPECT_EQ(limits->ram->String(), "2Gi");
    EXPECT_FALSE(limits->root_fs.has_value());
    EXPECT_EQ(cnf.at("cpu")->value.view(), R"("500m")");
    EXPECT_EQ(cnf.at("ram")->owner, "ops");
  }
  {
    // Only the Config holds a limit: an absent target gets it; an unknown key is parsed and
    // dropped.
    v1::OwnedValueMap cnf{{"rootfs", Owned(R"("10Gi")", "ops")}, {"gpu", Owned("2", "ops")}};
    v1::Opt<v1::Limits> limits;
    ASSERT_FALSE(influenceLimits(&cnf, &limits));
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->root_fs->String(), "10Gi");
    EXPECT_FALSE(limits->cpu.has_value());
  }
  {
    v1::OwnedValueMap cnf{{"ram", Owned(R"("lots")", "ops")}};
    v1::Opt<v1::Limits> limits = v1::Limits{.cpu = Q("1"), .ram = {}, .root_fs = {}};
    // "lots" is no quantity, so the call fails with an error callers can tell from
    // ErrUnableToInfluence, and the computed cpu limit is still 1 afterwards.
    Error err = influenceLimits(&cnf, &limits);
    ASSERT_TRUE(err);
    EXPECT_FALSE(Is(err, ErrUnableToInfluence));
    EXPECT_EQ(limits->cpu->String(), "1");
  }
}

TEST(InfluenceTest, ExtensionsNoLongerComputedKeepOtherOwners) {
  record::Map<v1::Opt<v1::ConfigExtension>> cnf;
  // "backup" mixes owners and is missing from the computed extensions: its "schedule" goes, its
  // "bucket" stays. "metrics" is computed again, so its port moves from 9000 to 9100 under the
  // same owner.
  cnf["backup"] = v1::ConfigExtension{
      .values = {{"schedule", Owned(R"("daily")", kSys)}, {"bucket", Owned(R"("b1")", "ops")}}};
  cnf["metrics"] = v1::ConfigExtension{.values = {{"port", Owned("9000", kSys)}}};
  record::Map<v1::Opt<v1::ExtensionEntry>> ext;
  ext["metrics"] = v1::ExtensionEntry{.values = {{"port", v1::RawJson(std::string_view("9100"))}}};
  // An extension without values still counts as computed: it gets a Config entry, and its values
  // stay absent on both sides.
  ext["bare"] = v1::ExtensionEntry{};
  ASSERT_FALSE(influenceExtensions(&cnf, &ext));

  ASSERT_TRUE(cnf.at("backup").has_value());
  EXPECT_EQ(cnf.at("backup")->values, (v1::OwnedValueMap{{"bucket", Owned(R"("b1")", "ops")}}));
  EXPECT_EQ(cnf.at("metrics")->values, (v1::OwnedValueMap{{"port", Owned("9100", kSys)}}));
  ASSERT_TRUE(cnf.at("bare").has_value());
  EXPECT_TRUE(cnf.at("bare")->values.absent());

  // The extension returns to the target although the system did not compute it, carrying only the
  // value that "ops" holds.
  ASSERT_TRUE(ext.at("backup").has_value());
  EXPECT_EQ(ext.at("backup")->values.at("bucket").view(), R"("b1")");
  EXPECT_EQ(ext.at("metrics")->values.at("port").view(), "9100");
  EXPECT_TRUE(ext.at("bare")->values.absent());
}

}  // namespace
}  // namespace tessaly::controllers::service
