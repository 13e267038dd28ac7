// The road of Definitions in one process: the Definition reconciler in a running manager over the
// in-memory store makes new Definitions ready (or ok), fails duplicates, leaves unchanged ones
// alone, and their Settings go with them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apis/record/json.h"
#include "controllers/service/definition.h"
#include "controllers/service/manager_test_fixture.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using kube::testing::Verb;
using namespace std::chrono_literals;

class DefinitionManagerTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ManagerFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(NewManager());
    reconciler_ = std::make_unique<DefinitionReconciler>(Common("Definition"), NewMerger());
    ASSERT_FALSE(reconciler_->SetupWithManager(*manager_));
    Start();
  }

  void PutDef(const std::string& name, std::string_view spec_json) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    ASSERT_FALSE(record::json::Unmarshal(spec_json, def.spec.emplace()));
    Put(std::move(def));
  }
  std::string Phase(const std::string& name) {
    v1::Definition def;
    if (client_.Get({"vendor", name}, def) || !def.status.has_value()) return "";
    return std::string(std::string_view(def.status->phase));
  }
  bool HasSettings(const std::string& name) {
    v1::Settings s;
    return !client_.Get({"vendor", name}, s);
  }
  // Whether the Settings of `name` hold the text `what`.
  bool SettingsHold(const std::string& name, const std::string& what) {
    v1::Settings s;
    if (client_.Get({"vendor", name}, s)) return false;
    Result<std::string> text = record::json::Marshal(s);
    return text.has_value() && text->find(what) != std::string::npos;
  }
  std::string Uid(const std::string& name) {
    v1::Definition def;
    EXPECT_FALSE(client_.Get({"vendor", name}, def));
    return def.uid;
  }
  // Whether the Definition `name` carries the label of the Definition `by`, one it is made from.
  bool Labelled(const std::string& name, const std::string& by) {
    v1::Definition def;
    return !client_.Get({"vendor", name}, def) &&
           def.labels.contains(v1::LabelPrefixIncludes + Uid(by));
  }

  std::unique_ptr<DefinitionReconciler> reconciler_;
};

TEST_F(DefinitionManagerTest, DefinitionsBecomeReadyAndTheirSettingsGoWithThem) {
  PutDef("base", R"({"name":"base","version":"1.0.0","onlyinclude":true,)"
                 R"("podspec":{"containers":[{"name":"m","image":"i"}]},)"
                 R"("clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":3}}]})");
  PutDef(
      "app",
      R"({"name":"app","version":"1.0.0","includes":[{"name":"base"}],)"
      R"("settings":[{"name":"s","from":["user"],"required":true,"schema":{"type":"string"}}]})");
  PutDef("dup-a", R"({"name":"dup","version":"1.0.0","onlyinclude":true})");
  PutDef("dup-b", R"({"name":"dup","version":"1.0.0","onlyinclude":true})");

  // The include may not be labelled yet when "app" is first merged: it gets there on a retry.
  ASSERT_TRUE(WaitFor([&] { return Phase("base") == "ok" && Phase("app") == "ready"; }))
      << Phase("base") << " " << Phase("app");
  ASSERT_TRUE(WaitFor([&] { return Phase("dup-a") == "error" && Phase("dup-b") == "error"; }))
      << Phase("dup-a") << " " << Phase("dup-b");
  EXPECT_TRUE(HasSettings("app"));
  EXPECT_FALSE(HasSettings("base"));

  // Once settled, passes write nothing.
  store_.ClearWrites();
  std::this_thread::sleep_for(300ms);
  // The duplicates are retried (their error carries no marker), but their status stays as it is.
  EXPECT_TRUE(store_.Writes().empty()) << store_.Writes().size() << " " << store_.Writes()[0].name;

  // Deleting the Definition takes its Settings along.
  v1::Definition app;
  ASSERT_FALSE(client_.Get({"vendor", "app"}, app));
  ASSERT_FALSE(client_.Delete(app));
  EXPECT_TRUE(WaitFor([&] { return !HasSettings("app"); }));
}

