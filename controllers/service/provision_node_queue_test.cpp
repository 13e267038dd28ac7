// The node queues on their own and the tasks of one node over the in-memory API: order, skipping,
// the folding of their errors, the companion's node hooks, the write and the teardown of a Node.
#include "controllers/service/provision_node_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/group.h"
#include "companion/test_fixture.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_node.h"
#include "errlist/errlist.h"
#include "kube/client/client.h"
#include "reconciler/reconciler.h"

namespace tessaly::controllers::service {
namespace {

namespace kubefed = ::tessaly::kubefed::v1alpha1;

// Checks the queues first with plain lambdas as tasks, then the real node tasks against an
// in-memory store. The second half uses a fixture whose Fresh() starts a new pass: it rereads the
// Provision and installs a new scripted companion, so scripts and prepared nodes have to be set up
// after it. Prepared() makes a node, a test queues and runs its tasks, and the checks look at the
// companion's recorded calls, the stored objects, the log and the folded error. The store and the
// log carry over between the cases of one test, which is why many cases use names of their own.
Error Waiting(const std::string& text) { return reconciler::ErrWaiting(Error::New(text)); }

// Tasks are added in the order a1, twin, a2, but a2 joins the queue that a1 opened and therefore
// runs before twin.
TEST(NodeQueuesTest, AddGroupsByNodeObjectNotByContent) {
  nodeQueues queues;
  auto a = std::make_shared<nodeData>();
  auto twin = std::make_shared<nodeData>();  // the same content, another object
  std::vector<std::string> ran;
  queues.Add(a, [&] {
    ran.push_back("a1");
    return Error();
  });
  queues.Add(twin, [&] {
    ran.push_back("twin");
    return Error();
  });
  queues.Add(a, [&] {
    ran.push_back("a2");
    return Error();
  });
  ASSERT_EQ(queues.Queues().size(), 2u);
  // Two tasks under the first node prove that the second Add found the existing queue instead of
  // opening a third.
  EXPECT_EQ(queues.Queues()[0].funcs.size(), 2u);
  EXPECT_FALSE(queues.Run());
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "twin"}));
}

