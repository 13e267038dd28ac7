// The progress of a Provision's set-up and teardown, from what the pass found and did. Integer
// arithmetic throughout; every division truncates.
#include <string>

#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_internal.h"

namespace tessaly::controllers::service {

namespace {

// The counts of the Provision's entries: k clusters, n nodes, q endpoints.
struct Counts {
  int k = 0, n = 0, q = 0;
};

// A Provision without a spec gives zero counts. A null cluster entry still counts in k but adds no
// nodes or endpoints.
Counts CountEntries(const v1::Provision& prv) {
  Counts c;
  if (!prv.spec) return c;
  c.k = static_cast<int>(prv.spec->clusters.size());
  for (const auto& entry : prv.spec->clusters) {
    if (!entry) continue;
    c.n += static_cast<int>(entry->nodes.size());
    c.q += static_cast<int>(entry->endpoints.size());
  }
  return c;
}

// Counts the Node objects the pass holds, where Counts::n counts node entries of the spec; ops()
// needs both.
int NodesHeld(const provisionStepData& d) {
  int m = 0;
  for (const auto& [key, work] : d.cls) m += static_cast<int>(work.nodes.size());
  return m;
}

}  // namespace

int provisionProgress::Calculate() const {
  if (!d_.prv.status) return -1;
  // Deletion is tested before init_complete, so a Provision that finished its set-up still reports
  // its teardown. A result of -1 means there is no percentage to show.
  if (beingDeleted(d_.prv)) return teardown();
  if (d_.prv.status->init_complete) return -1;
  return setup();
}

// Gates setup() and teardown(), which return 0 until this holds. Only numbers are compared, never
// names.
bool provisionProgress::hasInit() const {
  if (!d_.prv.spec || !d_.def.spec) return false;
  const auto& entries = d_.prv.spec->clusters;
  const auto& defs = d_.def.spec->clusters;
  if (entries.size() != defs.size()) return false;
  for (const auto& entry : entries) {
    if (!entry || entry->nodes.empty()) return false;
  }
  std::size_t provided = 0;
  for (const auto& def : defs) {
    if (def) provided += def->provides.size();
  }
  return static_cast<std::size_t>(CountEntries(d_.prv).q) == provided;
}

int provisionProgress::instance() const {
  if (!d_.ins) return 0;
  return d_.ins->uid.empty() ? 50 : 100;
}

int provisionProgress::cluster(const v1::Cluster* cluster) const {
  if (cluster == nullptr || !cluster->status) return 0;
  return cluster->status->phase == v1::StatusPhaseOk ? 100 : 50;
}

int provisionProgress::clusters() const {
  // Without this, holding no cluster would still score 100 / (k + 1).
  if (d_.clusters.empty()) return 0;
  int sum = 100;
  for (const auto& [name, key] : d_.clusters) sum += cluster(d_.ClusterNamed(name));
  return sum / (CountEntries(d_.prv).k + 1);
}

int provisionProgress::endpoint(const v1::Endpoint* endpoint) const {
  if (endpoint == nullptr || !endpoint->status) return 0;
  const auto& s = *endpoint->status;
  int quarters = s.phase == v1::StatusPhaseOk ? 2 : 1;
  if (!s.addresses.empty()) ++quarters;
  if (!s.backends.empty()) ++quarters;
  return 25 * quarters;
}

int provisionProgress::endpoints() const {
  // The starting 100 is one finished share, matched by the + 1 in the divisor, which also keeps
  // that above zero. One entry whose endpoint scores 25 gives 125 / 2 = 62.
  int sum = 100;
  for (const auto& [key, work] : d_.cls) {
    for (const v1::Endpoint& ep : work.endpoints) sum += endpoint(&ep);
  }
  return sum / (CountEntries(d_.prv).q + 1);
}

int provisionProgress::node(const v1::Node* node) const {
  if (node == nullptr || !node->status) return 0;
  const auto& s = *node->status;
  int quarters = s.phase == v1::StatusPhaseOk ? 2 : 1;
  if (s.pod_phase == "Running") ++quarters;
  if (s.ready) ++quarters;
  return 25 * quarters;
}

int provisionProgress::nodes() const {
  int sum = 100;
  for (const auto& [key, work] : d_.cls) {
    for (const v1::Node& n : work.nodes) sum += node(&n);
  }
  return sum / (CountEntries(d_.prv).n + 1);
}

int provisionProgress::op(const companion::ProvisionOperation* outcome) const {
  if (outcome == nullptr) return 0;
  const companion::OperationStatus s = outcome->Status();
  // Tested first, so an outcome that cannot be read scores 0 even if its status says success.
  if (s.error) return 0;
  if (s.status == companion::ProvisionOperationStatusSuccess) return 600 / 6;
  if (s.status == companion::ProvisionOperationStatusNone) return 100 / 6;
  return 200 / 6;
}

int provisionProgress::ops() const {
  const int n = CountEntries(d_.prv).n;
  int sum = 100;
  for (const auto& outcome : d_.ops) sum += op(outcome.get());
  // Each Node still held takes away 200, as much as two successful outcomes add. With n = 1 this
  // adds 200 while one Node is held and 400 once it is gone.
  if (beingDeleted(d_.prv)) sum += (2 * n - NodesHeld(d_)) * 200;
  return sum / (4 * n + 3);
}

int provisionProgress::setup() const {
  if (!hasInit()) return 0;
  // ops() weighs four of the nine shares and the last 100 is constant: 100 + 100 + 62 + 100 + 4 *
  // 47 + 100 = 650, and 650 / 9 = 72.
  return (instance() + clusters() + endpoints() + nodes() + 4 * ops() + 100) / 9;
}

int provisionProgress::teardown() const {
  if (!hasInit()) return 0;
  // Scores are inverted, so what is gone counts. Each quarter truncates on its own: an endpoints()
  // of 50 gives 12.
  const int t = (100 - instance()) / 4 + (100 - clusters()) / 4 + (100 - endpoints()) / 4 +
                (100 - nodes()) / 4;
  return (t + 4 * ops() + 100) / 6;
}

// With -1, a leftover percentage needs two calls to go: the first turns it into "100%", the second
// clears it.
void applyProgressText(v1::ProvisionStatus& status, int v) {
  if (v == -1) {
    if (status.progress == "100%") {
      status.progress.clear();
    } else if (!status.progress.empty()) {
      status.progress = "100%";
    }
    return;
  }
  status.progress = std::to_string(v) + "%";
}

}  // namespace tessaly::controllers::service
