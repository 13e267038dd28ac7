// The kind registration and the pieces of the run step, in process: the webhook address, the
// KUBECONFIG export, the manager's settings and the webhook, readiness check and reconcilers.
#include "cmd/tessaly/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/service/v1/definition_webhook.h"
#include "cmd/tessaly/root.h"
#include "kube/apistore/store.h"
#include "kube/manager/cache.h"
#include "kube/testing/fake_client.h"
#include "resolver/get_resolver.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace tessaly::cmd {
namespace {

using ::testing::HasSubstr;
namespace support = ::tessaly::testing;

// Entries are expected in registration order, so the test pins both which group versions
// registerKinds adds and the order it adds them in.
TEST(RegisterKindsTest, GroupsInOrder) {
  kube::Scheme scheme;
  ASSERT_FALSE(registerKinds(scheme));
  std::vector<std::string> groups;
  for (const kube::TypeEntry& e : scheme.Entries()) {
    const std::string gv = e.kind.GetGroupVersion().String();
    // A group version is noted only where it differs from the one before, so a run of kinds in one
    // group counts once. A group registered in two separate runs would appear twice and fail the
    // comparison.
    if (groups.empty() || groups.back() != gv) groups.push_back(gv);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"v1", "coordination.k8s.io/v1", "service.qel.vorn/v1",
                                              "multiclusterdns.kubefed.io/v1alpha1", "qel.vorn/v1",
                                              "qel.vorn/v1alpha1"}));
  // A sample of kinds rather than the full set. Operation is looked up in two groups,
  // service.qel.vorn/v1 and qel.vorn/v1alpha1, so the kind name alone does not identify it.
  for (const kube::GroupVersionKind& kind : std::vector<kube::GroupVersionKind>{
           {"", "v1", "ConfigMap"},
           {"coordination.k8s.io", "v1", "Lease"},
           {"service.qel.vorn", "v1", "Definition"},
           {"service.qel.vorn", "v1", "Operation"},
           {"multiclusterdns.kubefed.io", "v1alpha1", "DNSEndpoint"},
           {"qel.vorn", "v1", "UpdatablePod"},
           {"qel.vorn", "v1alpha1", "Operation"}}) {
    EXPECT_TRUE(scheme.Recognizes(kind)) << kind.String();
  }
}