// Each table row gives the results its tasks return, and ran lists the tasks that were really
// started. In the row with two failures, 0.1 returns "b" and ends queue 0, 1.0 returns "c" so that
// 1.1 is skipped, and 2.0 still runs.
TEST(NodeQueuesTest, AFailureSkipsTheRestOfItsOwnQueueOnly) {
  struct Case {
    const char* name;
    std::vector<std::vector<Error>> queues;  // the results of each queue's tasks
    std::vector<std::string> ran;
    std::string want;  // the error text of Run; empty: none
  } cases[] = {
      {"none fails", {{Error(), Error()}, {Error()}}, {"0.0", "0.1", "1.0"}, ""},
      {"one fails, its own error unchanged",
       {{Error::New("boom"), Error()}, {Error()}},
       {"0.0", "1.0"},
       "boom"},
      {"two fail, in queue order",
       {{Error(), Error::New("b")}, {Error::New("c"), Error()}, {Error()}},
       {"0.0", "0.1", "1.0", "2.0"},
       "2 errors: b, c"},
      {"a multi-error among them is flattened",
       {{errlist::Append(Error::New("x"), Error::New("y"))}, {Error::New("z")}},
       {"0.0", "1.0"},
       "3 errors: x, y, z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodeQueues queues;
    std::vector<std::string> ran;
    for (std::size_t q = 0; q < c.queues.size(); ++q) {
      auto node = std::make_shared<nodeData>();
      for (std::size_t t = 0; t < c.queues[q].size(); ++t) {
        Error result = c.queues[q][t];
        // The id is queue index, dot, task index: "1.0" is the first task of the second queue.
        std::string id = std::to_string(q) + "." + std::to_string(t);
        // id and result are captured by value because they are gone by the time Run calls the
        // task; ran outlives the queues' run and is shared by reference.
        queues.Add(node, [&ran, id, result] {
          ran.push_back(id);
          return result;
        });
      }
    }
    Error err = queues.Run();
    EXPECT_EQ(ran, c.ran);
    // An absent error is compared as empty text, so one comparison covers success and failure.
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// Feeds hand-made errors to the folding, without any queue. The text and the waiting mark are
// checked separately, since a failure that came back as waiting would have the right text and
// still be wrong.
TEST(NodeQueuesTest, HandleQueueErrorsFoldsWaitingAndKeepsTheRest) {
  Error boom = Error::New("boom");
  Error bang = Error::New("bang");
  struct Case {
    const char* name;
    Error in;
    std::string want;
    bool waiting;
  } cases[] = {
      {"none", Error(), "", false},
      {"one waiting stays waiting with its text", Waiting("A"), "A", true},
      {"one failure as it came", boom, "boom", false},
      {"all waiting: one waiting error", errlist::Append(Waiting("A"), Waiting("B")), "A, B", true},
      {"a mix: only the failure", errlist::Append(Waiting("A"), boom), "boom", false},
      {"a mix: the failures", errlist::Append(Waiting("A"), boom, Waiting("B"), bang),
       "2 errors: boom, bang", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = handleQueueErrors(c.in);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    // Also covers the row without an error: no error must not count as waiting.
    EXPECT_EQ(reconciler::IsWaiting(err), c.waiting);
  }
  Error single = handleQueueErrors(errlist::Append(Waiting("A"), boom));
  // Folding a mix down to one failure must keep its identity, so that callers can still match it
  // with Is.
  EXPECT_TRUE(Is(single, boom));  // the failure itself, not a copy of its text
}

// ---- the tasks of one node ----------------------------------------------------------------------

class Answer : public companion::ProvisionOperation {
 public:
  // A finished operation with a fixed status and description; it stands for what a hook hands
  // back.
  Answer(companion::ProvisionOperationStatus status, std::string description)
      : status_(std::move(status)), description_(std::move(description)) {}
  companion::OperationStatus Status() const override {
    companion::OperationStatus s;
    s.status = status_;
    s.description = description_;
    return s;
  }

 private:
  companion::ProvisionOperationStatus status_;
  std::string description_;
};

// Answers each node hook by "<hook> <node>" from a script ("success" when not scripted; a
// scripted "fail" is a hook error) and records the calls.
class ScriptedCompanion : public companion::NoopProvision {
 public:
  // Keys look like "up-before n0", values like "waiting:A", which is the status, a colon and the
  // description.
  std::map<std::string, std::string> script;
  // Entries have the form "<hook> <node>@<cluster>", in the order of the calls; the part after the
  // @ shows which Cluster the task passed.
  std::vector<std::string> calls;
  // What NodesNotRemoved answers.
  std::vector<v1::Node> not_removed;
  // When set, it wins over not_removed.
  Error not_removed_error;

  Result<companion::NodeList> NodesNotRemoved(std::stop_token, const v1::Provision&) override {
    if (not_removed_error) return Fail(not_removed_error);
    return not_removed;
  }

  companion::HookResult NodeUpBefore(std::stop_token, const v1::Definition&, const v1::Provision&,
                                     const v1::Instance&, const v1::Cluster& c,
                                     const v1::Node& n) override {
    return Answer_("up-before", c, n);
  }
  companion::HookResult NodeUpAfter(std::stop_token, const v1::Definition&, const v1::Provision&,
                                    const v1::Instance&, const v1::Cluster& c,
                                    const v1::Node& n) override {
    return Answer_("up-after", c, n);
  }
  companion::HookResult NodeDownBefore(std::stop_token, const v1::Definition&, const v1::Provision&,
                                       const v1::Instance&, const v1::Cluster& c,
                                       const v1::Node& n) override {
    return Answer_("down-before", c, n);
  }
  companion::HookResult NodeDownAfter(std::stop_token, const v1::Definition&, const v1::Provision&,
                                      const v1::Instance&, const v1::Cluster& c,
                                      const v1::Node& n) override {
    return Answer_("down-after", c, n);
  }

 private:
  // Shared by the four hooks, which differ only in the name they pass. The definition, Provision
  // and instance play no part in the answer.
  companion::HookResult Answer_(const std::string& hook, const v1::Cluster& c, const v1::Node& n) {
    const std::string key = hook + " " + n.name;
    // Recorded before the answer is chosen, so a hook that fails is listed as well.
    calls.push_back(key + "@" + c.name);
    auto it = script.find(key);
    const std::string answer = it == script.end() ? "success" : it->second;
    // A hook error means there is no operation at all, unlike "error:text", which returns an
    // operation whose status is "error".
    if (answer == "fail") return Fail(Error::New("hook failed: " + key));
    // Splits at the first colon: "waiting:for gone" gives the status "waiting" and the description
    // "for gone". Without a colon the whole text is the status and the description stays empty.
    auto sep = answer.find(':');
    return std::unique_ptr<companion::ProvisionOperation>(
        std::make_unique<Answer>(companion::ProvisionOperationStatus(answer.substr(0, sep)),
                                 sep == std::string::npos ? "" : answer.substr(sep + 1)));
  }
};

class NodeTasksTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion only leaves the function it is in, so a failed base SetUp has to be
    // checked here for this one to stop too.
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    // The tests store DNSEndpoint objects beside the service types, so the type is added to the
    // scheme before the store serves that scheme.
    ASSERT_FALSE(kubefed::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    common_.Client = &client_;
    common_.Log = log_.With("controller", "Provision");
    common_.Scheme = &scheme_;
    r_ = std::make_unique<ProvisionReconciler>(common_, "cluster.local", nullptr);

    v1::Provision prv = NewProvision();
    // One cluster entry with two empty node entries; Fresh builds a Config of the same shape, so
    // that index 0 or 1 names a matching pair of entries.
    auto& node_entries = prv.spec->clusters.emplace_back(v1::ClusterProvision{})->nodes;
    node_entries.push_back(v1::NodeProvision{});
    node_entries.push_back(v1::NodeProvision{});
    // Must be stored before Fresh, which reads "prov" back from the store.
    Put(prv);
    cluster_ = Put(NewCluster("shop-db-abcde"));
    Fresh();
  }
  // A new pass's step data.
  void Fresh() {
    // Replaces the whole step data, queues and companion included. Nodes prepared earlier point
    // into the old data and must not be used after this.
    data_ = provisionStepData{};
    // Reading from the store picks up what the test changed there, such as a deletion requested
    // since the last pass.
    ASSERT_FALSE(r_->GetWithCopy({}, kube::ObjectKey{"ns", "prov"}, data_.prv, data_.prvBefore));
    data_.cnf.emplace().data.emplace().clusters.push_back(v1::ClusterConfig{});
    auto& cnf_nodes = data_.cnf->data->clusters[0]->nodes;
    cnf_nodes.push_back(v1::NodeConfig{});
    cnf_nodes.push_back(v1::NodeConfig{});
    auto companion = std::make_unique<ScriptedCompanion>();
    // The raw pointer is taken before ownership moves into the step data; it is valid until the
    // next Fresh.
    companion_ = companion.get();
    data_.companion = std::move(companion);
  }
  // A prepared node of entry `i`, named `name`, not written yet.
  std::shared_ptr<nodeData> Prepared(std::size_t i, const std::string& name) {
    auto n = std::make_shared<nodeData>();
    n->index = i;
    n->cur.name = name;
    n->cur.namespace_ = "ns";
    n->cur.spec.emplace().cluster = cluster_.name;
    // Points at the entries inside data_, so the name the upsert task records can be read back
    // from there. With no UID and an empty before, the node counts as new.
    n->prv = data_.prv.spec->clusters[0]->nodes[i].get();
    n->cnf = data_.cnf->data->clusters[0]->nodes[i].get();
    n->cIns = &cluster_;
    return n;
  }
  kubefed::DNSEndpoint PutDNS(const std::string& name) {
    kubefed::DNSEndpoint dns;
    dns.name = name;
    dns.namespace_ = "qel-system";
    // Carries the UID of the Provision read by Fresh, the same UID the teardown task passes along
    // when it removes the record.
    dns.labels = {{v1::LabelProvision, data_.prv.uid}};
    return Put(dns);
  }
  template <class T>
  bool Exists(const std::string& name, const std::string& ns = "ns") {
    T out;
    // Any error of Get counts as absent, not just a missing object.
    return !client_.Get({ns, name}, out);
  }
  std::vector<std::string> Traced() {
    std::vector<std::string> out;
    // Keeps the trace lines of the node tasks, whose messages all start with this prefix. The log
    // is not cleared by Fresh, so lines of earlier cases stay in front.
    for (const std::string& line : Logged(log::LevelTrace)) {
      if (line.starts_with("nodeQueue")) out.push_back(line);
    }
    return out;
  }

  reconciler::CommonReconciler common_;
  std::unique_ptr<ProvisionReconciler> r_;
  provisionStepData data_;
  ScriptedCompanion* companion_ = nullptr;
  v1::Cluster cluster_;
};

// Follows a new Node through its whole queue: hook, write, hook. The name must end up in both the
// Provision entry and the Config entry.
TEST_F(NodeTasksTest, UpsertWritesTheNodeRecordsItsNameAndAsksBeforeAndAfter) {
  auto n = Prepared(0, "shop-db-x1");
  upsertNodeForCluster(*r_, {}, data_, n);
  ASSERT_EQ(data_.nodeQueue.Queues().size(), 1u);
  // Run alone executes the tasks; up to here nothing has been written or asked.
  ASSERT_FALSE(handleQueueErrors(data_.nodeQueue.Run()));

  EXPECT_EQ(companion_->calls, (std::vector<std::string>{"up-before shop-db-x1@shop-db-abcde",
                                                         "up-after shop-db-x1@shop-db-abcde"}));
  // One operation for each of the two hook answers.
  EXPECT_EQ(data_.ops.size(), 2u);
  v1::Node stored = Stored<v1::Node>("shop-db-x1");
  EXPECT_EQ(stored.spec->cluster, "shop-db-abcde");
  // The name is recorded for the step's one write of the Provision, with the other nodes' names.
  EXPECT_EQ(data_.prv.spec->clusters[0]->nodes[0]->actual, "shop-db-x1");
  EXPECT_TRUE(data_.prvUnwritten);
  // The task only marks the Provision as unwritten, so the recorded name reaches the store with
  // this flush and not before.
  ASSERT_FALSE(r_->flushProvision({}, data_));
  EXPECT_EQ(Stored<v1::Provision>("prov").spec->clusters[0]->nodes[0]->actual, "shop-db-x1");
  EXPECT_EQ(data_.cnf->data->clusters[0]->nodes[0]->actual, "shop-db-x1");
  EXPECT_EQ(Traced(), (std::vector<std::string>{
                          "nodeQueue nodeUpBefore controller=Provision node=shop-db-x1",
                          "nodeQueue upsert controller=Provision node=shop-db-x1",
                          "nodeQueue nodeUpAfter controller=Provision node=shop-db-x1"}));
}

// Two nodes are queued in each case, and the written flags tell which of them reached the store. A
// hook stopped before the write leaves no Node, while a bad answer of NodeUpAfter comes too late
// to prevent it.
TEST_F(NodeTasksTest, WaitingAndFailingNodesStopOnlyThemselves) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> script;
    std::string want;
    bool waiting;
    std::vector<bool> written;
  } cases[] = {
      {"both wait before: nothing written, the reasons joined",
       {{"up-before n0", "waiting:A"}, {"up-before n1", "waiting:B"}},
       "A, B",
       true,
       {false, false}},
      {"a hook error does not stop the next node",
       {{"up-before n0", "fail"}},
       "hook failed: up-before n0",
       false,
       {false, true}},
      {"a failed outcome after the write",
       {{"up-after n1", "error:broken"}},
       "operation failed: broken",
       false,
       {true, true}},
      {"one waits, one fails: the failure alone",
       {{"up-before n0", "waiting:A"}, {"up-before n1", "fail"}},
       "hook failed: up-before n1",
       false,
       {false, false}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script belongs to the companion that Fresh installs, so it has to be filled after this
    // call.
    Fresh();
    // Names of their own per case: n0 and n1 become c<i>n0 and c<i>n1.
    const std::string p = "c" + std::to_string(i++);
    for (const auto& [key, answer] : c.script) {
      // Puts the prefix between hook and node name: in the first case "up-before n0" becomes
      // "up-before c0n0". Without it, Nodes stored by an earlier case would be taken for written
      // in a later one.
      companion_->script[key.substr(0, key.find(' ') + 1) + p + key.substr(key.find(' ') + 1)] =
          answer;
    }
    upsertNodeForCluster(*r_, {}, data_, Prepared(0, p + "n0"));
    upsertNodeForCluster(*r_, {}, data_, Prepared(1, p + "n1"));
    Error err = handleQueueErrors(data_.nodeQueue.Run());
    ASSERT_TRUE(err);
    std::string want = c.want;
    // The expected text gets the same prefix where it names a node: in the second case "hook
    // failed: up-before n0" turns into "hook failed: up-before c1n0". Texts without a node name
    // stay as they are.
    if (auto at = want.find(" n"); at != std::string::npos) want.insert(at + 1, p);
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(reconciler::IsWaiting(err), c.waiting);
    EXPECT_EQ(Exists<v1::Node>(p + "n0"), c.written[0]);
    EXPECT_EQ(Exists<v1::Node>(p + "n1"), c.written[1]);
  }
}

// NodeUpBefore of a Node that an earlier pass wrote was acted on: whatever it answers now, the
// Node is written and asked after, with a warning; a Node not yet written still waits for it.
TEST_F(NodeTasksTest, AnAnswerBeforeANodeCameUpIsFinalOnceTheNodeWasWritten) {
  struct Case {
    const char* answer;
    const char* want;  // the error of the node not yet written
  } cases[] = {
      {"error:changed", "operation failed: changed"},
      {"waiting:changed", "changed"},
  };
  // Serves both as the suffix of the node names and, after the increment at the end of the loop,
  // as the number of warnings expected so far.
  std::size_t i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Fresh();
    // Fresh reset the log of the step data too, so it is set again before the tasks run.
    data_.log = common_.Log;
    const std::string old_name = "old" + std::to_string(i);
    const std::string new_name = "new" + std::to_string(i);
    companion_->script["up-before " + old_name] = c.answer;
    companion_->script["up-before " + new_name] = c.answer;
    const v1::Node stored = Put(NewNode(old_name, cluster_.name));
    auto old = Prepared(0, old_name);
    // The snapshot is the stored Node and cur differs from it by the minion, so finding "m1" in
    // the store proves that the write took place.
    old->before = stored;
    old->cur = stored;
    old->cur.spec->minion = "m1";
    // Set before the tasks are queued, because the hook task copies the flag at that moment.
    old->up_before_acted_on = true;
    upsertNodeForCluster(*r_, {}, data_, old);
    upsertNodeForCluster(*r_, {}, data_, Prepared(1, new_name));
    Error err = handleQueueErrors(data_.nodeQueue.Run());
    ASSERT_TRUE(err);
    // Just the new node's error comes through; the same answer for the old node added nothing to
    // it.
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Stored<v1::Node>(old_name).spec->minion, "m1");
    EXPECT_FALSE(Exists<v1::Node>(new_name));
    // The old node is asked both before and after its write, while the new one stops at its first
    // hook.
    EXPECT_EQ(companion_->calls,
              (std::vector<std::string>{"up-before " + old_name + "@shop-db-abcde",
                                        "up-after " + old_name + "@shop-db-abcde",
                                        "up-before " + new_name + "@shop-db-abcde"}));
    std::size_t warned = 0;
    for (const std::string& line : Logged(log::LevelWarn)) {
      if (line.starts_with("companion outcome changed after it was acted on, ignored")) ++warned;
    }
    // The log keeps the earlier case's warning, so the count is 1 after the first case and 2 after
    // the second.
    EXPECT_EQ(warned, ++i);
  }
}

