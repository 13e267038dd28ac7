// A running Provision edited by hand, in one process with the Definition and Provision reconcilers
// over the in-memory store: each derived object deleted by hand (for good, or marked while the
// finalizer of the teardown holds it) is made again once, a spec written whole takes the running
// objects over, and neither makes a second object while the watch of the kind lags behind the
// store (the manager's client reads its own writes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/definition.h"
#include "controllers/service/manager_test_fixture.h"
#include "controllers/service/provision.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"

namespace tessaly::controllers::service {
namespace {

namespace kubefed = ::tessaly::kubefed::v1alpha1;
namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kShop = R"({"name":"shop","version":"1.0.0",
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"db","sizing":{"initial":2,"minimum":1,"maximum":3},
    "provides":[{"name":"web","network":"direct","servicespec":{"ports":[{"port":80}]}}]}]})";

kube::GroupVersionKind ServiceKind(const char* kind) {
  return {std::string(v1::kGroup), std::string(v1::kVersion), kind};
}

kube::GroupVersionKind DNSKind() {
  return {std::string(kubefed::kGroup), std::string(kubefed::kVersion), "DNSEndpoint"};
}

// Every object of the Provision: kind -> UIDs.
using Objects = std::map<std::string, std::set<std::string>>;

class ProvisionHandEditTest : public testing::ProvisionManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProvisionManagerFixture::SetUp());

    v1::Definition def;
    def.name = "shop-1";
    def.namespace_ = "vendor";
    ASSERT_FALSE(record::json::Unmarshal(kShop, def.spec.emplace()));
    Put(std::move(def));
    Put(Original());
    ASSERT_TRUE(WaitFor([&] { return Outcome() == "ok:"; })) << Outcome();
    uid_ = Current().uid;
    ASSERT_TRUE(WaitFor([&] { return Laid(); })) << Describe();
  }

  // The Provision as its user's file has it.
  static v1::Provision Original() {
    v1::Provision prv;
    prv.name = "shop";
    prv.namespace_ = "team-a";
    prv.spec.emplace().vendor = "vendor";
    prv.spec->name = "shop";
    return prv;
  }
  v1::Provision Current() { return Stored<v1::Provision>("shop", "team-a"); }
  std::string Outcome() {
    v1::Provision prv;
    if (client_.Get({"team-a", "shop"}, prv) || !prv.status) return "";
    return prv.status->phase.str() + ":" + prv.status->reason;
  }
  // A change of the Provision, so that it is looked at again (a DNS record object has no owner).
  void Touch() {
    ASSERT_TRUE(WaitFor([&] {
      v1::Provision prv = Current();
      prv.annotations["touched"] = std::to_string(++touches_);
      return !client_.Update(prv);
    }));
  }

  template <class L>
  void Collect(Objects& out, const std::string& kind, const std::string& ns) {
    L list;
    kube::ListOptions options;
    options.namespace_ = ns;
    options.labels[v1::LabelProvision] = uid_;
    EXPECT_FALSE(client_.List(list, options));
    auto& uids = out[kind];
    for (const auto& item : list.items) uids.insert(item.uid);
  }
  Objects Collect() {
    Objects out;
    Collect<v1::InstanceList>(out, "Instance", "team-a");
    Collect<v1::ConfigList>(out, "Config", "team-a");
    Collect<v1::ClusterList>(out, "Cluster", "team-a");
    Collect<v1::EndpointList>(out, "Endpoint", "team-a");
    Collect<v1::NodeList>(out, "Node", "team-a");
    Collect<kubefed::DNSEndpointList>(out, "DNSEndpoint", "qel-system");
    return out;
  }
  static std::string Describe(const Objects& objects) {
    std::string out;
    for (const auto& [kind, uids] : objects) out += kind + ":" + std::to_string(uids.size()) + " ";
    return out;
  }
  std::string Describe() { return Describe(Collect()) + Outcome(); }

  // One object of each kind, two Nodes and three DNS record objects (the Endpoint's, the Nodes'),
  // every one recorded once in the Provision and in the Config, each by a name that exists.
  bool Laid() {
    const Objects objects = Collect();
    const std::map<std::string, std::size_t> want{{"Instance", 1}, {"Config", 1},
                                                  {"Cluster", 1},  {"Endpoint", 1},
                                                  {"Node", 2},     {"DNSEndpoint", 3}};
    for (const auto& [kind, n] : want) {
      if (objects.at(kind).size() != n) return false;
    }
    const v1::Provision prv = Current();
    if (!prv.spec || prv.spec->clusters.size() != 1) return false;
    const v1::ClusterProvision& cls = *prv.spec->clusters[0];
    if (cls.endpoints.size() != 1 || cls.nodes.size() != 2) return false;
    v1::Config cnf;
    if (client_.Get({"team-a", prv.spec->actual}, cnf) || !cnf.data) return false;
    if (cnf.data->actual != prv.spec->actual || cnf.data->clusters.size() != 1) return false;
    const v1::ClusterConfig& ccnf = *cnf.data->clusters[0];
    if (ccnf.actual != cls.actual || ccnf.endpoints.size() != 1 || ccnf.nodes.size() != 2) {
      return false;
    }
    if (ccnf.endpoints[0]->actual != cls.endpoints[0]->actual) return false;
    std::set<std::string> node_names;
    for (const auto& node : ccnf.nodes) node_names.insert(node->actual);
    for (const auto& node : cls.nodes) {
      if (!node_names.contains(node->actual)) return false;
    }
    v1::Instance ins;
    v1::Cluster cluster;
    if (client_.Get({"team-a", prv.spec->actual}, ins) ||
        client_.Get({"team-a", cls.actual}, cluster)) {
      return false;
    }
    const auto exists = [&](const auto& entry) {
      v1::Endpoint ep;
      v1::Node node;
      kubefed::DNSEndpoint dns;
      const std::string ref = entry.dns_name.empty() ? entry.actual : entry.dns_name;
      return !client_.Get({"qel-system", ref}, dns) &&
             (!client_.Get({"team-a", entry.actual}, ep) ||
              !client_.Get({"team-a", entry.actual}, node));
    };
    if (!exists(*cls.endpoints[0])) return false;
    for (const auto& node : cls.nodes) {
      if (!exists(*node)) return false;
    }
    return Outcome() == "ok:";
  }

  std::string uid_;
  int touches_ = 0;
};