// A group that the registry refuses ends the registration there: the groups after it are not
// registered.
TEST(RegisterKindsTest, FirstFailureStops) {
  kube::Scheme scheme;
  // Occupies the kind Cluster of service.qel.vorn/v1 with another type, so registerKinds collides
  // in the middle of its sequence. The second pair of parentheses keeps the commas of the template
  // arguments from splitting the macro's argument.
  ASSERT_FALSE((scheme.Add<core::v1::ConfigMap, core::v1::ConfigMapList>(
      {"service.qel.vorn", "v1"}, "Cluster", "ClusterList", "clusters")));
  Error err = registerKinds(scheme);
  ASSERT_TRUE(err);
  // Only the groups that come after service.qel.vorn are checked; earlier ones may already be
  // registered. The comparison is of the whole group name, so "qel.vorn" does not match
  // "service.qel.vorn".
  for (const kube::TypeEntry& e : scheme.Entries()) {
    EXPECT_NE(e.kind.group, "multiclusterdns.kubefed.io");
    EXPECT_NE(e.kind.group, "qel.vorn");
  }
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string address, host, port, error;
  };
  // Brackets are stripped from the host and a zone such as "%eth0" stays in it. An empty port
  // passes here, as in "localhost:", and is left to the number conversion. In "[::1]9443:1" the
  // text after the bracket does not start with a colon, which counts as a missing port, while
  // "[::1]:1:2" has one colon too many.
  const Case cases[] = {
      {":9443", "", "9443", ""},
      {"0.0.0.0:8443", "0.0.0.0", "8443", ""},
      {"[::1]:9443", "::1", "9443", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"localhost:", "localhost", "", ""},
      {"9443", "", "", "address 9443: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:9443", "", "", "address ::1:9443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]9443:1", "", "", "address [::1]9443:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:9443", "", "", "address [::1:9443: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
      {"[a]:1]", "", "", "address [a]:1]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto split = splitHostPort(c.address);
    // An empty error text marks a row that must succeed. The continue matters for the failing
    // rows, whose result holds no value to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(split.has_value());
      EXPECT_EQ(split.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(split.has_value()) << split.error().Message();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
}

TEST(ParseIntTest, Table) {
  struct Case {
    std::string text;
    int value;
    std::string error;
  };
  // The rows sit on both edges of a 32-bit int: 2147483647 is accepted and 2147483648, one more,
  // is out of range. The minimum is written as a subtraction because a minus sign is applied after
  // the literal, and 2147483648 itself does not fit an int. Leading blanks and a hexadecimal
  // prefix are syntax errors, not skipped or interpreted.
  const Case cases[] = {
      {"9443", 9443, ""},
      {"+7", 7, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"2147483648", 0, "parsing \"2147483648\": value out of range"},
      {"99999999999999999999999", 0, "parsing \"99999999999999999999999\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"https", 0, "parsing \"https\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int> value = parseInt(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(value.has_value()) << value.error().Message();
    EXPECT_EQ(*value, c.value);
  }
}

// The run step's pieces over the store of an initialised process and a manager over the in-memory
// API.
class RunStepTest : public ::testing::Test {
 protected:
  // Initialise comes first because the in-memory API is then given the scheme of process_ to
  // serve. ValidationEnabled is shared by the whole process and setupControllers overwrites it, so
  // its value is kept for TearDown.
  void SetUp() override {
    Initialise(process_);
    ASSERT_FALSE(api_store_.ServeScheme(process_.scheme));
    validation_before_ = service::v1::ValidationEnabled;
  }
  // Environment variables and ValidationEnabled outlive the fixture, so what a test changed must
  // be put back here, including after a failed assertion has ended the test early. A variable that
  // a test sets and this method does not handle has to be removed by the test itself.
  void TearDown() override {
    service::v1::ValidationEnabled = validation_before_;
    // An unset KUBECONFIG and an empty one are different states, which the saved string alone
    // cannot tell apart; the flag decides between restoring and unsetting.
    if (had_kubeconfig_) {
      ::setenv("KUBECONFIG", kubeconfig_before_.c_str(), 1);
    } else {
      ::unsetenv("KUBECONFIG");
    }
    ::unsetenv("TESSALY_SERVICE_ACCOUNT_DIR");
  }

  settings::Store& Store() { return process_.cli->Store(); }

  // Returns null on failure, so callers check the pointer before using it. The check is an EXPECT
  // because gtest's ASSERT macros return without a value and cannot be used in a function that
  // returns one. The same client is passed for both client parameters.
  std::unique_ptr<kube::Manager> NewManager() {
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(client_, client_);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  // Declaration order matters from here: client_ is built from api_store_ and process_.scheme, so
  // both must be declared before it, which also means they are destroyed after it.
  Process process_;
  kube::testing::Store api_store_;
  kube::testing::FakeClient client_{api_store_, process_.scheme};
  bool validation_before_ = false;
  // Read while the fixture is constructed, which is before SetUp and the test body, so it is the
  // value from before this test's own changes.
  const char* kubeconfig_env_ = std::getenv("KUBECONFIG");
  bool had_kubeconfig_ = kubeconfig_env_ != nullptr;
  // Copied into a string because a later setenv or unsetenv may invalidate the pointer that getenv
  // returned.
  std::string kubeconfig_before_ = kubeconfig_env_ ? kubeconfig_env_ : "";
  support::TempDir dir_;
};

TEST_F(RunStepTest, WebhookAddressStepsWrapTheirFailures) {
  struct Case {
    std::string address;
    std::string host;
    int port;
    std::string error;
  };
  // The last two failing rows get through the split and fail in the second step: "host:" yields an
  // empty port, which is only refused when it is converted. The prefix of the message tells which
  // step failed.
  const Case cases[] = {
      {":9443", "", 9443, ""},
      {"[::1]:8443", "::1", 8443, ""},
      {"9443", "", 0, "unable to split host:port: address 9443: missing port in address"},
      {"host:https", "", 0, "unable to convert port to int: parsing \"https\": invalid syntax"},
      {"host:", "", 0, "unable to convert port to int: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Store().SetString("webhooks-address", c.address);
    Result<WebhookAddress> address = webhookAddress(Store());
    if (!c.error.empty()) {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(address.has_value()) << address.error().Message();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

// KUBECONFIG is preset to "before" in each round, so an export that skipped the empty path would
// leave that text behind and fail the comparison.
TEST_F(RunStepTest, KubeconfigIsExportedAlsoWhenEmpty) {
  for (const std::string path : {"/etc/kube/admin.conf", ""}) {
    SCOPED_TRACE(path);
    ::setenv("KUBECONFIG", "before", 1);
    Store().SetString("kubeconfig", path);
    ASSERT_FALSE(exportKubeconfig(Store()));
    const char* value = std::getenv("KUBECONFIG");
    // The variable must exist even for the empty path; constructing the string below from a null
    // pointer would be undefined.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), path);
  }
}

TEST_F(RunStepTest, ManagerOptionsFromTheStore) {
  Store().SetString("metrics-address", "127.0.0.1:0");
  Store().SetString("health-address", "0");
  Store().SetString("webhooks-cert-dir", "/certs");
  Store().Set("leaderelection-enabled", false);
  auto metrics = std::make_shared<kube::MetricsRegistry>();
  // The address is passed in already split, so `webhooks-address` plays no part here: host and
  // port must come out exactly as given, while the certificate directory is read from the store.
  Result<kube::Options> o = managerOptions(Store(), "tessaly", {"::1", 8443}, {}, metrics);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_FALSE(o->leader_election);
  EXPECT_EQ(o->leader_election_id, "leaderelection-tessaly");
  // With leader election off the namespace stays empty and that is no error, although the lock's
  // name is filled in all the same.
  EXPECT_EQ(o->leader_election_namespace, "");
  EXPECT_EQ(o->metrics_bind_address, "127.0.0.1:0");
  EXPECT_EQ(o->health_probe_bind_address, "0");
  EXPECT_EQ(o->webhook_host, "::1");
  EXPECT_EQ(o->webhook_port, 8443);
  EXPECT_EQ(o->webhook_cert_dir, "/certs");
  EXPECT_EQ(o->metrics, metrics);
  // The default timings, which hold as long as the TESSALY_ timing variables are unset in the
  // environment of the test.
  EXPECT_EQ(o->lease_duration, std::chrono::seconds(15));
  EXPECT_EQ(o->graceful_shutdown_timeout, std::chrono::seconds(30));

  // With leader election, the namespace is the service account's; outside a cluster there is
  // none, and the manager refuses to be made.
  Store().Set("leaderelection-enabled", true);
  ::setenv("TESSALY_SERVICE_ACCOUNT_DIR", dir_.path().c_str(), 1);
  // The directory exists but has no file named "namespace" yet. A missing file is not a failure of
  // managerOptions; the empty namespace is passed on, and it is kube::Manager::New that refuses
  // it.
  Result<kube::Options> outside = managerOptions(Store(), "tessaly", {}, {}, metrics);
  ASSERT_TRUE(outside.has_value()) << outside.error().Message();
  EXPECT_EQ(outside->leader_election_namespace, "");
  Result<std::unique_ptr<kube::Manager>> refused = kube::Manager::New(client_, client_, *outside);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("not running in-cluster"));

  // A file that is there but holds only a line break is treated differently from a missing one:
  // managerOptions itself fails instead of handing on an empty namespace.
  dir_.Write("namespace", "\n");
  Result<kube::Options> empty = managerOptions(Store(), "tessaly", {}, {}, metrics);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "unable to start manager: unable to find leader election namespace: the service "
            "account namespace file is empty");

  dir_.Write("namespace", "qel-system");
  Result<kube::Options> inside = managerOptions(Store(), "tessaly", {}, {}, metrics);
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  EXPECT_TRUE(inside->leader_election);
  EXPECT_EQ(inside->leader_election_namespace, "qel-system");

  // The text is stored without complaint although the option is a switch; the failure appears only
  // when managerOptions reads it as one, and the message then names the option.
  Store().SetString("leaderelection-enabled", "sometimes");
  Result<kube::Options> bad = managerOptions(Store(), "tessaly", {}, {}, metrics);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("unable to start manager: "));
  EXPECT_THAT(bad.error().Message(), HasSubstr("leaderelection-enabled"));
}

// Test tooling shortens the leader election timings; a value that does not read is refused.
// Which objects the cache keeps whole: those with a label of one of the system's domains or an
// owner of its group.
TEST(KeptWholeTest, ByTheSystemsLabelsOrOwners) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::string owner_api_version;  // empty: none
    bool whole;
  };
  // A label counts by the domain before its slash, matched at a dot boundary:
  // "dns.service.qel.vorn" qualifies, "notqel.vorn" and "qel.vorn.example" do not, nor does
  // "qel.vorn" after the slash. Owners are judged more narrowly: "other.qel.vorn/v1" is refused
  // although it ends in the same domain.
  const Case cases[] = {
      {{{"service.qel.vorn/instance", "u1"}}, "", true},
      {{{"dns.service.qel.vorn/fqdn", "a.example"}}, "", true},
      {{{"serviceflag.qel.vorn/role", "db"}}, "", true},
      {{{"dependency.service.qel.vorn/u2", ""}}, "", true},
      {{{"app", "web"}, {"example.com/qel.vorn", "x"}}, "", false},
      {{{"notqel.vorn/x", "1"}, {"qel.vorn.example/x", "1"}}, "", false},
      {{}, "service.qel.vorn/v1", true},
      {{}, "apps/v1", false},
      {{}, "other.qel.vorn/v1", false},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    meta::v1::ObjectMeta m;
    for (const auto& [key, value] : c.labels) m.labels[key] = value;
    if (!c.owner_api_version.empty()) {
      m.owner_references.push_back({.api_version = c.owner_api_version, .kind = "X", .name = "x"});
    }
    // The failure text names the row by its first label key, or by the owner's API version when
    // the row has no labels.
    EXPECT_EQ(keptWhole(m), c.whole)
        << (c.labels.empty() ? c.owner_api_version : c.labels.begin()->first);
  }
}

// What the manager's cache keeps of a foreign pod is what the reconcilers read of it (topology's
// global scope lists pods by flag labels alone): its name, labels, phase, IP and conditions; of
// an own pod everything. No pod keeps its managedFields.
TEST_F(RunStepTest, TheCacheKeepsOfForeignPodsWhatTopologyReads) {
  // Only the cache settings of these options are used below, so no metrics are needed and null is
  // passed.
  Result<kube::Options> o = managerOptions(Store(), "tessaly", {}, {}, nullptr);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  for (const char* kind : {"Pod", "ConfigMap", "Service", "Endpoints"}) {
    EXPECT_TRUE(o->cache.kinds.contains({"", "v1", kind})) << kind;
  }
  // Creates a pod with a spec and an annotation, then writes its status in a separate call. An
  // ASSERT that fails in here leaves only the lambda, not the test, which would go on to fail at
  // the later checks.
  const auto pod = [&](const std::string& name, const std::string& label) {
    core::v1::Pod p;
    ASSERT_FALSE(p.UnmarshalJson(
        R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
        R"(","namespace":"ns","labels":{")" + label +
        R"(":"db"},"annotations":{"note":"x"}},"spec":{"containers":[{"name":"c","image":"i"}]}})"));
    ASSERT_FALSE(client_.Create(p));
    p.status.Set(nlohmann::json::parse(
        R"({"phase":"Running","podIP":"10.0.0.7","conditions":[{"type":"Ready","status":"True"}],)"
        R"("hostIP":"10.1.0.1"})"));
    ASSERT_FALSE(client_.UpdateStatus(p));
  };
  // The two pods differ only in name and in the domain of their label, so any difference in what
  // is kept comes from that domain.
  pod("foreign", "serviceflag.example/role");
  pod("own", "serviceflag.qel.vorn/role");

  kube::CacheReader cache(process_.scheme, client_, {}, o->cache);
  // Declared after the cache, so it is destroyed first: the jthread requests a stop and joins
  // before the cache that Run works on goes away, also when an ASSERT returns early.
  std::jthread run([&](std::stop_token stop) { cache.Run(stop); });
  core::v1::PodList pods;
  // The cache fills on the other thread, so List is retried until it reports no error before the
  // items are examined.
  ASSERT_TRUE(support::WaitFor([&] { return !cache.List(pods); }));
  ASSERT_EQ(pods.items.size(), 2u);
  // Indexing relies on "foreign" coming before "own", which holds by name as well as by order of
  // creation.
  const core::v1::Pod& foreign = pods.items[0];
  EXPECT_EQ(foreign.name, "foreign");
  EXPECT_EQ(foreign.labels.at("serviceflag.example/role"), "db");
  EXPECT_EQ(foreign.status.Phase(), "Running");
  EXPECT_EQ(foreign.status.PodIP(), "10.0.0.7");
  EXPECT_EQ(foreign.status.Conditions(), (std::vector<core::v1::PodCondition>{{"Ready", "True"}}));
  std::string text;
  ASSERT_FALSE(foreign.MarshalJson(text));
  // Searching the serialised text also catches fields that have no accessor. The annotation shows
  // that metadata is trimmed too, not just spec and status.
  for (const char* gone : {"containers", "hostIP", "annotations", "managedFields"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
  }
  text.clear();
  ASSERT_FALSE(pods.items[1].MarshalJson(text));
  // The counterpart to the search above: these fields were really there to be dropped, since the
  // own pod still carries them.
  for (const char* kept : {"containers", "hostIP", "annotations"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in " << text;
  }
  EXPECT_EQ(text.find("managedFields"), std::string::npos) << text;
}

TEST_F(RunStepTest, LeaderElectionTimingsFromTheEnvironment) {
  Store().SetString("metrics-address", "0");
  Store().SetString("health-address", "0");
  Store().Set("leaderelection-enabled", false);
  ::setenv("TESSALY_LEASE_DURATION", "4s", 1);
  ::setenv("TESSALY_RENEW_DEADLINE", "3s", 1);
  ::setenv("TESSALY_RETRY_PERIOD", "500ms", 1);
  // The environment is read on each call, so this result has the three valid timings and the next
  // one, made after one variable is changed, has the bad value.
  Result<kube::Options> o = managerOptions(Store(), "tessaly", {}, {}, nullptr);
  ::setenv("TESSALY_RENEW_DEADLINE", "soon", 1);
  Result<kube::Options> bad = managerOptions(Store(), "tessaly", {}, {}, nullptr);
  // Cleared before the first assertion, because a failing ASSERT would end the test and TearDown
  // does not remove these three variables.
  for (const char* v : {"TESSALY_LEASE_DURATION", "TESSALY_RENEW_DEADLINE", "TESSALY_RETRY_PERIOD"})
    ::unsetenv(v);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->lease_duration, std::chrono::seconds(4));
  EXPECT_EQ(o->renew_deadline, std::chrono::seconds(3));
  EXPECT_EQ(o->retry_period, std::chrono::milliseconds(500));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("unable to start manager: TESSALY_RENEW_DEADLINE: "));
}

// The webhook follows `webhooks-enabled`, the validation switch follows `validation-enabled`
// either way.
TEST_F(RunStepTest, WebhookAndValidationSwitch) {
  struct Case {
    bool webhooks, validation;
  };
  for (const Case c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.webhooks) + std::to_string(c.validation));
    Store().Set("webhooks-enabled", c.webhooks);
    Store().Set("validation-enabled", c.validation);
    // Starts from the opposite value, so that a set-up which left the switch alone would be
    // noticed in all four combinations.
    service::v1::ValidationEnabled = !c.validation;
    std::unique_ptr<kube::Manager> manager = NewManager();
    ASSERT_NE(manager, nullptr);
    Controllers controllers;
    // A null resolver is enough here: set-up does not need a working one, so DNS stays out of this
    // test.
    ASSERT_FALSE(setupControllers(Store(), *manager, process_.logger, nullptr, controllers));
    EXPECT_EQ(manager->GetWebhookServer().HasPaths(), c.webhooks);
    EXPECT_EQ(service::v1::ValidationEnabled, c.validation);
  }
}

// Every reconciler gets the manager's client and scheme, the option values of the moment, and the
// one shared merger; the Provision reconciler the domain that the DNS set-up guessed.
TEST_F(RunStepTest, ReconcilersAreBuiltFromTheSettledOptions) {
  Store().Set("webhooks-enabled", false);
  Store().Set("validation-enabled", true);
  Store().SetString("requeue", "90s");
  Store().Set("dry-run", true);
  // Left empty so that the domain has to be guessed; the resolver set-up is expected to find
  // "guess.example" from the search list written below.
  Store().SetString("domain", "");
  Store().SetString("nameserver-address", "127.0.0.1");
  Store().Set("nameserver-port", 53);
  Store().SetString("nameserver-proto", "udp");
  resolver::DnsSetup dns = DnsSetupFor(Store(), process_.logger);
  dns.resolv_conf_path =
      dir_.Write("resolv.conf",
                 "nameserver 10.96.0.10\nsearch ns.svc.guess.example svc.guess.example "
                 "guess.example\n");
  // Must run before setupControllers. The Provision reconciler takes `domain` as it stands when it
  // is built, so a guess made later would not reach it.
  auto resolver = resolver::getResolver(dns);
  ASSERT_TRUE(resolver.has_value()) << resolver.error().Message();

  std::unique_ptr<kube::Manager> manager = NewManager();
  ASSERT_NE(manager, nullptr);
  Controllers c;
  ASSERT_FALSE(setupControllers(Store(), *manager, process_.logger, *resolver, c));

  EXPECT_EQ(c.provision->DNSDomain, "guess.example");
  EXPECT_EQ(c.cluster->Resolver, *resolver);
  ASSERT_NE(c.merger, nullptr);
  // Comparing the pointers shows that both reconcilers share one merger, not two equal ones.
  EXPECT_EQ(c.definition->DefinitionMerger, c.merger);
  EXPECT_EQ(c.provision->DefinitionMerger, c.merger);
  ASSERT_EQ(c.merger->Lookupers.size(), 1u);
  // The cast gives null if the lookup is of another type, which the next check turns into a
  // failure before Client is read.
  auto lookup = std::dynamic_pointer_cast<const lookup::KubernetesLookup>(c.merger->Lookupers[0]);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->Client, &manager->GetClient());

  // The pointers are taken as their common base only after setupControllers has succeeded, since
  // until then the members of Controllers are null.
  const std::vector<std::pair<std::string, const reconciler::CommonReconciler*>> all = {
      {"Definition", c.definition.get()}, {"Provision", c.provision.get()},
      {"Cluster", c.cluster.get()},       {"Node", c.node.get()},
      {"Endpoint", c.endpoint.get()},     {"Instance", c.instance.get()},
      {"State", c.state.get()},           {"Operation", c.operation.get()}};
  for (const auto& [kind, r] : all) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(r->Client, &manager->GetClient());
    EXPECT_EQ(r->Scheme, &manager->GetScheme());
    EXPECT_EQ(r->Requeue, std::chrono::seconds(90));
    EXPECT_TRUE(r->DryRun);
    // Being built is not enough: a controller for the kind must also be registered with the
    // manager.
    EXPECT_NE(manager->FindController({"service.qel.vorn", "v1", kind}), nullptr);
  }
}

