// Passes of the Provision reconciler over the in-memory API against what it recorded: objects
// deleted or renamed by hand, entries without recorded names, records that cannot be read or lie
// in another tenant, and lagging reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "controllers/service/provision_steps_fixture.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {
namespace {

TEST_F(ProvisionStepsTest, RecordedObjectsDeletedByHandAreMadeAgainOnce) {
  PutProvision("shop", "team-a");
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  // Every object of the Provision's kinds: their UIDs and how many there are of each.
  const auto objects = [&] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& o : All<v1::InstanceList>("team-a")) out["instance"].insert(o.uid);
    for (const auto& o : All<v1::ConfigList>("team-a")) out["config"].insert(o.uid);
    for (const auto& o : All<v1::ClusterList>("team-a")) out["cluster"].insert(o.uid);
    for (const auto& o : All<v1::EndpointList>("team-a")) out["endpoint"].insert(o.uid);
    for (const auto& o : All<v1::NodeList>("team-a")) out["node"].insert(o.uid);
    for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) out["dns"].insert(o.uid);
    return out;
  };
  const auto counts = [&] {
    std::map<std::string, std::size_t> out;
    for (const auto& [kind, uids] : objects()) out[kind] = uids.size();
    return out;
  };
  const auto laid = counts();
  const auto dns_ref = [](const auto& entry) {
    return entry.dns_name.empty() ? entry.actual : entry.dns_name;
  };
  const auto cluster_of = [](const v1::Provision& p) -> const v1::ClusterProvision& {
    return *p.spec->clusters[0];
  };
  struct Case {
    const char* name;
    // Deletes the object and returns its UID.
    std::function<std::string(const v1::Provision&)> remove;
  } cases[] = {
      {"instance",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Instance>(p.spec->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"cluster",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Cluster>(cluster_of(p).actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"endpoint",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Endpoint>(cluster_of(p).endpoints[0]->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"node",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Node>(cluster_of(p).nodes[0]->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"endpoint dns record",
       [&](const v1::Provision& p) {
         auto o = Stored<kubefed::DNSEndpoint>(dns_ref(*cluster_of(p).endpoints[0]), "qel-system");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"node dns record",
       [&](const v1::Provision& p) {
         auto o = Stored<kubefed::DNSEndpoint>(dns_ref(*cluster_of(p).nodes[0]), "qel-system");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      // The endpoint's Endpoint after its DNS record object was made again under another name.
      {"endpoint after its record",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Endpoint>(cluster_of(p).endpoints[0]->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
  };
  ProvisionReconciler r = Reconciler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gone = c.remove(Stored<v1::Provision>("shop", "team-a"));
    for (int pass = 0; pass < 3; ++pass) (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Outcome(after), kDone);
    EXPECT_EQ(counts(), laid);
    for (const auto& [kind, uids] : objects()) EXPECT_FALSE(uids.contains(gone)) << kind;
    // Each entry names an object that exists, and the Config lists each once, by that name.
    const v1::ClusterProvision& cls = cluster_of(after);
    const v1::Config cnf = Stored<v1::Config>(after.spec->actual, "team-a");
    ASSERT_TRUE(cnf.data);
    EXPECT_EQ(cnf.data->actual, after.spec->actual);
    ASSERT_EQ(cnf.data->clusters.size(), after.spec->clusters.size());
    const v1::ClusterConfig& ccnf = *cnf.data->clusters[0];
    EXPECT_EQ(ccnf.actual, cls.actual);
    ASSERT_EQ(ccnf.endpoints.size(), cls.endpoints.size());
    EXPECT_EQ(ccnf.endpoints[0]->actual, cls.endpoints[0]->actual);
    EXPECT_EQ(ccnf.nodes.size(), cls.nodes.size());
    const v1::Endpoint ep = Stored<v1::Endpoint>(cls.endpoints[0]->actual, "team-a");
    ASSERT_TRUE(ep.spec);
    EXPECT_EQ(ep.spec->dns_endpoint, dns_ref(*cls.endpoints[0]));
    EXPECT_FALSE(
        Stored<kubefed::DNSEndpoint>(dns_ref(*cls.endpoints[0]), "qel-system").uid.empty());
    const v1::Node node = Stored<v1::Node>(cls.nodes[0]->actual, "team-a");
    ASSERT_TRUE(node.spec);
    EXPECT_EQ(node.spec->dns_endpoint, dns_ref(*cls.nodes[0]));
    EXPECT_EQ(Stored<v1::Cluster>(cls.actual, "team-a").labels.at(v1::LabelInstance),
              Stored<v1::Instance>(after.spec->actual, "team-a").uid);
  }
}

TEST_F(ProvisionStepsTest, EntriesWithoutRecordedNamesAdoptTheRunningObjects) {
  PutProvision("shop", "team-a");
  const v1::Provision laid = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(laid), kDone);
  const auto uids = [&] {
    std::set<std::string> out;
    for (const auto& o : All<v1::InstanceList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::ConfigList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::ClusterList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::EndpointList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::NodeList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) out.insert(o.uid);
    return out;
  };
  const std::set<std::string> before = uids();
  struct Case {
    const char* name;
    std::function<void(v1::ProvisionSpec&)> drop;
  } cases[] = {
      {"the whole spec written again",
       [](v1::ProvisionSpec& spec) {
         v1::ProvisionSpec fresh;
         fresh.vendor = spec.vendor;
         fresh.name = spec.name;
         spec = fresh;
       }},
      {"a cluster's name", [](v1::ProvisionSpec& spec) { spec.clusters[0]->actual.clear(); }},
      {"an endpoint's name",
       [](v1::ProvisionSpec& spec) { spec.clusters[0]->endpoints[0]->actual.clear(); }},
  };
  ProvisionReconciler r = Reconciler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
    c.drop(*prv.spec);
    ASSERT_FALSE(client_.Update(prv));
    for (int pass = 0; pass < 2; ++pass) (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Outcome(after), kDone);
    EXPECT_EQ(uids(), before);
    ASSERT_EQ(after.spec->clusters.size(), laid.spec->clusters.size());
    for (std::size_t i = 0; i < laid.spec->clusters.size(); ++i) {
      const v1::ClusterProvision& want = *laid.spec->clusters[i];
      const v1::ClusterProvision& got = *after.spec->clusters[i];
      EXPECT_EQ(got.actual, want.actual);
      ASSERT_EQ(got.endpoints.size(), want.endpoints.size());
      for (std::size_t j = 0; j < want.endpoints.size(); ++j) {
        EXPECT_EQ(got.endpoints[j]->actual, want.endpoints[j]->actual);
      }
      std::set<std::string> want_nodes;
      std::set<std::string> got_nodes;
      for (const auto& n : want.nodes) want_nodes.insert(n->actual);
      for (const auto& n : got.nodes) got_nodes.insert(n->actual);
      EXPECT_EQ(got_nodes, want_nodes);
    }
  }
}

TEST_F(ProvisionStepsTest, RecordedObjectsThatCannotBeReadStopAProvisioningPass) {
  PutProvision("shop", "team-a");
  const v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
  const std::string cluster = prv.spec->clusters[0]->actual;
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;
  const std::size_t clusters = All<v1::ClusterList>("team-a").size();
  struct Case {
    std::function<void()> remove;
    std::string want;
  } cases[] = {
      // A read that fails for another cause than "not found": the object may well be there.
      {[&] {
         store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kGet,
                                                .kind = {"", "", "Cluster"},
                                                .name = cluster,
                                                .error = Error::New("unavailable"),
                                                .times = 1});
       },
       "unable to find actual cluster team-a/" + cluster + ": unavailable"},
      // A dependency Provision is not made again under its recorded name.
      {[&] { EXPECT_FALSE(client_.Delete(Stored<v1::Provision>("shop-db", "team-a"))); },
       "unable to find actual dependency provision team-a/shop-db: "},
  };
  ProvisionReconciler r = Reconciler();
  for (const Case& c : cases) {
    c.remove();
    (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Phase(after), "error");
    EXPECT_EQ(Reason(after).rfind(c.want, 0), 0u) << Reason(after);
    EXPECT_EQ(All<v1::ClusterList>("team-a").size(), clusters);
    EXPECT_EQ(Stored<v1::Endpoint>(web, "team-a").name, web);
  }
}

TEST_F(ProvisionStepsTest, TwoEndpointsWithTheElementLabelsAndNoRecordedName) {
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;
  v1::Endpoint dup = Stored<v1::Endpoint>(web, "team-a");
  ASSERT_EQ(dup.labels.at(v1::LabelElement), "web");  // kept until a pass reads it by its name
  dup.name = "dup";
  dup.uid.clear();
  dup.resource_version.clear();
  Put(dup);
  prv.spec->clusters[0]->endpoints[0]->actual.clear();  // as a pass that stopped before recording
  ASSERT_FALSE(client_.Update(prv));
  ProvisionReconciler r = Reconciler();
  EXPECT_FALSE(r.Reconcile({"team-a", "shop"}, {}).has_value());  // retried by the manager
  const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Phase(after), "error");
  EXPECT_EQ(Reason(after),
            "expected exactly one result: too many Endpoint found: [dup " + web + "]");
  EXPECT_EQ(All<v1::EndpointList>("team-a").size(), 3u);              // nothing more was made
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), 4u);  // 2 endpoints, 2 nodes
}

