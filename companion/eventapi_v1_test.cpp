/*
 * Drives the event companion's hooks against a store that keeps objects, records writes and can be
 * told to fail, then reads back what the hooks left there. Fixture tests usually call a hook, look
 * at the resulting Operations, and call the hook again to show that the first Operation is found,
 * not made twice. Where the agent's part is needed, a test writes a phase through the client's
 * status update before the next call. The status table at the end needs no store: it builds
 * Operations by hand and asks the outcome class for its reading of each.
 */
#include "companion/eventapi_v1.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/request.h"
#include "companion/test_fixture.h"
#include "reconciler/owner.h"
#include "utils/objerror/objerror.h"

namespace tessaly::companion {
namespace {

using kube::testing::Injection;
using kube::testing::Verb;
using testing::ServiceStoreFixture;
namespace v1 = ::tessaly::service::v1;

nlohmann::json Parsed(std::string_view text) { return nlohmann::json::parse(text); }
nlohmann::json Parsed(const record::RawJson& raw) { return nlohmann::json::parse(raw.view()); }

// gtest builds a new fixture object for each test, so Operations, the dry-run flag and log lines
// never carry over from one test to the next.
class EventapiV1Test : public ServiceStoreFixture {
 protected:
  void SetUp() override {
    // A fatal failure in a called function returns only from that function; this wrapper also ends
    // the set-up here, so the companion is not wired to a half-built base.
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    companion_.Client = &client_;
    companion_.Scheme = &scheme_;
    companion_.Log = log_.With("companion", "v1");
    // The object Put returns is kept, not the one handed in. Its uid is what the Operations are
    // labelled with, and the tests compare against it.
    prov_ = Put(NewProvision());
  }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function; it records
  // the failure and hands back a stand-out description instead. A null outcome is a legal hook
  // result, as for a node without a UID, but it has no status to read and must not be
  // dereferenced.
  static OperationStatus StatusOf(const HookResult& r) {
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r.has_value() || *r == nullptr) return OperationStatus{.description = "<no outcome>"};
    return (*r)->Status();
  }

  // A node whose status passes the readiness check.
  static v1::Node ReadyNode(const std::string& name, const std::string& cluster) {
    // All four fields are needed: NodeUpAfter creates its Operation only when the ip, fqdn and
    // minion are set and the pod phase is exactly "Running". Tests take one away to provoke a
    // particular answer.
    v1::Node n = NewNode(name, cluster);
    v1::NodeStatus& s = n.status.emplace();
    s.ip = "10.0.0.1";
    s.fqdn = name + ".example";
    s.minion = "host-1";
    s.pod_phase = "Running";
    return n;
  }

