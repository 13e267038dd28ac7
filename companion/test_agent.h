// A test agent, written as an operator's agent would be: it watches service-group Operations over
// any kube::Client and kube::ListWatcher (the fake client, or the REST client against a served
// store), takes on those addressed to its operator Instance (label service.qel.vorn/operator equal
// to the Instance's UID), marks them with service.qel.vorn/operationagent and writes the phase and
// values its script gives for the procedure through the status subresource, reading the Operation
// again when a write conflicts. Operations addressed elsewhere, finished ones, those another agent
// (or this one) took on and those whose procedure the script lacks are left alone.
#pragma once

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apis/service/v1/operation.h"
#include "kube/client/client.h"
#include "utils/error/error.h"

namespace tessaly::companion::testing {

struct AgentAnswer {
  std::string phase;   // "done", "error", "cancelled", or a phase of work under way
  std::string values;  // JSON text of the result values; empty: none
};

// One Operation the agent answered.
struct AnsweredOperation {
  std::string name;       // "namespace/name"
  std::string procedure;  // its spec's procedure
  std::string node;       // its label service.qel.vorn/node-name; empty for service events
  std::string provision;  // its label service.qel.vorn/provision
  friend bool operator==(const AnsweredOperation&, const AnsweredOperation&) = default;
};

class TestAgent {
 public:
  // `script`: the answer per Operation procedure ("qelevent::init_service").
  TestAgent(kube::Client& client, kube::ListWatcher& watcher, std::string operator_uid,
            std::map<std::string, AgentAnswer> script, std::string agent_name = "test-agent");
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  // Watches in the background until Stop (or destruction).
  void Start();
  void Stop();

  // Looks at one Operation as the watch delivers it; true when it answered it.
  Result<bool> Handle(const service::v1::Operation& op, std::stop_token stop = {});

  // The names ("namespace/name") of the Operations answered so far, in order.
  std::vector<std::string> Answered() const;
  // The same, with what each Operation asked for.
  std::vector<AnsweredOperation> AnsweredOperations() const;

 private:
  void Run(std::stop_token stop);
  // Applies `change` to the stored Operation and writes it (status subresource when `status`),
  // reading it again after a conflict.
  template <class Change>
  Error WriteWithRetry(service::v1::Operation op, bool status, Change change, std::stop_token stop);

  kube::Client& client_;
  kube::ListWatcher& watcher_;
  const std::string operator_uid_;
  const std::map<std::string, AgentAnswer> script_;
  const std::string agent_name_;
  mutable std::mutex mu_;
  std::vector<AnsweredOperation> answered_;
  std::jthread thread_;
};

}  // namespace tessaly::companion::testing