// A DNS record object made by a pass that failed before it recorded the name is found by its
// labels by the next pass, which makes no other; one without its record (as a create and a later
// write that never came left it) is given it.
TEST_F(ProvisionStepsTest, ADNSRecordObjectOfAFailedPassIsFoundByItsLabels) {
  for (const bool record_taken_off : {false, true}) {
    SCOPED_TRACE(record_taken_off ? "without its record" : "with its record");
    const std::string ns = record_taken_off ? "team-b" : "team-a";
    const std::string uid = PutProvision("shop", ns).uid;
    const auto records = [&] {
      std::vector<kubefed::DNSEndpoint> of_provision;
      for (kubefed::DNSEndpoint& dns : All<kubefed::DNSEndpointList>("qel-system")) {
        if (dns.labels.at(v1::LabelProvision) == uid) of_provision.push_back(std::move(dns));
      }
      return of_provision;
    };
    store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kCreate,
                                           .kind = {"", "", "Endpoint"},
                                           .error = Error::New("lost"),
                                           .times = 1});
    ProvisionReconciler r = Reconciler();
    (void)r.Reconcile({ns, "shop"}, {});
    EXPECT_EQ(Phase(Stored<v1::Provision>("shop", ns)), "error");
    std::vector<kubefed::DNSEndpoint> made = records();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].labels.at(v1::LabelElement), "web");
    ASSERT_EQ(made[0].spec.endpoints.size(), 1u);  // from its one write
    if (record_taken_off) {
      made[0].spec.endpoints.clear();
      ASSERT_FALSE(client_.Update(made[0]));
    }

    const v1::Provision prv = Quiet("shop", ns);
    EXPECT_EQ(Outcome(prv), kDone);
    EXPECT_EQ(records().size(), 4u);  // 2 endpoints, 2 nodes
    const kubefed::DNSEndpoint found = Stored<kubefed::DNSEndpoint>(made[0].name, "qel-system");
    ASSERT_EQ(found.spec.endpoints.size(), 1u);
    EXPECT_EQ(found.spec.endpoints[0]->dns_name, made[0].name + ".cluster.local");
    EXPECT_EQ(prv.spec->clusters[0]->endpoints[0]->actual, made[0].name);
  }
}

