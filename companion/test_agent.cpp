/*
 * Plays the agent's side of the Operation exchange on a background thread. The loop lists the
 * Operations, hands each to the handler, then watches from the listed version and hands over
 * additions and changes until the stream ends, when it lists again. The handler filters, claims
 * the Operation with a label, writes the scripted outcome to its status and records it. The list
 * of answers is shared with the reading methods under a mutex.
 */
#include "companion/test_agent.h"

#include <algorithm>
#include <chrono>

#include "apis/meta/v1/labels.h"
#include "apis/service/v1/group.h"

namespace tessaly::companion::testing {

namespace v1 = ::tessaly::service::v1;

namespace {

const kube::GroupVersionKind kOperationKind{"service.qel.vorn", "v1", "Operation"};

// An Operation without a status, or in a phase other than these three, still counts as open.
bool Terminal(const v1::Operation& op) {
  if (!op.status.has_value()) return false;
  const auto& phase = op.status->phase;
  return phase == "done" || phase == "error" || phase == "cancelled";
}

}  // namespace

TestAgent::TestAgent(kube::Client& client, kube::ListWatcher& watcher, std::string operator_uid,
                     std::map<std::string, AgentAnswer> script, std::string agent_name)
    : client_(client),
      watcher_(watcher),
      operator_uid_(std::move(operator_uid)),
      script_(std::move(script)),
      agent_name_(std::move(agent_name)) {}

TestAgent::~TestAgent() { Stop(); }

void TestAgent::Start() {
  // The thread holds a pointer to this object, so the object must stay in place until the thread
  // is joined.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TestAgent::Stop() {
  // Not joinable before Start or after an earlier Stop, so repeated calls, such as the
  // destructor's, do nothing.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::vector<std::string> TestAgent::Answered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const AnsweredOperation& a : answered_) names.push_back(a.name);
  return names;
}

std::vector<AnsweredOperation> TestAgent::AnsweredOperations() const {
  std::lock_guard lock(mu_);
  return answered_;
}

// Makes up to 20 write attempts. The change runs once per attempt, each time on a newly read copy,
// so it must give the same result when repeated.
template <class Change>
Error TestAgent::WriteWithRetry(v1::Operation op, bool status, Change change,
                                std::stop_token stop) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    change(op);
    Error err = status ? client_.UpdateStatus(op, stop) : client_.Update(op, stop);
    // Success and errors other than a conflict both end the loop here.
    if (!kube::IsConflict(err)) return err;
    v1::Operation fresh;
    if (Error read = client_.Get({op.namespace_, op.name}, fresh, stop)) return read;
    op = std::move(fresh);
  }
  return Error::New("test agent: too many conflicts");
}

Result<bool> TestAgent::Handle(const v1::Operation& op, std::stop_token stop) {
  const auto addressed = op.labels.find(v1::LabelOperator);
  if (addressed == op.labels.end() || addressed->second != operator_uid_) return false;
  // Finished, or taken on already (its own label write comes back as a change).
  if (Terminal(op) || !op.spec.has_value() || op.labels.contains(v1::LabelOperationAgent)) {
    return false;
  }
  // Looked up before the first write, so an Operation without a scripted answer is never labelled.
  const auto answer = script_.find(op.spec->procedure);
  if (answer == script_.end()) return false;
  // Taken on: the agent label, then the outcome.
  if (Error err = WriteWithRetry(
          op, false, [&](v1::Operation& o) { o.labels[v1::LabelOperationAgent] = agent_name_; },
          stop)) {
    return Fail(std::move(err));
  }
  // The label write worked on its own copy and `op` is still as delivered, so the status write
  // starts from a fresh read.
  v1::Operation taken;
  if (Error err = client_.Get({op.namespace_, op.name}, taken, stop)) return Fail(std::move(err));
  if (Error err = WriteWithRetry(
          std::move(taken), true,
          [&](v1::Operation& o) {
            v1::OperationStatus& s = o.status.Ensure();
            s.phase = answer->second.phase;
            s.reason.clear();
            if (answer->second.values.empty()) {
              s.values.Reset();
            } else {
              s.values = record::RawJson(std::string_view(answer->second.values));
            }
          },
          stop)) {
    return Fail(std::move(err));
  }
  // Reached only after both writes succeeded, so a recorded name means the outcome is already
  // stored. The lock is not held during client calls.
  std::lock_guard lock(mu_);
  const auto label = [&](const std::string& key) { return meta::v1::LabelOf(op, key); };
  answered_.push_back({op.namespace_ + "/" + op.name, op.spec->procedure,
                       label(v1::LabelNode + "-name"), label(v1::LabelProvision)});
  return true;
}

void TestAgent::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Result<kube::ListResult> listed = watcher_.ListKind(kOperationKind, "", stop);
    if (!listed) {
      // The pause keeps a failing list call from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (const auto& item : listed->items) {
      if (const auto* op = dynamic_cast<const v1::Operation*>(item.get())) (void)Handle(*op, stop);
    }
    // Starting at the list's version lets the watch deliver changes made since the list was taken.
    Result<std::unique_ptr<kube::WatchStream>> watch =
        watcher_.WatchKind(kOperationKind, "", listed->resource_version, stop);
    if (!watch) continue;
    // Closes the stream from the stopping thread, so that a waiting Next can return. Declared
    // after the stream, it is destroyed first and cannot touch a dead one.
    std::stop_callback close(stop, [&] { (*watch)->Close(); });
    while (!stop.stop_requested()) {
      Result<kube::WatchEvent> event = (*watch)->Next(stop);
      if (!event || event->type == kube::EventType::kError) break;  // list again
      if (event->type != kube::EventType::kAdded && event->type != kube::EventType::kModified) {
        continue;
      }
      if (const auto* op = dynamic_cast<const v1::Operation*>(event->object.get())) {
        (void)Handle(*op, stop);
      }
    }
  }
}

}  // namespace tessaly::companion::testing
