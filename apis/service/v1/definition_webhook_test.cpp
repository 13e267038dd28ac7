/*
 * Drives admission of a Definition on two levels: directly through its ValidateCreate,
 * ValidateUpdate and ValidateDelete hooks, and through HandleDefinitionAdmission with review texts
 * that Review assembles and whose answers Answer parses. The outcome depends on two process-wide
 * values, so a test first makes a FakeValidator and then a Switches that installs it. That order
 * matters: the Switches is destroyed first and takes the pointer out before the validator goes
 * away. The validator's counters show which requests reached it and which were settled earlier.
 */
#include "apis/service/v1/definition_webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apis/service/v1/definition_test_util.h"
#include "kube/client/client.h"

namespace tessaly::service::v1 {
namespace {

using nlohmann::json;

// Judges like the installed validator: older fields migrated first (changing the definition it is
// given), then a spec is required; deletions always pass. Counts what it saw.
class FakeValidator : public DefinitionValidator {
 public:
  Error Create(Definition& definition) override {
    ++creates;
    return Judge(definition);
  }
  Error Update(Definition& definition, const kube::Object& old) override {
    ++updates;
    old_name = old.GetObjectMeta().name;
    return Judge(definition);
  }
  Error Delete(Definition&) override {
    ++deletes;
    return {};
  }

  // Atomic because the handler may call the validator from several threads at once, as the
  // four-thread test below does with creates.
  std::atomic<int> creates = 0;
  std::atomic<int> updates = 0;
  std::atomic<int> deletes = 0;
  // Not atomic like the counters, so a test must send its updates from one thread at a time.
  std::string old_name;
  // Left at its default this is no error, so a spec named "refused" passes until a test sets it.
  Error refuse_with;  // returned for a spec named "refused"

 private:
  Error Judge(Definition& definition) {
    if (definition.spec.has_value()) {
      // An Error converts to true when it holds a failure, so a failed migration is returned
      // before the name is looked at.
      if (Error err = MigrateSpecificToSetupFields(&*definition.spec)) return err;
      if (definition.spec->name == "refused") return refuse_with;
      return {};
    }
    // Carries no API status, so the handler answers with code 403 and this text as the reason.
    return Error::New("spec: Required value");
  }
};

// Sets the two package-wide values for one test and puts them back.
class Switches {
 public:
  // The initialisers save the current values before the body overwrites them. Scopes may nest: the
  // inner one saves what the outer one set and is destroyed first, so the values unwind in order.
  Switches(bool enabled, DefinitionValidator* validator)
      : enabled_(ValidationEnabled), validator_(DefinitionValidatorInstance) {
    ValidationEnabled = enabled;
    DefinitionValidatorInstance = validator;
  }
  ~Switches() {
    ValidationEnabled = enabled_;
    DefinitionValidatorInstance = validator_;
  }
  // A copy would put the saved values back a second time, whenever it happened to be destroyed.
  Switches(const Switches&) = delete;
  Switches& operator=(const Switches&) = delete;