// Deletes the object `name` of type T in `ns` for good (a finalizer that holds it removed
// first); returns its UID.
template <class T>
std::string DeleteObject(kube::Client& client, const std::string& ns, const std::string& name) {
  T object;
  EXPECT_FALSE(client.Get({ns, name}, object)) << ns << "/" << name;
  if (!object.finalizers.empty()) {
    object.finalizers.clear();
    EXPECT_FALSE(client.Update(object));
  }
  EXPECT_FALSE(client.Delete(object));
  return object.uid;
}

// Deletes the object `name` of type T in `ns` as a user would, leaving it to its finalizers;
// returns its UID.
template <class T>
std::string MarkObject(kube::Client& client, const std::string& ns, const std::string& name) {
  T object;
  EXPECT_FALSE(client.Get({ns, name}, object)) << ns << "/" << name;
  EXPECT_FALSE(object.finalizers.empty()) << ns << "/" << name;
  EXPECT_FALSE(client.Delete(object));
  return object.uid;
}

TEST_F(ProvisionHandEditTest, AnObjectDeletedByHandIsMadeAgainOnceWhileItsWatchLags) {
  struct Case {
    const char* name;
    kube::GroupVersionKind kind;
    // Deletes the object from what the Provision records; returns its UID.
    std::function<std::string(kube::Client&, const v1::Provision&)> remove;
  };
  const auto dns_ref = [](const auto& entry) {
    return entry.dns_name.empty() ? entry.actual : entry.dns_name;
  };
  const Case cases[] = {
      {"instance", ServiceKind("Instance"),
       [](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<v1::Instance>(c, "team-a", prv.spec->actual);
       }},
      {"cluster", ServiceKind("Cluster"),
       [](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<v1::Cluster>(c, "team-a", prv.spec->clusters[0]->actual);
       }},
      {"endpoint", ServiceKind("Endpoint"),
       [](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<v1::Endpoint>(c, "team-a",
                                           prv.spec->clusters[0]->endpoints[0]->actual);
       }},
      {"node", ServiceKind("Node"),
       [](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<v1::Node>(c, "team-a", prv.spec->clusters[0]->nodes[1]->actual);
       }},
      {"endpoint record", DNSKind(),
       [&](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<kubefed::DNSEndpoint>(c, "qel-system",
                                                   dns_ref(*prv.spec->clusters[0]->endpoints[0]));
       }},
      {"node record", DNSKind(),
       [&](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<kubefed::DNSEndpoint>(c, "qel-system",
                                                   dns_ref(*prv.spec->clusters[0]->nodes[0]));
       }},
      // The same kinds once more: what was made again the first time is found as any other.
      {"instance again", ServiceKind("Instance"),
       [](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<v1::Instance>(c, "team-a", prv.spec->actual);
       }},
      {"node record again", DNSKind(),
       [&](kube::Client& c, const v1::Provision& prv) {
         return DeleteObject<kubefed::DNSEndpoint>(c, "qel-system",
                                                   dns_ref(*prv.spec->clusters[0]->nodes[0]));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Deleted through the manager's client with the watch of the kind held back: the cache hides
    // the object at once, and lags behind every later write of the kind.
    client_.HoldWatch(tc.kind);
    const std::string gone = tc.remove(manager_->GetClient(), Current());
    Touch();
    ASSERT_TRUE(WaitFor([&] { return Laid(); })) << Describe();
    // What the removed object owned goes by the collector, after the removal's answer.
    ASSERT_TRUE(store_.WaitCollected(10s));
    const Objects made = Collect();
    for (const auto& [kind, uids] : made) EXPECT_FALSE(uids.contains(gone)) << kind;
    // More passes over the lagging cache find what was made again.
    for (int i = 0; i < 3; ++i) {
      Touch();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WaitFor([&] { return Outcome() == "ok:"; })) << Outcome();
    EXPECT_EQ(Collect(), made) << Describe();
    client_.ReleaseWatch(tc.kind);
    std::this_thread::sleep_for(50ms);
    Touch();
    ASSERT_TRUE(WaitFor([&] { return Laid(); })) << Describe();
    EXPECT_EQ(Collect(), made) << Describe();
  }
}

// A DNS record object deleted by hand has no owner to bring its Provision's pass: its Provision UID
// label does, and the pass makes it again under its name.
TEST_F(ProvisionHandEditTest, ARecordDeletedByHandWakesItsProvision) {
  // The passes that the laying out brought are over; the next one the Provision asks for is its
  // element labels' in some 10 s.
  std::this_thread::sleep_for(1s);
  const v1::Provision prv = Current();
  const auto& entry = *prv.spec->clusters[0]->nodes[0];
  const std::string name = entry.dns_name.empty() ? entry.actual : entry.dns_name;
  const std::string gone =
      DeleteObject<kubefed::DNSEndpoint>(manager_->GetClient(), "qel-system", name);
  EXPECT_TRUE(WaitFor(
      [&] {
        kubefed::DNSEndpoint dns;
        return !client_.Get({"qel-system", name}, dns) && dns.uid != gone;
      },
      5s));
  EXPECT_EQ(Current().spec->clusters, prv.spec->clusters);
}

// An object the teardown reads is held by a finalizer: deleted by hand, it is only marked for
// deletion. The Provision lets it go and makes it again, as if it were gone.
TEST_F(ProvisionHandEditTest, AnObjectBeingDeletedByHandIsReleasedAndMadeAgain) {
  struct Case {
    const char* name;
    std::function<std::string(kube::Client&, const v1::Provision&)> remove;
  };
  const Case cases[] = {
      {"instance",
       [](kube::Client& c, const v1::Provision& prv) {
         return MarkObject<v1::Instance>(c, "team-a", prv.spec->actual);
       }},
      {"cluster",
       [](kube::Client& c, const v1::Provision& prv) {
         return MarkObject<v1::Cluster>(c, "team-a", prv.spec->clusters[0]->actual);
       }},
      {"endpoint",
       [](kube::Client& c, const v1::Provision& prv) {
         return MarkObject<v1::Endpoint>(c, "team-a", prv.spec->clusters[0]->endpoints[0]->actual);
       }},
      {"node",
       [](kube::Client& c, const v1::Provision& prv) {
         return MarkObject<v1::Node>(c, "team-a", prv.spec->clusters[0]->nodes[1]->actual);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Outside the manager, as kubectl deletes: the manager learns of it through its watch.
    const std::string gone = tc.remove(client_, Current());
    // Gone first, then laid out again (in this order: in between, neither is there).
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& [kind, uids] : Collect()) {
        if (uids.contains(gone)) return false;
      }
      return Laid();
    })) << Describe();
    const Objects made = Collect();
    Touch();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(WaitFor([&] { return Laid(); })) << Describe();
    EXPECT_EQ(Collect(), made) << Describe();
  }
}

