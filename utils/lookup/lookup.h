// Finding Definitions by reference: the lookuper interface, the ordered list of lookupers that the
// definition merger asks, and the lookuper over the cluster client.
//
// One KubernetesLookup over the manager's cached client is built at start-up and becomes the only
// entry of the merger's list; the list is only read afterwards, from every reconciler's worker.
#pragma once

#include <memory>
#include <vector>

#include "kube/client/client.h"

namespace tessaly::lookup {

// A source of Definitions.
class DefinitionLookuper {
 public:
  virtual ~DefinitionLookuper() = default;
};

// The lookupers, asked in list order.
using DefinitionLookupers = std::vector<std::shared_ptr<const DefinitionLookuper>>;

// Finds Definitions in the cluster through `Client` (the manager's client, which reads from the
// informer cache). `Client` is not owned and must outlive the lookuper.
class KubernetesLookup final : public DefinitionLookuper {
 public:
  explicit KubernetesLookup(kube::Client* client) : Client(client) {}

  kube::Client* Client = nullptr;
};

}  // namespace tessaly::lookup