 private:
  bool enabled_;
  DefinitionValidator* validator_;
};

Definition WithSpec(std::string name) {
  Definition d;
  d.spec.Ensure().name = std::move(name);
  return d;
}

TEST(DefinitionWebhook, Path) {
  EXPECT_EQ(DefinitionWebhookPath(), "/validate-service-qel-vorn-v1-definition");
  // With an empty group two hyphens meet: "/validate-" + "" + "-" + "v1" + "-" + "pod".
  EXPECT_EQ(ValidatingWebhookPath({"", "v1", "Pod"}), "/validate--v1-pod");
}

TEST(DefinitionWebhook, HooksFollowTheSwitchAndTheValidator) {
  FakeValidator validator;
  {
    // Switched off: everything passes, with or without a validator.
    for (DefinitionValidator* installed : {static_cast<DefinitionValidator*>(nullptr),
                                           static_cast<DefinitionValidator*>(&validator)}) {
      const Switches off(false, installed);
      Definition no_spec;
      EXPECT_FALSE(no_spec.ValidateCreate());
      EXPECT_FALSE(no_spec.ValidateUpdate(Definition{}));
      EXPECT_FALSE(no_spec.ValidateDelete());
    }
    // The counters only go up, so a sum of zero means that each is zero: with the switch off the
    // validator is not even asked.
    EXPECT_EQ(validator.creates + validator.updates + validator.deletes, 0);
  }
  {
    // Switched on without a validator: every hook refuses, recognisably.
    const Switches on(true, nullptr);
    // FakeValidator would accept this spec, so the refusals come from the missing validator and
    // not from the content.
    Definition valid = WithSpec("db");
    for (const Error& err :
         {valid.ValidateCreate(), valid.ValidateUpdate(Definition{}), valid.ValidateDelete()}) {
      EXPECT_EQ(err.Message(), "validation is enabled but no validator registered");
      EXPECT_TRUE(Is(err, ErrNoValidatorRegistered));
    }
  }
  {
    // With the validator: its answer unchanged, the old object handed over as received.
    const Switches on(true, &validator);
    Definition no_spec;
    EXPECT_EQ(no_spec.ValidateCreate().Message(), "spec: Required value");
    EXPECT_FALSE(no_spec.ValidateDelete());
    Definition old = WithSpec("db");
    // Differs from the spec's name "db", so old_name matches only if the old object's metadata
    // name was read.
    old.name = "before";
    Definition updated = WithSpec("db");
    EXPECT_FALSE(updated.ValidateUpdate(old));
    EXPECT_EQ(validator.old_name, "before");
    EXPECT_EQ(validator.creates, 1);
    EXPECT_EQ(validator.updates, 1);
    EXPECT_EQ(validator.deletes, 1);
  }
}

// Splices the object texts in unescaped and unchecked, so a test can pass broken JSON. The uid
// stands ahead of them, which is what lets the handler still echo it when an object does not
// decode.
std::string Review(std::string_view operation, std::string_view object, std::string_view old) {
  std::string out =
      R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":{)"
      R"("uid":"705ab4f5-6393-11e8-b7cc-42010a800002",)"
      R"("kind":{"group":"service.qel.vorn","version":"v1","kind":"Definition"},)"
      R"("resource":{"group":"service.qel.vorn","version":"v1","resource":"definitions"},)"
      R"("name":"db","namespace":"acme","operation":")";
  out += operation;
  out += R"(","userInfo":{"username":"admin","groups":["system:masters"]})";
  // An empty text leaves the key out altogether instead of writing null.
  if (!object.empty()) out += R"(,"object":)" + std::string(object);
  if (!old.empty()) out += R"(,"oldObject":)" + std::string(old);
  out += R"(,"dryRun":false}})";
  return out;
}

// Checks the answer before parsing it, so text that is not JSON is reported as a failed
// expectation and not as an exception.
json Answer(std::string_view review) {
  const std::string out = HandleDefinitionAdmission(review);
  EXPECT_TRUE(json::accept(out)) << out;
  return json::accept(out) ? json::parse(out) : json();
}

// Holds sizing.specific, the older field that the migration moves away, so a definition judged
// before can be told from a fresh one.
constexpr std::string_view kValid =
    R"({"apiVersion":"service.qel.vorn/v1","kind":"Definition","metadata":{"name":"db","namespace":"acme"},)"
    R"("spec":{"name":"db","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,)"
    R"("specific":{"initial":[{"name":"a"}]}}}]}})";
// Decodes without error but is refused by Judge. As an old object it does no harm, since
// FakeValidator reads only its name.
constexpr std::string_view kNoSpec =
    R"({"apiVersion":"service.qel.vorn/v1","kind":"Definition","metadata":{"name":"db"}})";
constexpr std::string_view kUid = "705ab4f5-6393-11e8-b7cc-42010a800002";

