// The reference agent of examples/agent, on the official Python client, as the operator's agent:
// it answers every Operation of a Provision's life (up, one node more, one node less, deleted)
// over the local API server, through lists in pages, watches with bookmarks from the versions it
// saw, merge patches and the status subresource. The test runs the agent as a program of its own
// with the environment's kubeconfig and reads what it answered from its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The agent program against the environment's API server, answering every procedure of the
// Operations addressed to the operator Instance `operator_uid`.
class ReferenceAgent {
 public:
  ReferenceAgent(Environment& env, const std::string& operator_uid, const std::string& log_name,
                 std::vector<std::string> extra_args = {})
      : log_path_(env.Dir() + "/" + log_name + ".log") {
    testing::ProcessSpec spec;
    spec.program = PYTHON3_BINARY;
    spec.args = {AGENT_SCRIPT, "--selector", "service.qel.vorn/operator=" + operator_uid,
                 "--log-level", "debug"};
    spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
    // The kubeconfig from where the client looks by itself; nothing of the user's home.
    spec.env = {{"KUBECONFIG", env.KubeconfigPath()}, {"HOME", env.Dir()}};
    spec.unset = {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"};
    Result<testing::BackgroundProcess> started = testing::BackgroundProcess::Start(spec, log_path_);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return;
    }
    process_.emplace(std::move(*started));
  }

  std::string Log() const { return testing::ReadWholeFile(log_path_); }
  bool Running() { return process_ && process_->Running(); }
  testing::ProcessResult Stop(int sig) {
    if (!process_) return {};
    return process_->Stop(sig, std::chrono::seconds(20));
  }

  // What it answered for the Provision `provision_uid`, as "<procedure> <node name>" (the node
  // name empty for the service's events), from its log.
  std::multiset<std::string> Answered(const std::string& provision_uid) const {
    std::multiset<std::string> out;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" answered operation ") == std::string::npos) continue;
      if (Field(line, "provision") != provision_uid) continue;
      out.insert(Field(line, "procedure") + " " + Field(line, "node"));
    }
    return out;
  }

  // The names of the Operations it answered.
  std::set<std::string> Operations() const {
    std::set<std::string> out;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" answered operation ") != std::string::npos) out.insert(Field(line, "name"));
    }
    return out;
  }

  // The number of lines of its log that hold `text`.
  int Lines(const std::string& text) const {
    int n = 0;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  // The value of "key=value" in a log line; empty when the line has none.
  static std::string Field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + key.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
  }

  std::string log_path_;
  std::optional<testing::BackgroundProcess> process_;
};

// The events of a service's set-up and of each node's.
std::multiset<std::string> SetUpEvents(const std::set<std::string>& nodes) {
  std::multiset<std::string> want = {"qelevent::init_service ", "qelevent::setup_service "};
  for (const std::string& n : nodes)
    want.insert({"qelevent::init_node " + n, "qelevent::setup_node " + n});
  return want;
}

class ReferenceAgentEndToEnd : public EndToEndTest {
 protected:
  std::set<std::string> NodeNames(const std::string& uid) {
    std::set<std::string> names;
    for (const json& n :
         Items(env_, "nodes.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid)) {
      names.insert(Text(n, "/metadata/name"));
    }
    return names;
  }
  // Every Operation of the Provision claimed by the agent that answered it ("other-agent" for
  // those named in `rival`, "reference-agent" for the rest) and answered "done" with its values.
  void ExpectAnsweredByTheAgent(const std::string& uid, const std::set<std::string>& rival = {}) {
    for (const json& op :
         Items(env_, "operations.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid)) {
      EXPECT_EQ(Label(op, "service.qel.vorn/operationagent"),
                rival.contains(Text(op, "/metadata/name")) ? "other-agent" : "reference-agent")
          << op.dump();
      EXPECT_EQ(Text(op, "/status/phase"), "done") << op.dump();
      EXPECT_EQ(Text(op, "/status/reason"), "") << op.dump();
      EXPECT_EQ(op["status"]["values"], json({{"procedure", Text(op, "/spec/procedure")}}))
          << op.dump();
    }
  }
};

TEST_F(ReferenceAgentEndToEnd, AnswersAProvisionsWholeLife) {
  // Quiet watches get a bookmark often, so the agent's watches go on from bookmarks.
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces, {"--bookmark-interval", "200ms"}));
  Tessaly& t = StartTessaly();
  ASSERT_NO_FATAL_FAILURE(StartOperator());

  // Up: two nodes, every set-up event answered by the agent. Its watches end every few seconds
  // and are made again from the newest version it saw.
  std::optional<ReferenceAgent> agent;
  agent.emplace(env_, operator_uid_, "agent-1", std::vector<std::string>{"--watch-timeout", "3"});
  env_.MustKubectl({"apply", "-f", "-"}, OperatorServiceYaml("orders", 2, 1, 5) + "---\n" +
                                             ProvisionOf("orders", "orders"));
  PodPlayer pods(env_, "shop");
  ASSERT_TRUE(ReachesPhase("provision", "shop", "orders", "ok: ", 90s, [&] { pods.Step(); }))
      << agent->Log();
  const std::string uid = Text(Get("provision", "orders"), "/metadata/uid");
  const std::set<std::string> first = NodeNames(uid);
  ASSERT_EQ(first.size(), 2U);
  std::multiset<std::string> want = SetUpEvents(first);
  EXPECT_TRUE(Eventually([&] { return agent->Answered(uid) == want; }))
      << ::testing::PrintToString(agent->Answered(uid)) << "\n"
      << agent->Log();
  ExpectAnsweredByTheAgent(uid);
  EXPECT_TRUE(Eventually([&] { return agent->Lines(" bookmark resourceVersion=") > 0; }))
      << agent->Log();