  // Holds plain pointers to the inherited client and scheme. Base members are destroyed after this
  // one, so the pointers stay valid for the companion's whole life.
  EventapiV1 companion_;
  v1::Provision prov_;
  const v1::Definition def_ = NewDefinition();
  const v1::Instance ins_ = NewInstance();
};

// Compares the created Operation field by field, then repeats the call to show that the hook is
// idempotent.
TEST_F(EventapiV1Test, FirstServiceHookCreatesOneOperation) {
  // The empty braces make a stop token without a stop state, so a stop can never be requested
  // through it.
  const HookResult first = companion_.ServiceUpBefore({}, def_, prov_, ins_);
  const std::vector<v1::Operation> ops = Operations();
  ASSERT_EQ(ops.size(), 1U);
  const v1::Operation& op = ops[0];
  EXPECT_TRUE(op.name.starts_with("svc-")) << op.name;
  // The prefix follows the name in the Provision's spec, not the object's own name "prov"; the
  // store completes it to the final name.
  EXPECT_EQ(op.generate_name, "svc-");
  // The whole map is compared, so a stray third label, such as a node name on a service event,
  // would fail here too.
  EXPECT_EQ(op.labels,
            (std::map<std::string, std::string>{{v1::LabelProvision, prov_.uid},
                                                {v1::LabelOperationEvent, "init_service"}}));
  EXPECT_TRUE(op.annotations.empty());
  ASSERT_EQ(op.owner_references.size(), 1U);
  const meta::v1::OwnerReference& owner = op.owner_references[0];
  EXPECT_EQ(owner.api_version, "service.qel.vorn/v1");
  EXPECT_EQ(owner.kind, "Provision");
  EXPECT_EQ(owner.name, "prov");
  EXPECT_EQ(owner.uid, prov_.uid);
  // As a controller reference that blocks owner deletion, it makes a foreground deletion of the
  // Provision wait until the Operation is gone. That is why a Provision already being deleted is
  // handled differently, as a later test shows.
  EXPECT_EQ(owner.controller, true);
  EXPECT_EQ(owner.block_owner_deletion, true);
  ASSERT_TRUE(op.spec.has_value());
  EXPECT_EQ(op.spec->procedure, "qelevent::init_service");
  EXPECT_FALSE(op.spec->cancel);
  // The store keeps the document, as an API server does, not the bytes: compared as parsed JSON
  // (the key order and escapes of the encoding are the task records' own tests).
  EXPECT_EQ(
      Parsed(op.spec->arguments),
      Parsed(
          R"({"definition":{"name":"def","namespace":"vendor","uid":"u-def","labels":{"dl":"1"},)"
          R"("annotations":{"da":"\u003c\u0026\u003e"}},"service":{"name":"ins","namespace":"ns"}})"));
  EXPECT_FALSE(op.status.has_value());

  const OperationStatus s = StatusOf(first);
  EXPECT_EQ(s.status, ProvisionOperationStatusWaiting);
  EXPECT_EQ(s.description,
            "for operation " + op.name + " procedure qelevent::init_service to be picked up");
  // Comparing with a list of one also proves that nothing else was logged at debug level during
  // the call.
  EXPECT_EQ(
      Logged(log::LevelDebug),
      std::vector<std::string>{"created event task companion=v1 procedure=qelevent::init_service "
                               "operation=" +
                               op.name + " provision=" + prov_.uid});

  // A later pass finds it and creates nothing.
  store_.ClearWrites();
  const HookResult again = companion_.ServiceUpBefore({}, def_, prov_, ins_);
  // The description contains the Operation's generated name, so equal descriptions mean that the
  // same Operation was found.
  EXPECT_EQ(StatusOf(again).description, s.description);
  EXPECT_TRUE(store_.Writes().empty());
  EXPECT_EQ(Operations().size(), 1U);
}

// Runs all eight hooks on one Provision, so the Operations pile up: before the third case,
// init_node, the store holds two, and after it three. This also shows that a hook is not misled by
// the Operations of other events.
TEST_F(EventapiV1Test, EveryHookHasItsProcedureAndLabels) {
  const v1::Cluster cluster = NewCluster("c");
  const v1::Node node = ReadyNode("n", "c");
  struct Case {
    std::string procedure;
    std::function<HookResult()> call;
    // Decides what is expected of a row: a node event has a third label with the node's name and a
    // single "cluster" in its request, a service event has neither.
    bool node_event;
  };
  const std::vector<Case> cases = {
      {"init_service", [&] { return companion_.ServiceUpBefore({}, def_, prov_, ins_); }, false},
      {"setup_service",
       [&] { return companion_.ServiceUpAfter({}, def_, prov_, ins_, {cluster}, {node}); }, false},
      {"init_node", [&] { return companion_.NodeUpBefore({}, def_, prov_, ins_, cluster, node); },
       true},
      {"setup_node", [&] { return companion_.NodeUpAfter({}, def_, prov_, ins_, cluster, node); },
       true},
      {"evict_service",
       [&] { return companion_.ServiceDownBefore({}, def_, prov_, ins_, {cluster}, {node}); },
       false},
      {"removed_service", [&] { return companion_.ServiceDownAfter({}, def_, prov_, ins_); },
       false},
      {"evict_node",
       [&] { return companion_.NodeDownBefore({}, def_, prov_, ins_, cluster, node); }, true},
      {"removed_node",
       [&] { return companion_.NodeDownAfter({}, def_, prov_, ins_, cluster, node); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    const std::size_t before = Operations().size();
    const OperationStatus s = StatusOf(c.call());
    EXPECT_EQ(s.status, ProvisionOperationStatusWaiting);
    std::vector<v1::Operation> ops = Operations();
    ASSERT_EQ(ops.size(), before + 1);
    // The order in which the store lists Operations is not relied on, so the new one is picked by
    // its event label.
    const auto it = std::find_if(ops.begin(), ops.end(), [&](const v1::Operation& op) {
      return op.labels.at(v1::LabelOperationEvent) == c.procedure;
    });
    ASSERT_NE(it, ops.end());
    EXPECT_EQ(it->spec->procedure, "qelevent::" + c.procedure);
    EXPECT_EQ(it->labels.size(), c.node_event ? 3U : 2U);
    if (c.node_event) EXPECT_EQ(it->labels.at("service.qel.vorn/node-name"), "n");
    nlohmann::json args = nlohmann::json::parse(it->spec->arguments.view());
    EXPECT_EQ(args.contains("cluster"), c.node_event);
    // Only the two service events that are given cluster and node lists pass them on; init_service
    // and removed_service have neither "cluster" nor "clusters".
    EXPECT_EQ(args.contains("clusters"),
              c.procedure == "setup_service" || c.procedure == "evict_service");
    // Called again: found, nothing new.
    StatusOf(c.call());
    EXPECT_EQ(Operations().size(), before + 1);
  }
}

// A Provision whose spec could not be read (a teardown from its records) names its Operations
// after itself: a name made of the generated part alone is no name the server takes.
TEST_F(EventapiV1Test, AProvisionWithoutItsSpecNamesItsOperationsAfterItself) {
  v1::Provision unread = prov_;
  // Only this copy loses its spec. The UID stays, and with it the label by which the Operation can
  // be found again.
  unread.spec.reset();
  ASSERT_TRUE(companion_.ServiceDownBefore({}, def_, unread, ins_, {}, {}).has_value());
  const std::vector<v1::Operation> ops = Operations();
  ASSERT_EQ(ops.size(), 1U);
  // The same Provision with its spec gives "svc-"; without it the object's own name "prov" takes
  // that place.
  EXPECT_EQ(ops[0].generate_name, "prov-");
}

// In dry run a hook creates no Operation: it logs the one it would create and waits. An Operation
// that exists (made by a process that writes) is read as ever.
TEST_F(EventapiV1Test, InDryRunAHookCreatesNothingAndWaits) {
  companion_.DryRun = true;
  const v1::Cluster cluster = NewCluster("c");
  const v1::Node node = ReadyNode("n", "c");
  const std::vector<std::pair<std::string, std::function<HookResult()>>> hooks = {
      {"init_service", [&] { return companion_.ServiceUpBefore({}, def_, prov_, ins_); }},
      {"setup_service",
       [&] { return companion_.ServiceUpAfter({}, def_, prov_, ins_, {cluster}, {node}); }},
      {"init_node", [&] { return companion_.NodeUpBefore({}, def_, prov_, ins_, cluster, node); }},
      {"setup_node", [&] { return companion_.NodeUpAfter({}, def_, prov_, ins_, cluster, node); }},
      {"evict_service",
       [&] { return companion_.ServiceDownBefore({}, def_, prov_, ins_, {cluster}, {node}); }},
      {"removed_service", [&] { return companion_.ServiceDownAfter({}, def_, prov_, ins_); }},
      {"evict_node",
       [&] { return companion_.NodeDownBefore({}, def_, prov_, ins_, cluster, node); }},
      {"removed_node",
       [&] { return companion_.NodeDownAfter({}, def_, prov_, ins_, cluster, node); }},
  };
  // Writes made while setting up must not count, since the check after the loop expects none at
  // all.
  store_.ClearWrites();
  for (const auto& [procedure, call] : hooks) {
    SCOPED_TRACE(procedure);
    // As the first pass leaves nothing behind, the second finds no Operation either and must give
    // the same answer, not an error or a success.
    for (int pass = 0; pass < 2; ++pass) {
      const OperationStatus s = StatusOf(call());
      EXPECT_EQ(s.status, ProvisionOperationStatusWaiting);
      EXPECT_EQ(s.description,
                "dry run: operation for procedure qelevent::" + procedure + " not created");
    }
  }
  EXPECT_TRUE(store_.Writes().empty());
  EXPECT_TRUE(Operations().empty());
  std::size_t told = 0;
  for (const std::string& line : Logged(log::LevelInfo)) {
    told += line.starts_with("dry run, event task not created ") &&
            line.find(" procedure=qelevent::") != std::string::npos;
  }
  // Each call logs its would-be Operation anew: 8 hooks times 2 passes make 16 lines.
  EXPECT_EQ(told, 2 * hooks.size());

  // Dry run is lifted for one call so that an Operation exists, then the agent's "done" is written
  // to it. With dry run on again the hook must report success, which shows that the flag matters
  // only when no Operation is found.
  companion_.DryRun = false;
  ASSERT_TRUE(companion_.ServiceDownBefore({}, def_, prov_, ins_, {}, {}).has_value());
  std::vector<v1::Operation> ops = Operations();
  ASSERT_EQ(ops.size(), 1U);
  ops[0].status.emplace().phase = "done";
  // The update returns an Error that is false on success, hence ASSERT_FALSE; the same holds for
  // the other client updates in these tests.
  ASSERT_FALSE(client_.UpdateStatus(ops[0]));
  companion_.DryRun = true;
  EXPECT_EQ(StatusOf(companion_.ServiceDownBefore({}, def_, prov_, ins_, {}, {})).status,
            ProvisionOperationStatusSuccess);
  EXPECT_EQ(Operations().size(), 1U);
}

// While its Provision is being deleted an Operation has no owner, only the Provision's UID label: a
// deletion in the foreground would have the collector take it before its outcome is read. It is
// found again by that label.
TEST_F(EventapiV1Test, AnOperationOfAProvisionBeingDeletedOutlivesTheCollector) {
  const kube::GroupVersionKind kind{"service.qel.vorn", "v1", "Provision"};
  v1::Provision held = prov_;
  // Without a finalizer of its own the Provision could vanish as soon as its dependents are gone,
  // and there would be nothing left to read back.
  held.finalizers = {"service.qel.vorn/provision"};
  ASSERT_FALSE(client_.Update(held));
  // A dependent that its own finalizer holds: the deletion keeps waiting for it.
  v1::Instance dependent = NewInstance("dependent");
  // Ownership is what makes the foreground deletion wait: the Provision cannot go while this
  // dependent remains, and the dependent cannot go while its finalizer stands.
  ASSERT_FALSE(reconciler::SetControllerReference(prov_, dependent, scheme_));
  dependent.finalizers = {"example.org/hold"};
  Put(dependent);
  ASSERT_TRUE(
      store_.Delete(kind, "ns", "prov", kube::testing::Propagation::kForeground).has_value());
  // Read again because prov_ dates from before the deletion and has no deletion timestamp. The
  // hook must see the timestamp to leave the owner reference out.
  const v1::Provision deleting = Stored<v1::Provision>("prov");
  ASSERT_TRUE(deleting.deletion_timestamp.has_value());

  const OperationStatus s =
      StatusOf(companion_.ServiceDownBefore({}, def_, deleting, ins_, {}, {}));
  EXPECT_EQ(s.status, ProvisionOperationStatusWaiting);
  std::vector<v1::Operation> ops = Operations();
  ASSERT_EQ(ops.size(), 1U);
  EXPECT_TRUE(ops[0].owner_references.empty());
  // Had the Operation been owned, the collector would have marked it for deletion with the other
  // dependents.
  EXPECT_FALSE(ops[0].deletion_timestamp.has_value());
  EXPECT_EQ(ops[0].labels.at(v1::LabelProvision), prov_.uid);
  // A later pass finds it.
  store_.ClearWrites();
  EXPECT_EQ(StatusOf(companion_.ServiceDownBefore({}, def_, deleting, ins_, {}, {})).description,
            s.description);
  EXPECT_TRUE(store_.Writes().empty());
}

// The requests with lists and with one node, as the agent reads them.
TEST_F(EventapiV1Test, RequestJson) {
  v1::Cluster cluster = NewCluster("c");
  v1::ClusterStatusWithEndpoints& status = cluster.status.emplace();
  // The two endpoints cover the shapes of an address: ip with fqdn, ip alone, and an absent one.
  // The absent address becomes an empty target {} in the request and is not dropped, so the list
  // keeps its length.
  status.endpoints["web"].addresses = {v1::EndpointAddress{.ip = "1.1.1.1", .fqdn = "a.example"}};
  status.endpoints["db"].addresses = {v1::EndpointAddress{.ip = "2.2.2.2"},
                                      record::Opt<v1::EndpointAddress>()};
  status.endpoints["db"].ports.emplace_back();  // ports are not handed on
  const v1::Cluster bare = NewCluster("bare");
  v1::Node ip_only = NewNode("n1", "c");
  // With only an ip this node would fail the readiness check, but that check belongs to
  // NodeUpAfter; ServiceUpAfter passes on whatever the status holds.
  ip_only.status.emplace().ip = "10.0.0.1";
  const v1::Node no_status = NewNode("n2", "bare");

  ASSERT_TRUE(
      companion_.ServiceUpAfter({}, def_, prov_, ins_, {cluster, bare}, {ip_only, no_status})
          .has_value());
  ASSERT_EQ(Operations().size(), 1U);
  // What is unknown is left out, not written as null or empty: "bare" has no "endpoints", n2 has
  // no "ip" and n1 has no "fqdn".
  EXPECT_EQ(
      Parsed(Operations()[0].spec->arguments),
      Parsed(
          R"({"definition":{"name":"def","namespace":"vendor","uid":"u-def","labels":{"dl":"1"},)"
          R"("annotations":{"da":"\u003c\u0026\u003e"}},"service":{"name":"ins","namespace":"ns"},)"
          R"("clusters":[{"name":"c","namespace":"ns","uid":"u-c","endpoints":{)"
          R"("db":{"targets":[{"ip":"2.2.2.2"},{}]},"web":{"targets":[{"fqdn":"a.example",)"
          R"("ip":"1.1.1.1"}]}}},{"name":"bare","namespace":"ns","uid":"u-bare"}],)"
          R"("nodes":[{"name":"n1","namespace":"ns","uid":"u-n1","ip":"10.0.0.1"},)"
          R"({"name":"n2","namespace":"ns","uid":"u-n2"}]})"));

  ASSERT_TRUE(companion_.NodeUpBefore({}, def_, prov_, ins_, bare, no_status).has_value());
  const std::vector<v1::Operation> ops = Operations();
  // Two Operations are stored by now, setup_service and init_node, so the wanted one is looked up
  // by procedure.
  const auto init = std::find_if(ops.begin(), ops.end(), [](const v1::Operation& op) {
    return op.spec->procedure == "qelevent::init_node";
  });
  ASSERT_NE(init, ops.end());
  EXPECT_EQ(
      Parsed(init->spec->arguments),
      Parsed(
          R"({"definition":{"name":"def","namespace":"vendor","uid":"u-def","labels":{"dl":"1"},)"
          R"("annotations":{"da":"\u003c\u0026\u003e"}},"service":{"name":"ins","namespace":"ns"},)"
          R"("cluster":{"name":"bare","namespace":"ns","uid":"u-bare"},)"
          R"("node":{"name":"n2","namespace":"ns","uid":"u-n2"}})"));
}

// The request's service, cluster and node carry the inherited labels and annotations (the
// instance's, then the cluster's and the node's, with the flags written under their prefix); a flag
// without a value ends the hook before anything is created.
TEST_F(EventapiV1Test, RequestMetadataIsInherited) {
  v1::Instance ins = NewInstance();
  ins.labels["il"] = "1";
  // The reference points into ins, so changing the flag further down changes the instance that the
  // later hook call is given.
  v1::NodeFlag& flag = ins.spec.Ensure().flags.emplace_back().Ensure();
  flag.key = "tier";
  // The inner quotes belong to the JSON text. The label must hold the decoded string, gold without
  // quotes.
  flag.value = record::RawJson(std::string_view(R"("gold")"));
  flag.to = v1::FlagToLabel;
  v1::Cluster cluster = NewCluster("c");
  cluster.labels["cl"] = "2";
  v1::Node node = NewNode("n", "c");
  node.annotations["na"] = "3";

  ASSERT_TRUE(companion_.NodeUpBefore({}, def_, prov_, ins, cluster, node).has_value());
  ASSERT_EQ(Operations().size(), 1U);
  const nlohmann::json args = Parsed(Operations()[0].spec->arguments);
  // Inheritance runs downwards only: the service has the instance's label and the flag under its
  // prefix, but not the cluster's "cl". The cluster adds its own, and the node gets all three
  // without having a label itself.
  EXPECT_EQ(args.at("service").at("labels"),
            nlohmann::json::parse(R"({"il":"1","serviceflag.qel.vorn/tier":"gold"})"));
  EXPECT_FALSE(args.at("service").contains("annotations"));
  EXPECT_EQ(args.at("cluster").at("labels"),
            nlohmann::json::parse(R"({"cl":"2","il":"1","serviceflag.qel.vorn/tier":"gold"})"));
  EXPECT_EQ(args.at("node").at("labels"),
            nlohmann::json::parse(R"({"cl":"2","il":"1","serviceflag.qel.vorn/tier":"gold"})"));
  EXPECT_EQ(args.at("node").at("annotations"), nlohmann::json::parse(R"({"na":"3"})"));

  flag.value = record::RawJson::Null();
  // Another hook than before is used on purpose: NodeUpBefore already has its Operation and would
  // report from that, while this one still has to build a request and so meets the missing value.
  const HookResult failed = companion_.ServiceUpAfter({}, def_, prov_, ins, {cluster}, {node});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "flag value for key tier is missing");
  EXPECT_EQ(Operations().size(), 1U);
}

// A service with no clusters and no nodes: the lists are written as empty arrays, never null.
TEST_F(EventapiV1Test, NoClustersAndNodesAreEmptyArrays) {
  ASSERT_TRUE(companion_.ServiceUpAfter({}, def_, prov_, ins_, {}, {}).has_value());
  ASSERT_EQ(Operations().size(), 1U);
  const nlohmann::json args = Parsed(Operations()[0].spec->arguments);
  // The at() call throws when the key is absent, so this tells an empty array from a missing key
  // as well as from null.
  EXPECT_EQ(args.at("clusters"), nlohmann::json::array());
  EXPECT_EQ(args.at("nodes"), nlohmann::json::array());
}

// A node that names a cluster outside the list handed in is refused while the request is being
// built, before anything is written. Both hooks that take lists are tried.
TEST_F(EventapiV1Test, InconsistentNodeCreatesNothing) {
  const v1::Cluster first = NewCluster("c");
  v1::Cluster second = NewCluster("c");
  second.uid = "u-second";
  const v1::Node stray = NewNode("n", "elsewhere");
  for (bool down : {false, true}) {
    const HookResult r = down
                             ? companion_.ServiceDownBefore({}, def_, prov_, ins_, {first}, {stray})
                             : companion_.ServiceUpAfter({}, def_, prov_, ins_, {first}, {stray});
    ASSERT_FALSE(r.has_value());
    // The kind is checked through the error chain and the text on its own, so callers can rely on
    // the kind even though the message carries names.
    EXPECT_TRUE(Is(r.error(), objerror::ErrInconsistent));
    EXPECT_EQ(r.error().Message(), "inconsistent cluster elsewhere for node n found");
  }
  EXPECT_TRUE(Operations().empty());
  // Two clusters of one name: the first is taken.
  const v1::Node in_c = NewNode("m", "c");
  Result<std::vector<task::v1::Node>> nodes = toEventTaskNodes(ins_, {first, second}, {in_c});
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1U);
  // Empty lists are a success with no elements, not an error.
  EXPECT_TRUE(toEventTaskNodes(ins_, {}, {})->empty());
  EXPECT_TRUE(toEventTaskClusters(ins_, {})->empty());
}

// A node without a UID was never made, so there is nothing to evict or to report as removed.
TEST_F(EventapiV1Test, NodeDownWithoutUidDoesNothing) {
  v1::Node never = NewNode("n", "c");
  never.uid.clear();
  // Turns any lookup into an error. A hook that succeeds in spite of it has decided on the UID
  // alone, before searching for an Operation.
  store_.Inject(Injection{.verb = Verb::kList, .error = Error::New("must not list")});
  const v1::Cluster cluster = NewCluster("c");
  for (const HookResult& r : {companion_.NodeDownBefore({}, def_, prov_, ins_, cluster, never),
                              companion_.NodeDownAfter({}, def_, prov_, ins_, cluster, never)}) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Success with a null outcome means that there is nothing to wait for; callers have to tell
    // this from an error.
    EXPECT_EQ(*r, nullptr);
  }
  store_.ClearInjections();
  EXPECT_TRUE(Operations().empty());
}

