/*
 * Builds the root command and carries the process from its initialisation to the end of the
 * manager's run. Initialise fills the Process and ends in CompleteRoot, which hangs two closures
 * on the command: the run step, rootCmdRunE, and a post-run hook that waits on ManagerRun.
 * rootCmdRunE goes from checked settings through DNS, clients and manager to Start, where it stays
 * until the manager ends. The closures hold the Process by reference, so it has to outlive the
 * command tree. ManagerRun is the state that the run step and the shutdown step share, which is
 * why it has a lock.
 */
#include "cmd/tessaly/root.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apis/coordination/v1/lease.h"
#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "apis/task/v1/task.h"
#include "apis/upod/v1/upod.h"
#include "cmd/tessaly/run.h"
#include "kube/manager/manager.h"
#include "kube/rest/client.h"
#include "kube/rest/config.h"
#include "utils/conv/duration.h"
#include "utils/validate/validate.h"

namespace tessaly::cmd {

namespace {

using command::ArgList;
using command::Command;
using std::chrono::minutes;

// A test takes the last line of this text apart: it looks for a line break, two spaces and "--",
// splits at " > " and expects four parts. The flag must be a real option, and the variable and the
// JSON levels must be the ones the settings store derives from it, so the example cannot be
// reworded freely.
constexpr std::string_view kLong =
    "tessaly is a kubernetes controller for the qel service group, which is the next iteration of "
    "service definitions. This binary contains all subcontrollers and runs on a kubernetes "
    "cluster where there is no split of mgmt and target kubernetes.\n\nThe command itself is the "
    "daemon: run without a sub-command, tessaly runs the controller manager until it receives "
    "SIGINT or SIGTERM (there is no run sub-command).\n\nCommand-line flags have "
    "precedence over environment variables, which have precedence over configuration file "
    "settings, those in turn have precedence over defaults. Environment variables are the "
    "uppercase letters of the longopts names, where dashes (-) are replaced with underscores (_). "
    "Settings in the configuration file match the longopts names, where dashes (-) also "
    "separate the levels of a subtree. E.g.:\n  --log-level > LOG_LEVEL > {\"log\": {\"level\": "
    "...}} > (default)";

// Each command line is run through the option parser by a test.
constexpr std::string_view kExample =
    "# In the cluster, as deploy/30-deployment.yaml runs it\n"
    "tessaly --leaderelection-enabled=true --log-format=json\n"
    "# Outside the cluster, against the cluster of a kubeconfig, logging from level debug up\n"
    "tessaly --kubeconfig ~/.kube/config --log-level debug";

}  // namespace

// Called just before the manager starts. The limit is set under the same lock as the flag, so a
// waiter that sees a run in progress also sees the limit that belongs to it.
void ManagerRun::Begin(std::chrono::nanoseconds limit) {
  std::lock_guard lock(mu_);
  running_ = true;
  limit_ = limit;
}

// The flag changes under the lock; otherwise a waiter that has just tested it and is about to
// sleep could miss the wake-up and sit out its whole limit.
void ManagerRun::End() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // The lock is released by now, so a woken waiter does not run straight into a held mutex.
  cv_.notify_all();
}

// The condition is tested before the first sleep, so with no run begun, or one already ended, this
// returns true at once. With a limit of 30 s it gives up after 35 s and returns the condition as
// it stands then, so a run that ends right at the deadline still counts as ended.
bool ManagerRun::WaitEnded() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit_ + std::chrono::seconds(5), [this] { return !running_; });
}

Error registerKinds(kube::Scheme& scheme) {
  using AddToScheme = Error (*)(kube::Scheme&);
  // A new resource group needs its line here. Kinds registered before a failure stay in the
  // scheme, which does no harm in Initialise because the process exits then.
  for (AddToScheme add : {
           &core::v1::AddToScheme,
           &coordination::v1::AddToScheme,
           &service::v1::AddToScheme,
           &kubefed::v1alpha1::AddToScheme,
           &upod::v1::AddToScheme,
           &qel::v1alpha1::AddToScheme,
       }) {
    if (Error err = add(scheme)) return err;
  }
  return {};
}

