// The road of Definitions in one process: the Definition reconciler in a running manager over the
// in-memory store makes new Definitions ready (or ok), fails duplicates, leaves unchanged ones
// alone, and their Settings go with them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apis/record/json.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using kube::testing::Verb;
using namespace std::chrono_literals;

class DefinitionManagerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    kube::Options o;
    o.rate_limiter.base_delay = 1ms;
    o.cache.initial_backoff = 1ms;
    o.cache.max_backoff = 5ms;
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(client_, client_, o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
    reconciler::CommonReconciler common;
    common.Client = &manager_->GetClient();
    common.Scheme = &scheme_;
    common.Log = log_.With("controller", "Definition");
    common.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&manager_->GetClient())};
    reconciler_ = std::make_unique<DefinitionReconciler>(common, merger);
    ASSERT_FALSE(reconciler_->SetupWithManager(*manager_));
    run_ = std::jthread([this](std::stop_token stop) { run_error_ = manager_->Start(stop); });
  }
  void TearDown() override {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    EXPECT_FALSE(run_error_) << run_error_.Message();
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

  std::unique_ptr<kube::Manager> manager_;
  std::unique_ptr<DefinitionReconciler> reconciler_;
  std::jthread run_;
  Error run_error_;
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

}  // namespace
}  // namespace tessaly::controllers::service
