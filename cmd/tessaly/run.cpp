/*
 * Turns the settings into what the manager runs with. checkOptions judges the ranges first, then
 * webhookAddress, exportKubeconfig and managerOptions each convert the values they need, and
 * setupControllers registers the webhook, the readiness check and the reconcilers once a manager
 * exists. A value that does not convert passes checkOptions and is reported by the step that uses
 * it, with that step's text. The reconcilers hold pointers into the manager and are owned by the
 * caller's Controllers, so the caller decides the order in which both go away.
 */
#include "cmd/tessaly/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/definition_webhook.h"
#include "apis/service/v1/group.h"
#include "controllers/service/webhook.h"
#include "kube/rest/config.h"
#include "resolver/client.h"
#include "resolver/get_resolver.h"
#include "utils/conv/duration.h"
#include "utils/conv/hostport.h"
#include "utils/error/plain.h"
#include "utils/file/file.h"
#include "utils/lookup/lookup.h"

namespace tessaly::cmd {

namespace {

using controllers::service::ClusterReconciler;
using controllers::service::DefinitionReconciler;
using controllers::service::EndpointReconciler;
using controllers::service::InstanceReconciler;
using controllers::service::NodeReconciler;
using controllers::service::OperationReconciler;
using controllers::service::ProvisionReconciler;
using controllers::service::StateReconciler;

// Builds one reconciler with the common part and sets it up with the manager.
template <class R, class... Args>
Error addController(kube::Manager& manager, std::string_view kind,
                    const reconciler::CommonReconciler& common, std::unique_ptr<R>& out,
                    Args&&... args) {
  // Each reconciler gets its own copy, so the "controller" field goes on its logger alone and does
  // not pile up on the shared one from call to call.
  reconciler::CommonReconciler own = common;
  own.Log = common.Log.With("controller", kind);
  // The caller owns the reconciler before it is set up, so after a failed setup `out` holds one
  // that was built but not fully registered.
  out = std::make_unique<R>(std::move(own), std::forward<Args>(args)...);
  if (Error err = out->SetupWithManager(manager)) {
    return Errorf("unable to create controller %v: %w", kind, err);
  }
  return {};
}

}  // namespace

// The range check in PortOf and the conversion in webhookAddress both split through here, so they
// agree on where the host ends.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  return conv::SplitHostPort(address);
}

// Takes one optional sign and decimal digits, and nothing else: "+9443" gives 9443 and "-1" gives
// -1, while "", "-", "--5", " 1" and "12a" are invalid syntax. Errors quote the text as it was
// given, sign included.
Result<int> parseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto invalid = [&](std::string_view why) {
    return Fail(Errorf("parsing %s: %s", QuoteText(text), why));
  };
  // With anything but digits refused here, from_chars below has no partial match to report, so its
  // end pointer needs no test.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid("invalid syntax");
  }
  // Magnitudes up to one past the largest value, so that the smallest one fits as well.
  unsigned long long magnitude = 0;
  // When the number is too large even for this type, from_chars leaves magnitude at 0, which would
  // pass the limit; the error code has to be tested as well. For a 32-bit int the limit is
  // 2147483647, or 2147483648 after a minus sign.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const unsigned long long limit =
      static_cast<unsigned long long>(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return invalid("value out of range");
  // Negated in the wider type, because 2147483648 does not fit an int although -2147483648 does.
  if (negative) return static_cast<int>(-static_cast<long long>(magnitude));
  return static_cast<int>(magnitude);
}

