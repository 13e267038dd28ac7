// Passes of the Definition reconciler over the in-memory API: labels, validation, uniqueness,
// merge, the settings schema and the Settings object, and every way a pass can end.
#include "controllers/service/definition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "companion/test_fixture.h"
#include "kube/testing/store.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

// A client that, while `lagging`, lists no Definitions: a cache that has not seen the labels yet.
class LaggingClient final : public kube::Client {
 public:
  explicit LaggingClient(kube::Client& inner) : inner_(inner) {}
  bool lagging = false;
  const kube::Scheme& Scheme() const override { return inner_.Scheme(); }

 protected:
  Error DoGet(const kube::ObjectKey& key, kube::Object& out, std::stop_token stop) override {
    return inner_.Get(key, out, stop);
  }
  Error DoList(kube::List& out, const kube::ListOptions& options, std::stop_token stop) override {
    if (lagging && dynamic_cast<v1::DefinitionList*>(&out) != nullptr) return {};
    return inner_.List(out, options, stop);
  }
  Error DoCreate(kube::Object& o, std::stop_token stop) override { return inner_.Create(o, stop); }
  Error DoUpdate(kube::Object& o, std::stop_token stop) override { return inner_.Update(o, stop); }
  Error DoUpdateStatus(kube::Object& o, std::stop_token stop) override {
    return inner_.UpdateStatus(o, stop);
  }
  Error DoDelete(const kube::Object& o, std::stop_token stop) override {
    return inner_.Delete(o, stop);
  }

 private:
  kube::Client& inner_;
};

// The sample of a complete definition: a service setting, a cluster with sizing, presets, a node
// template and two endpoints, a dependency with an override, and an operator block.
constexpr const char* kAppSpec = R"({
  "name": "app", "version": "1.0.0",
  "limits": {"cpu": "2"},
  "settings": [
    {"name": "size", "from": ["user"], "required": true, "schema": {"type": "integer", "minimum": 1}},
    {"name": "token", "from": ["uid"], "schema": {"type": "string"}}],
  "podspec": {"containers": [{"name": "main", "image": "app:1"}]},
  "clusters": [{
    "name": "web", "limits": {"ram": "1Gi"},
    "sizing": {"initial": 2, "increment": 1, "minimum": 1, "maximum": 4,
               "setup": {"initial": [{"flags": [{"key": "f", "value": 1}], "settings": [{"key": "s", "value": "x"}]}, null],
                         "additional": {"flags": [{"key": "f", "value": 2}]}}},
    "settings": [{"name": "replicas", "from": ["user", "env"], "required": true, "schema": {"type": "integer"}}],
    "nodes": {"settings": [{"name": "disk", "from": ["user"], "required": true, "schema": {"type": "string"}}]},
    "provides": [
      {"name": "http", "network": "loadbalanced",
       "servicespec": {"ports": [{"name": "http", "port": 80}, {"name": "alt", "protocol": "UDP", "port": 81}]},
       "settings": [{"name": "path", "from": ["user"], "required": true, "schema": {"type": "string"}}]},
      {"name": "admin", "network": "direct", "servicespec": {"ports": [{"port": 9000}]}}]}],
  "dependencies": {"db": {"vendor": "vendor", "name": "db", "settings": [{"name": "password", "from": "value", "value": "x"}]}},
  "operator": {"version": "1"}
})";

constexpr const char* kDbSpec = R"({
  "name": "db", "version": "2.0.0",
  "podspec": {"containers": [{"name": "db", "image": "db:2"}]},
  "clusters": [{"name": "main", "sizing": {"initial": 1, "minimum": 1, "maximum": 1}}],
  "settings": [
    {"name": "password", "from": ["user"], "required": true, "schema": {"type": "string"}},
    {"name": "tier", "from": ["user"], "required": true, "schema": {"enum": ["a", "b"]}}]
})";

class DefinitionReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    common_.Client = &lagging_;
    common_.Log = log_.With("controller", "Definition");
    common_.Scheme = &scheme_;
    common_.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&lagging_)};
    merger_ = merger;
  }

  static v1::Definition Def(const std::string& name, std::string_view spec_json) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    Error err = record::json::Unmarshal(spec_json, def.spec.emplace());
    EXPECT_FALSE(err) << err.Message() << "\n" << spec_json;
    return def;
  }
  v1::Definition PutDef(const std::string& name, std::string_view spec_json) {
    return Put(Def(name, spec_json));
  }
  // Replaces the spec of a stored Definition.
  void SetSpec(const std::string& name, std::string_view spec_json) {
    v1::Definition def = Stored<v1::Definition>(name, "vendor");
    def.spec = Def(name, spec_json).spec;
    Error err = client_.Update(def);
    ASSERT_FALSE(err) << err.Message();
  }

  Result<kube::ReconcileResult> Pass(const std::string& name) {
    DefinitionReconciler r(common_, merger_);
    return r.Reconcile({"vendor", name}, {});
  }
  // One pass that must end without an error for the manager.
  void Quiet(const std::string& name) {
    Result<kube::ReconcileResult> r = Pass(name);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  v1::CommonStatus Status(const std::string& name) {
    const v1::Definition def = Stored<v1::Definition>(name, "vendor");
    return def.status.has_value() ? static_cast<const v1::CommonStatus&>(*def.status)
                                  : v1::CommonStatus{};
  }
  std::optional<v1::Settings> SettingsOf(const std::string& name) {
    v1::Settings s;
    if (client_.Get({"vendor", name}, s)) return std::nullopt;
    return s;
  }
  static std::string Json(const v1::SettingsSpec& spec) {
    Result<std::string> out = record::json::Marshal(spec);
    return out ? *out : out.error().Message();
  }

  LaggingClient lagging_{client_};
  reconciler::CommonReconciler common_;
  std::shared_ptr<const merge::Definition> merger_;
};

TEST_F(DefinitionReconcilerTest, ADefinitionBecomesReadyWithItsSettings) {
  PutDef("db-2", kDbSpec);
  Quiet("db-2");  // labelled, so that the lookup finds it
  const v1::Definition app = PutDef("app-1", kAppSpec);
  Result<kube::ReconcileResult> r = Pass("app-1");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->requeue_after, 5min);

  const v1::Definition def = Stored<v1::Definition>("app-1", "vendor");
  EXPECT_EQ(def.labels, (std::map<std::string, std::string>{{v1::LabelSpecName, "app"},
                                                            {v1::LabelSpecVersion, "1.0.0"},
                                                            {v1::LabelDefinition, app.uid}}));
  EXPECT_EQ(Status("app-1").phase, "ready");
  EXPECT_EQ(Status("app-1").reason, "");

  std::optional<v1::Settings> set = SettingsOf("app-1");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->labels, (std::map<std::string, std::string>{{v1::LabelSpecName, "app"},
                                                             {v1::LabelSpecVersion, "1.0.0"},
                                                             {v1::LabelDefinition, app.uid}}));
  EXPECT_EQ(set->annotations.at(v1::AnnotationSettingsVersion), "v1.2.8");
  ASSERT_EQ(set->owner_references.size(), 1U);
  EXPECT_EQ(set->owner_references[0].uid, app.uid);
  EXPECT_EQ(set->owner_references[0].kind, "Definition");
  EXPECT_TRUE(set->owner_references[0].controller.value_or(false));
  ASSERT_TRUE(set->spec.has_value());
  EXPECT_EQ(
      Json(*set->spec),
      R"({"schema":{"additionalProperties":false,"properties":{"size":{"minimum":1,"type":"integer"}},)"
      R"("required":["size"],"type":"object"},"limits":{"cpu":"2"},"name":"app","version":"1.0.0",)"
      R"("clusters":[{"schema":{"additionalProperties":false,"properties":{"replicas":{"type":"integer"}},)"
      R"("type":"object"},"limits":{"ram":"1Gi"},"name":"web","sizing":{"initial":2,"increment":1,)"
      R"("minimum":1,"maximum":4,"setup":{"initial":[{"settings":[{"key":"s","value":"x"}]},{}]}},)"
      R"("nodes":{"schema":{"additionalProperties":false,"properties":{"disk":{"type":"string"}},)"
      R"("required":["disk"],"type":"object"}},"endpoints":[{"schema":{"additionalProperties":false,)"
      R"("properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"http",)"
      R"("network":"loadbalanced","ports":[{"name":"http","port":80},{"name":"alt","protocol":"UDP",)"
      R"("port":81}]},{"name":"admin","network":"direct","ports":[{"port":9000}]}]}],)"
      R"("dependencies":{"db":{"schema":{"additionalProperties":false,"properties":{"tier":{"enum":["a","b"]}},)"
      R"("required":["tier"],"type":"object"}}},"operator":{"version":"1"}})");

  // A second pass writes nothing.
  store_.ClearWrites();
  Quiet("app-1");
  EXPECT_TRUE(store_.Writes().empty());
}

}  // namespace
}  // namespace tessaly::controllers::service
