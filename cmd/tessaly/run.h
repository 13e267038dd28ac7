// The pieces of the run step that turn the settled options into a running controller manager, each
// with the failure text of its step, so that the step's edge cases can be tried in process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/settings/store.h"
#include "controllers/service/cluster.h"
#include "controllers/service/definition.h"
#include "controllers/service/endpoint.h"
#include "controllers/service/instance.h"
#include "controllers/service/node.h"
#include "controllers/service/operation.h"
#include "controllers/service/provision.h"
#include "controllers/service/state.h"
#include "kube/manager/manager.h"
#include "resolver/resolver.h"
#include "utils/error/error.h"
#include "utils/merge/merge.h"

namespace tessaly::cmd {

// Host and port of a "host:port" text, split at the last colon: "[::1]:80" gives the host "::1",
// ":9443" an empty host. No colon, a colon inside an unbracketed host, or stray brackets are an
// error ("address <a>: missing port in address", "... too many colons in address", ...).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// A decimal integer with an optional sign, as the whole text ("parsing \"x\": invalid syntax",
// "parsing \"x\": value out of range").
Result<int> parseInt(std::string_view text);

// The options whose values have a domain, checked before the run step does anything: the
// nameserver's protocol is one the DNS client dials, the port of `nameserver-port` lies in
// 1-65535, those of `metrics-address` and `health-address` in 0-65535 (port 0: the server binds
// a free port and logs it; the two addresses may also be "" or "0", which switch their server
// off), the port of `webhooks-address` is no larger than 65535 (0 or
// less: the manager's default port), and `requeue` is not negative. The error names the option,
// the value and what it may be ("invalid value \"x\" for --nameserver-proto: one of udp, ...").
// A value that does not convert at all is left to the step that reads it.
Error checkOptions(const settings::Store& store);

// Where the webhook server listens.
struct WebhookAddress {
  std::string host;  // empty: all interfaces
  int port = 0;      // 0 or less: the manager's default port
};

// Steps 1 and 2: the option `webhooks-address` split ("unable to split host:port: %w") and its port
// converted ("unable to convert port to int: %w").
Result<WebhookAddress> webhookAddress(const settings::Store& store);

// Step 3: KUBECONFIG set to the option `kubeconfig`, also when it is empty ("unable to set
// kubeconfig env: %w").
Error exportKubeconfig(const settings::Store& store);

// Step 6's settings of the manager: the process logger, leader election under the lock
// "leaderelection-<command name>" in the namespace of the process's service account, the metrics
// and health addresses, the webhook server's host, port and certificate directory, and `metrics`;
// for test tooling, the lease duration, renew deadline and retry period from
// $TESSALY_LEASE_DURATION, $TESSALY_RENEW_DEADLINE and $TESSALY_RETRY_PERIOD when set ("4s"). With
// leader election on and no namespace file (not in a cluster) the namespace stays empty, which the
// manager refuses. A value that does not convert, or a namespace file that cannot be read, is
// "unable to start manager: %w".
Result<kube::Options> managerOptions(const settings::Store& store, std::string_view command_name,
                                     const WebhookAddress& webhook, const log::Logger& logger,
                                     std::shared_ptr<kube::Metrics> metrics);
// The label keys the manager's cache indexes its objects by, one for each key that a reconciler's
// list or watch mapper selects by (a list by any other key looks at every object of its kind):
// the UIDs of the Provision, the Cluster, the Instance, the Node, the Endpoint, the Definition and
// the operator Instance, which the objects made for them carry, the name of a Provision that an
// Operation is for, the spec name of a Definition and its Settings, and the keys that name a
// shared dependency or an included Definition by its UID. (Each indexed label costs memory per
// cached object that carries it.)
std::vector<std::string> IndexedLabels();
// Whether the cache keeps an object of a projected kind whole: it carries a label of one of the
// system's domains ("service.qel.vorn/...", "dns.service.qel.vorn/...", "serviceflag.qel.vorn/...",
// ...) or an owner of the service.qel.vorn group. The objects made for the system's resources,
// their pods and Services with their Endpoints carry one; other controllers' objects do not.
bool keptWhole(const meta::v1::ObjectMeta& meta);
// What the manager's cache keeps of the core kinds a cluster holds many of that other controllers
// own (Pods, ConfigMaps, Services, Endpoints): the objects keptWhole accepts whole, the others as
// a projection with what the reconcilers read of them (of Pods: the phase, IP and conditions;
// of the others: nothing but their identity, labels and owners). None is listed with a label
// selector: topology's global scope lists pods by flag labels alone, and the owned ConfigMaps are
// read by name.
std::map<kube::GroupVersionKind, kube::KindCache> CachedKinds();

// The objects the manager runs, which must outlive it.
struct Controllers {
  std::shared_ptr<const merge::Definition> merger;
  std::unique_ptr<controllers::service::DefinitionReconciler> definition;
  std::unique_ptr<controllers::service::ProvisionReconciler> provision;
  std::unique_ptr<controllers::service::ClusterReconciler> cluster;
  std::unique_ptr<controllers::service::NodeReconciler> node;
  std::unique_ptr<controllers::service::EndpointReconciler> endpoint;
  std::unique_ptr<controllers::service::InstanceReconciler> instance;
  std::unique_ptr<controllers::service::StateReconciler> state;
  std::unique_ptr<controllers::service::OperationReconciler> operation;
};

// Steps 7 to 11 on a created manager: the Definition webhook when `webhooks-enabled` ("unable to
// create webhook Definition: %w"), ValidationEnabled from `validation-enabled` either way, the
// shared merger over one KubernetesLookup with the manager's client, the readiness check "ping"
// ("unable to add ping to ready health probe: %w"), and the eight reconcilers in order, each
// built with the manager's client and scheme, `logger` with `controller` = its kind, `requeue`
// and `dry-run` (the Provision reconciler also with `domain` as the store holds it now, the Cluster
// reconciler with `dns`), then set up ("unable to create controller <kind>: %w"; the ones after a
// failing one are not built).
Error setupControllers(const settings::Store& store, kube::Manager& manager,
                       const log::Logger& logger, std::shared_ptr<resolver::Resolver> dns,
                       Controllers& out);

}  // namespace tessaly::cmd