// A reconciler whose set-up fails names its kind, like the other seven would; the ones after it
// are not registered.
TEST_F(RunStepTest, AFailingSetUpNamesItsKindAndStopsTheRest) {
  Store().Set("webhooks-enabled", false);
  std::unique_ptr<kube::Manager> manager = NewManager();
  ASSERT_NE(manager, nullptr);
  // A controller for State exists already, so the State reconciler's one is refused.
  struct Nothing final : kube::Reconciler {
    // Present only because the interface requires it; the manager is never started, so no request
    // arrives.
    Result<kube::ReconcileResult> Reconcile(const kube::Request&, std::stop_token) override {
      return kube::ReconcileResult{};
    }
  } nothing;
  // The registration names State only, so the six reconcilers before it in the order can still be
  // set up.
  ASSERT_FALSE(manager->AddController({.for_kind = {"service.qel.vorn", "v1", "State"}}, nothing));

  Controllers c;
  Error err = setupControllers(Store(), *manager, process_.logger, nullptr, c);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("unable to create controller State: "));
  // Instance comes directly before State and Operation directly after it, so these two members
  // show exactly where the sequence stopped.
  EXPECT_NE(c.instance, nullptr);
  EXPECT_EQ(c.operation, nullptr);
  EXPECT_EQ(manager->FindController({"service.qel.vorn", "v1", "Operation"}), nullptr);
}

TEST_F(RunStepTest, SettingsThatDoNotConvertNameTheirStep) {
  Store().Set("webhooks-enabled", false);
  // The value is stored as text and first converted while the Definition reconciler is being
  // built, which is why the error carries that kind although the option applies to all eight.
  Store().SetString("requeue", "soon");
  std::unique_ptr<kube::Manager> manager = NewManager();
  ASSERT_NE(manager, nullptr);
  Controllers c;
  Error err = setupControllers(Store(), *manager, process_.logger, nullptr, c);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("unable to create controller Definition: "));
  EXPECT_THAT(err.Message(), HasSubstr("requeue"));
}

}  // namespace
}  // namespace tessaly::cmd