// A change of a Definition reaches the Definitions that include or extend it, along the whole
// chain, without their own change: "top" includes "mid", which includes "base"; "side" is extended
// by "top" and is then dropped from its spec.
TEST_F(DefinitionManagerTest, AChangedIncludeReachesTheSettingsOfEveryDefinitionAboveIt) {
  const auto base = [](const std::string& setting) {
    return R"({"name":"base","version":"1.0.0","onlyinclude":true,"settings":[{"name":")" +
           setting + R"(","from":["user"],"schema":{"type":"string"}}]})";
  };
  PutDef("base", base("first"));
  PutDef("mid",
         R"({"name":"mid","version":"1.0.0","onlyinclude":true,"includes":[{"name":"base"}]})");
  PutDef("side", R"({"name":"side","version":"1.0.0","onlyinclude":true})");
  const std::string top =
      R"({"name":"top","version":"1.0.0","includes":[{"name":"mid"}],)"
      R"("podspec":{"containers":[{"name":"m","image":"i"}]},)"
      R"("clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":3}}])";
  PutDef("top", top + R"(,"extends":[{"name":"side"}]})");
  ASSERT_TRUE(WaitFor([&] { return Phase("top") == "ready" && SettingsHold("top", "\"first\""); }))
      << Phase("top");
  ASSERT_TRUE(WaitFor([&] { return Labelled("top", "mid"); }));
  EXPECT_TRUE(Labelled("top", "base"));
  EXPECT_TRUE(Labelled("top", "side"));
  EXPECT_FALSE(Labelled("mid", "base")) << "a Definition only included is never merged itself";

  // The requeue period is minutes: only the watch brings the change up the chain.
  v1::Definition changed;
  ASSERT_FALSE(client_.Get({"vendor", "base"}, changed));
  ASSERT_FALSE(record::json::Unmarshal(base("second"), changed.spec.emplace()));
  ASSERT_FALSE(client_.Update(changed));
  EXPECT_TRUE(WaitFor(
      [&] { return SettingsHold("top", "\"second\"") && !SettingsHold("top", "\"first\""); }));

  // A reference taken out of the spec takes its label along.
  v1::Definition without;
  ASSERT_FALSE(client_.Get({"vendor", "top"}, without));
  ASSERT_FALSE(record::json::Unmarshal(top + "}", without.spec.emplace()));
  ASSERT_FALSE(client_.Update(without));
  EXPECT_TRUE(WaitFor([&] { return !Labelled("top", "side"); }));
  EXPECT_TRUE(Labelled("top", "base"));
}

// A change of a dependency's Definition reaches the Settings of its dependants, which carry the
// dependency's schema, without their own change: "app" depends on "db" directly and "shop"
// through the include "shared"; "db" takes its setting from its include "dbbase", two steps away
// from either dependant.
TEST_F(DefinitionManagerTest, AChangedDependencyReachesTheSettingsOfItsDependants) {
  const auto dbbase = [](const std::string& setting) {
    return R"({"name":"dbbase","version":"1.0.0","onlyinclude":true,"settings":[{"name":")" +
           setting + R"(","from":["user"],"schema":{"type":"string"}}]})";
  };
  const std::string service = R"("podspec":{"containers":[{"name":"m","image":"i"}]},)"
                              R"("clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,)"
                              R"("maximum":3}}])";
  PutDef("dbbase", dbbase("first"));
  PutDef("db", R"({"name":"db","version":"1.0.0","includes":[{"name":"dbbase"}],)" + service + "}");
  PutDef("shared", R"({"name":"shared","version":"1.0.0","onlyinclude":true,)"
                   R"("dependencies":{"store":{"name":"db"}}})");
  PutDef("app", R"({"name":"app","version":"1.0.0","dependencies":{"store":{"name":"db"}},)" +
                    service + "}");
  PutDef("shop",
         R"({"name":"shop","version":"1.0.0","includes":[{"name":"shared"}],)" + service + "}");
  // Each dependant names the Definitions its Settings are made from.
  for (const char* dependant : {"app", "shop"}) {
    ASSERT_TRUE(WaitFor([&] {
      return Phase(dependant) == "ready" && SettingsHold(dependant, "\"first\"") &&
             Labelled(dependant, "db") && Labelled(dependant, "dbbase");
    })) << dependant
        << " " << Phase(dependant);
  }

  // The requeue period is minutes: only the watch brings the change to the dependants.
  v1::Definition changed;
  ASSERT_FALSE(client_.Get({"vendor", "dbbase"}, changed));
  ASSERT_FALSE(record::json::Unmarshal(dbbase("second"), changed.spec.emplace()));
  ASSERT_FALSE(client_.Update(changed));
  for (const char* dependant : {"app", "shop"}) {
    EXPECT_TRUE(WaitFor([&] {
      return SettingsHold(dependant, "\"second\"") && !SettingsHold(dependant, "\"first\"");
    })) << dependant;
  }
}

}  // namespace
}  // namespace tessaly::controllers::service