// A new DNS record object is made in one write: the pass names it as the server would from its
// generateName, and its create carries the record of that name.
TEST_F(ProvisionStepsTest, ANewDNSRecordObjectIsMadeWithItsRecordInOneWrite) {
  PutProvision("shop", "team-a");
  ProvisionReconciler r = Reconciler();
  std::uint64_t draws = 0;
  r.NameRandom = [&] { return draws++; };
  store_.ClearWrites();
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);

  std::map<std::string, std::vector<std::string>> verbs;  // name -> its writes
  for (const auto& w : store_.Writes()) {
    if (w.kind.kind != "DNSEndpoint") continue;
    EXPECT_EQ(w.code, 0) << w.name;
    verbs[w.name].emplace_back(kube::testing::VerbName(w.verb));
  }
  ASSERT_EQ(verbs.size(), 4u);  // 2 endpoints, 2 nodes
  for (const auto& [name, written] : verbs) {
    EXPECT_EQ(written, std::vector<std::string>{"create"}) << name;
  }
  // The endpoints' records first, in the order of their clusters, each with 5 draws.
  EXPECT_EQ(prv.spec->clusters[0]->endpoints[0]->actual, "shop-web-bcdfg");
  EXPECT_EQ(prv.spec->clusters[1]->endpoints[0]->actual, "shop-admin-hjklm");
  for (const auto& [name, written] : verbs) {
    const kubefed::DNSEndpoint dns = Stored<kubefed::DNSEndpoint>(name, "qel-system");
    EXPECT_FALSE(dns.generate_name.empty()) << name;
    EXPECT_THAT(name,
                ::testing::MatchesRegex(dns.generate_name + "[bcdfghjklmnpqrstvwxz2456789]{5}"));
    ASSERT_EQ(dns.spec.endpoints.size(), 1u) << name;
    EXPECT_EQ(dns.spec.endpoints[0]->dns_name, name + ".cluster.local");
    EXPECT_EQ(dns.spec.endpoints[0]->record_type, "A");
    EXPECT_EQ(dns.spec.endpoints[0]->record_ttl, 180);
    EXPECT_EQ(dns.labels.at(v1::LabelProvision), prv.uid);
    EXPECT_TRUE(dns.labels.contains(v1::LabelElement)) << name;
  }
}

