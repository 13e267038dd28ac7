// The program's root command `tessaly`: its texts, the controller options and the run step, and the
// process-wide values they use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/cli/cli.h"
#include "base/command/command.h"
#include "base/log/log.h"
#include "kube/object/scheme.h"
#include "resolver/get_resolver.h"
#include "resolver/resolver.h"
#include "utils/error/error.h"

namespace tessaly::cmd {

// Whether the manager runs. SIGINT and SIGTERM end the process from the signal task once the
// shutdown step (the post-run hooks) returns, so the root command's post-run hook first waits
// here for the manager to have stopped: its reconciles finished and its leader lease released.
class ManagerRun {
 public:
  // The run begins; a stop is waited for at most `limit` (the manager's own shutdown bound) and
  // a few seconds more.
  void Begin(std::chrono::nanoseconds limit);
  void End();
  // Waits until no run is in progress; false when one still is after its limit.
  bool WaitEnded();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::chrono::nanoseconds limit_{};
};

// Built once while the process initialises (the resolver in the run step), only read afterwards.
struct Process {
  kube::Scheme scheme;
  log::Logger logger;
  std::unique_ptr<cli::Cli> cli;
  std::shared_ptr<resolver::Resolver> resolver;
  ManagerRun run;
};

// Initialisation in order: the type registry, the logger, the command tree, the resource kinds,
// the root command's texts, options and run step. A failing kind registration ends the process
// with the error as the reason (status 2), before any command runs.
void Initialise(Process& process);

// Registers every resource kind the controllers read or write, group by group: the built-in kinds
// (core, coordination.k8s.io Lease), service.qel.vorn/v1, the DNS record group, the updatable pod
// group qel.vorn/v1 and the legacy operation group qel.vorn/v1alpha1. The first failure stops it
// and is returned.
Error registerKinds(kube::Scheme& scheme);

// Adds the texts, the fourteen controller options and the run step to the root command.
void CompleteRoot(Process& process);

// The DNS settle step's view of the settings store: the four DNS options with write-back,
// ErrUsageError and the process logger for its info records.
resolver::DnsSetup DnsSetupFor(settings::Store& store, const log::Logger& logger);

// The run step: splits the webhook address, exports `kubeconfig` as KUBECONFIG, settles the DNS
// domain and nameserver and builds the process resolver, loads the cluster connection, creates the
// controller manager, registers the Definition webhook (when `webhooks-enabled`), the readiness
// check "ping" and the eight reconcilers (see run.h), and runs the manager until SIGINT or SIGTERM
// requests the stop token. Each failure is returned wrapped with the text of its step.
Error rootCmdRunE(Process& process, command::Command& cmd, const command::ArgList& args);

}  // namespace tessaly::cmd
