// Passes of the Provision reconciler over the in-memory API: labels, legacy operations, the
// Definition and its Settings, the pinned reference and finalizer, the Instance and Config, the
// entries of the layout, settings validation and resolution (the resolvers on their own are in
// provision_resolve_test.cpp).
#include "controllers/service/provision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/environment.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_internal.h"
#include "controllers/service/provision_settings.h"
#include "kube/apistore/store.h"
#include "utils/lookup/lookup.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {
namespace {

using kube::testing::Injection;
using kube::testing::Verb;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The Definition most tests share. Its setting `size` is required and comes from the user, so a
// Provision needs settings such as {"size":2} to get through, while `token` comes from the uid and
// needs no input. Its single cluster asks for 3 nodes at first and provides two endpoints. Several
// tests compare the name "app" and version "1.0.0" literally.
constexpr const char* kAppSpec = R"({"name":"app","version":"1.0.0",
  "settings":[{"name":"size","from":["user"],"required":true,"schema":{"type":"integer","minimum":1}},
              {"name":"token","from":["uid"],"schema":{"type":"string"}}],
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"web","sizing":{"initial":3,"minimum":1,"maximum":5},
    "provides":[{"name":"web","network":"direct","servicespec":{"ports":[{"port":80}]}},
                {"name":"admin","network":"direct","servicespec":{"ports":[{"port":81}]}}]}]})";

using LabelMap = std::map<std::string, std::string>;
const std::string kDone = "ok:";  // phase "ok", no reason: the pass ran to its end

// Runs the Definition and Provision reconcilers by hand over one in-memory store. A test usually
// calls ReadyDefinition, then PutProvision, then Pass or Quiet, and judges what is stored
// afterwards. What one pass leaves for the next goes through the store, because each pass gets a
// new reconciler.
class ProvisionReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  // The order of the scheme calls matters: ServeScheme serves the kinds registered up to that
  // point, so the legacy kind added after it is known to the client's scheme but not served. A
  // test that needs it served calls ServeScheme again.
  void SetUp() override {
    // A failed ASSERT in the base SetUp only returns from that function. The wrapper stops this
    // one too, so that nothing below works on a half-built store.
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    ASSERT_FALSE(kubefed::v1alpha1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    // The process registers the legacy kind; the API server does not serve it (but in one test).
    ASSERT_FALSE(qel::v1alpha1::AddToScheme(scheme_));
    // common_ holds plain pointers to the fixture's own client and scheme, which live as long as
    // the test. Both reconcilers take it as an argument, so a field a test changes here counts for
    // the reconcilers built afterwards.
    common_.Client = &client_;
    common_.Log = log_.With("controller", "Provision");
    common_.Scheme = &scheme_;
    common_.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    // The merger is filled in while it can still be changed, and then kept as a shared pointer to
    // const, which the Definition and Provision reconcilers both use.
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&client_)};
    merger_ = merger;
  }

  // A Definition made ready (with its Settings object) by the Definition reconciler.
  v1::Definition ReadyDefinition(std::string_view spec_json = kAppSpec,
                                 const std::string& name = "app-1",
                                 const std::string& ns = "vendor") {
    // Stores the Definition, runs one pass of its reconciler and reads it back. It uses EXPECT and
    // not ASSERT because gtest's ASSERT macros cannot be used in a function that returns a value,
    // so after a failure the caller still gets an object.
    v1::Definition def;
    def.name = name;
    def.namespace_ = ns;
    Error err = record::json::Unmarshal(spec_json, def.spec.emplace());
    EXPECT_FALSE(err) << err.Message();
    Put(def);
    DefinitionReconciler r(common_, merger_);
    auto result = r.Reconcile({ns, name}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    // Read again because the pass wrote its status to the store and not to this local copy.
    // Callers also take the uid for the expected labels from what is returned here.
    def = Stored<v1::Definition>(name, ns);
    EXPECT_EQ(def.status ? def.status->phase.str() : "", "ready")
        << (def.status ? def.status->reason : "");
    return def;
  }

  // Stores a Provision that names its Definition by vendor and name but leaves the version open
  // for the pass to pin. An empty settings string leaves the field unset, which differs from
  // passing "{}". The object returned carries the uid that label and owner checks need.
  v1::Provision PutProvision(const std::string& settings = R"({"size":2})",
                             const std::string& name = "prov", const std::string& ns = "shop-prod",
                             const std::string& vendor = "vendor") {
    v1::Provision prv;
    prv.name = name;
    prv.namespace_ = ns;
    auto& spec = prv.spec.emplace();
    spec.vendor = vendor;
    spec.name = "app";
    if (!settings.empty()) spec.settings = v1::RawJson(std::string_view(settings));
    return Put(prv);
  }

  // Runs a single pass with a reconciler built for it, so repeated calls behave like a process
  // that has just restarted. The result is returned unjudged, for tests that expect an error or
  // look at the requeue time themselves.
  Result<kube::ReconcileResult> Pass(const std::string& name = "prov",
                                     const std::string& ns = "shop-prod") {
    ProvisionReconciler r(common_, "example.org", merger_);
    r.ElementLabelWait = {};   // no Node or Endpoint reconciler runs here to take the labels off
    r.RecordTargetsWait = {};  // nor to show the addresses a DNS record waits for
    return r.Reconcile({ns, name}, {});
  }
  // A pass that ends without an error for the manager; the stored Provision after it. A pass that
  // ran to its end comes again after the requeue period, one that stopped does not.
  v1::Provision Quiet(const std::string& name = "prov", const std::string& ns = "shop-prod") {
    auto r = Pass(name, ns);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    v1::Provision stored = Stored<v1::Provision>(name, ns);
    // The guard is needed because the EXPECT above does not stop the function, and a failed result
    // has no requeue_after to read. With phase "ok" the expected value is the 5 minutes set in
    // SetUp, with any other phase it is zero.
    if (r) EXPECT_EQ(r->requeue_after, Phase(stored) == "ok" ? common_.Requeue : 0s);
    return stored;
  }
  // A missing status reads as an empty string, here and in the two helpers below, so a Provision
  // that was never judged fails a comparison and does not crash the test.
  static std::string Phase(const v1::Provision& p) { return p.status ? p.status->phase.str() : ""; }
  static std::string Reason(const v1::Provision& p) { return p.status ? p.status->reason : ""; }
  // "phase:reason" of the status.
  static std::string Outcome(const v1::Provision& p) {
    // The colon stays when the reason is empty. A finished pass therefore gives "ok:", and a
    // leftover reason beside phase "ok" makes the comparison with kDone fail.
    return p.status ? p.status->phase.str() + ":" + p.status->reason : "";
  }

  // Lists one namespace through the client, so a test can count Instances without knowing their
  // generated names.
  std::vector<v1::Instance> Instances(const std::string& ns = "shop-prod") {
    v1::InstanceList list;
    kube::ListOptions options;
    options.namespace_ = ns;
    EXPECT_FALSE(client_.List(list, options));
    return list.items;
  }

  reconciler::CommonReconciler common_;
  std::shared_ptr<const merge::Definition> merger_;
};