// An object deleted by hand that another party's finalizer holds as well stays after the
// Provision let it go: the write that lets it go takes away only the teardown's finalizer.
TEST_F(ProvisionHandEditTest, AnObjectLetGoKeepsEverythingElse) {
  const std::string name = Current().spec->clusters[0]->nodes[0]->actual;
  v1::Node node;
  ASSERT_FALSE(client_.Get({"team-a", name}, node));
  node.finalizers.push_back("example.org/keep");
  ASSERT_FALSE(client_.Update(node));
  ASSERT_FALSE(client_.Get({"team-a", name}, node));
  ASSERT_TRUE(node.spec.has_value());
  MarkObject<v1::Node>(client_, "team-a", name);
  v1::Node left;
  ASSERT_TRUE(WaitFor([&] {
    return !client_.Get({"team-a", name}, left) &&
           std::find(left.finalizers.begin(), left.finalizers.end(), FinalizerTeardown) ==
               left.finalizers.end();
  })) << Describe();
  EXPECT_EQ(left.finalizers, std::vector<std::string>{"example.org/keep"});
  // Everything but what the deletion and the release changed is as it was: the spec above all.
  v1::Node kept = left;
  kept.GetObjectMeta() = node.GetObjectMeta();
  kept.status = node.status;
  std::string want;
  std::string got;
  ASSERT_FALSE(node.MarshalJson(want));
  ASSERT_FALSE(kept.MarshalJson(got));
  EXPECT_EQ(got, want);
}

