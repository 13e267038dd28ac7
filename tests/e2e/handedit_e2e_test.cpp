// A running Provision edited by hand with kubectl, as a cluster operator does: a Node, a DNS record
// object, an Endpoint and the Instance deleted are each made again, and the Provision written
// whole from its file takes over what runs; either way nothing is listed twice and nothing is
// left behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class HandEditEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kAll));
    StartTessaly();
    ASSERT_TRUE(Eventually([&] { return Consistent(); }, 60s)) << Why() << tessaly_->Log();
  }

  json Provision() { return Get("provision", "orders-db"); }

  // Every object of the Provision by resource, as "name uid owner-uid".
  std::map<std::string, std::vector<json>> Objects(const std::string& uid) {
    const std::string by_provision = "service.qel.vorn/provision=" + uid;
    std::map<std::string, std::vector<json>> out;
    for (const char* resource :
         {"instances.service.qel.vorn", "configs.service.qel.vorn", "clusters.service.qel.vorn",
          "endpoints.service.qel.vorn", "nodes.service.qel.vorn"}) {
      out[resource] = Items(env_, resource, "shop", by_provision);
    }
    out["dnsendpoints"] = Items(env_, "dnsendpoints", "qel-system", by_provision);
    // What the objects own in their turn (the namespace holds this Provision only).
    for (const char* resource :
         {"states.service.qel.vorn", "services", "updatablepods.qel.vorn", "configmaps"}) {
      out[resource] = Items(env_, resource, "shop");
    }
    return out;
  }

  // The Provision "ok" with one object of each kind (a DNS record object for its Endpoint and
  // one for its Node), each recorded once in the Provision and the Config, each owned object
  // owned by the object that is there now; else why not.
  // The documents are read as they are at that moment, a member missing or not: mutable copies,
  // whose missing members read as null.
  std::string Why() {
    json prv = Provision();
    if (PhaseOf(env_, "provision", "shop", "orders-db") != "ok: ") {
      return "phase " + PhaseOf(env_, "provision", "shop", "orders-db");
    }
    const std::string uid = Text(prv, "/metadata/uid");
    auto objects = Objects(uid);
    const std::map<std::string, std::size_t> want{
        {"instances.service.qel.vorn", 1}, {"configs.service.qel.vorn", 1},
        {"clusters.service.qel.vorn", 1},  {"endpoints.service.qel.vorn", 1},
        {"nodes.service.qel.vorn", 1},     {"dnsendpoints", 2},
        {"states.service.qel.vorn", 1},    {"services", 1},
        {"updatablepods.qel.vorn", 1},     {"configmaps", 2}};
    for (const auto& [resource, n] : want) {
      if (objects[resource].size() != n) {
        return resource + ": " + std::to_string(objects[resource].size()) + " objects";
      }
    }
    const auto name = [&](const char* resource) {
      return Text(objects[resource][0], "/metadata/name");
    };
    const auto uid_of = [&](const char* resource) {
      return Text(objects[resource][0], "/metadata/uid");
    };
    json& cls = prv["spec"]["clusters"][0];
    json& ep = cls["endpoints"][0];
    json& node = cls["nodes"][0];
    if (prv["spec"]["clusters"].size() != 1 || cls["endpoints"].size() != 1 ||
        cls["nodes"].size() != 1) {
      return "entries listed twice: " + prv["spec"].dump();
    }
    if (Text(prv, "/spec/actual") != name("instances.service.qel.vorn") ||
        name("configs.service.qel.vorn") != name("instances.service.qel.vorn") ||
        Text(cls, "/actual") != name("clusters.service.qel.vorn") ||
        Text(ep, "/actual") != name("endpoints.service.qel.vorn") ||
        Text(node, "/actual") != name("nodes.service.qel.vorn")) {
      return "recorded names: " + prv["spec"].dump();
    }
    std::set<std::string> records;
    for (const json& r : objects["dnsendpoints"]) records.insert(Text(r, "/metadata/name"));
    for (const json* entry : {&ep, &node}) {
      std::string ref = Text(*entry, "/dnsName");
      if (ref.empty()) ref = Text(*entry, "/actual");
      if (!records.contains(ref)) return "dns record " + ref + " missing";
    }
    json cnf = objects["configs.service.qel.vorn"][0];
    json& ccnf = cnf["data"]["clusters"];
    if (ccnf.size() != 1 || ccnf[0]["endpoints"].size() != 1 || ccnf[0]["nodes"].size() != 1 ||
        Text(ccnf[0], "/actual") != Text(cls, "/actual") ||
        Text(ccnf[0]["endpoints"][0], "/actual") != Text(ep, "/actual") ||
        Text(ccnf[0]["nodes"][0], "/actual") != Text(node, "/actual")) {
      return "config: " + cnf["data"].dump();
    }
    const std::map<const char*, const char*> owned{
        {"states.service.qel.vorn", "instances.service.qel.vorn"},
        {"services", "endpoints.service.qel.vorn"},
        {"updatablepods.qel.vorn", "nodes.service.qel.vorn"}};
    for (const auto& [child, parent] : owned) {
      if (Text(Owner(objects[child][0]), "/uid") != uid_of(parent)) {
        return std::string(child) + " left behind";
      }
    }
    return "";
  }
  bool Consistent() { return Why().empty(); }

  // The UIDs of every object of the Provision.
  std::set<std::string> Uids() {
    std::set<std::string> uids;
    for (const auto& [resource, items] : Objects(Text(Provision(), "/metadata/uid"))) {
      for (const json& o : items) uids.insert(Text(o, "/metadata/uid"));
    }
    return uids;
  }
};