// Takes one Provision through three passes: the first builds everything, the second settles the
// element labels, and the third has to be free of writes. That last check guards against a
// reconciler that keeps updating objects which are already right.
TEST_F(ProvisionReconcilerTest, ANewProvisionIsLaidOutAndReachesOk) {
  const v1::Definition def = ReadyDefinition();
  const v1::Provision created = PutProvision();
  const v1::Provision prv = Quiet();

  EXPECT_EQ(Outcome(prv), kDone);
  EXPECT_TRUE(prv.status->init_complete);
  // the reference is pinned, labels and finalizer set
  EXPECT_EQ(prv.spec->vendor, "vendor");
  EXPECT_EQ(prv.spec->name, "app");
  EXPECT_EQ(prv.spec->version, "1.0.0");
  // The whole map is compared, so an additional label fails the test as much as a missing one. The
  // same six labels are expected on the Provision, the Instance and the Config. Two of them are
  // uids, taken from the stored objects.
  const std::map<std::string, std::string> labels = {
      {v1::LabelProvision, created.uid}, {v1::LabelProvisionName, "prov"},
      {v1::LabelDefinition, def.uid},    {v1::LabelDefinitionVendor, "vendor"},
      {v1::LabelDefinitionName, "app"},  {v1::LabelDefinitionVersion, "1.0.0"}};
  EXPECT_EQ(LabelMap(prv.labels), labels);
  EXPECT_EQ(std::vector<std::string>(prv.finalizers), std::vector<std::string>{FinalizerProvision});

  // one Instance, its name generated from the definition's, owned by the Provision
  const std::vector<v1::Instance> instances = Instances();
  ASSERT_EQ(instances.size(), 1u);
  const v1::Instance& ins = instances[0];
  EXPECT_TRUE(ins.name.starts_with("app-")) << ins.name;
  // spec.actual is how a later pass finds the Instance again, since its name is generated. The
  // Config is stored under the same name, which is why it can be read with ins.name further down.
  EXPECT_EQ(prv.spec->actual, ins.name);
  EXPECT_EQ(LabelMap(ins.labels), labels);
  ASSERT_EQ(ins.owner_references.size(), 1u);
  EXPECT_EQ(ins.owner_references[0].uid, created.uid);
  // The controller flag is optional in an owner reference. An unset flag counts as false here and
  // fails the check.
  EXPECT_TRUE(ins.owner_references[0].controller.value_or(false));

  // the Config, written by the last step
  const v1::Config cnf = Stored<v1::Config>(ins.name, "shop-prod");
  ASSERT_TRUE(cnf.data.has_value());
  EXPECT_EQ(cnf.data->mode, "replace");
  EXPECT_EQ(cnf.data->actual, ins.name);
  EXPECT_EQ(LabelMap(cnf.labels), labels);
  ASSERT_EQ(cnf.owner_references.size(), 1u);
  EXPECT_EQ(cnf.owner_references[0].uid, created.uid);

  // set-up is complete: no progress shown
  EXPECT_EQ(prv.status->progress, "");

  // the next pass reads the Cluster, Endpoints and DNS record objects by their recorded names and
  // takes their element labels off; a further pass sends nothing
  EXPECT_EQ(Outcome(Quiet()), kDone);
  // Cleared only after the second pass, whose label changes are expected, so that the record holds
  // the writes of the third pass alone.
  store_.ClearWrites();
  const v1::Provision again = Quiet();
  // Each write is reported as its own failure with verb, kind and name, which tells a maintainer
  // which object is not stable. A bare check for an empty list would not.
  for (const auto& w : store_.Writes()) {
    ADD_FAILURE() << "write " << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }
  EXPECT_EQ(Outcome(again), kDone);
  EXPECT_EQ(Instances().size(), 1u);
}

