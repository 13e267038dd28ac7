/*
 * Checks the progress arithmetic on hand-built pass data, without running a reconciler. Each
 * calculator test starts from a Provision that passes hasInit() with one cluster, one node and one
 * endpoint entry, so the divisors are 2 for the element averages and 7 for the operations. Tests
 * then add objects and outcomes, or break one condition, and compare the partial scores before the
 * total, which shows where a wrong total comes from. The text rule is tested with plain values
 * first and then with calculated ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/service/provision_internal.h"

namespace tessaly::controllers::service {
namespace {

// Stands in for an operation with a fixed status, which can be made to report a read error as
// well.
class Outcome : public companion::ProvisionOperation {
 public:
  explicit Outcome(std::string status, bool unreadable = false)
      : status_(std::move(status)), unreadable_(unreadable) {}
  companion::OperationStatus Status() const override {
    companion::OperationStatus s;
    s.status = companion::ProvisionOperationStatus{status_};
    // The status stays set beside the error, so a test can show that the error wins over
    // "success".
    if (unreadable_) s.error = Error::New("cannot read");
    return s;
  }

 private:
  std::string status_;
  bool unreadable_;
};

void AddOutcomes(provisionStepData& d, const std::vector<std::string>& statuses) {
  for (const std::string& s : statuses) d.ops.push_back(std::make_unique<Outcome>(s));
}

// One cluster entry with one node entry and one endpoint entry, laid out by its definition.
provisionStepData LaidOut() {
  provisionStepData d;
  d.prv.uid = "p1";
  // Calculate() returns -1 without a status, before it looks at anything else.
  d.prv.status.emplace();
  auto& spec = d.prv.spec.emplace();
  v1::ClusterProvision entry;
  entry.name = "db";
  // An empty node entry is enough: hasInit() and the divisors look only at how many there are.
  entry.nodes.push_back(v1::NodeProvision{});
  v1::EndpointProvision ep;
  ep.name = "web";
  entry.endpoints.push_back(ep);
  spec.clusters.push_back(entry);
  auto& def = d.def.spec.emplace();
  v1::ClusterDefinition cdef;
  cdef.name = "db";
  v1::EndpointDefinition provided;
  provided.name = "web";
  cdef.provides.push_back(provided);
  def.clusters.push_back(cdef);
  return d;
}

// The name is fixed to "c1", and tests that hold this cluster use it as the key in d.clusters.
v1::Cluster ClusterIn(const std::string& phase) {
  v1::Cluster c;
  c.name = "c1";
  c.status.emplace().phase = v1::StatusPhase{phase};
  return c;
}

v1::Node NodeIn(const std::string& phase, const std::string& pod_phase, bool ready) {
  v1::Node n;
  auto& s = n.status.emplace();
  s.phase = v1::StatusPhase{phase};
  s.pod_phase = pod_phase;
  s.ready = ready;
  return n;
}

// Leaves addresses and backends empty, so the score is 50 for "ok" and 25 for any other phase.
v1::Endpoint EndpointIn(const std::string& phase) {
  v1::Endpoint e;
  e.status.emplace().phase = v1::StatusPhase{phase};
  return e;
}

TEST(ProvisionProgress, SetUpWithEveryElement) {
  provisionStepData d = LaidOut();
  d.ins.emplace().uid = "i1";
  d.cls[0].cluster = ClusterIn("ok");
  // clusters() walks this map, so a cluster set only in d.cls would not be counted and the score
  // would stay 0.
  d.clusters["c1"] = 0;
  d.cls[0].endpoints.push_back(EndpointIn("waiting"));
  d.cls[0].nodes.push_back(NodeIn("ok", "Running", true));
  AddOutcomes(d, {"success", "success", "waiting"});
  provisionProgress p(d);
  EXPECT_TRUE(p.hasInit());
  EXPECT_EQ(p.instance(), 100);
  EXPECT_EQ(p.clusters(), 100);
  EXPECT_EQ(p.endpoints(), 62);
  EXPECT_EQ(p.nodes(), 100);
  // Two successes and one waiting outcome: (100 + 100 + 100 + 33) / 7 = 47.
  EXPECT_EQ(p.ops(), 47);
  EXPECT_EQ(p.Calculate(), 72);
  applyProgressText(*d.prv.status, p.Calculate());
  EXPECT_EQ(d.prv.status->progress, "72%");
}

TEST(ProvisionProgress, TeardownCountsWhatIsGone) {
  provisionStepData d = LaidOut();
  // The timestamp sends Calculate() to teardown(), which is why the last two expectations agree.
  d.prv.deletion_timestamp.emplace(meta::v1::Time::Unix(1700000000));
  d.ins.emplace().uid = "i1";
  d.cls[0].cluster = ClusterIn("ok");
  d.clusters["c1"] = 0;
  d.cls[0].endpoints.push_back(v1::Endpoint{});  // gone: an entry without status
  d.cls[0].nodes.push_back(NodeIn("ok", "Running", true));
  AddOutcomes(d, {"success", "waiting"});
  provisionProgress p(d);
  EXPECT_EQ(p.endpoints(), 50);
  EXPECT_EQ(p.nodes(), 100);
  // The outcomes give 100 + 100 + 33 = 233. Two times one node entry less the one Node held adds
  // 200, and 433 / 7 = 61.
  EXPECT_EQ(p.ops(), 61);
  // Only the endpoint counts as partly gone: (100 - 50) / 4 = 12, then (12 + 4 * 61 + 100) / 6 =
  // 59.
  EXPECT_EQ(p.teardown(), 59);
  EXPECT_EQ(p.Calculate(), 59);
}

TEST(ProvisionProgress, ElementScores) {
  provisionStepData d = LaidOut();
  // The calculator is made once and sees later changes to d, as the step from 0 to 50 for the
  // instance shows.
  provisionProgress p(d);
  EXPECT_EQ(p.instance(), 0);
  d.ins.emplace();
  EXPECT_EQ(p.instance(), 50);
  EXPECT_EQ(p.clusters(), 0);  // no Cluster held
  EXPECT_EQ(p.cluster(nullptr), 0);
  v1::Cluster bare;
  EXPECT_EQ(p.cluster(&bare), 0);
  v1::Cluster waiting = ClusterIn("waiting");
  EXPECT_EQ(p.cluster(&waiting), 50);
  v1::Endpoint full = EndpointIn("ok");
  full.status->addresses.push_back(v1::EndpointAddress{});
  full.status->backends.push_back(v1::EndpointBackend{});
  EXPECT_EQ(p.endpoint(&full), 100);
  v1::Node pending = NodeIn("waiting", "Pending", false);
  EXPECT_EQ(p.node(&pending), 25);
  Outcome success("success"), none(""), other("whatever"), unreadable("success", true);
  EXPECT_EQ(p.op(&success), 100);
  EXPECT_EQ(p.op(&none), 16);
  // A readable status that is neither success nor none gets 200 / 6 = 33, whatever its text.
  EXPECT_EQ(p.op(&other), 33);
  EXPECT_EQ(p.op(&unreadable), 0);
  EXPECT_EQ(p.op(nullptr), 0);
  // an absent outcome counts, as 0
  d.ops.push_back(nullptr);
  EXPECT_EQ(p.ops(), 100 / 7);
}

TEST(ProvisionProgress, NothingToShowOrNotLaidOut) {
  {
    provisionStepData d = LaidOut();
    d.prv.status.reset();
    EXPECT_EQ(provisionProgress(d).Calculate(), -1);
  }
  {
    provisionStepData d = LaidOut();
    d.prv.status->init_complete = true;
    EXPECT_EQ(provisionProgress(d).Calculate(), -1);
  }
  // Each change breaks one condition of hasInit() and leaves the rest of the layout as it was.
  struct Case {
    std::string name;
    void (*change)(provisionStepData&);
  };
  const std::vector<Case> cases = {
      {"cluster entry without node entries",
       [](provisionStepData& d) { d.prv.spec->clusters[0]->nodes.clear(); }},
      {"null cluster entry", [](provisionStepData& d) { d.prv.spec->clusters[0] = std::nullopt; }},
      {"fewer entries than cluster definitions",
       [](provisionStepData& d) { d.def.spec->clusters.push_back(v1::ClusterDefinition{}); }},
      {"an endpoint entry missing",
       [](provisionStepData& d) { d.prv.spec->clusters[0]->endpoints.clear(); }},
      {"no definition spec", [](provisionStepData& d) { d.def.spec.reset(); }},
      {"no provision spec", [](provisionStepData& d) { d.prv.spec.reset(); }},
  };
  for (const Case& c : cases) {
    provisionStepData d = LaidOut();
    // A finished instance alone would lift the set-up score above 0, so the 0 expected below comes
    // from the hasInit() check.
    d.ins.emplace().uid = "i1";
    c.change(d);
    provisionProgress p(d);
    EXPECT_FALSE(p.hasInit()) << c.name;
    EXPECT_EQ(p.Calculate(), 0) << c.name;
    // The same calculator now takes the teardown path, which must be held at 0 too.
    d.prv.deletion_timestamp.emplace(meta::v1::Time::Unix(1));
    EXPECT_EQ(p.Calculate(), 0) << c.name;
  }
}

TEST(ProvisionProgress, TextRule) {
  struct Case {
    std::string before;
    int v;
    std::string after;
  };
  // The first three cases cover -1 on empty, finished and partial text; the last two show that any
  // other value replaces the text, even 0.
  const std::vector<Case> cases = {
      {"", -1, ""}, {"100%", -1, ""}, {"72%", -1, "100%"}, {"", 0, "0%"}, {"5%", 72, "72%"},
  };
  for (const Case& c : cases) {
    v1::ProvisionStatus s;
    s.progress = c.before;
    applyProgressText(s, c.v);
    EXPECT_EQ(s.progress, c.after) << c.before << " " << c.v;
  }
  // after completion a leftover text becomes "100%", then empty
  provisionStepData d = LaidOut();
  d.prv.status->init_complete = true;
  d.prv.status->progress = "72%";
  applyProgressText(*d.prv.status, provisionProgress(d).Calculate());
  EXPECT_EQ(d.prv.status->progress, "100%");
  applyProgressText(*d.prv.status, provisionProgress(d).Calculate());
  EXPECT_EQ(d.prv.status->progress, "");
}

}  // namespace
}  // namespace tessaly::controllers::service