TEST_F(HandEditEndToEnd, AnObjectDeletedByHandIsMadeAgain) {
  struct Case {
    const char* name;
    const char* resource;
    const char* ns;
    std::string (*pick)(const json& prv);  // the object's name from the Provision
  };
  const Case cases[] = {
      {"node", "nodes.service.qel.vorn", "shop",
       [](const json& prv) { return Text(prv, "/spec/clusters/0/nodes/0/actual"); }},
      {"dns record of the node", "dnsendpoints", "qel-system",
       [](const json& prv) {
         const std::string dns = Text(prv, "/spec/clusters/0/nodes/0/dnsName");
         return dns.empty() ? Text(prv, "/spec/clusters/0/nodes/0/actual") : dns;
       }},
      {"endpoint", "endpoints.service.qel.vorn", "shop",
       [](const json& prv) { return Text(prv, "/spec/clusters/0/endpoints/0/actual"); }},
      {"instance", "instances.service.qel.vorn", "shop",
       [](const json& prv) { return Text(prv, "/spec/actual"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = tc.pick(Provision());
    const json gone = GetJson(env_, {tc.resource, name, "-n", tc.ns});
    ASSERT_TRUE(gone.is_object()) << name;
    // Without kubectl's wait for the deletion, which is by the name: a Node and an Endpoint are
    // made again under their names (their DNS record objects'), and one made again while kubectl
    // reads, lists and starts to watch the name is there when it looks, so that it waits for good
    // for a deletion that came before its watch. The wait below is for the deleted object's UID.
    env_.MustKubectl({"delete", tc.resource, name, "-n", tc.ns, "--wait=false"});
    // A DNS record object has no owner: the Provision is looked at again when it changes.
    env_.MustKubectl({"annotate", "--overwrite", "provision", "orders-db", "-n", "shop",
                      std::string("deleted=") + tc.name});
    EXPECT_TRUE(Eventually(
        [&] { return Consistent() && !Uids().contains(Text(gone, "/metadata/uid")); }, 60s))
        << Why() << "\n"
        << tessaly_->Log();
    EXPECT_NE(tessaly_->Log().find("recorded object is gone, making it again"), std::string::npos);
  }
}

TEST_F(HandEditEndToEnd, AProvisionReplacedFromItsFileMakesNoSecondObject) {
  const std::set<std::string> before = Uids();
  const json running = Provision();
  // A member of a document by its pointer; null when it has none.
  const auto at = [](const json& doc, const char* pointer) {
    const json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p) : json();
  };
  env_.MustKubectl({"replace", "-f", std::string(SAMPLES_DIR) + "/20-provision.yaml"});
  // The replace dropped the recorded names; the next passes record the running objects again
  // (the Instance's name first, the clusters' names at the end of a pass).
  EXPECT_TRUE(Eventually(
      [&] {
        const json prv = Provision();
        return at(prv, "/spec/actual") == at(running, "/spec/actual") &&
               at(prv, "/spec/clusters") == at(running, "/spec/clusters") && Consistent();
      },
      60s))
      << Why() << "\n"
      << tessaly_->Log();
  EXPECT_EQ(Uids(), before);
  const json prv = Provision();
  EXPECT_EQ(at(prv, "/spec/clusters"), at(running, "/spec/clusters"));
  EXPECT_EQ(at(prv, "/metadata/finalizers"), at(running, "/metadata/finalizers"));
}

}  // namespace
}  // namespace tessaly::e2e