// Calls stepInitialize directly on hand-made step data, without a stored object, and compares the
// resulting Provision spec as JSON. The array order in the expected texts is therefore part of
// what is checked.
TEST_F(ProvisionReconcilerTest, TheLayoutFollowsTheDefinition) {
  ProvisionReconciler r(common_, "example.org", merger_);
  auto layout = [&](const std::string& prv_spec) {
    provisionStepData d;
    // The null entries among the clusters and in `provides` are deliberate: they must be passed
    // over, giving neither an entry in the layout nor a crash.
    Error err = record::json::Unmarshal(R"({"name":"app","version":"1",
      "clusters":[{"name":"web","sizing":{"initial":3},
                   "provides":[{"name":"web"},{"name":"admin"},null]},null],
      "dependencies":{"db":{"name":"db"}}})",
                                        d.def.spec.emplace());
    EXPECT_FALSE(err) << err.Message();
    err = record::json::Unmarshal(prv_spec, d.prv.spec.emplace());
    EXPECT_FALSE(err) << err.Message();
    err = r.stepInitialize({}, d);
    // An error comes back as its text in place of the JSON, so one helper serves both the layouts
    // and the refusals below.
    if (err) return err.Message();
    auto out = record::json::Marshal(*d.prv.spec);
    return out ? *out : out.error().Message();
  };
  // From an empty spec, initial 3 becomes three empty node entries, the two named provides become
  // two endpoint entries in their order, and the dependency `db` becomes an empty object under its
  // key.
  EXPECT_EQ(layout("{}"),
            R"({"clusters":[{"name":"web","nodes":[{},{},{}],)"
            R"("endpoints":[{"name":"web"},{"name":"admin"}]}],"dependencies":{"db":{}}})");
  // a cluster entry the user wrote with one node entry keeps it; a further endpoint entry stays
  EXPECT_EQ(
      layout(R"({"clusters":[{"name":"web","nodes":[{"minion":"m"}],"endpoints":[{"name":"old"}]}],
                       "dependencies":{"db":null}})"),
      R"({"clusters":[{"name":"web","nodes":[{"minion":"m"}],)"
      R"("endpoints":[{"name":"old"},{"name":"web"},{"name":"admin"}]}],"dependencies":{"db":{}}})");
  // A cluster entry the definition does not know is refused, not dropped, so a misspelt name
  // reaches the user in the message.
  EXPECT_EQ(layout(R"({"clusters":[{"name":"cache"}]})"),
            "definition is not ready: definition not found for cluster cache");
  // A null cluster entry is treated as one with an empty name. No cluster matches it, and the
  // message ends in a space where the name would stand.
  EXPECT_EQ(layout(R"({"clusters":[null]})"),
            "definition is not ready: definition not found for cluster ");
}