// Checks the order of the steps in NodeUpAfter: an existing Operation is reported first, readiness
// is tested next, and only then is one created.
TEST_F(EventapiV1Test, SetupNodeWaitsForReadiness) {
  const v1::Cluster cluster = NewCluster("c");
  v1::Node node = ReadyNode("n", "c");
  node.status->fqdn.clear();
  const OperationStatus s = StatusOf(companion_.NodeUpAfter({}, def_, prov_, ins_, cluster, node));
  EXPECT_EQ(s.status, ProvisionOperationStatusWaiting);
  EXPECT_EQ(s.description, "node n has no fqdn yet");
  EXPECT_EQ(s.values, nullptr);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(Operations().empty());

  // The readiness check goes in order; the first failing one speaks.
  v1::Node none = NewNode("x", "c");
  // Each row spoils one thing in an otherwise ready node. The phase is compared exactly, so
  // "running" in lower case is not ready, and the last row changes nothing and must give the empty
  // text.
  const std::vector<std::pair<std::function<void(v1::Node&)>, std::string>> checks = {
      {[](v1::Node& n) { n.status.reset(); }, "node x has no status yet"},
      {[](v1::Node& n) { n.status->ip.clear(); }, "node x has no ip yet"},
      {[](v1::Node& n) { n.status->fqdn.clear(); }, "node x has no fqdn yet"},
      {[](v1::Node& n) { n.status->minion.clear(); }, "node x is not scheduled yet"},
      {[](v1::Node& n) { n.status->pod_phase = "running"; }, "node x is not running yet"},
      {[](v1::Node&) {}, ""},
  };
  for (const auto& [change, want] : checks) {
    // Made anew for each row, as the change would otherwise carry over and an earlier check would
    // answer for a later one.
    v1::Node n = ReadyNode("x", "c");
    change(n);
    EXPECT_EQ(prerequisitesSetupNodeReady(n), want);
  }

  // An existing setup_node Operation is reported without the check.
  ASSERT_TRUE(
      companion_.NodeUpAfter({}, def_, prov_, ins_, cluster, ReadyNode("n", "c")).has_value());
  ASSERT_EQ(Operations().size(), 1U);
  // The node passed here still has no fqdn. That it is told of the pickup shows that the found
  // Operation, matched by the node's name, took precedence over the check.
  const OperationStatus found =
      StatusOf(companion_.NodeUpAfter({}, def_, prov_, ins_, cluster, node));
  EXPECT_NE(found.description.find("to be picked up"), std::string::npos) << found.description;
}

