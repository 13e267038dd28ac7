// The test agent over the fake client and over the REST client against the served store: it
// answers what is addressed to its operator, as scripted, and nothing else.
#include "companion/test_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apis/meta/v1/labels.h"
#include "companion/test_fixture.h"
#include "kube/localapi/server.h"
#include "kube/rest/client.h"

namespace tessaly::companion::testing {
namespace {

using namespace std::chrono_literals;

// Covers the three final phases, with and without values. The procedure qelevent::evict_node is
// left out on purpose for the unscripted case below.
const std::map<std::string, AgentAnswer> kScript = {
    {"qelevent::init_service", {"done", R"({"k":"v"})"}},
    {"qelevent::setup_service", {"error", ""}},
    {"qelevent::init_node", {"cancelled", R"({"why":"asked"})"}},
};

// An empty operator UID leaves the label off altogether, instead of setting it to an empty value.
v1::Operation NewOperation(const std::string& name, const std::string& procedure,
                           const std::string& operator_uid) {
  v1::Operation op;
  op.name = name;
  op.namespace_ = "ns";
  if (!operator_uid.empty()) op.labels[v1::LabelOperator] = operator_uid;
  op.spec.emplace().procedure = procedure;
  return op;
}

// Polls up to 1000 times with 10 ms between, so it gives up after roughly 10 seconds plus the time
// the checks take. The last check covers the final sleep.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Operations written through `client` before and while the agent runs; what the agent leaves.
void Exercise(kube::Client& client, kube::ListWatcher& watcher) {
  // A failed ASSERT returns from this lambda only, so the exercise carries on after a failed
  // create.
  const auto put = [&](v1::Operation op) {
    Error err = client.Create(op);
    ASSERT_FALSE(err) << err.Message();
  };
  // The five Operations up to the agent's start are already stored when it first lists. Only this
  // one passes the filter: the others have a different operator, no operator, no scripted answer,
  // or an agent already.
  put(NewOperation("before", "qelevent::init_service", "u-op"));
  put(NewOperation("elsewhere", "qelevent::init_service", "u-other"));
  put(NewOperation("unaddressed", "qelevent::init_service", ""));
  put(NewOperation("unscripted", "qelevent::evict_node", "u-op"));
  v1::Operation taken = NewOperation("taken", "qelevent::init_service", "u-op");
  taken.labels[v1::LabelOperationAgent] = "another-agent";
  put(taken);
  TestAgent agent(client, watcher, "u-op", kScript);
  agent.Start();
  // Created while the agent runs, so it may arrive through the first list or through the watch,
  // depending on timing.
  put(NewOperation("later-error", "qelevent::setup_service", "u-op"));
  v1::Operation node_event = NewOperation("later-cancel", "qelevent::init_node", "u-op");
  node_event.labels[v1::LabelNode + "-name"] = "n-0";
  node_event.labels[v1::LabelProvision] = "u-prv";
  put(node_event);
  // Three answers are expected: before, later-error and later-cancel. Accepting more than three
  // lets a surplus answer show up in the comparison below instead of here.
  ASSERT_TRUE(WaitUntil([&] { return agent.Answered().size() >= 3; }));
  std::this_thread::sleep_for(50ms);  // nothing more comes
  // Joins the thread, so the answers read next are final.
  agent.Stop();
  std::vector<std::string> answered = agent.Answered();
  // Sorted because the order of answering is not part of what is checked.
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"ns/before", "ns/later-cancel", "ns/later-error"}));
  std::vector<AnsweredOperation> what = agent.AnsweredOperations();
  std::sort(what.begin(), what.end(),
            [](const AnsweredOperation& a, const AnsweredOperation& b) { return a.name < b.name; });
  EXPECT_EQ(what, (std::vector<AnsweredOperation>{
                      {"ns/before", "qelevent::init_service", "", ""},
                      {"ns/later-cancel", "qelevent::init_node", "n-0", "u-prv"},
                      {"ns/later-error", "qelevent::setup_service", "", ""}}));

  // Uses EXPECT because the lambda returns a value, and ASSERT works only in functions returning
  // void.
  const auto stored = [&](const std::string& name) {
    v1::Operation op;
    Error err = client.Get({"ns", name}, op);
    EXPECT_FALSE(err) << err.Message();
    return op;
  };
  struct Want {
    std::string name, phase, values, agent;
  };
  // The first three rows are the answered Operations. The last four must be as they were created,
  // so "taken" keeps the other agent's label and gains no phase.
  for (const Want& w : std::vector<Want>{
           {"before", "done", R"({"k":"v"})", "test-agent"},
           {"later-error", "error", "", "test-agent"},
           {"later-cancel", "cancelled", R"({"why":"asked"})", "test-agent"},
           {"elsewhere", "", "", ""},
           {"unaddressed", "", "", ""},
           {"unscripted", "", "", ""},
           {"taken", "", "", "another-agent"},
       }) {
    SCOPED_TRACE(w.name);
    const v1::Operation op = stored(w.name);
    // A missing status reads as empty text, which is what the rows for untouched Operations
    // expect.
    EXPECT_EQ(op.status.has_value() ? std::string(op.status->phase) : "", w.phase);
    EXPECT_EQ(op.status.has_value() ? std::string(op.status->values.view()) : "", w.values);
    EXPECT_EQ(meta::v1::LabelOf(op, v1::LabelOperationAgent), w.agent);
  }
}

class TestAgentTest : public ServiceStoreFixture {};

// The fake client serves as both the client and the watcher.
TEST_F(TestAgentTest, OverFakeClient) { Exercise(client_, client_); }

TEST_F(TestAgentTest, OverRestClient) {
  // The server works on the fixture's own store, and both the test's writes and the agent's go
  // through the REST client.
  Result<std::unique_ptr<kube::localapi::Server>> server =
      kube::localapi::Server::Start(store_, kube::localapi::ServerOptions{});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  Result<std::unique_ptr<kube::rest::RestClient>> rest =
      kube::rest::RestClient::New(scheme_, {.host = (*server)->Address()});
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  Exercise(**rest, **rest);
  // The client is destroyed while the server is still running, and only then is the server
  // stopped.
  rest->reset();
  (*server)->Stop();
}

// A conflicting write is read again and retried.
TEST_F(TestAgentTest, RereadsOnConflict) {
  v1::Operation op = Put(NewOperation("op", "qelevent::init_service", "u-op"));
  v1::Operation newer = op;
  newer.annotations["touched"] = "yes";
  // This write moves the stored object past the version that `op` holds.
  ASSERT_FALSE(client_.Update(newer));
  TestAgent agent(client_, client_, "u-op", kScript);
  // Called directly without Start, so no thread is involved and the conflict does not depend on
  // timing. The first label write conflicts, the Operation is read again with its annotation, and
  // the second attempt adds the label to that copy.
  Result<bool> handled = agent.Handle(op);  // `op` is stale now
  ASSERT_TRUE(handled.has_value()) << handled.error().Message();
  EXPECT_TRUE(*handled);
  const v1::Operation stored = Stored<v1::Operation>("op");
  // The annotation survives only if the label went onto the newly read copy and not onto the stale
  // one.
  EXPECT_EQ(stored.annotations.at("touched"), "yes");
  EXPECT_EQ(stored.labels.at(v1::LabelOperationAgent), "test-agent");
  EXPECT_EQ(stored.status->phase, "done");
}

}  // namespace
}  // namespace tessaly::companion::testing