TEST_F(ProvisionReconcilerTest, WhileDeletingWithoutItsFinalizerAPassChangesNothing) {
  ReadyDefinition();
  // Another party's finalizer keeps it; the teardown removed ours already. Its settings break
  // the schema.
  v1::Provision p;
  p.name = "prov";
  p.namespace_ = "shop-prod";
  // With a finalizer present, Delete sets only the deletion timestamp and the object stays in the
  // store. Without one it would be gone, and the pass would have nothing to look at.
  p.finalizers = {"other.example/keep"};
  auto& spec = p.spec.emplace();
  spec.vendor = "vendor";
  spec.name = "app";
  spec.actual = "app-gone";  // the recorded Instance no longer exists
  spec.settings = v1::RawJson(std::string_view(R"({"size":"big"})"));
  p = Put(p);
  ASSERT_FALSE(client_.Delete(p));
  const v1::Provision deleting = Stored<v1::Provision>("prov", "shop-prod");
  ASSERT_TRUE(deleting.deletion_timestamp.has_value());

  // Torn down once already: the pass ends at once, writes nothing and does not come again.
  store_.ClearWrites();
  auto result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 0ns);
  EXPECT_TRUE(store_.Writes().empty());
  const v1::Provision prv = Stored<v1::Provision>("prov", "shop-prod");
  // An unchanged resource version shows that the stored object was not touched, and the missing
  // status shows that neither the bad settings nor the lost Instance was judged.
  EXPECT_EQ(prv.resource_version, deleting.resource_version);
  EXPECT_FALSE(prv.status.has_value());
  EXPECT_EQ(std::vector<std::string>(prv.finalizers),
            std::vector<std::string>{"other.example/keep"});
  EXPECT_TRUE(Instances().empty());
}

TEST_F(ProvisionReconcilerTest, ADryRunCreatesNothingAndPreparesTheInstanceAgain) {
  ReadyDefinition();
  PutProvision();
  // Set after ReadyDefinition, because the Definition reconciler is given the same common_ and
  // would see the flag too.
  common_.DryRun = true;
  store_.ClearWrites();
  // Two passes, because the first one stores nothing: the second finds spec.actual still empty and
  // has to prepare the Instance from the start, again without an error.
  for (int pass = 0; pass < 2; ++pass) {
    auto r = Pass();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  EXPECT_TRUE(store_.Writes().empty());
  EXPECT_TRUE(Instances().empty());
  EXPECT_EQ(Stored<v1::Provision>("prov", "shop-prod").spec->actual, "");
}

// No Provision is stored at all. A request can outlive its object, so this counts as a finished
// pass with no error, no requeue and no write.
TEST_F(ProvisionReconcilerTest, APassOverADeletedProvisionEndsQuietly) {
  auto r = Pass("gone");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->requeue_after, 0s);
  EXPECT_TRUE(store_.Writes().empty());
}

TEST_F(ProvisionReconcilerTest, NoVendorMeansTheProvisionsNamespaceAndNoVersionTheNewest) {
  // The Definition has to be in the Provision's own namespace, as that is what an empty vendor
  // stands for. The pass then writes both the vendor and the version it found into the spec.
  ReadyDefinition(kAppSpec, "app-1", "shop");
  v1::Provision p;
  p.name = "prov";
  p.namespace_ = "shop";
  p.spec.emplace().name = "app";
  p.spec->settings = v1::RawJson(std::string_view(R"({"size":1})"));
  Put(p);
  const v1::Provision prv = Quiet("prov", "shop");
  EXPECT_EQ(Outcome(prv), kDone);
  EXPECT_EQ(prv.spec->vendor, "shop");
  EXPECT_EQ(prv.spec->version, "1.0.0");
}