// Two Operations for one event leave it open which outcome counts, so the hook fails and leaves
// both in place.
TEST_F(EventapiV1Test, MultipleOperationsAreAnError) {
  ASSERT_TRUE(companion_.ServiceUpBefore({}, def_, prov_, ins_).has_value());
  v1::Operation second = Operations()[0];
  // Without name, UID and resource version the copy is stored as a new object with a fresh
  // generated name. Its labels are kept, and they are what makes it a second match.
  second.name.clear();
  second.uid.clear();
  second.resource_version.clear();
  second.generate_name = "svc-";
  Put(second);
  std::vector<std::string> names;
  for (const v1::Operation& op : Operations()) names.push_back(op.name);
  // The generated endings are not known beforehand, so the names are sorted to match the order in
  // which the message lists them.
  std::sort(names.begin(), names.end());
  const HookResult r = companion_.ServiceUpBefore({}, def_, prov_, ins_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), objerror::ErrExpectedExactlyOneResult));
  EXPECT_EQ(r.error().Message(),
            "multiple commands for init_service Provision \"ns/prov\": "
            "expected exactly one result: too many Operation found: [" +
                names[0] + " " + names[1] + "]");
  EXPECT_EQ(Operations().size(), 2U);  // none deleted
}

// The injected failures must come back recognisable through the error chain, whatever text the
// hook adds around them.
TEST_F(EventapiV1Test, ListAndCreateFailuresEndTheHook) {
  const Error list_failure = Error::New("list refused");
  // Fails once only, so that the next call gets past the lookup and reaches the create.
  store_.Inject(Injection{.verb = Verb::kList, .error = list_failure, .times = 1});
  HookResult r = companion_.ServiceUpBefore({}, def_, prov_, ins_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), list_failure)) << r.error().Message();

  const Error create_failure = Error::New("create refused");
  store_.Inject(Injection{.verb = Verb::kCreate, .error = create_failure, .times = 1});
  r = companion_.ServiceUpBefore({}, def_, prov_, ins_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), create_failure)) << r.error().Message();
  EXPECT_TRUE(Operations().empty());
  // The "created event task" record is written only after a successful create, so neither failure
  // leaves one.
  EXPECT_TRUE(Logged(log::LevelDebug).empty());
}