// Once the Provision is being deleted, a node task makes no new Node; a Node that exists is
// still written.
TEST_F(NodeTasksTest, NoNewNodeOnceTheProvisionIsBeingDeleted) {
  v1::Node stored = Put(NewNode("old", cluster_.name));
  v1::Provision prv = Stored<v1::Provision>("prov");
  // With a finalizer present, Delete only marks the object as being deleted. Without one the
  // Provision would vanish and Fresh could not read it.
  prv.finalizers.push_back(FinalizerProvision);
  ASSERT_FALSE(client_.Update(prv));
  ASSERT_FALSE(client_.Delete(prv));
  // The step data from SetUp was read before the deletion, so the pass is started again.
  Fresh();
  auto old = Prepared(0, "old");
  // The UID in this snapshot marks the Node as existing, which lets its task pass the deletion
  // check.
  old->before = stored;
  old->cur = stored;
  old->cur.spec->minion = "m1";
  upsertNodeForCluster(*r_, {}, data_, old);
  upsertNodeForCluster(*r_, {}, data_, Prepared(1, "new"));
  Error err = handleQueueErrors(data_.nodeQueue.Run());
  ASSERT_TRUE(err);
  EXPECT_TRUE(reconciler::IsWaiting(err));
  EXPECT_EQ(err.Message(), "provision is being deleted, the pass makes no more objects");
  EXPECT_EQ(Stored<v1::Node>("old").spec->minion, "m1");
  EXPECT_FALSE(Exists<v1::Node>("new"));
  // The task ended before the write, so no name was recorded for a Node that does not exist.
  EXPECT_EQ(data_.prv.spec->clusters[0]->nodes[1]->actual, "");
}