// A table of passes that stop early, each judged by the stored phase and reason. Case i has its
// own namespaces, vendor-i and shop-i, so the objects of one case cannot affect another.
TEST_F(ProvisionReconcilerTest, StatusTextsOfTheEarlySteps) {
  using Arrange = std::function<void(const std::string& vendor, const std::string& ns)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string settings;
    std::string phase, reason;
  };
  const Arrange ready = [this](const std::string& vendor, const std::string&) {
    ReadyDefinition(kAppSpec, "app-1", vendor);
  };
  const std::vector<Case> cases = {
      {"definition not ready",
       [this](const std::string& vendor, const std::string&) {
         // Phase "ok" is not enough for a Definition to be used, it has to be "ready". The
         // expected text contains "vendor-0", so this case must stay first in the table. Nothing
         // follows the "@" because the Provision names no version.
         v1::Definition def = ReadyDefinition(kAppSpec, "app-1", vendor);
         def.status->phase = v1::StatusPhaseOk;
         ASSERT_FALSE(client_.UpdateStatus(def));
       },
       R"({"size":2})", "error",
       "can't use definition reference: vendor-0/app@: definition is not ready"},
      {"settings in an older layout",
       [this](const std::string& vendor, const std::string&) {
         ReadyDefinition(kAppSpec, "app-1", vendor);
         // The Settings object has the Definition's name and namespace. An annotation with another
         // layout version makes the pass wait, with phase "waiting" and not "error".
         v1::Settings set = Stored<v1::Settings>("app-1", vendor);
         set.annotations[v1::AnnotationSettingsVersion] = "v1.2.7";
         ASSERT_FALSE(client_.Update(set));
       },
       R"({"size":2})", "waiting", "definition settings are not updated yet"},
      {"user settings of the wrong type", ready, R"({"size":"big","extra":1})", "error",
       "provision settings not valid: .spec.settings.extra: is not allowed here, "
       ".spec.settings.size: expected integer, found string"},
      // the migration of the older layout is the first to look at them
      {"user settings that are no object", ready, "[1]", "error",
       "Cannot index array with string \"clusters\""},
      {"a required setting without value",
       [this](const std::string& vendor, const std::string&) {
         // the root schema asks nothing of `size`, so validation passes and resolution fails
         ReadyDefinition(R"({"name":"app","version":"1.0.0",
           "settings":[{"name":"size","from":["env","user"],"required":true,"schema":{"type":"integer"}}],
           "podspec":{"containers":[{"name":"m","image":"i"}]},
           "clusters":[{"name":"web","sizing":{"initial":1,"minimum":1,"maximum":1}}]})",
                         "app-1", vendor);
       },
       R"({})", "error",
       "unable to resolve instance settings: setting size is required but no setting source "
       "[env user] has set it"},
      {"cluster entry of no cluster definition",
       [this](const std::string& vendor, const std::string& ns) {
         ReadyDefinition(kAppSpec, "app-1", vendor);
         // Relies on the Provision being stored already, which is why the loop calls PutProvision
         // before arrange.
         v1::Provision p = Stored<v1::Provision>("prov", ns);
         v1::ClusterProvision extra;
         extra.name = "cache";
         p.spec->clusters.push_back(extra);
         ASSERT_FALSE(client_.Update(p));
       },
       R"({"size":2})", "error", "definition is not ready: definition not found for cluster cache"},
      {"a huge initial size",
       [this](const std::string& vendor, const std::string&) {
         // 4000000000 is above the largest signed 32-bit number, 2147483647, so the text also
         // shows that the value is read and compared without wrapping to a negative one that would
         // pass the limit.
         ReadyDefinition(R"({"name":"app","version":"1.0.0",
           "podspec":{"containers":[{"name":"m","image":"i"}]},
           "clusters":[{"name":"web","sizing":{"initial":4000000000,"minimum":1,"maximum":4000000000}}]})",
                         "app-1", vendor);
       },
       R"({"size":2})", "error",
       "cluster web: sizing initial 4000000000 exceeds the limit of 1000 node entries"},
      {"a definition of more clusters than the bound",
       [this](const std::string& vendor, const std::string&) {
         std::string clusters;
         // The loop includes kMaxClusters itself, so with a bound of 100 it makes the clusters c0
         // to c100, which are 101 and just one too many.
         for (std::size_t k = 0; k <= kMaxClusters; ++k) {
           if (k > 0) clusters += ",";
           clusters += R"({"name":"c)" + std::to_string(k) +
                       R"(","sizing":{"initial":1,"minimum":1,"maximum":1}})";
         }
         ReadyDefinition(R"({"name":"app","version":"1.0.0",
           "podspec":{"containers":[{"name":"m","image":"i"}]},"clusters":[)" +
                             clusters + "]}",
                         "app-1", vendor);
       },
       R"({})", "error", "101 cluster entries exceed the limit of 100 cluster entries"},
      {"a provision of more cluster entries than the bound",
       [this](const std::string& vendor, const std::string& ns) {
         ReadyDefinition(kAppSpec, "app-1", vendor);
         v1::Provision p = Stored<v1::Provision>("prov", ns);
         for (std::size_t k = 0; k <= kMaxClusters; ++k) {
           v1::ClusterProvision extra;
           // All 101 entries have the same name, which the definition does know. The entries are
           // thus counted as written, without merging duplicates, and the error is about their
           // number and not about an unknown cluster.
           extra.name = "web";
           p.spec->clusters.push_back(extra);
         }
         ASSERT_FALSE(client_.Update(p));
       },
       R"({"size":2})", "error", "101 cluster entries exceed the limit of 100 cluster entries"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string vendor = "vendor-" + std::to_string(i);
    const std::string ns = "shop-" + std::to_string(i);
    PutProvision(c.settings, "prov", ns, vendor);
    c.arrange(vendor, ns);
    // An ASSERT inside an arrange function leaves only that function. This check ends the test
    // before a pass runs over a case that was only half set up.
    if (HasFatalFailure()) return;
    (void)Pass("prov", ns);
    const v1::Provision prv = Stored<v1::Provision>("prov", ns);
    EXPECT_EQ(Phase(prv), c.phase);
    EXPECT_EQ(Reason(prv), c.reason);
  }
}