TEST_F(ProvisionHandEditTest, ASpecWrittenWholeTakesTheRunningObjectsOverWhileTheWatchesLag) {
  const Objects before = Collect();
  const v1::Provision running = Current();
  for (const char* kind : {"Instance", "Cluster", "Endpoint", "Node", "Config"}) {
    client_.HoldWatch(ServiceKind(kind));
  }
  client_.HoldWatch(DNSKind());
  // The user's file over the running Provision: no recorded names, labels or finalizer.
  v1::Provision replaced = Original();
  replaced.resource_version = running.resource_version;
  ASSERT_FALSE(client_.Update(replaced));
  ASSERT_TRUE(WaitFor([&] {
    const v1::Provision prv = Current();
    return prv.spec->actual == running.spec->actual && Laid();
  })) << Describe();
  for (int i = 0; i < 3; ++i) {
    Touch();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(WaitFor([&] { return Laid(); })) << Describe();
  EXPECT_EQ(Collect(), before) << Describe();
  // The same names are recorded again, the DNS record objects' included.
  const v1::Provision prv = Current();
  EXPECT_EQ(prv.spec->clusters[0]->actual, running.spec->clusters[0]->actual);
  EXPECT_EQ(prv.spec->clusters[0]->endpoints[0]->actual,
            running.spec->clusters[0]->endpoints[0]->actual);
  std::set<std::string> nodes_before;
  std::set<std::string> nodes_after;
  for (const auto& n : running.spec->clusters[0]->nodes) nodes_before.insert(n->actual);
  for (const auto& n : prv.spec->clusters[0]->nodes) nodes_after.insert(n->actual);
  EXPECT_EQ(nodes_after, nodes_before);
}

}  // namespace
}  // namespace tessaly::controllers::service