// The tasks are queued while the entry is still in the Config, which is the order that needs
// Detach: the write task would otherwise record the name through a pointer to an erased entry.
TEST_F(NodeTasksTest, ADetachedNodeConfigEntryIsLeftAlone) {
  auto n = Prepared(1, "n1");
  upsertNodeForCluster(*r_, {}, data_, n);
  // The entry leaves the Config before the queue runs.
  auto& nodes = data_.cnf->data->clusters[0]->nodes;
  // Detach comes before erase because it finds the node by the entry's address.
  data_.nodeQueue.Detach(nodes[1].get());
  nodes.erase(nodes.begin() + 1);
  // Taken after the entry has left, so the comparison below fails if the run changes anything in
  // what remains.
  const v1::InstanceConfig before = *data_.cnf->data;
  ASSERT_FALSE(data_.nodeQueue.Run());
  EXPECT_TRUE(*data_.cnf->data == before);
  EXPECT_EQ(data_.prv.spec->clusters[0]->nodes[1]->actual, "n1");  // the Provision still records it
}

// The rows vary whether the Node is stored, whether the listed copy has a UID and whether it names
// a DNS record. Both hooks must be asked in every one of them, even where nothing is deleted.
TEST_F(NodeTasksTest, TeardownDeletesTheNodeAndItsRecordAGoneNodeCountsAsDeleted) {
  struct Case {
    const char* name;
    bool stored;      // the Node exists in the store
    bool uid;         // the listed Node has a UID
    std::string dns;  // its dnsEndpoint
    bool dns_gone;    // the DNS record object is deleted afterwards
  } cases[] = {
      {"an existing Node", true, true, "rec-1", true},
      {"a Node already gone", false, true, "rec-1", true},
      {"a Node without UID: nothing deleted", true, false, "rec-1", false},
      {"no record named: no record request", true, true, "", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string old = "old" + std::to_string(i);
    // The index moves on here, after both names of this case have been formed from the same
    // number.
    const std::string rec = "rec" + std::to_string(i++);
    PutDNS(rec);
    v1::Node node = NewNode(old, cluster_.name);
    node.uid.clear();
    // The table's dns text only says whether a record is named; the name used is the one created
    // for this case.
    node.spec->dns_endpoint = c.dns.empty() ? "" : rec;
    if (c.stored) node = Put(node);
    // A Node that was not stored gets a made-up UID, so the task sends a delete that finds nothing
    // instead of returning early.
    if (c.uid && node.uid.empty()) node.uid = "u-gone";
    // Clears the UID in the test's copy alone; the stored Node keeps its own and must survive the
    // task.
    if (!c.uid) node.uid.clear();
    auto n = std::make_shared<nodeData>();
    n->cur = node;
    n->cIns = &cluster_;
    teardownNodeForCluster(*r_, {}, data_, n);
    Error err = data_.nodeQueue.Run();
    EXPECT_FALSE(err) << err.Message();
    // Of the stored Nodes, only the one listed without a UID is still there.
    EXPECT_EQ(Exists<v1::Node>(old), c.stored && !c.uid);
    EXPECT_EQ(Exists<kubefed::DNSEndpoint>(rec, "qel-system"), !c.dns_gone);
    EXPECT_EQ(companion_->calls,
              (std::vector<std::string>{"down-before " + old + "@shop-db-abcde",
                                        "down-after " + old + "@shop-db-abcde"}));
  }
  const std::vector<std::string> traced = Traced();
  // Guards the begin() + 3 below against a shorter list.
  ASSERT_GE(traced.size(), 3u);
  // The log runs over all cases, so its first three lines belong to the first one, with node old0.
  EXPECT_EQ(std::vector<std::string>(traced.begin(), traced.begin() + 3),
            (std::vector<std::string>{"nodeQueue nodeDownBefore controller=Provision node=old0",
                                      "nodeQueue delete controller=Provision node=old0",
                                      "nodeQueue nodeDownAfter controller=Provision node=old0"}));
}

// The counterpart of the Node that is already gone: an error other than not found must stop the
// queue.
TEST_F(NodeTasksTest, ADeleteThatFailsOtherwiseIsAnError) {
  v1::Node node = Put(NewNode("old", cluster_.name));
  // Makes deletions of Nodes fail in the store, while the hooks and the other requests work as
  // usual.
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kDelete,
                                         .kind = {"service.qel.vorn", "v1", "Node"},
                                         .error = Error::New("disk full")});
  auto n = std::make_shared<nodeData>();
  n->cur = node;
  n->cIns = &cluster_;
  teardownNodeForCluster(*r_, {}, data_, n);
  Error err = data_.nodeQueue.Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unable to teardown"), std::string::npos) << err.Message();
  // The one call is NodeDownBefore.
  EXPECT_EQ(companion_->calls.size(), 1u);  // NodeDownAfter is skipped
}