TEST_F(ProvisionReconcilerTest, LegacyOperationsRefuseEveryPass) {
  // The second call serves the legacy kind as well, which SetUp registered after its own call.
  // Without it the Operation below could not be stored.
  ASSERT_FALSE(store_.ServeScheme(scheme_));
  ReadyDefinition();
  const v1::Provision created = PutProvision();
  qel::v1alpha1::Operation legacy;
  legacy.name = "old";
  legacy.namespace_ = "shop-prod";
  // The label with the Provision's uid is what ties an Operation to it. The second half of the
  // test stores one with a different uid in the same namespace, and the pass goes through.
  legacy.labels = {{v1::LabelProvision, created.uid}};
  Put(legacy);
  auto r = Pass();
  ASSERT_TRUE(r.has_value()) << r.error().Message();  // permanent: not retried
  const v1::Provision prv = Stored<v1::Provision>("prov", "shop-prod");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv), "legacy operations detected, migration required");
  EXPECT_TRUE(Instances().empty());
  // one of another Provision does not count
  ASSERT_FALSE(client_.Delete(legacy));
  // Starts from a blank object, so that no field the server set on the deleted Operation, such as
  // its uid or resource version, goes into the new one.
  legacy = qel::v1alpha1::Operation{};
  legacy.name = "other";
  legacy.namespace_ = "shop-prod";
  legacy.labels = {{v1::LabelProvision, "another-uid"}};
  Put(legacy);
  EXPECT_EQ(Outcome(Quiet()), kDone);
}

TEST_F(ProvisionReconcilerTest, OperatorLabelsAndTheLabelsTheServerRefuses) {
  // The flag `zones` has a list as its value. The list ["b","a"] becomes the label text "a b",
  // sorted and joined by a space, and a space is not allowed in a label value, so the whole pass
  // is refused.
  const std::string op_spec = R"({"name":"app","version":"1.0.0",
    "podspec":{"containers":[{"name":"m","image":"i"}]},
    "clusters":[{"name":"web","sizing":{"initial":1,"minimum":1,"maximum":1}}],
    "operator":{"version":"1","flags":[{"key":"tier","value":"gold"},{"key":"zones","value":["b","a"]}]}})";
  ReadyDefinition(op_spec);
  PutProvision("");
  auto r = Pass();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  v1::Provision prv = Stored<v1::Provision>("prov", "shop-prod");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv),
            "invalid value \"a b\" of label serviceflag.qel.vorn/zones: a valid label must be an "
            "empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
            "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', "
            "regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')");
  EXPECT_TRUE(prv.labels.empty());  // nothing written
  EXPECT_TRUE(prv.finalizers.empty());

  // With values the server takes, the Provision carries the operator labels.
  ReadyDefinition(R"({"name":"app","version":"1.0.0",
    "podspec":{"containers":[{"name":"m","image":"i"}]},
    "clusters":[{"name":"web","sizing":{"initial":1,"minimum":1,"maximum":1}}],
    "operator":{"version":"1","flags":[{"key":"tier","value":"gold"},{"key":"n","value":3},
                                       {"key":"none"}]}})",
                  "app-1", "vendor2");
  // A new vendor and namespace keep this half apart from the refused Provision above and from its
  // Definition, which has the same name "app".
  PutProvision("", "prov", "shop2", "vendor2");
  prv = Quiet("prov", "shop2");
  EXPECT_EQ(Outcome(prv), kDone);
  EXPECT_EQ(prv.labels.at(v1::LabelDependant), "shared");
  // The element label joins vendor and definition name with a dash.
  EXPECT_EQ(prv.labels.at(v1::LabelElement), "vendor2-app");
  EXPECT_EQ(prv.labels.at("serviceflag.qel.vorn/tier"), "gold");
  // A number is turned into its text, and a flag without a value still gives a label, with an
  // empty value.
  EXPECT_EQ(prv.labels.at("serviceflag.qel.vorn/n"), "3");
  EXPECT_EQ(prv.labels.at("serviceflag.qel.vorn/none"), "");

  // A Provision name longer than a label value may be.
  const std::string long_name(70, 'p');
  PutProvision("", long_name, "shop2", "vendor2");
  (void)Pass(long_name, "shop2");
  prv = Stored<v1::Provision>(long_name, "shop2");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_TRUE(Reason(prv).starts_with("invalid value \"" + long_name +
                                      "\" of label service.qel.vorn/provisionname: must be no "
                                      "more than 63 characters"))
      << Reason(prv);
}