// A name the server holds already is followed by another; when every name tried is taken the pass
// stops with the reason, having made nothing in its place and left the holders alone.
TEST_F(ProvisionStepsTest, ANewDNSRecordObjectTakesNoNameHeldAlready) {
  // Each attempt draws one letter five times: b, c, d, f, g, h, j, k for the first eight.
  const std::string kLetters = "bcdfghjk";
  const auto attempt_name = [&](std::size_t i) {
    return "shop-web-" + std::string(5, kLetters[i]);
  };
  struct Case {
    const char* ns;
    std::size_t taken;  // the names of the first `taken` attempts held already
    std::string want;   // the name of the endpoint "web"; empty: the pass stops
  } cases[] = {
      {"team-a", 1, attempt_name(1)},
      {"team-b", 7, attempt_name(7)},
      {"team-c", 8, ""},
  };
  std::set<std::string> held;  // the names put here, held by no Provision
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    for (std::size_t i = 0; i < c.taken; ++i) {
      kubefed::DNSEndpoint holder;
      holder.name = attempt_name(i);
      holder.namespace_ = "qel-system";
      kubefed::DNSEndpoint there;
      if (kube::IsNotFound(client_.Get({"qel-system", holder.name}, there))) {
        Put(holder);
        held.insert(holder.name);
      }
    }
    const std::string uid = PutProvision("shop", c.ns).uid;
    ProvisionReconciler r = Reconciler();
    std::uint64_t draws = 0;
    r.NameRandom = [&] { return draws++ / 5; };
    (void)r.Reconcile({c.ns, "shop"}, {});
    const v1::Provision prv = Stored<v1::Provision>("shop", c.ns);
    std::vector<std::string> web_records;
    for (const kubefed::DNSEndpoint& dns : All<kubefed::DNSEndpointList>("qel-system")) {
      if (meta::v1::LabelOf(dns, v1::LabelProvision) == uid &&
          meta::v1::LabelOf(dns, v1::LabelElement) == "web") {
        web_records.push_back(dns.name);
      }
    }
    if (c.want.empty()) {
      EXPECT_EQ(Phase(prv), "error");
      EXPECT_THAT(Reason(prv),
                  ::testing::HasSubstr("unable to create dnsendpoint qel-system/shop-web-: the 8 "
                                       "names tried are taken: "))
          << Reason(prv);
      EXPECT_TRUE(web_records.empty());
      EXPECT_TRUE(All<v1::EndpointList>(c.ns).empty());
    } else {
      EXPECT_EQ(Outcome(prv), kDone);
      EXPECT_EQ(prv.spec->clusters[0]->endpoints[0]->actual, c.want);
      EXPECT_EQ(web_records, std::vector<std::string>{c.want});
    }
    for (const std::string& name : held) {
      const kubefed::DNSEndpoint holder = Stored<kubefed::DNSEndpoint>(name, "qel-system");
      EXPECT_TRUE(holder.labels.empty()) << name;
      EXPECT_TRUE(holder.spec.endpoints.empty()) << name;
    }
  }
}

meta::v1::Time fake_time;
meta::v1::Time FakeTime() { return fake_time; }

// A pass of `r` over the Provision team-a/shop, which ends without an error; the wait it asks for.
std::chrono::nanoseconds RequeueAfterPass(ProvisionReconciler& r) {
  Result<kube::ReconcileResult> result = r.Reconcile({"team-a", "shop"}, {});
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  return result.has_value() ? result->requeue_after : std::chrono::nanoseconds{};
}