TEST(DefinitionWebhook, AdmissionReviewFixtures) {
  FakeValidator validator;
  const Switches on(true, &validator);
  struct Case {
    std::string name;
    std::string review;
    json response;  // without uid
  };
  const json allowed = {{"allowed", true},
                        {"status", {{"metadata", json::object()}, {"code", 200}}}};
  const std::vector<Case> cases = {
      {"create", Review("CREATE", kValid, ""), allowed},
      {"create without spec",
       Review("CREATE", kNoSpec, ""),
       {{"allowed", false},
        {"status",
         {{"metadata", json::object()}, {"code", 403}, {"reason", "spec: Required value"}}}}},
      {"update", Review("UPDATE", kValid, kNoSpec), allowed},
      {"update without spec",
       Review("UPDATE", kNoSpec, kValid),
       {{"allowed", false},
        {"status",
         {{"metadata", json::object()}, {"code", 403}, {"reason", "spec: Required value"}}}}},
      {"delete", Review("DELETE", "", kNoSpec), allowed},
      {"connect", Review("CONNECT", "", ""), allowed},
      {"malformed object",
       Review("CREATE", R"({"spec":{"clusters":{"name":"c"}}})", ""),
       {{"allowed", false},
        {"status",
         {{"metadata", json::object()},
          {"code", 400},
          {"message",
           "json: cannot decode object into field DefinitionSpec.clusters of type array"}}}}},
      {"create without object",
       Review("CREATE", "", ""),
       {{"allowed", false},
        {"status",
         {{"metadata", json::object()},
          {"code", 400},
          {"message", "there is no content to decode"}}}}},
      {"delete without old object",
       Review("DELETE", "", ""),
       {{"allowed", false},
        {"status",
         {{"metadata", json::object()},
          {"code", 400},
          {"message", "there is no content to decode"}}}}},
  };
  for (const Case& c : cases) {
    const json got = Answer(c.review);
    EXPECT_EQ(got["kind"], "AdmissionReview") << c.name;
    EXPECT_EQ(got["apiVersion"], "admission.k8s.io/v1") << c.name;
    // A copy, because the uid is checked and then erased so that the rest can be compared whole;
    // an unexpected extra field fails the case.
    json response = got["response"];
    EXPECT_EQ(response["uid"], kUid) << c.name;
    response.erase("uid");
    EXPECT_EQ(response, c.response) << c.name;
  }
  // Creates are 2, from "create" and "create without spec": the malformed and the absent object
  // fail at decoding, before the validator. The delete without an old object is likewise not
  // counted, and CONNECT reaches no hook.
  EXPECT_EQ(validator.creates, 2);
  EXPECT_EQ(validator.updates, 2);
  EXPECT_EQ(validator.deletes, 1);

  // Switched off, the object is still decoded, and then allowed whatever it holds.
  const Switches off(false, &validator);
  EXPECT_EQ(Answer(Review("CREATE", kNoSpec, ""))["response"]["allowed"], true);
  // A list is valid JSON but not a Definition, and decoding comes before the switch is consulted.
  EXPECT_EQ(Answer(Review("CREATE", "[1]", ""))["response"]["status"]["code"], 400);
}

TEST(DefinitionWebhook, ApiStatusErrorsAnswerWithTheirStatus) {
  FakeValidator validator;
  // Carries an API status, so the handler passes that status on: code 422 and reason "Invalid",
  // where a plain error would give 403 with its text as the reason.
  validator.refuse_with = kube::NewInvalid({"service.qel.vorn", "Definition"}, "db",
                                           {kube::InvalidValue("spec.name", "refused", "taken")});
  const Switches on(true, &validator);
  const json got = Answer(Review("CREATE", R"({"spec":{"name":"refused"}})", ""))["response"];
  EXPECT_EQ(got["allowed"], false);
  EXPECT_EQ(got["status"]["code"], 422);
  EXPECT_EQ(got["status"]["status"], "Failure");
  EXPECT_EQ(got["status"]["reason"], "Invalid");
  EXPECT_EQ(got["status"]["message"], validator.refuse_with.Message());
  EXPECT_EQ(got["status"]["details"]["causes"][0]["field"], "spec.name");
  // The name comes from the error, as the object in the review has no metadata.
  EXPECT_EQ(got["status"]["details"]["name"], "db");
}

TEST(DefinitionWebhook, EachRequestDecodesItsOwnDefinition) {
  // The validator migrates the definition it gets; the next request decodes the same text anew,
  // and requests from several threads never meet each other's object.
  class Recorder : public FakeValidator {
   public:
    // Looks before handing on to FakeValidator::Create, whose migration would remove the field.
    // The unchecked access relies on each review here being kValid.
    Error Create(Definition& d) override {
      const bool had_specific = d.spec->clusters[0]->sizing->specific.has_value();
      if (!had_specific) seen_migrated = true;
      return FakeValidator::Create(d);
    }
    std::atomic<bool> seen_migrated = false;
  };
  Recorder validator;
  const Switches on(true, &validator);
  const std::string review = Review("CREATE", kValid, "");
  std::vector<std::thread> threads;
  // Four threads with 25 requests each make the 100 creates expected below.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&review] {
      for (int i = 0; i < 25; ++i) {
        // Searches the raw text, so it depends on compact output without a space after the colon.
        EXPECT_NE(HandleDefinitionAdmission(review).find(R"("allowed":true)"), std::string::npos);
      }
    });
  }
  // Joining comes before the counters are read, and before the review text, the switches and the
  // validator that the threads use are destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(validator.creates, 100);
  EXPECT_FALSE(validator.seen_migrated);
}

