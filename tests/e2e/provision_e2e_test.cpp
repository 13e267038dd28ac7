// Provisions end to end: tessaly against the local API server, kubectl applying a Definition and
// Provisions and reading back what a pass made of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What Reason shows of a Provision that reached phase "ok".
const std::string kOk = "(ok)";

// A Provision of the sample Definition by name only (no version), with the given disk setting.
std::string UnpinnedProvisionYaml(const std::string& name, const std::string& disk) {
  return R"(apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: )" + name + R"(
  namespace: shop
spec:
  vendor: qel-vendor
  name: sample-db
  settings:
    disk: ")" + disk + R"("
)";
}

class ProvisionEndToEnd : public ::testing::Test {
 protected:
  // The custom resource definitions, all or all but the legacy operation kind's.
  void StartApi(bool legacy_served) {
    env_.StartApi();
    if (HasFatalFailure()) return;
    for (const auto& entry : std::filesystem::directory_iterator(CRD_DIR)) {
      if (!legacy_served && entry.path().filename() == "qel.vorn_operations.yaml") continue;
      env_.MustKubectl({"apply", "-f", entry.path().string()});
    }
    env_.MustKubectl({"apply", "-f", SAMPLES_DIR});
  }
  nlohmann::json Get(const std::string& kind, const std::string& name) {
    testing::ProcessResult r = env_.Kubectl({"get", kind, "-n", "shop", name, "-o", "json"});
    if (r.exit_code != 0) return nlohmann::json();
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  std::string Reason(const std::string& name) {
    const nlohmann::json p = Get("provision", name);
    if (!p.is_object() || !p.contains("status")) return "";
    if (p["status"].value("phase", "") == "ok") return kOk;
    return p["status"].value("reason", "");
  }
  void WaitReason(const Tessaly& t, const std::string& name, const std::string& want) {
    EXPECT_TRUE(Eventually([&] { return Reason(name) == want; }, 60s))
        << name << ": " << Reason(name) << "\n"
        << t.Log();
  }

  Environment env_;
};

TEST_F(ProvisionEndToEnd, TheSampleIsLaidOutAndReachesOk) {
  StartApi(true);
  if (HasFatalFailure()) return;
  Tessaly t(env_, "tessaly");
  WaitReason(t, "orders-db", kOk);

  const nlohmann::json prv = Get("provision", "orders-db");
  EXPECT_EQ(prv["status"]["phase"], "ok");
  EXPECT_EQ(prv["status"]["initComplete"], true);
  EXPECT_EQ(prv["spec"]["version"], "1.0.0");
  EXPECT_EQ(prv["metadata"]["labels"]["service.qel.vorn/definitionname"], "sample-db");
  EXPECT_EQ(prv["metadata"]["labels"]["service.qel.vorn/provisionname"], "orders-db");
  EXPECT_EQ(prv["metadata"]["labels"]["service.qel.vorn/provision"], prv["metadata"]["uid"]);
  EXPECT_EQ(prv["metadata"]["finalizers"], nlohmann::json::array({"service.qel.vorn/provision"}));
  EXPECT_EQ(prv["status"].value("progress", ""), "");

  const std::string actual = prv["spec"].value("actual", "");
  EXPECT_THAT(actual, StartsWith("sample-db-"));
  const nlohmann::json ins = Get("instance", actual);
  ASSERT_TRUE(ins.is_object()) << actual;
  EXPECT_EQ(ins["metadata"]["ownerReferences"][0]["kind"], "Provision");
  EXPECT_EQ(ins["metadata"]["ownerReferences"][0]["uid"], prv["metadata"]["uid"]);
  const nlohmann::json cnf = Get("config", actual);
  ASSERT_TRUE(cnf.is_object()) << actual;
  EXPECT_EQ(cnf["data"]["mode"], "replace");
  EXPECT_EQ(cnf["data"]["actual"], actual);

  // Settings that break the definition's schema.
  env_.MustKubectl({"apply", "-f", "-"}, UnpinnedProvisionYaml("bad-db", "big"));
  WaitReason(t, "bad-db",
             "provision settings not valid: .spec.settings.disk: does not match the pattern "
             "\"^[0-9]+Gi$\"");

  // A legacy operation object of the Provision refuses it for good.
  env_.MustKubectl({"apply", "-f", "-"}, UnpinnedProvisionYaml("legacy-db", "5Gi"));
  WaitReason(t, "legacy-db", kOk);
  const std::string uid = Get("provision", "legacy-db")["metadata"]["uid"];
  env_.MustKubectl({"apply", "-f", "-"}, R"(apiVersion: qel.vorn/v1alpha1
kind: Operation
metadata:
  name: old
  namespace: shop
  labels:
    service.qel.vorn/provision: )" + uid + "\n");
  env_.MustKubectl({"annotate", "provision", "-n", "shop", "legacy-db", "touched=yes"});
  WaitReason(t, "legacy-db", "legacy operations detected, migration required");
  EXPECT_EQ(Get("provision", "legacy-db")["status"]["phase"], "error");
  EXPECT_TRUE(t.Running()) << t.Log();
}

TEST_F(ProvisionEndToEnd, WithoutTheLegacyKindThePassGoesOn) {
  StartApi(false);
  if (HasFatalFailure()) return;
  Tessaly t(env_, "tessaly");
  WaitReason(t, "orders-db", kOk);
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