// Every object made for a Provision carries its name as a label value, which may be at most 63
// characters; the server takes names of up to 253. A longer name fails the first pass for good,
// whether its Definition is there or not, and nothing is made or written but its status.
TEST_F(ProvisionReconcilerTest, ANameLongerThanALabelValueFailsAtOnceAndMakesNothing) {
  ReadyDefinition();
  // 63 is the last length that passes and 64 the first that is refused, while 253 is the longest
  // name the server takes. The two rows with vendor "none" show that the name is checked before
  // the Definition is looked up, as they give the same error.
  const struct Case {
    std::size_t length;
    const char* vendor;  // "none": no Definition is there
    bool refused;
  } cases[] = {
      {63, "vendor", false}, {64, "vendor", true}, {253, "vendor", true},
      {64, "none", true},    {253, "none", true},
  };
  for (const Case& c : cases) {
    const std::string name(c.length, 'p');
    // Length and vendor together make the namespace unique, for example shop-64-vendor and
    // shop-64-none, so the counts below see a single case.
    const std::string ns = "shop-" + std::to_string(c.length) + "-" + c.vendor;
    SCOPED_TRACE(ns);
    PutProvision(R"({"size":2})", name, ns, c.vendor);
    // Cleared after PutProvision, so that its own create is not counted among the writes of the
    // pass.
    store_.ClearWrites();
    auto r = Pass(name, ns);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const v1::Provision prv = Stored<v1::Provision>(name, ns);
    if (!c.refused) {
      EXPECT_EQ(Outcome(prv), kDone);
      EXPECT_EQ(Instances(ns).size(), 1u);
      continue;
    }
    EXPECT_EQ(r->requeue_after, 0s) << "permanent: not retried";
    EXPECT_EQ(Outcome(prv), "error:invalid value \"" + name +
                                "\" of label service.qel.vorn/provisionname: must be no more "
                                "than 63 characters");
    EXPECT_TRUE(prv.labels.empty());
    EXPECT_TRUE(prv.finalizers.empty());
    const std::vector<kube::testing::WriteRecord> writes = store_.Writes();
    // This must be an ASSERT, since the next lines read the first element. Exactly one write also
    // rules out a label or finalizer update made before the name was refused.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].verb, Verb::kUpdateStatus);
    EXPECT_EQ(writes[0].kind.kind, "Provision");
    // Nothing in its namespace but the Provision.
    EXPECT_TRUE(Instances(ns).empty());
    EXPECT_TRUE(All<v1::ConfigList>(ns).empty());
    EXPECT_TRUE(All<v1::ClusterList>(ns).empty());
    EXPECT_EQ(All<v1::ProvisionList>(ns).size(), 1u);
  }
}

TEST_F(ProvisionReconcilerTest, TwoInstancesWithTheProvisionsLabelsStopThePass) {
  const v1::Definition def = ReadyDefinition();
  const v1::Provision created = PutProvision();
  const LabelMap labels = {
      {v1::LabelProvision, created.uid}, {v1::LabelProvisionName, "prov"},
      {v1::LabelDefinition, def.uid},    {v1::LabelDefinitionVendor, "vendor"},
      {v1::LabelDefinitionName, "app"},  {v1::LabelDefinitionVersion, "1.0.0"}};
  // Stored in the order b, a, while the expected message lists a before b: the names are sorted,
  // so the text does not depend on the order of creation.
  for (const char* name : {"ins-b", "ins-a"}) {
    v1::Instance ins;
    ins.name = name;
    ins.namespace_ = "shop-prod";
    ins.labels = labels;
    Put(ins);
  }
  auto r = Pass();
  ASSERT_FALSE(r.has_value());  // no marker: retried
  const v1::Provision prv = Stored<v1::Provision>("prov", "shop-prod");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv), "expected exactly one result: too many Instance found: [ins-a ins-b]");
}