// The nodes still to hear of are those the Operations told of, until a removal is done; those
// going down, the ones told of an eviction or a removal.
TEST_F(EventapiV1Test, NodesNotRemovedAreThoseWhoseRemovalIsNotDone) {
  const v1::Cluster c1 = NewCluster("c1");
  // Only announced, never made: no UID was told.
  v1::Node never = NewNode("never", "c1");
  // NodeUpBefore accepts a node without a UID, unlike the hooks for going down, so its request
  // records a name but no UID.
  never.uid.clear();
  ASSERT_TRUE(companion_.NodeUpBefore({}, def_, prov_, ins_, c1, never).has_value());
  // Set up and running.
  v1::Node up = ReadyNode("up", "c1");
  up.labels = {{"own", "1"}};
  ASSERT_TRUE(companion_.NodeUpAfter({}, def_, prov_, ins_, c1, up).has_value());
  // Evicted and removed, each removal finished one way.
  std::map<std::string, std::string> removal = {
      {"done", "done"}, {"failed", "error"}, {"cancelled", "cancelled"}, {"busy", "running"}};
  for (const auto& [name, phase] : removal) {
    const v1::Node node = NewNode(name, "c1");
    ASSERT_TRUE(companion_.NodeDownBefore({}, def_, prov_, ins_, c1, node).has_value());
    ASSERT_TRUE(companion_.NodeDownAfter({}, def_, prov_, ins_, c1, node).has_value());
  }
  ASSERT_TRUE(
      companion_.NodeDownAfter({}, def_, prov_, ins_, c1, NewNode("unanswered", "c1")).has_value());
  for (v1::Operation& op : Operations()) {
    // The evict_node Operations of the same nodes stay without a status, so the result can depend
    // on the removal alone.
    if (op.labels[v1::LabelOperationEvent] != "removed_node") continue;
    auto it = removal.find(op.labels[v1::LabelNode + "-name"]);
    // The node "unanswered" is not in the table and keeps a removal Operation that no agent has
    // touched, which also counts as not removed.
    if (it == removal.end()) continue;
    op.status.emplace().phase = it->second;
    ASSERT_FALSE(client_.UpdateStatus(op));
  }
  // Service events and another Provision's node events are no nodes of this one.
  ASSERT_TRUE(companion_.ServiceUpBefore({}, def_, prov_, ins_).has_value());
  const v1::Provision other = Put(NewProvision("other"));
  ASSERT_TRUE(
      companion_.NodeUpAfter({}, def_, other, ins_, c1, ReadyNode("theirs", "c1")).has_value());
  // A node event whose request tells nothing readable.
  v1::Operation garbled = Operations()[0];
  // Stored as a new object, as its identity is cleared; new labels make it look like a node event
  // of this Provision.
  garbled.name.clear();
  garbled.uid.clear();
  garbled.resource_version.clear();
  garbled.generate_name = "svc-";
  garbled.labels = {{v1::LabelProvision, prov_.uid},
                    {v1::LabelOperationEvent, "setup_node"},
                    {v1::LabelNode + "-name", "garbled"}};
  // A number where the UID should be text makes the request unreadable. Such an Operation must not
  // fail the whole listing, and its node is left out.
  garbled.spec->arguments = record::RawJson(std::string_view(R"({"node":{"uid":5}})"));
  Put(garbled);

  Result<NodeList> nodes = companion_.NodesNotRemoved({}, prov_);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  std::vector<std::string> seen;
  for (const v1::Node& n : *nodes) {
    seen.push_back(n.name + " " + n.namespace_ + " " + n.uid + " " +
                   (n.spec ? n.spec->cluster : std::string("-")));
  }
  // The result is ordered by name. Missing are "done", whose removal finished, "never", of which
  // no UID was told, "garbled", and "theirs", which belongs to the other Provision.
  EXPECT_EQ(seen, (std::vector<std::string>{"busy ns u-busy c1", "cancelled ns u-cancelled c1",
                                            "failed ns u-failed c1",
                                            "unanswered ns u-unanswered c1", "up ns u-up c1"}));
  // The node as the agent was told it, its own labels among the inherited ones.
  EXPECT_EQ(nodes->back().labels.at("own"), "1");
  // Going down are those told of an eviction or a removal, however it ended.
  Result<std::set<std::string>> down = companion_.NodesGoingDown({}, prov_);
  ASSERT_TRUE(down.has_value()) << down.error().Message();
  // Here "done" is included, since the phase does not matter, while "up" is not, having had
  // neither an eviction nor a removal.
  EXPECT_EQ(*down, (std::set<std::string>{"busy", "cancelled", "done", "failed", "unanswered"}));

  // Asked again, a node gone since finds the Operation it has and makes none.
  const std::size_t before = Operations().size();
  for (const v1::Node& n : *nodes) {
    // The listed nodes can be fed straight back to the hook, even with an empty cluster, because
    // an existing Operation is found by the node's name. Four of the five have a removal already,
    // so one is added.
    ASSERT_TRUE(companion_.NodeDownAfter({}, def_, prov_, ins_, v1::Cluster{}, n).has_value());
  }
  EXPECT_EQ(Operations().size(), before + 1);  // only "up" had no removal yet

  store_.Inject(Injection{.verb = Verb::kList, .error = Error::New("list refused"), .times = 1});
  EXPECT_FALSE(companion_.NodesNotRemoved({}, prov_).has_value());
  store_.Inject(Injection{.verb = Verb::kList, .error = Error::New("list refused"), .times = 1});
  EXPECT_FALSE(companion_.NodesGoingDown({}, prov_).has_value());
}