// A node whose Node is gone while its removal was not answered "success" is asked again after
// its removal; the nodes the pass queued itself are not asked twice.
TEST_F(NodeTasksTest, ANodeWhoseRemovalIsUnansweredIsAskedAfterItsRemovalAgain) {
  struct Case {
    const char* name;
    std::string answer;  // of "down-after gone"
    std::string want;    // the folded error; empty: none
  } cases[] = {
      {"answered success", "success", ""},
      {"still waiting", "waiting:for gone", "for gone"},
      {"failed", "error:gone failed", "operation failed: gone failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Registers the Cluster under its name with index 0 and puts it into that slot, so that the
    // pass can find it for the node "gone".
    data_.clusters[cluster_.name] = 0;
    data_.cls[0].cluster = cluster_;
    companion_->script["down-after gone"] = c.answer;
    // The companion knows of a Node torn down in this pass and of one gone before it.
    v1::Node here = Put(NewNode("here", cluster_.name));
    // "here" is reported by the companion and also queued by the test, which makes it the one that
    // must not be asked twice.
    companion_->not_removed = {NewNode("gone", cluster_.name), here};
    auto n = std::make_shared<nodeData>();
    n->cur = here;
    n->cIns = &cluster_;
    // Queued before queueRemovedNodes looks, since that function skips just the names it finds in
    // the queues at that time.
    teardownNodeForCluster(*r_, {}, data_, n);
    ASSERT_FALSE(queueRemovedNodes(*r_, {}, data_));
    Error err = handleQueueErrors(data_.nodeQueue.Run());
    EXPECT_EQ(err ? err.Message() : "", c.want);
    // "here" appears once with each of its teardown hooks, and "gone" only with the last one,
    // after the queue of "here".
    EXPECT_EQ(companion_->calls, (std::vector<std::string>{"down-before here@shop-db-abcde",
                                                           "down-after here@shop-db-abcde",
                                                           "down-after gone@shop-db-abcde"}));
  }
  // A node of a Cluster the pass does not have is asked all the same.
  Fresh();
  companion_->not_removed = {NewNode("elsewhere", "no-such-cluster")};
  ASSERT_FALSE(queueRemovedNodes(*r_, {}, data_));
  ASSERT_FALSE(data_.nodeQueue.Run());
  // Nothing follows the @ because the hook was given an empty Cluster in place of the unknown one.
  EXPECT_EQ(companion_->calls, std::vector<std::string>{"down-after elsewhere@"});
  // The last line is taken since the log still holds those of the cases above.
  EXPECT_EQ(Traced().back(), "nodeQueue nodeDownAfter controller=Provision node=elsewhere");
  // Not knowing which nodes those are is the caller's error, and nothing is asked.
  Fresh();
  companion_->not_removed_error = Error::New("operations unreadable");
  Error err = queueRemovedNodes(*r_, {}, data_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "operations unreadable");
  // The error came before any task was added, so the caller finds the queues untouched.
  EXPECT_TRUE(data_.nodeQueue.Queues().empty());
}

}  // namespace
}  // namespace tessaly::controllers::service