TEST_F(ProvisionReconcilerTest, AStepThatFailsBeforeTheConfigStillGetsItsProgress) {
  const v1::Definition def = ReadyDefinition();
  v1::Provision prv = PutProvision();
  // as step 4 leaves it, so that the first write of the pass is the Instance's, in step 7
  prv.spec->version = "1.0.0";
  prv.labels = {{v1::LabelProvision, prv.uid},    {v1::LabelProvisionName, "prov"},
                {v1::LabelDefinition, def.uid},   {v1::LabelDefinitionVendor, "vendor"},
                {v1::LabelDefinitionName, "app"}, {v1::LabelDefinitionVersion, "1.0.0"}};
  prv.finalizers = {FinalizerProvision};
  ASSERT_FALSE(client_.Update(prv));
  // the Instance cannot be made: the hook finds the Instance but no Config yet
  store_.Inject(Injection{.verb = Verb::kCreate,
                          .kind = {"service.qel.vorn", "v1", "Instance"},
                          .namespace_ = "shop-prod",
                          .error = Error::New("boom")});
  auto r = Pass();
  ASSERT_FALSE(r.has_value());
  prv = Stored<v1::Provision>("prov", "shop-prod");
  EXPECT_EQ(Phase(prv), "error");
  // The failed pass still has to record progress. It stands at "0%" because the set-up got no
  // further than the Instance that could not be created.
  EXPECT_EQ(prv.status->progress, "0%");
  EXPECT_EQ(Instances().size(), 0u);
  bool warned = false;
  // Goes through the warnings and needs one that starts with this text, as the pass may log others
  // as well.
  for (const std::string& line : Logged(log::LevelWarn)) {
    warned = warned ||
             line.starts_with(
                 "unable to update config, not readily available, reconcile interrupted too early");
  }
  EXPECT_TRUE(warned);
}

TEST_F(ProvisionReconcilerTest, TheMigratedLayoutsEmptyDependenciesAreNoSetting) {
  ReadyDefinition();
  // An empty `dependencies` object is accepted although the definition declares no such setting.
  // Once it has a member, as in the second Provision, it is refused like an unknown setting.
  PutProvision(R"({"size":2,"dependencies":{}})");
  EXPECT_EQ(Outcome(Quiet()), kDone);
  PutProvision(R"({"size":2,"dependencies":{"x":1}})", "prov2");
  (void)Pass("prov2");
  EXPECT_EQ(Reason(Stored<v1::Provision>("prov2", "shop-prod")),
            "provision settings not valid: .spec.settings.dependencies: is not allowed here");
}

// Builds up the environment of one Provision from several objects, from the general to the
// specific, and compares the merged result.
TEST_F(ProvisionReconcilerTest, EnvironmentsLayerByName) {
  auto env = [&](const std::string& name, const std::string& data) {
    v1::Environment e;
    e.name = name;
    e.namespace_ = "vendor";
    e.data = v1::RawJson(std::string_view(data));
    Put(e);
  };
  env("def", R"({"a":{"x":1},"b":1})");
  env("def-svc-app", R"({"a":{"y":2}})");
  env("def-cust-shop", R"({"c":3})");
  env("def-cust-shop-svc-app", R"({"b":4})");
  // Belongs to another customer and must stay out. If it were taken in, c would be 99 and not 3.
  env("def-cust-other", R"({"c":99})");
  v1::Provision prv;
  prv.namespace_ = "shop-prod";
  prv.spec.emplace().vendor = "vendor";
  prv.spec->name = "app";
  auto got = getDefinitionEnv({}, client_, prv);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Later layers replace whole top-level keys: a is {"y":2} without the x of the first layer, so
  // nested objects are not merged. The value of b goes from 1 to 4, and c comes from the customer
  // layer alone.
  EXPECT_EQ(*got, json::parse(R"({"a":{"y":2},"b":4,"c":3})"));
  // The namespaces shop-prod and shop give the same result, so the customer part of the names is
  // "shop" for both.
  prv.namespace_ = "shop";
  EXPECT_EQ(*getDefinitionEnv({}, client_, prv), json::parse(R"({"a":{"y":2},"b":4,"c":3})"));
  // data that is no JSON object is an error, not a crash
  env("def-cust-bad", "[1]");
  // The namespace "bad" selects def-cust-bad, whose data is an array. The plain `def` object
  // applies here too, but the broken layer is not skipped in its favour.
  prv.namespace_ = "bad";
  EXPECT_FALSE(getDefinitionEnv({}, client_, prv).has_value());
}

}  // namespace
}  // namespace tessaly::controllers::service