// A DNS record object without a target yet and a Node whose own labels are not written yet, read
// by their recorded names, keep the element label for ElementLabelWait from their creation (the
// pass asks to run again when it ends): the first targets of the record's Node or Endpoint, and
// the Node's own labels, take it off with them in their write. A record with a target, or an object
// older than the wait, loses it in the Provision's pass, as before.
TEST_F(ProvisionStepsTest, RecordedObjectsKeepTheElementLabelForTheirOwnFirstWrite) {
  PutProvision("shop", "team-a");
  ProvisionReconciler r = Reconciler();
  r.ElementLabelWait = std::chrono::seconds(10);
  r.Now = &FakeTime;
  fake_time = meta::v1::Time::Now();
  const auto pass = [&] { return RequeueAfterPass(r); };
  const auto writes = [&](const std::string& kind) {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == kind;
    return n;
  };
  const auto with_element = [&] {
    std::set<std::string> out;
    for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) {
      if (o.labels.contains(v1::LabelElement)) out.insert("dns " + o.name);
    }
    for (const auto& o : All<v1::NodeList>("team-a")) {
      if (o.labels.contains(v1::LabelElement)) out.insert("node " + o.name);
    }
    return out;
  };
  pass();  // lays everything out, each with the element label
  const std::set<std::string> laid = with_element();
  ASSERT_EQ(laid.size(), 6u);  // 2 endpoints' and 2 nodes' records, 2 nodes
  store_.ClearWrites();
  const std::chrono::nanoseconds after = pass();
  EXPECT_GT(after, std::chrono::nanoseconds{});
  EXPECT_LE(after, std::chrono::seconds(10));
  EXPECT_EQ(writes("DNSEndpoint"), 0u);
  EXPECT_EQ(writes("Node"), 0u);
  EXPECT_EQ(with_element(), laid);

  // A record that got a target meanwhile loses the label in the pass.
  std::string pointed;
  for (auto dns : All<kubefed::DNSEndpointList>("qel-system")) {
    dns.spec.endpoints[0]->targets.push_back("10.0.0.1");
    ASSERT_FALSE(client_.Update(dns));
    pointed = dns.name;
    break;
  }
  pass();
  EXPECT_FALSE(
      Stored<kubefed::DNSEndpoint>(pointed, "qel-system").labels.contains(v1::LabelElement));
  EXPECT_EQ(with_element().size(), 5u);

  // Past the wait, the pass takes off the rest.
  fake_time = meta::v1::Time::Unix(fake_time.UnixSeconds() + 11);
  EXPECT_EQ(pass(), common_.Requeue);
  EXPECT_TRUE(with_element().empty());
}