namespace {

// Names the option in its command-line form even when the value came from the environment or the
// configuration file.
Error InvalidValue(std::string_view option, std::string_view value, std::string_view allowed) {
  return Errorf("invalid value %s for --%s: %s", QuoteText(value), option, allowed);
}

// The port of a "host:port" text as a number; none when the text does not split or the port is
// not a decimal integer.
std::optional<long long> PortOf(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = splitHostPort(address);
  if (!split) return std::nullopt;
  const std::string& digits = split->second;
  long long port = 0;
  // Read into a wide type so that 70000 comes back as a number the caller can refuse by range.
  // from_chars takes a minus sign but no plus, so ":-1" gives -1 and ":+80" gives none; the end
  // test turns away ":80a".
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

// Reports the first value out of range, in the fixed order below, and changes nothing. The `proto
// &&` and `port &&` conditions let a value that does not convert through to the step that reads it
// later.
Error checkOptions(const settings::Store& store) {
  if (Result<std::string> proto = store.GetString(resolver::kNameserverProtoKey);
      proto && !resolver::KnownNetwork(*proto)) {
    return InvalidValue(resolver::kNameserverProtoKey, *proto,
                        Sprintf("one of %s", resolver::kNetworks));
  }
  // Both ends are refused: 0 and 65536 fail, 1 and 65535 pass.
  if (Result<std::uint64_t> port = store.GetUint(resolver::kNameserverPortKey);
      port && (*port < 1 || *port > 65535)) {
    return InvalidValue(resolver::kNameserverPortKey, std::to_string(*port),
                        "a port from 1 to 65535");
  }
  // "0" and the empty text skip the check. Otherwise a port that is not a number is refused here
  // as well: ":8080" and ":0" pass, ":http", ":-1" and ":70000" do not.
  for (std::string_view option : {"metrics-address", "health-address"}) {
    Result<std::string> address = store.GetString(option);
    if (!address || address->empty() || *address == "0") continue;
    const std::optional<long long> port = PortOf(*address);
    if (!port || *port < 0 || *port > 65535) {
      return InvalidValue(option, *address,
                          "host:port with a port up to 65535 (0: any free port), or 0 to switch "
                          "the server off");
    }
  }
  // Looser than the two addresses above: 0 and negative ports pass, and so does text that yields
  // no number, which webhookAddress then tries to convert and reports with its own wording.
  if (Result<std::string> address = store.GetString("webhooks-address"); address) {
    if (const std::optional<long long> port = PortOf(*address); port && *port > 65535) {
      return InvalidValue("webhooks-address", *address,
                          "host:port with a port up to 65535 (0 or less: 9443)");
    }
  }
  // Zero is allowed; the value goes unchanged into the reconcilers' common part.
  if (Result<conv::Duration> requeue = store.GetDuration("requeue");
      requeue && *requeue < conv::Duration::zero()) {
    return InvalidValue("requeue", conv::FormatDuration(*requeue), "a duration of 0s or more");
  }
  return {};
}

// The default ":9443" gives an empty host and 9443. A port of 0 or less is handed on as it is.
Result<WebhookAddress> webhookAddress(const settings::Store& store) {
  Result<std::string> address = store.GetString("webhooks-address");
  if (!address) return Fail(Errorf("unable to split host:port: %w", address.error()));
  Result<std::pair<std::string, std::string>> split = splitHostPort(*address);
  if (!split) return Fail(Errorf("unable to split host:port: %w", split.error()));
  Result<int> port = parseInt(split->second);
  if (!port) return Fail(Errorf("unable to convert port to int: %w", port.error()));
  return WebhookAddress{std::move(split->first), *port};
}

// Replaces a KUBECONFIG that is already there, even with an empty value. By the naming rule of the
// help text that variable is also the option's own environment variable, so without the flag its
// value comes in through the store and is written back, and with the flag the flag wins.
Error exportKubeconfig(const settings::Store& store) {
  Result<std::string> path = store.GetString("kubeconfig");
  if (!path) return Errorf("unable to set kubeconfig env: %w", path.error());
  // setenv would stop at the zero byte and export a cut path, so the path is refused as an invalid
  // argument instead.
  if (path->find('\0') != std::string::npos) {
    return Errorf("unable to set kubeconfig env: %w", Error::New(file::ErrnoText(EINVAL)));
  }
  if (::setenv("KUBECONFIG", path->c_str(), 1) != 0) {
    return Errorf("unable to set kubeconfig env: %w", Error::New(file::ErrnoText(errno)));
  }
  return {};
}

// managerOptions hands these keys to the cache as its index labels; a key that is missing here
// gets no index from this program's settings.
std::vector<std::string> IndexedLabels() {
  namespace v1 = service::v1;
  return {
      v1::LabelProvision, v1::LabelCluster,          v1::LabelInstance,      v1::LabelNode,
      v1::LabelEndpoint,  v1::LabelDefinition,       v1::LabelOperator,      v1::LabelProvisionName,
      v1::LabelSpecName,  v1::LabelPrefixDependency, v1::LabelPrefixIncludes};
}

namespace {

// Whether a label key is in one of the system's domains ("service.qel.vorn/...",
// "dns.service.qel.vorn/...", "serviceflag.qel.vorn/...", ...).
bool ownLabelKey(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view domain = key.substr(0, slash);
  const std::string_view suffix = service::v1::kGroupSuffix;
  // The dot test keeps out a domain that merely ends in the same letters: with the suffix S, "S"
  // and "dns.S" match and "xS" does not. The length test comes first because the subtraction is
  // unsigned and would wrap around for a shorter domain.
  return domain == suffix || (domain.size() > suffix.size() && domain.ends_with(suffix) &&
                              domain[domain.size() - suffix.size() - 1] == '.');
}

}  // namespace

// One matching label or one matching owner is enough, and an object with neither is kept only in
// part. This runs for objects of the kinds in CachedKinds, so widening it costs memory and
// narrowing it takes fields away from the reconcilers.
bool keptWhole(const meta::v1::ObjectMeta& meta) {
  for (const auto& [key, value] : meta.labels) {
    if (ownLabelKey(key)) return true;
  }
  for (const meta::v1::OwnerReference& owner : meta.owner_references) {
    const std::string_view api_version = owner.api_version;
    const std::size_t slash = api_version.find('/');
    // The version after the slash is ignored, so an owner of any version of the group counts. An
    // owner from the core group has an apiVersion such as "v1", without a slash, and is passed
    // over. Unlike the label test this wants the exact group.
    if (slash != std::string_view::npos && api_version.substr(0, slash) == service::v1::kGroup) {
      return true;
    }
  }
  return false;
}

// Maps a kind to the test for keeping an object whole and the field paths kept of the others. A
// reconciler that starts to read another field of a foreign object from the cache needs its path
// added here.
std::map<kube::GroupVersionKind, kube::KindCache> CachedKinds() {
  const auto core = [](std::string kind) {
    return kube::GroupVersionKind{"", "v1", std::move(kind)};
  };
  std::map<kube::GroupVersionKind, kube::KindCache> out;
  // Topology lists pods by flag labels alone (its global scope), in every namespace, and reads
  // their names, labels, phase, IP and conditions.
  out[core("Pod")] = {keptWhole,
                      {{"status", "phase"}, {"status", "podIP"}, {"status", "conditions"}}};
  // Read whole by name only (a Get reads a projection from the API server); the watch mappers
  // read labels and owners.
  out[core("ConfigMap")] = {keptWhole, {}};
  out[core("Service")] = {keptWhole, {}};
  out[core("Endpoints")] = {keptWhole, {}};
  return out;
}

Result<kube::Options> managerOptions(const settings::Store& store, std::string_view command_name,
                                     const WebhookAddress& webhook, const log::Logger& logger,
                                     std::shared_ptr<kube::Metrics> metrics) {
  // Every failure in this function gets the same prefix as the ones rootCmdRunE reports for
  // creating the manager.
  const auto failed = [](const Error& err) {
    return Fail(Errorf("unable to start manager: %w", err));
  };
  Result<bool> leader_election = store.GetBool("leaderelection-enabled");
  if (!leader_election) return failed(leader_election.error());
  Result<std::string> metrics_address = store.GetString("metrics-address");
  if (!metrics_address) return failed(metrics_address.error());
  Result<std::string> health_address = store.GetString("health-address");
  if (!health_address) return failed(health_address.error());
  Result<std::string> cert_dir = store.GetString("webhooks-cert-dir");
  if (!cert_dir) return failed(cert_dir.error());

  kube::Options o;
  o.logger = logger;
  o.leader_election = *leader_election;
  // Replicas compete for one lease by this name; for the command name "tessaly" it is
  // "leaderelection-tessaly". If it changed, a replica with the old name and one with the new
  // could both lead during a rollout.
  o.leader_election_id = "leaderelection-" + std::string(command_name);
  // Outside a cluster there is no namespace file, and the manager refuses leader election without
  // a namespace ("not running in-cluster"); a file that is there but unusable is named here.
  struct stat st {};
  const std::string ns_file = kube::rest::ServiceAccountDir() + "/namespace";
  // Only a file that does not exist leaves the namespace empty. errno is read only after a failed
  // stat, and without leader election the file is not looked at.
  if (o.leader_election && (::stat(ns_file.c_str(), &st) == 0 || errno != ENOENT)) {
    Result<std::string> ns = kube::rest::InClusterNamespace();
    if (!ns) return failed(Errorf("unable to find leader election namespace: %w", ns.error()));
    o.leader_election_namespace = std::move(*ns);
  }
  // Test tooling: shorter leader election timings ("4s"), so that a test of a hand-over waits out
  // seconds rather than a lease of 15. The manager checks that they nest.
  const std::pair<const char*, kube::Duration*> timings[] = {
      {"TESSALY_LEASE_DURATION", &o.lease_duration},
      {"TESSALY_RENEW_DEADLINE", &o.renew_deadline},
      {"TESSALY_RETRY_PERIOD", &o.retry_period}};
  for (const auto& [variable, timing] : timings) {
    // Unset and empty both keep the default already in the options, since the table points at the
    // fields themselves. A text that does not parse fails the start with the variable's name.
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') continue;
    Result<conv::Duration> d = conv::ParseDuration(text);
    if (!d) return failed(Errorf("%s: %w", variable, d.error()));
    *timing = *d;
  }
  o.metrics_bind_address = std::move(*metrics_address);
  o.health_probe_bind_address = std::move(*health_address);
  o.webhook_host = webhook.host;
  o.webhook_port = webhook.port;
  o.webhook_cert_dir = std::move(*cert_dir);
  o.metrics = std::move(metrics);
  // Lists by an owner's UID label look only at that owner's objects.
  o.cache.index_labels = IndexedLabels();
  // Of the core kinds a cluster holds by the thousand, other controllers' objects are kept only as
  // far as the reconcilers read them.
  o.cache.kinds = CachedKinds();
  return o;
}

// Stops at the first failure and leaves what was registered before it in place, so the caller has
// to drop the manager on an error and must not start it.
Error setupControllers(const settings::Store& store, kube::Manager& manager,
                       const log::Logger& logger, std::shared_ptr<resolver::Resolver> dns,
                       Controllers& out) {
  Result<bool> webhooks = store.GetBool("webhooks-enabled");
  if (!webhooks) return Errorf("unable to create webhook %v: %w", "Definition", webhooks.error());
  if (*webhooks) {
    if (Error err =
            controllers::service::SetupWebhookWithManager(service::v1::Definition(), manager)) {
      return Errorf("unable to create webhook %v: %w", "Definition", err);
    }
  }
  Result<bool> validation = store.GetBool("validation-enabled");
  if (!validation) return validation.error();
  // A process-wide flag, set before the manager is started and so before the webhook has requests
  // to serve.
  service::v1::ValidationEnabled = *validation;

  // One merger serves the Definition and the Provision reconciler. Its lookup holds a pointer to
  // the manager's client, so it must not be used once the manager is gone.
  auto merger = std::make_shared<merge::Definition>();
  merger->Lookupers.push_back(std::make_shared<lookup::KubernetesLookup>(&manager.GetClient()));
  out.merger = merger;

  // This check succeeds whenever it is asked, so it shows that the process answers and says
  // nothing about the state of the reconcilers.
  if (Error err = manager.AddReadyzCheck("ping", [] { return Error(); })) {
    return Errorf("unable to add ping to ready health probe: %w", err);
  }

  // The values every reconciler shares; a value that does not convert fails the first of them.
  reconciler::CommonReconciler common;
  // These pointers lead into the manager, which the caller destroys before the controllers, so a
  // reconciler must not use them while it is being destroyed.
  common.Client = &manager.GetClient();
  common.ApiClient = &manager.GetApiClient();
  common.Log = logger;
  common.Scheme = &manager.GetScheme();
  Result<conv::Duration> requeue = store.GetDuration("requeue");
  Result<bool> dry_run = store.GetBool("dry-run");
  // When both fail the requeue error is reported; the choice below never asks a good result for
  // its error.
  if (!requeue || !dry_run) {
    return Errorf("unable to create controller %v: %w", "Definition",
                  requeue ? dry_run.error() : requeue.error());
  }
  common.Requeue = *requeue;
  common.DryRun = *dry_run;

  if (Error err = addController(manager, "Definition", common, out.definition, out.merger)) {
    return err;
  }
  // Read here rather than earlier because the DNS step, which runs before this function, may have
  // written a settled domain back to the store.
  Result<std::string> domain = store.GetString("domain");
  if (!domain) return Errorf("unable to create controller %v: %w", "Provision", domain.error());
  if (Error err = addController(manager, "Provision", common, out.provision, *domain, out.merger)) {
    return err;
  }
  // The last use of the resolver here, so it is moved into the Cluster reconciler.
  if (Error err = addController(manager, "Cluster", common, out.cluster, std::move(dns))) {
    return err;
  }
  // These two are built without a domain and get it just below. The manager starts after this
  // function returns, so the domain is in place before the first reconcile.
  if (Error err = addController(manager, "Node", common, out.node)) return err;
  if (Error err = addController(manager, "Endpoint", common, out.endpoint)) return err;
  // A Node or an Endpoint reads its DNS record, before the Provision makes it, in the domain the
  // Provision names it in.
  out.node->DNSDomain = *domain;
  out.endpoint->DNSDomain = *domain;
  if (Error err = addController(manager, "Instance", common, out.instance)) return err;
  if (Error err = addController(manager, "State", common, out.state)) return err;
  // The last registration's result is the result of the whole set-up.
  return addController(manager, "Operation", common, out.operation);
}

}  // namespace tessaly::cmd