void CompleteRoot(Process& process) {
  Command& root = process.cli->Root();
  root.SetUse("tessaly");
  root.SetShort("kubernetes controller for full qel service group");
  root.SetLong(std::string(kLong));
  root.SetExample(std::string(kExample));

  command::OptionSet& options = root.PersistentOptions();
  // The names given here are the keys under which run.cpp and the run step read the settings back,
  // so a renamed option has to be renamed there too.
  options.AddString("kubeconfig", 'k', "",
                    "Path to a kubeconfig. Only required if outside of the mgmt-cluster");
  options.AddDuration("requeue", '\0', minutes(5),
                      "Period to requeue the resource again after reconciliation");
  options.AddBool("leaderelection-enabled", '\0', false,
                  "Enable leader election for controller manager. Enabling this will ensure there "
                  "is only one active controller manager.");
  options.AddBool("webhooks-enabled", '\0', true,
                  "Enabling web hooks allows this controller to run validation, defaulting and "
                  "version conversion.");
  options.AddBool("validation-enabled", '\0', true,
                  "Enabling validation will validate incoming changes through the webhook.");
  options.AddString("webhooks-address", '\0', ":9443", "Bind address of the webhook endpoint.");
  options.AddString("metrics-address", '\0', ":8080", "Bind address of the metric endpoint.");
  options.AddString("health-address", '\0', ":8081", "Bind address of the health endpoint.");
  options.AddString("webhooks-cert-dir", '\0', "",
                    "Directory that contains the server key and certificate and must be named "
                    "tls.key and tls.crt respectively.");
  options.AddString(std::string(resolver::kDomainKey), 'd', "",
                    "The cluster domain which is used by the cluster. If empty, guessed via "
                    "/etc/resolv.conf.");
  options.AddString(std::string(resolver::kNameserverAddressKey), '\0', "",
                    "Address of the cluster dns service. If empty, guessed via /etc/resolv.conf.");
  // The option takes any unsigned number; checkOptions narrows it to 1 to 65535 when the command
  // runs.
  options.AddUint(std::string(resolver::kNameserverPortKey), '\0', 53,
                  "Port to use to contact the nameserver. Only required if --nameserver-address is "
                  "set");
  options.AddString(std::string(resolver::kNameserverProtoKey), '\0', "udp",
                    "Protocol to use to contact the nameserver. One of: 'udp', 'tcp', 'tcp-tls'");
  options.AddBool("dry-run", '\0', false, "Run in noop. Will not do or forward any modifications.");

  root.SetRun(
      [&process](Command& cmd, const ArgList& args) { return rootCmdRunE(process, cmd, args); });
  // On a signal the process ends when this returns: the manager stops first.
  root.SetPostRun([&process, then = root.PostRun()](Command& cmd, const ArgList& args) -> Error {
    // Running out of time is logged and not returned: the shutdown goes on, and the earlier hook
    // below still gets its turn.
    if (!process.run.WaitEnded()) {
      process.logger.Error("the manager did not stop in time", "error",
                           Error::New("still running after the graceful shutdown time"));
    }
    // The hook that the command had before was copied into the closure before SetPostRun replaced
    // it. Calling it here keeps its work, and its error becomes the result; without one the step
    // succeeds.
    return then ? then(cmd, args) : Error();
  });
}

void Initialise(Process& process) {
  // The Definition webhook's checks, in place before anything can serve a request.
  validate::InstallDefinitionValidator();
  process.logger = log::PackageLogger();
  process.cli = cli::New(cli::kTypeService, true, "", {}, "");
  // _Exit runs no destructors and no exit handlers, so nothing tears down a half-built process.
  // The message still gets out because stderr is not buffered.
  if (Error err = registerKinds(process.scheme)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::_Exit(2);
  }
  if (Error err = task::v1::ProtoRegistration()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::_Exit(2);
  }
  CompleteRoot(process);
}

// The closures keep a reference to the store but their own copy of the logger, so the result must
// not be used after the store is gone. What is written back through the setters is what later
// reads of the store return.
resolver::DnsSetup DnsSetupFor(settings::Store& store, const log::Logger& logger) {
  resolver::DnsSetup setup;
  // rootCmdRunE has checked that the four values convert, so the fallbacks are never taken.
  setup.get_string = [&store](std::string_view key) { return store.GetString(key).value_or(""); };
  setup.get_uint = [&store](std::string_view key) { return store.GetUint(key).value_or(0); };
  setup.set_string = [&store](std::string_view key, std::string value) {
    store.SetString(key, std::move(value));
  };
  setup.set_uint = [&store](std::string_view key, std::uint64_t value) {
    store.Set(key, nlohmann::json(value));
  };
  setup.usage_error = cli::ErrUsageError;
  setup.info = [logger](std::string_view message, std::string_view key, std::string_view value) {
    logger.Info(message, key, value);
  };
  return setup;
}