  // SIGTERM ends it cleanly.
  testing::ProcessResult ended = agent->Stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << agent->Log();
  EXPECT_EQ(agent->Lines(" agent stopped name=reference-agent"), 1) << agent->Log();

  // A new agent reading two Operations a page finds everything answered and answers nothing
  // again. Then one node more, with a second agent of another name watching too: each
  // Operation is claimed by one of them and answered once.
  agent.emplace(env_, operator_uid_, "agent-2", std::vector<std::string>{"--page-size", "2"});
  const std::string pages = std::to_string((want.size() + 1) / 2);
  EXPECT_TRUE(Eventually([&] {
    return agent->Lines(" listed operations pages=" + pages + " ") == 1;
  })) << agent->Log();
  EXPECT_TRUE(agent->Answered(uid).empty()) << agent->Log();
  std::optional<ReferenceAgent> rival;
  rival.emplace(env_, operator_uid_, "agent-rival",
                std::vector<std::string>{"--name", "other-agent"});
  ASSERT_TRUE(Eventually([&] { return rival->Lines(" listed operations pages=1 ") == 1; }))
      << rival->Log();
  env_.MustKubectl({"patch", "provision", "orders", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"add","path":"/spec/clusters/0/nodes/-","value":{}}])"});
  std::set<std::string> second;
  ASSERT_TRUE(Eventually(
      [&] {
        pods.Step();
        second = NodeNames(uid);
        return second.size() == 3 && PhaseOf(env_, "provision", "shop", "orders") == "ok: ";
      },
      90s))
      << PhaseOf(env_, "provision", "shop", "orders") << "\n"
      << agent->Log() << "\n"
      << t.Log();
  std::set<std::string> added;
  for (const std::string& n : second) {
    if (!first.contains(n)) added.insert(n);
  }
  ASSERT_EQ(added.size(), 1U);
  const std::string made = *added.begin();
  std::multiset<std::string> both;
  EXPECT_TRUE(Eventually([&] {
    both = agent->Answered(uid);
    both.merge(rival->Answered(uid));
    return both == std::multiset<std::string>{"qelevent::init_node " + made,
                                              "qelevent::setup_node " + made};
  })) << ::testing::PrintToString(both);
  const std::multiset<std::string> by_rival = rival->Answered(uid);
  const std::set<std::string> rival_answered = rival->Operations();
  EXPECT_EQ(rival->Stop(SIGTERM).exit_code, 0) << rival->Log();
  EXPECT_EQ(rival->Lines(" WARNING "), 0) << rival->Log();
  ExpectAnsweredByTheAgent(uid, rival_answered);

  // One node less: the first one's entry goes, and the agent evicts and removes it.
  const json prv = Get("provision", "orders");
  const std::string gone = Text(prv, "/spec/clusters/0/nodes/0/actual");
  ASSERT_TRUE(first.contains(gone)) << prv.dump();
  env_.MustKubectl({"patch", "provision", "orders", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"remove","path":"/spec/clusters/0/nodes/0"}])"});
  ASSERT_TRUE(Eventually(
      [&] {
        pods.Step();
        return NodeNames(uid).size() == 2 && !NodeNames(uid).contains(gone) &&
               PhaseOf(env_, "provision", "shop", "orders") == "ok: ";
      },
      90s))
      << PhaseOf(env_, "provision", "shop", "orders") << "\n"
      << agent->Log() << "\n"
      << t.Log();
  want = {"qelevent::init_node " + made, "qelevent::setup_node " + made,
          "qelevent::evict_node " + gone, "qelevent::removed_node " + gone};
  for (const std::string& answered : by_rival) want.erase(want.find(answered));
  EXPECT_TRUE(Eventually([&] { return agent->Answered(uid) == want; }))
      << ::testing::PrintToString(agent->Answered(uid));
  ExpectAnsweredByTheAgent(uid, rival_answered);

  // Down: the teardown events of the service and of the two nodes left, then nothing is left.
  const std::set<std::string> last = NodeNames(uid);
  env_.MustKubectl({"delete", "provision", "orders", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(Eventually([&] { return !Get("provision", "orders").is_object(); }, 90s))
      << PhaseOf(env_, "provision", "shop", "orders") << "\n"
      << agent->Log() << "\n"
      << t.Log();
  want.insert({"qelevent::evict_service ", "qelevent::removed_service "});
  for (const std::string& n : last) {
    want.insert({"qelevent::evict_node " + n, "qelevent::removed_node " + n});
  }
  EXPECT_TRUE(Eventually([&] { return agent->Answered(uid) == want; }))
      << ::testing::PrintToString(agent->Answered(uid));
  EXPECT_TRUE(Eventually([&] { return LeftOf(env_, uid).empty(); }, 60s))
      << ::testing::PrintToString(LeftOf(env_, uid));
  EXPECT_EQ(agent->Lines(" WARNING "), 0) << agent->Log();
  EXPECT_TRUE(agent->Running()) << agent->Log();
  EXPECT_EQ(agent->Stop(SIGTERM).exit_code, 0) << agent->Log();
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