TEST(DefinitionWebhook, HostileInputGetsABadRequest) {
  FakeValidator validator;
  const Switches on(true, &validator);
  // Neither deep text closes its 100000 levels, so a reader that recursed for each level without a
  // limit could run out of stack. In deep_object the nesting starts after the review's uid,
  // whereas deep_review never gets to one.
  std::string deep_object = R"({"spec":{"podspec":)";
  for (int i = 0; i < 100000; ++i) deep_object += "[";
  std::string deep_review;
  for (int i = 0; i < 100000; ++i) deep_review += R"({"a":)";
  // The bytes ff and fe cannot occur in UTF-8, so this name is sure to be invalid text inside
  // otherwise sound JSON.
  const std::string bad_utf8_review = Review("CREATE", "{\"spec\":{\"name\":\"\xff\xfe\"}}", "");
  struct Case {
    std::string name;
    std::string review;
    std::string message;  // empty: any
    std::string uid;      // echoed where the text shows it, however deep the rest goes
  };
  // A case without a fourth value expects no uid. The truncated review is cut at 150 characters,
  // inside the group name that follows the uid, so the uid is complete and must be echoed although
  // the JSON never ends.
  const std::vector<Case> cases = {
      {"empty body", "", ""},
      {"not JSON", "admission please", ""},
      {"truncated", Review("CREATE", kValid, "").substr(0, 150), "", std::string(kUid)},
      {"a list", "[]", ""},
      {"no request", R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1"})",
       "admission review has no request"},
      {"null request",
       R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":null})",
       "admission review has no request"},
      {"another kind", R"({"kind":"Definition","apiVersion":"admission.k8s.io/v1","request":{}})",
       "unsupported admission review kind Definition of version admission.k8s.io/v1"},
      {"wrong types", Review("CREATE", R"({"spec":"db"})", ""),
       "json: cannot decode string into field Definition.spec of type DefinitionSpec",
       std::string(kUid)},
      {"wrong metadata", Review("CREATE", R"({"metadata":{"labels":[1]}})", ""), "",
       std::string(kUid)},
      {"object not JSON", Review("CREATE", "nope", ""), "", std::string(kUid)},
      {"object a text", Review("CREATE", R"("{}")", ""), "", std::string(kUid)},
      {"deep object", Review("CREATE", deep_object, ""), "", std::string(kUid)},
      {"deep review", deep_review, ""},
      {"schema not JSON", Review("CREATE", R"({"spec":{"settings":[{"schema":}]}})", ""), "",
       std::string(kUid)},
  };
  for (const Case& c : cases) {
    const json got = Answer(c.review);
    EXPECT_EQ(got["response"]["allowed"], false) << c.name;
    EXPECT_EQ(got["response"]["status"]["code"], 400) << c.name;
    const std::string message = got["response"]["status"].value("message", "");
    EXPECT_FALSE(message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    // The fallback makes an absent uid and an empty one count as the same.
    EXPECT_EQ(got["response"].value("uid", ""), c.uid) << c.name;
  }
  // Checked before the UTF-8 review is sent, because that one decodes and does reach Create.
  EXPECT_EQ(validator.creates, 0);
  // Invalid UTF-8 in a text is replaced, not refused; the uid of a request is always echoed.
  const json utf8 = Answer(bad_utf8_review);
  EXPECT_EQ(utf8["response"]["allowed"], true);
  EXPECT_EQ(utf8["response"]["uid"], kUid);
  // The v1beta1 review is answered in its own version.
  std::string beta = Review("CONNECT", "", "");
  // 19 is the length of "admission.k8s.io/v1", which occurs once in the review. CONNECT needs no
  // object, so only the version is at stake.
  beta.replace(beta.find("admission.k8s.io/v1"), 19, "admission.k8s.io/v1beta1");
  EXPECT_EQ(Answer(beta)["apiVersion"], "admission.k8s.io/v1beta1");
}

}  // namespace
}  // namespace tessaly::service::v1