// A new Node's or Endpoint's DNS record object is named with it and made once that one shows
// addresses: in one create, with them as its targets (an Endpoint's in byte order) and with that
// one's own UID label, without the element label. One whose Node or Endpoint shows none is made
// without targets once RecordTargetsWait from that one's creation is over.
TEST_F(ProvisionStepsTest, ARecordIsMadeOnceItsNodeOrEndpointShowsAddresses) {
  const std::string uid = PutProvision("shop", "team-a").uid;
  ProvisionReconciler r = Reconciler();
  r.RecordTargetsWait = std::chrono::seconds(10);
  r.Now = &FakeTime;
  fake_time = meta::v1::Time::Now();
  const auto pass = [&] { return RequeueAfterPass(r); };
  const auto dns_creates = [&] {
    std::set<std::string> out;
    for (const auto& w : store_.Writes()) {
      if (w.kind.kind != "DNSEndpoint") continue;
      EXPECT_EQ(w.verb, kube::testing::Verb::kCreate) << w.name;
      out.insert(w.name);
    }
    return out;
  };
  const auto targets = [&](const std::string& name) {
    const auto dns = Stored<kubefed::DNSEndpoint>(name, "qel-system");
    EXPECT_EQ(dns.spec.endpoints.size(), 1u) << name;
    if (dns.spec.endpoints.empty()) return std::vector<std::string>{};
    EXPECT_EQ(dns.spec.endpoints[0]->dns_name, name + ".cluster.local");
    EXPECT_EQ(meta::v1::LabelOf(dns, v1::LabelProvision), uid);
    EXPECT_FALSE(dns.labels.contains(v1::LabelElement)) << name;
    const auto& held = dns.spec.endpoints[0]->targets;
    return std::vector<std::string>(held.begin(), held.end());
  };
  store_.ClearWrites();
  pass();
  EXPECT_TRUE(dns_creates().empty());
  const std::vector<v1::Node> nodes = All<v1::NodeList>("team-a");
  const std::vector<v1::Endpoint> endpoints = All<v1::EndpointList>("team-a");
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(endpoints.size(), 2u);
  for (const auto& node : nodes) EXPECT_EQ(node.spec->dns_endpoint, node.name);
  for (const auto& ep : endpoints) EXPECT_EQ(ep.spec->dns_endpoint, ep.name);
  const std::chrono::nanoseconds after = pass();
  EXPECT_GT(after, std::chrono::nanoseconds{});
  EXPECT_LE(after, std::chrono::seconds(10));
  EXPECT_TRUE(dns_creates().empty());

  v1::Node node = Stored<v1::Node>(nodes[0].name, "team-a");
  node.status.emplace().ip = "10.0.0.7";
  ASSERT_FALSE(client_.UpdateStatus(node));
  v1::Endpoint ep = Stored<v1::Endpoint>(endpoints[0].name, "team-a");
  v1::EndpointStatusWithVo& shown = ep.status.emplace();
  for (const char* ip : {"10.0.0.9", "", "10.0.0.10"}) {
    shown.addresses.push_back(v1::EndpointAddress{.ip = ip});
  }
  ASSERT_FALSE(client_.UpdateStatus(ep));
  store_.ClearWrites();
  pass();
  EXPECT_EQ(dns_creates(), (std::set<std::string>{node.name, ep.name}));
  EXPECT_EQ(targets(node.name), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(meta::v1::LabelOf(Stored<kubefed::DNSEndpoint>(node.name, "qel-system"), v1::LabelNode),
            node.uid);
  EXPECT_EQ(targets(ep.name), (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
  EXPECT_EQ(
      meta::v1::LabelOf(Stored<kubefed::DNSEndpoint>(ep.name, "qel-system"), v1::LabelEndpoint),
      ep.uid);

  fake_time = meta::v1::Time::Unix(fake_time.UnixSeconds() + 11);
  store_.ClearWrites();
  pass();
  EXPECT_EQ(dns_creates(), (std::set<std::string>{nodes[1].name, endpoints[1].name}));
  EXPECT_TRUE(targets(nodes[1].name).empty());
  EXPECT_TRUE(targets(endpoints[1].name).empty());
  store_.ClearWrites();
  EXPECT_EQ(pass(), common_.Requeue);
  EXPECT_TRUE(dns_creates().empty());
}

// The name of a record not made yet is drawn from the Provision and the element: a pass that
// stops before it makes the Node named after it (nothing holds the name yet) names it alike the
// next time, so that the Node and the Operations of its hooks keep one name.
TEST_F(ProvisionStepsTest, ANodeNotMadeYetIsNamedAlikeByEveryPass) {
  PutProvision("shop", "team-a");
  ProvisionReconciler r = Reconciler();
  r.RecordTargetsWait = std::chrono::seconds(10);
  const auto tried = [&] {
    std::set<std::string> out;
    for (const auto& w : store_.Writes()) {
      if (w.kind.kind == "Node" && w.verb == kube::testing::Verb::kCreate) out.insert(w.name);
    }
    return out;
  };
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kCreate,
                                         .kind = {"", "", "Node"},
                                         .error = Error::New("refused"),
                                         .times = 100});
  store_.ClearWrites();
  (void)r.Reconcile({"team-a", "shop"}, {});
  const std::set<std::string> first = tried();
  ASSERT_FALSE(first.empty());
  store_.ClearWrites();
  (void)r.Reconcile({"team-a", "shop"}, {});
  EXPECT_EQ(tried(), first);
  store_.ClearInjections();
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  std::set<std::string> made;
  for (const v1::Node& node : All<v1::NodeList>("team-a")) made.insert(node.name);
  EXPECT_TRUE(std::includes(made.begin(), made.end(), first.begin(), first.end()));
}

TEST_F(ProvisionStepsTest, RecordedDNSRecordObjectsChangedByHandAreLaidAgain) {
  PutProvision("shop", "team-a");
  // The second pass reads the records by their recorded names: they lose the element label.
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  const auto dns_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "DNSEndpoint" ? 1 : 0;
    return n;
  };
  const auto records = [&] {
    std::map<std::string, kubefed::DNSEndpoint> out;
    for (auto& dns : All<kubefed::DNSEndpointList>("qel-system")) out[dns.name] = dns;
    return out;
  };
  const auto laid = records();
  ASSERT_EQ(laid.size(), 4u);  // 2 endpoints, 2 nodes
  std::size_t before = dns_writes();
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  EXPECT_EQ(dns_writes(), before);  // as laid: none written

  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  const v1::ClusterProvision& db = *prv.spec->clusters[0];
  const std::string names[] = {
      db.endpoints[0]->dns_name.empty() ? db.endpoints[0]->actual : db.endpoints[0]->dns_name,
      db.nodes[0]->dns_name.empty() ? db.nodes[0]->actual : db.nodes[0]->dns_name};
  struct Case {
    const char* name;
    std::function<void(kubefed::DNSEndpoint&)> change;
  } cases[] = {
      {"element label", [](auto& dns) { dns.labels[v1::LabelElement] = "0"; }},
      {"label value", [](auto& dns) { dns.labels[v1::LabelCluster] = "other"; }},
      {"label gone", [](auto& dns) { dns.labels.erase(v1::LabelInstance); }},
      {"time to live", [](auto& dns) { dns.spec.endpoints[0]->record_ttl = 60; }},
      {"record type", [](auto& dns) { dns.spec.endpoints[0]->record_type = "CNAME"; }},
      {"no record", [](auto& dns) { dns.spec.endpoints.clear(); }},
  };
  for (const std::string& name : names) {
    ASSERT_TRUE(laid.contains(name)) << name;
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      auto dns = Stored<kubefed::DNSEndpoint>(name, "qel-system");
      c.change(dns);
      ASSERT_FALSE(client_.Update(dns));
      before = dns_writes();
      ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
      EXPECT_EQ(dns_writes(), before + 1);
      const auto now = Stored<kubefed::DNSEndpoint>(name, "qel-system");
      EXPECT_EQ(now.labels, laid.at(name).labels);
      EXPECT_EQ(now.spec, laid.at(name).spec);
    }
  }
}

