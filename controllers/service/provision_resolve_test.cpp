// The Provision reconciler's resolvers on their own: settings and node flags from their sources,
// the texts of settings failures, the companion outcomes and the builder rule, and label copies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_internal.h"
#include "controllers/service/provision_settings.h"
#include "utils/lookup/lookup.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {
namespace {

using json = nlohmann::json;

// Builds one definition whose sources keep the order of `from`, because resolveSettings applies
// them in that order and a later one overwrites an earlier one. An empty `schema` leaves the field
// unset, so no default is looked up.
v1::Opt<v1::SettingDefinition> Setting(const std::string& name, std::vector<std::string> from,
                                       bool required = false, const std::string& schema = "") {
  v1::SettingDefinition s;
  s.name = name;
  for (auto& f : from) s.from.push_back(v1::SettingFrom{f});
  s.required = required;
  if (!schema.empty()) s.schema = v1::RawJson(std::string_view(schema));
  return s;
}

// Each case resolves against the same two maps and compares one text, so success and failure share
// a table: the dump on success, the message on error. The dump lists object keys in sorted order,
// which keeps the expected strings stable.
TEST(ProvisionResolve, Settings) {
  // `n` is present but null in both maps. A null is copied like a value, yet the required check
  // treats it as unset.
  const json env = {{"a", "env"}, {"n", nullptr}};
  const json user = {{"a", "user"}, {"n", nullptr}};
  struct Case {
    std::string name;
    std::vector<v1::Opt<v1::SettingDefinition>> defs;
    std::string want;  // the result's JSON, or the error text
  };
  // The first two cases pin the precedence: with sources user, env the user's value is written
  // first and env overwrites it; reversed, the user wins. The default of 3 satisfies `required`
  // because it is written before the sources are read. The `event` source sets nothing here, so an
  // optional setting vanishes from the result and a required one fails.
  const std::vector<Case> cases = {
      {"user then env", {Setting("a", {"user", "env"})}, R"({"a":"env"})"},
      {"env then user", {Setting("a", {"env", "user"})}, R"({"a":"user"})"},
      {"schema default", {Setting("d", {"user"}, true, R"({"default":3})")}, R"({"d":3})"},
      {"uid", {Setting("t", {"uid"})}, R"({"t":"u-1"})"},
      {"event only", {Setting("e", {"event"})}, "{}"},
      {"event only, required",
       {Setting("e", {"event"}, true)},
       "setting e is required but no setting source [event] has set it"},
      {"required null from the user",
       {Setting("n", {"user"}, true)},
       "setting n is required but no setting source [user] has set it"},
      {"schema that is no JSON", {Setting("a", {"env"}, false, "{")}, R"({"a":"env"})"},
      {"null entry", {std::nullopt, Setting("a", {"env"})}, R"({"a":"env"})"},
  };
  for (const Case& c : cases) {
    auto got = resolveSettings(c.defs, env, user, "u-1");
    EXPECT_EQ(got ? got->dump() : got.error().Message(), c.want) << c.name;
  }
  // no user settings at all
  auto got = resolveSettings({Setting("a", {"user"})}, json::object(), std::nullopt, "u");
  // A missing user map is no error: the optional setting is simply left out.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dump(), "{}");
}

// `extra` is the name to look up in the source, and only the env and setting sources use it. Left
// empty, the lookup falls back to the flag's own key.
v1::Opt<v1::AssignedFlag> AFlag(const std::string& key, const std::string& from,
                                const std::string& extra = "", const std::string& value = "") {
  v1::AssignedFlag f;
  f.key = key;
  f.from = v1::FlagFrom{from};
  if (from == "env") f.env = extra;
  if (from == "setting") f.setting = extra;
  if (!value.empty()) f.value = v1::RawJson(std::string_view(value));
  f.to = v1::FlagToLabel;
  return f;
}

TEST(ProvisionResolve, NodeFlags) {
  const json env = {{"zone", "eu"}};
  // `nil` is present with a null value, which must resolve to `null` rather than count as missing.
  const json settings = {{"size", 3}, {"nil", nullptr}};
  const json explicit_values = {{"forced", "x"}};
  // resolveNodeFlags searches this list with a binary search, so any names added here must stay
  // sorted.
  const std::vector<std::string> required = {"needed"};
  struct Case {
    std::string name;
    v1::Opt<v1::AssignedFlag> flag;
    std::string want;  // key=value of the resolved flags, "" for none, or the error text
  };
  // Where a flag has its own source name, the failure text carries that name and not the key: flag
  // `f` reading setting `needed` reports `needed`. An unset setting is dropped unless its name is
  // in `required`. `forced` has the source `event`, which alone would give nothing, so its result
  // can only come from the explicit values.
  const std::vector<Case> cases = {
      {"env by key", AFlag("zone", "env"), "zone=\"eu\""},
      {"env by its own name", AFlag("z", "env", "zone"), "z=\"eu\""},
      {"env missing", AFlag("region", "env"), "flag region value from env not found"},
      {"value", AFlag("v", "value", "", "[1,2]"), "v=[1,2]"},
      {"value without value", AFlag("v", "value"), "flag v value from value not found"},
      {"setting", AFlag("s", "setting", "size"), "s=3"},
      {"setting present as null", AFlag("nil", "setting"), "nil=null"},
      {"optional setting unset", AFlag("opt", "setting"), ""},
      {"required setting unset", AFlag("f", "setting", "needed"),
       "flag needed value from setting not found"},
      {"event", AFlag("e", "event"), ""},
      {"explicit value wins", AFlag("forced", "event"), "forced=\"x\""},
      {"unknown source", AFlag("u", "other"), "flag u value from other not found"},
      {"null entry", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // One flag goes in per call, so the text holds at most one key=value pair and needs no
    // separator.
    auto got = resolveNodeFlags({c.flag}, explicit_values, settings, env, required);
    std::string text;
    if (!got) {
      text = got.error().Message();
    } else {
      for (const v1::NodeFlag& f : *got) text += f.key + "=" + std::string(f.value.view());
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(ProvisionSettings, RenderedFailures) {
  // The failures are deliberately out of order. The result is sorted by the finished lines, and
  // since '.' sorts before ':', the root failure ends up last.
  const std::vector<jsonschema::Failure> failures = {
      {"size", "size: must be at least 1"},
      {"(root)", "(root): expected object, found array"},
      {"a.b[0]", "a.b[0]: is required"},
  };
  EXPECT_EQ(prettierSchemaValidationError(".spec.clusters[1].settings", failures),
            ".spec.clusters[1].settings.a.b[0]: is required, "
            ".spec.clusters[1].settings.size: must be at least 1, "
            ".spec.clusters[1].settings: expected object, found array");
  struct Case {
    std::string schema, doc, want;
  };
  // An empty `want` means no error is expected. An empty schema or document is read as `{}`, so
  // the first two cases pass.
  const std::vector<Case> cases = {
      {"", "", ""},
      {R"({"type":"object"})", "", ""},
      {R"({"$ref":"http://127.0.0.1:1/s.json"})", "{}",
       "unable to validate .spec.settings: invalid schema: reference "
       "\"http://127.0.0.1:1/s.json\" leaves the schema: only references into the same schema "
       "(\"#/...\") are followed"},
      {"{", "{}", "unable to validate .spec.settings: invalid schema: invalid JSON at byte 2: "},
      {R"({"type":"object"})", "{", "unable to validate .spec.settings: document: invalid JSON"},
  };
  for (const Case& c : cases) {
    std::optional<v1::RawJson> schema, doc;
    v1::RawJson s = c.schema.empty() ? v1::RawJson() : v1::RawJson(std::string_view(c.schema));
    v1::RawJson d = c.doc.empty() ? v1::RawJson() : v1::RawJson(std::string_view(c.doc));
    Error err = validateSettings(s, d, ".spec.settings");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Only the start is compared, because the parser's own detail follows it. These errors mean
      // the check could not be carried out, so they must not match ErrProvisionSettingsNotValid,
      // which is kept for documents that break their schema.
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      EXPECT_FALSE(Is(err, ErrProvisionSettingsNotValid));
    }
  }
}

TEST(ProvisionPipeline, CompanionOutcomesAndTheBuilderRule) {
  // A finished operation with a fixed answer, so each branch of the status handling can be reached
  // without a real companion.
  class Outcome : public companion::ProvisionOperation {
   public:
    Outcome(std::string status, std::string description, Error err = {})
        : status_(std::move(status)), description_(std::move(description)), err_(std::move(err)) {}
    companion::OperationStatus Status() const override {
      return {companion::ProvisionOperationStatus{status_}, description_, nullptr, err_};
    }

   private:
    std::string status_, description_;
    Error err_;
  };
  // No operation at all counts as success.
  EXPECT_FALSE(handleCompanionOperationStatus(nullptr).err);
  Outcome ok("success", "fine");
  EXPECT_FALSE(handleCompanionOperationStatus(&ok).err);
  Outcome failed("error", "disk full");
  Error err = handleCompanionOperationStatus(&failed).err;
  EXPECT_EQ(err.Message(), "operation failed: disk full");
  // A reported failure must be permanent and still match ErrOperationFailed through the wrapping.
  EXPECT_TRUE(reconciler::IsPermanent(err));
  EXPECT_TRUE(Is(err, ErrOperationFailed));
  // Every status here other than success and error, even an empty or unknown one, means waiting,
  // with the description as the whole message.
  for (const char* status : {"waiting", "", "odd"}) {
    Outcome waiting(status, "agent busy");
    err = handleCompanionOperationStatus(&waiting).err;
    EXPECT_EQ(err.Message(), "agent busy");
    EXPECT_TRUE(reconciler::IsWaiting(err));
  }
  // The status says success, but the error from reading it takes precedence.
  Outcome unreadable("success", "", Error::New("lost"));
  EXPECT_EQ(handleCompanionOperationStatus(&unreadable).err.Message(),
            "unable to check operation status: lost");

  // the companion call pattern: the outcome joins ops before it is examined
  provisionStepData data;
  EXPECT_EQ(companionCall(data, std::make_unique<Outcome>("error", "x")).Message(),
            "operation failed: x");
  EXPECT_EQ(data.ops.size(), 1u);
  // A null operation is recorded too, so the count rises to 2 although nothing failed.
  EXPECT_FALSE(companionCall(data, std::unique_ptr<companion::ProvisionOperation>{}));
  EXPECT_EQ(data.ops.size(), 2u);
  // When the call itself fails there is no operation to record: the error comes back unchanged and
  // the count stays at 2.
  EXPECT_EQ(companionCall(data, Fail(Error::New("hook broke"))).Message(), "hook broke");
  EXPECT_EQ(data.ops.size(), 2u);

  // Both errors wrap their sentinel with %w, which is what lets builderError recognise them behind
  // the added text.
  const Error not_found = Errorf("flag a value from env %w", objerror::ErrNotFound);
  const Error required = Errorf("setting a is %w", ErrRequired);
  const Error other = Error::New("bad");
  EXPECT_EQ(
      builderError(false, not_found, "unable to apply expected instance fields: %w").Message(),
      "unable to apply expected instance fields: flag a value from env not found");
  // With the first argument true, not-found and required errors are swallowed, while any other
  // error is still returned with its prefix.
  EXPECT_FALSE(builderError(true, not_found, "x: %w"));
  EXPECT_FALSE(builderError(true, required, "x: %w"));
  EXPECT_EQ(builderError(true, other, "x: %w").Message(), "x: bad");
  EXPECT_FALSE(builderError(false, Error{}, "x: %w"));
}

TEST(ProvisionLabels, AddingCopies) {
  provisionLabels a("ns", {{"k", "1"}});
  // The reference is taken before With runs. If With changed the object in place, `k` would read 2
  // here and the size would be 2.
  const auto& before = a.Labels();
  provisionLabels b = a.With("k", "2").With("j", "3");
  EXPECT_EQ(before.at("k"), "1");
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(b.Labels().at("k"), "2");
  EXPECT_EQ(b.Namespace(), "ns");
}

}  // namespace
}  // namespace tessaly::controllers::service