// The outcome of a captured Operation, row by row.
TEST(EventapiV1Operation, StatusTable) {
  struct Case {
    std::string what;
    std::function<void(v1::Operation&)> set;
    ProvisionOperationStatus status;
    std::string description;
    std::string values;  // JSON text; empty: none
    bool error = false;
  };
  // Empty values leave the field unset, which is not the same as the text "null"; the table has a
  // row for each, and both end in success without values.
  const auto phase = [](std::string p, std::string values = "") {
    return [p, values](v1::Operation& op) {
      v1::OperationStatus& s = op.status.emplace();
      s.phase = p;
      if (!values.empty()) s.values = record::RawJson(std::string_view(values));
    };
  };
  // The rows fall into three groups: without a status the agent label decides between waiting and
  // none; values that are not an object are an error even in phase "done"; otherwise the phase
  // decides, matched exactly, so "Done" is merely unknown and waits.
  const std::vector<Case> cases = {
      {"no status", [](v1::Operation&) {}, ProvisionOperationStatusWaiting,
       "for operation op-1 procedure qelevent::x to be picked up"},
      {"no status, agent label empty",
       [](v1::Operation& op) { op.labels[v1::LabelOperationAgent] = ""; },
       ProvisionOperationStatusWaiting, "for operation op-1 procedure qelevent::x to be picked up"},
      {"no status, agent label set",
       [](v1::Operation& op) { op.labels[v1::LabelOperationAgent] = "a"; },
       ProvisionOperationStatusNone, ""},
      {"values not an object", phase("done", "[1]"), ProvisionOperationStatusNone, "", "", true},
      {"done", phase("done", R"({"k":"v"})"), ProvisionOperationStatusSuccess, "", R"({"k":"v"})"},
      {"done, null values", phase("done", "null"), ProvisionOperationStatusSuccess, ""},
      {"error", phase("error"), ProvisionOperationStatusError,
       "operation op-1 procedure qelevent::x unsuccessful"},
      {"cancelled", phase("cancelled", R"({"a":1})"), ProvisionOperationStatusError,
       "operation op-1 procedure qelevent::x unsuccessful", R"({"a":1})"},
      {"error with the agent's reason",
       [&](v1::Operation& op) {
         // The phase goes first because the helper replaces the whole status; a reason set before
         // it would be lost.
         phase("error")(op);
         op.status->reason = "disk full on db-0";
       },
       ProvisionOperationStatusError,
       "operation op-1 procedure qelevent::x unsuccessful: disk full on db-0"},
      {"a long reason cut at 256 bytes, not inside a character",
       [&](v1::Operation& op) {
         phase("cancelled")(op);
         // The two-byte character fills bytes 256 and 257, so a plain cut after 256 would split
         // it. The cut moves back to 255, and the expected text is 255 times "r" and then the
         // dots.
         op.status->reason = std::string(255, 'r') + "\xc3\xa9" + std::string(100, 's');
       },
       ProvisionOperationStatusError,
       "operation op-1 procedure qelevent::x unsuccessful: " + std::string(255, 'r') + "..."},
      {"waiting, agent label set",
       [&](v1::Operation& op) {
         phase("waiting")(op);
         // Once a status exists the label no longer matters: the row waits for completion just as
         // those without it do.
         op.labels[v1::LabelOperationAgent] = "a";
       },
       ProvisionOperationStatusWaiting, "for operation op-1 procedure qelevent::x to complete"},
      {"empty phase", phase(""), ProvisionOperationStatusWaiting,
       "for operation op-1 procedure qelevent::x to complete"},
      {"unknown phase", phase("Done"), ProvisionOperationStatusWaiting,
       "for operation op-1 procedure qelevent::x to complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1::Operation op;
    op.name = "op-1";
    op.spec.emplace().procedure = "qelevent::x";
    c.set(op);
    const OperationStatus s = EventapiV1Operation(op, log::Logger()).Status();
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.description, c.description);
    // Compares the compact JSON text, with an empty string standing for no values at all.
    EXPECT_EQ(s.values ? s.values->dump() : "", c.values);
    EXPECT_EQ(static_cast<bool>(s.error), c.error);
  }
  // Without a spec the procedure is empty.
  v1::Operation bare;
  bare.name = "b";
  // Two spaces stand between "procedure" and "to" because the empty name is still put into the
  // text.
  EXPECT_EQ(EventapiV1Operation(bare, log::Logger()).Status().description,
            "for operation b procedure  to be picked up");
}

// Reads the status in three phases and checks which of them leave a debug record: failure and work
// in progress do, and only the failure names its phase. Success adds no line, which the comparison
// with the full list proves.
TEST_F(EventapiV1Test, StatusRecords) {
  v1::Operation op;
  op.name = "op-1";
  op.labels[v1::LabelProvision] = "u-p";
  op.spec.emplace().procedure = "qelevent::x";
  op.status.emplace().phase = "cancelled";
  EventapiV1Operation(op, log_).Status();
  op.status->phase = "running";
  EventapiV1Operation(op, log_).Status();
  op.status->phase = "done";
  EventapiV1Operation(op, log_).Status();
  EXPECT_EQ(
      Logged(log::LevelDebug),
      (std::vector<std::string>{
          "event task not successfully finished procedure=qelevent::x operation=op-1 "
          "provision=u-p phase=cancelled",
          "event task not completed yet procedure=qelevent::x operation=op-1 provision=u-p"}));
}

}  // namespace
}  // namespace tessaly::companion