Error rootCmdRunE(Process& process, Command& /*cmd*/, const ArgList& /*args*/) {
  settings::Store& store = process.cli->Store();
  // The checks and the address split come before the first step with an effect outside this
  // function, so a bad option leaves the environment as it was.
  if (Error err = checkOptions(store)) return err;
  Result<WebhookAddress> webhook = webhookAddress(store);
  if (!webhook) return webhook.error();
  // LoadConfig below is given no path, so the option reaches it by way of the environment. The
  // export also has to precede the manager's threads, since setenv must not run beside other
  // threads that read the environment.
  if (Error err = exportKubeconfig(store)) return err;

  // A value that does not convert (a list in the configuration file, a negative port) is an error
  // here rather than an empty value that would send the settle step guessing.
  Error invalid;
  // The loop goes on after a failure but keeps the first error: if both the domain and the port
  // are bad, the domain is reported.
  for (std::string_view key :
       {resolver::kDomainKey, resolver::kNameserverAddressKey, resolver::kNameserverProtoKey}) {
    if (auto value = store.GetString(key); !value && !invalid) invalid = value.error();
  }
  if (auto port = store.GetUint(resolver::kNameserverPortKey); !port && !invalid) {
    invalid = port.error();
  }
  if (invalid) return Errorf("unable to prepare resolver: %w", invalid);
  auto dns = resolver::getResolver(DnsSetupFor(store, process.logger));
  if (!dns) return Errorf("unable to prepare resolver: %w", dns.error());
  process.resolver = std::move(*dns);

  Result<kube::rest::Config> config = kube::rest::LoadConfig();
  if (!config) return Errorf("unable to get config: %w", config.error());
  // The API client connects to the server directly: a proxy of the environment is named (never
  // its address, which may hold a password) so that nobody expects it to be used.
  std::string proxies;
  // An empty variable counts as unset. With HTTPS_PROXY and NO_PROXY set the record names
  // "HTTPS_PROXY,NO_PROXY".
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      proxies += (proxies.empty() ? "" : ",") + std::string(name);
    }
  }
  if (!proxies.empty()) {
    process.logger.Warn(
        "the proxy environment variables are ignored: the API server is reached directly",
        "variables", proxies);
  }
  config->qps = 20;
  config->burst = 30;

  // The registry comes first, so that the API client's request counts reach it.
  auto metrics = std::make_shared<kube::MetricsRegistry>();
  Result<kube::Options> options =
      managerOptions(store, process.cli->Root().Name(), *webhook, process.logger, metrics);
  if (!options) return options.error();
  kube::rest::ClientOptions client_options;
  client_options.logger = process.logger;
  // The callbacks share ownership of the registry, so it lives as long as a client that may still
  // report to it.
  client_options.on_request = [metrics](std::string_view verb, int code) {
    metrics->ObserveRequest(verb, code);
  };
  client_options.on_latency = [metrics](std::string_view host, std::string_view verb,
                                        std::chrono::nanoseconds took) {
    metrics->ObserveRequestDuration(host, verb, took);
  };
  // The leader lock's own client, with a rate limit of its own (see kube::Options).
  Result<std::unique_ptr<kube::rest::RestClient>> lock_api =
      kube::rest::RestClient::New(process.scheme, *config, client_options);
  if (!lock_api) return Errorf("unable to start manager: %w", lock_api.error());
  // A bare pointer: lock_api keeps the ownership and is declared before the manager, so it is
  // destroyed after it.
  options->leader_election_client = lock_api->get();
  Result<std::unique_ptr<kube::rest::RestClient>> api =
      kube::rest::RestClient::New(process.scheme, std::move(*config), std::move(client_options));
  if (!api) return Errorf("unable to start manager: %w", api.error());
  // Declared after the client and before the manager: the manager's threads use both.
  auto controllers = std::make_unique<Controllers>();
  Result<std::unique_ptr<kube::Manager>> manager =
      kube::Manager::New(**api, **api, std::move(*options));
  if (!manager) return Errorf("unable to start manager: %w", manager.error());
  // The manager's client checks the lease before a write; the API client checks it again once the
  // write has waited for the rate limit, as it goes out.
  (*api)->SetWriteGate([m = manager->get()] { return m->CheckLease(); });

  // Everything is registered before Start. An early return here destroys the manager first, then
  // the controllers and the clients, the reverse of their declaration.
  if (Error err =
          setupControllers(store, **manager, process.logger, process.resolver, *controllers)) {
    return err;
  }

  process.logger.Info("starting manager");
  // Begin has to come before Start: a stop arriving in between would otherwise find no run in
  // progress and end the process without waiting.
  process.run.Begin((*manager)->GetOptions().graceful_shutdown_timeout);
  Error run = (*manager)->Start(cli::StopToken());
  // Called before the result is looked at, so a failed run also frees a waiting post-run hook,
  // which would otherwise wait out its limit and log an error.
  process.run.End();
  if (Error err = run) {
    // The process ends on this error; a manager whose threads outlived the shutdown bound would
    // block in its destructor, so it is left with what its threads use.
    (void)manager->release();
    (void)controllers.release();
    (void)api->release();
    (void)lock_api->release();
    return Errorf("problem running manager: %w", err);
  }
  return {};
}

}  // namespace tessaly::cmd