TEST_F(ProvisionStepsTest, RecordedNamesStayWithinTheirTenant) {
  // A DNS record object of another Provision in the shared namespace is not taken over.
  kubefed::DNSEndpoint foreign;
  foreign.namespace_ = "qel-system";
  foreign.name = "someone-web-1";
  foreign.labels = {{v1::LabelProvision, "other-uid"}};
  Put(foreign);
  PutProvision(
      "shop", "team-a",
      R"({"clusters":[{"name":"db","endpoints":[{"name":"web","dnsName":"someone-web-1"}]}]})");
  v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv),
            "unable to create dns entry for endpoint: dnsendpoint qel-system/someone-web-1 "
            "belongs to another provision (service.qel.vorn/provision other-uid)");
  EXPECT_TRUE(Stored<kubefed::DNSEndpoint>("someone-web-1", "qel-system").spec.endpoints.empty());

  // An own dependency recorded in another namespace is read in the Provision's namespace only.
  v1::Provision victim;
  victim.name = "victim";
  victim.namespace_ = "team-z";
  victim.spec.emplace().name = "pg";
  Put(victim);
  PutProvision("shop", "team-c",
               R"({"dependencies":{"db":{"actual":"victim","namespace":"team-z"}}})");
  ProvisionReconciler r = Reconciler();
  EXPECT_FALSE(r.Reconcile({"team-c", "shop"}, {}).has_value());  // retried by the manager
  prv = Stored<v1::Provision>("shop", "team-c");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv).rfind("unable to find actual dependency provision team-c/victim: ", 0), 0u)
      << Reason(prv);
  EXPECT_EQ(Stored<v1::Provision>("victim", "team-z").spec->settings.present(), false);
}

TEST_F(ProvisionStepsTest, ALaggingReadMakesNoDuplicate) {
  // Objects written in step 16 and 17 of a pass that failed later are found again by their labels.
  PutProvision("shop", "team-a");
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kUpdate,
                                         .kind = {"", "", "Provision"},
                                         .error = Error::New("lost"),
                                         .times = 100});
  ProvisionReconciler r = Reconciler();
  (void)r.Reconcile({"team-a", "shop"}, {});
  store_.ClearInjections();
  const v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Outcome(prv), kDone);
  EXPECT_EQ(All<v1::InstanceList>("team-a").size(), 1u);
  EXPECT_EQ(All<v1::ClusterList>("team-a").size(), 2u);
  EXPECT_EQ(All<v1::EndpointList>("team-a").size(), 2u);
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), 4u);  // 2 endpoints, 2 nodes
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
