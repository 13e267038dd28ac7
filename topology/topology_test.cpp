// The topology queries over an in-memory API and a fake resolver: the selection by scope and
// flags, the health and DNS rules, the collected problems, and the five formats with grouping,
// read back from the YAML text.
#include "topology/topology.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apis/service/v1/group.h"
#include "kube/apistore/store.h"
#include "kube/testing/fake_client.h"
#include "resolver/ip_address.h"
#include "resolver/test_responder.h"

namespace tessaly::topology {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

// Answers by name; an unknown name gets an empty answer. Counts the questions.
class FakeResolver : public resolver::Resolver {
 public:
  using resolver::Resolver::Query;
  // Ignores the stop token and returns at once. The answers are read without a lock from several
  // lookup threads, so a test has to finish filling the map before it starts a query.
  Result<std::vector<resolver::Record>> Query(std::string_view name, resolver::RecordType type,
                                              std::stop_token /*stop*/) const override {
    ++queries;
    last_type = type;
    const auto it = answers.find(std::string(name));
    if (it == answers.end()) return std::vector<resolver::Record>{};
    return it->second;
  }
  std::map<std::string, Result<std::vector<resolver::Record>>> answers;
  // Asked from the lookup threads of a pass.
  mutable std::atomic<int> queries{0};
  mutable std::atomic<resolver::RecordType> last_type{0};
};

// The record name gets the trailing dot of an absolute DNS name, while the pods' fqdn labels are
// written without it.
resolver::Record A(const std::string& name, const std::string& ip) {
  return {.name = name + ".", .type = resolver::kTypeA, .data = ip};
}

// Holds exactly what isHealthy asks for: the phase Running, an IP and conditions that are all
// True. Tests break one of these at a time to make a pod unhealthy.
nlohmann::json ReadyStatus(const std::string& ip) {
  return {{"phase", "Running"},
          {"podIP", ip},
          {"conditions",
           {{{"type", "Ready"}, {"status", "True"}},
            {{"type", "ContainersReady"}, {"status", "True"}}}}};
}

// Ties a Lookuper to an in-memory API and a fake resolver. A test puts pods with PutPod, sets the
// cluster's queries with SetQueries and then looks at a selection through Selected or at the whole
// outcome through Document. PutPod writes to the store and the resolver together, so a test that
// wants a DNS problem changes the resolver's answer after the pod was put.
class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These calls return an Error that is true when set, hence ASSERT_FALSE for success. Both API
    // groups are registered before the scheme goes to the store.
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    instance_.name = "ins";
    instance_.namespace_ = "ns";
    // The uids differ from the names, so a selection that compared labels with names instead of
    // uids would find nothing.
    instance_.uid = "u-ins";
    cluster_.name = "db";
    cluster_.namespace_ = "ns";
    cluster_.uid = "u-db";
    // Creates the spec that SetQueries later dereferences without a check.
    cluster_.spec.emplace().instance = "ins";
    lookuper_.Client = &client_;
    // The pointer is shared with the fixture, so answers that a test adds after this line reach
    // the lookuper too.
    lookuper_.Resolver = resolver_;
  }

  // A pod of this cluster (identity labels of ins/db unless `labels` says otherwise), ready and
  // resolvable at `ip` unless its status is given.
  core::v1::Pod PutPod(const std::string& name, const std::string& ip,
                       std::map<std::string, std::string> labels = {},
                       std::optional<nlohmann::json> status = std::nullopt,
                       const std::string& ns = "ns") {
    core::v1::Pod pod;
    pod.name = name;
    pod.namespace_ = ns;
    pod.labels = {{v1::LabelInstance, "u-ins"},
                  {v1::LabelCluster, "u-db"},
                  {v1::LabelDNSFQDN, name + ".example"}};
    for (auto& [k, v] : labels) {
      if (v == "<none>") {
        pod.labels.erase(k);
      } else {
        pod.labels[k] = v;
      }
    }
    // The status goes in by a call of its own, as in the Kubernetes API, where it is a subresource
    // of the pod.
    EXPECT_FALSE(client_.Create(pod));
    pod.status = core::v1::PodStatus(status.value_or(ReadyStatus(ip)));
    EXPECT_FALSE(client_.UpdateStatus(pod));
    // The answer is filed under the pod's default name and with the given IP, even when the labels
    // or the status say otherwise. A pod with a broken status therefore still resolves, and its
    // health alone decides.
    resolver_->answers[name + ".example"] = std::vector<resolver::Record>{A(name + ".example", ip)};
    return pod;
  }

  // Replaces the queries of an earlier call. It needs a cluster with a spec, so it cannot follow a
  // reset of the spec.
  void SetQueries(std::vector<v1::TopologyQuery> queries) {
    cluster_.spec->topology_queries.clear();
    for (auto& q : queries) cluster_.spec->topology_queries.push_back(std::move(q));
  }

  // Calls list directly, so neither health nor DNS plays a part in what is selected. The namespace
  // is put before the name to tell pods of the global scope apart.
  std::vector<std::string> Selected(const v1::TopologyQuery& query) {
    auto listed = lookuper_.list({}, query, instance_, cluster_);
    // The streamed operand is evaluated when the expectation fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(listed.has_value()) << listed.error().Message();
    std::vector<std::string> names;
    if (listed) {
      for (const core::v1::Pod& p : listed->second) names.push_back(p.namespace_ + "/" + p.name);
      // list promises no order of its own, so the names are sorted before they are compared.
      std::ranges::sort(names);
    }
    return names;
  }

  // The document of the cluster's queries, or the error's text prefixed "error: ".
  std::string Document() {
    // Failures of either stage become text, which lets a test compare one string whichever stage
    // refused.
    Result<results> answers = lookuper_.Query({}, instance_, cluster_);
    if (!answers) return "error: " + answers.error().Message();
    Result<std::string> text = answers->Data();
    if (!text) return "error: " + text.error().Message();
    return *text;
  }

  // The value is raw JSON, so a text needs its own quotes: 3 is a number and "3" in quotes is a
  // string.
  static v1::KeyValue Flag(const std::string& key, std::string_view raw) {
    return {.key = key, .value = record::RawJson(raw)};
  }

  kube::Scheme scheme_;
  kube::testing::Store store_;
  // Built from the store and the scheme, so it has to be declared after both: members are
  // constructed in the order of their declaration.
  kube::testing::FakeClient client_{store_, scheme_};
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  v1::Instance instance_;
  v1::Cluster cluster_;
  Lookuper lookuper_;
};

// Each pod differs from the cluster's own in one respect: sibling in the cluster uid, stranger in
// the instance uid and elsewhere in the namespace. A scope that forgot one of its filters would
// thus let exactly that pod in.
TEST_F(TopologyTest, ScopesSelect) {
  PutPod("own", "10.0.0.1");
  PutPod("sibling", "10.0.0.2", {{v1::LabelCluster, "u-other"}});
  // Carries this cluster's uid under a foreign instance, so the cluster scope has to compare both
  // labels to leave it out.
  PutPod("stranger", "10.0.0.3", {{v1::LabelInstance, "u-x"}, {v1::LabelCluster, "u-db"}});
  // Has both identity labels of the cluster and is kept out of the narrower scopes by its
  // namespace alone.
  PutPod("elsewhere", "10.0.0.4", {}, std::nullopt, "other");
  const std::vector<std::string> cluster = {"ns/own"};
  struct Case {
    std::string scope;
    std::vector<std::string> pods;
  };
  for (const Case& c : std::vector<Case>{
           {"", cluster},
           {"cluster", cluster},
           {"instance", {"ns/own", "ns/sibling"}},
           {"global", {"ns/own", "ns/sibling", "ns/stranger", "other/elsewhere"}},
       }) {
    v1::TopologyQuery q{
        .name = "q", .format = v1::TopologyFormatDict, .scope = v1::TopologyScope(c.scope)};
    EXPECT_EQ(Selected(q), c.pods) << "scope " << c.scope;
  }
  // Scopes are compared exactly; nothing is listed for an unknown one.
  store_.ClearWrites();
  // Read right before the query, so the check at the end shows that the unknown scope was refused
  // before a list request was made.
  const std::size_t lists = store_.Requests(Verb::kList);
  SetQueries(
      {{.name = "q", .format = v1::TopologyFormatDict, .scope = v1::TopologyScope("Cluster")}});
  Result<results> r = lookuper_.Query({}, instance_, cluster_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "error while querying for q: unknown topology query scope Cluster");
  // The sentinel is wrapped twice, once in list and once in Query, and must still be found.
  EXPECT_TRUE(Is(r.error(), ErrUnknown));
  EXPECT_EQ(store_.Requests(Verb::kList), lists);
}

// A flag value is decoded from JSON and then turned into label text, so different JSON can select
// the same pod: the number 3 and the string "3" both look for the label 3.
TEST_F(TopologyTest, FlagsSelectByLabelText) {
  const std::string k = v1::FlagPrefix;
  PutPod("three", "10.0.0.1", {{k + "n", "3"}, {k + "b", "true"}});
  PutPod("list", "10.0.0.2", {{k + "l", "a"}});
  // The label is present with an empty value. Pods that lack the label are not selected by an
  // empty flag value, as the two rows for z show.
  PutPod("empty", "10.0.0.3", {{k + "z", ""}});
  // A flag only in an annotation does not select.
  core::v1::Pod annotated = PutPod("annotated", "10.0.0.4");
  // The pod keeps its identity labels, so the annotation is the one place where it could match n.
  // It must be missing from every row that asks for n.
  annotated.annotations[k + "n"] = "3";
  ASSERT_FALSE(client_.Update(annotated));
  struct Case {
    std::vector<v1::KeyValue> flags;
    std::vector<std::string> pods;
  };
  // Several flags must all match: n=3 with b=true finds the pod that has both, while n=3 with a
  // list for l finds none. A list of one entry becomes that entry, so ["a"] selects the label a.
  for (const Case& c : std::vector<Case>{
           {{Flag("n", "3")}, {"ns/three"}},
           {{Flag("n", "3"), Flag("b", "true")}, {"ns/three"}},
           {{Flag("n", "4"), Flag("n", "3")}, {"ns/three"}},  // the later flag replaces
           {{Flag("l", R"(["a"])")}, {"ns/list"}},
           {{Flag("l", R"(["b","a"])")}, {}},  // "a b"
           {{Flag("n", "\"3\"")}, {"ns/three"}},
           {{Flag("z", "null")}, {"ns/empty"}},  // decodes to nothing: the empty text
           {{Flag("z", "not json")}, {"ns/empty"}},
           {{Flag("n", "3"), Flag("l", R"(["a","b"])")}, {}},
       }) {
    // The scope is left empty and so means cluster, which all four pods belong to; the flags alone
    // decide.
    v1::TopologyQuery q{.name = "q", .format = v1::TopologyFormatDict};
    for (const v1::KeyValue& f : c.flags) q.flags.push_back(f);
    EXPECT_EQ(Selected(q), c.pods) << c.flags.front().value.view();
  }
}

TEST_F(TopologyTest, HealthRule) {
  const nlohmann::json ready = ReadyStatus("10.0.0.1");
  // Copies the healthy status and replaces one top-level key, so each row fails for the one reason
  // it names.
  auto with = [&](const std::string& key, nlohmann::json value) {
    nlohmann::json s = ready;
    s[key] = std::move(value);
    return s;
  };
  struct Case {
    std::string what;
    nlohmann::json status;
    bool healthy;
  };
  // The rows with a value of another type show that a malformed status makes a pod unhealthy
  // instead of throwing. Case matters as well: running in lower case is not accepted.
  for (const Case& c : std::vector<Case>{
           {"ready", ready, true},
           {"pending", with("phase", "Pending"), false},
           {"lower case phase", with("phase", "running"), false},
           {"no ip", with("podIP", ""), false},
           {"no conditions", with("conditions", nlohmann::json::array()), false},
           {"one false", with("conditions", {{{"type", "Ready"}, {"status", "False"}}}), false},
           {"phase of another type", with("phase", 3), false},
           {"ip of another type", with("podIP", true), false},
           {"conditions of another type", with("conditions", "True"), false},
           {"condition status of another type",
            with("conditions", {{{"type", "Ready"}, {"status", true}}}), false},
       }) {
    core::v1::Pod pod;
    // The status is set on a pod in memory, so the odd values reach isHealthy without passing
    // through the store.
    pod.status = core::v1::PodStatus(c.status);
    EXPECT_EQ(isHealthy(pod), c.healthy) << c.what;
  }
}

TEST_F(TopologyTest, FQDNReadiness) {
  const std::string name = "p.example";
  struct Case {
    std::string what;
    // The outer optional says whether an answer is filed at all, and the Result inside it whether
    // the lookup succeeds.
    std::optional<Result<std::vector<resolver::Record>>> answer;  // none: not asked
    bool ready;
    std::string fqdn = "p.example";
  };
  // Its data is a host name, so it fails the comparison with the pod's IP although it is a single
  // record.
  resolver::Record cname{.name = name + ".", .type = resolver::kTypeCNAME, .data = "q.example."};
  for (const Case& c : std::vector<Case>{
           {"one matching record", std::vector<resolver::Record>{A(name, "10.0.0.1")}, true},
           {"two records", std::vector<resolver::Record>{A(name, "10.0.0.1"), A(name, "10.0.0.1")},
            false},
           {"another address", std::vector<resolver::Record>{A(name, "10.0.0.2")}, false},
           {"a CNAME", std::vector<resolver::Record>{cname}, false},
           {"no record", std::vector<resolver::Record>{}, false},
           {"lookup fails", Fail(Error::New("timed out")), false},
           {"no fqdn label", std::nullopt, false, ""},
       }) {
    resolver_->answers.clear();
    // Counting starts anew for each row, so the check below sees this row's questions alone.
    resolver_->queries = 0;
    if (c.answer) resolver_->answers.emplace(name, *c.answer);
    core::v1::Pod pod;
    if (!c.fqdn.empty()) pod.labels[v1::LabelDNSFQDN] = c.fqdn;
    pod.status = core::v1::PodStatus(ReadyStatus("10.0.0.1"));
    EXPECT_EQ(lookuper_.isFQDNReady({}, pod), c.ready) << c.what;
    // Without an fqdn label no question may be asked; otherwise it is exactly one, with no second
    // try after a failure.
    EXPECT_EQ(resolver_->queries.load(), c.fqdn.empty() ? 0 : 1) << c.what;
    // Without a question, last_type would still hold the value of an earlier row.
    if (resolver_->queries > 0) {
      EXPECT_EQ(resolver_->last_type.load(), resolver::kTypeA);
    }
  }
}

TEST_F(TopologyTest, ProblemsAreCollected) {
  // Its status has just a phase, so it is not ready. PutPod still filed a matching record for it,
  // so DNS is not what rejects it.
  PutPod("pod-9", "10.0.0.9", {}, nlohmann::json{{"phase", "Pending"}});
  PutPod("pod-10", "10.0.0.10");
  resolver_->answers["pod-10.example"] =
      std::vector<resolver::Record>{A("pod-10.example", "10.0.0.99")};
  // No pod carries the flag x, so the first query matches nothing, and the second selects both
  // pods. That makes one problem from the first query and two from the second.
  SetQueries({{.name = "none", .flags = {Flag("x", "1")}, .format = v1::TopologyFormatBool},
              {.name = "all", .format = v1::TopologyFormatDict}});
  Result<results> r = lookuper_.Query({}, instance_, cluster_);
  ASSERT_FALSE(r.has_value());
  // Matching works on the outer error, while the causes are part of its text.
  EXPECT_TRUE(Is(r.error(), ErrUnhealthyQueryResults));
  EXPECT_FALSE(Is(r.error(), ErrNotReady));  // only the sentinel is attached
  // Pods in byte order of their names: pod-10 before pod-9.
  EXPECT_EQ(r.error().Message(),
            "unhealthy query results: 3 errors: cluster db: for none: empty match, "
            "all pod pod-10 fqdn not resolvable, all pod pod-9 not ready");

  // One problem stays a plain text.
  SetQueries({{.name = "none", .flags = {Flag("x", "1")}, .format = v1::TopologyFormatBool}});
  // With one problem the text has no "3 errors:" style of count in front.
  EXPECT_EQ(Document(), "error: unhealthy query results: cluster db: for none: empty match");
}

TEST_F(TopologyTest, ListingFailureEndsTheQuery) {
  // Fails one list request, which is the one that the single query makes.
  store_.Inject(Injection{.verb = Verb::kList, .error = Error::New("list refused"), .times = 1});
  SetQueries({{.name = "q", .format = v1::TopologyFormatDict}});
  // The text lacks the "unhealthy query results" part because Query returns the listing error
  // directly, before any pod is judged.
  EXPECT_EQ(Document(), "error: error while querying for q: list refused");
}

// A pod in memory: name, fqdn label ("<none>": none), IP and flag labels.
core::v1::Pod MemPod(const std::string& name, const std::string& fqdn, const std::string& ip,
                     std::map<std::string, std::string> flags = {}) {
  core::v1::Pod pod;
  pod.name = name;
  if (fqdn != "<none>") pod.labels[v1::LabelDNSFQDN] = fqdn;
  for (auto& [k, v] : flags) pod.labels[v1::FlagPrefix + k] = v;
  // The status is always a healthy one, although Data does not look at it: of the status, the
  // formats read the IP alone.
  pod.status = core::v1::PodStatus(ReadyStatus(ip));
  return pod;
}

// A parsed YAML value as JSON with every scalar a text, for comparisons whatever the layout.
nlohmann::json Canon(const YAML::Node& node) {
  // Turning scalars into text drops the difference between true and "true", so these comparisons
  // do not see how a value is quoted. Key order is lost too, which is why KeysOf reads it from the
  // node itself.
  if (node.IsMap()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& kv : node) out[kv.first.as<std::string>()] = Canon(kv.second);
    return out;
  }
  if (node.IsSequence()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : node) out.push_back(Canon(v));
    return out;
  }
  // A null node becomes JSON null and so stays different from the empty text, which is a scalar.
  return node.IsScalar() ? nlohmann::json(node.as<std::string>()) : nlohmann::json();
}

// The keys of a YAML mapping in the order the text has them.
std::vector<std::string> KeysOf(const YAML::Node& node) {
  // Walks the node directly, since the JSON object that Canon builds would sort the keys and hide
  // their order in the text.
  std::vector<std::string> keys;
  for (const auto& kv : node) keys.push_back(kv.first.as<std::string>());
  return keys;
}

// Runs each case through results::Data, so grouping, formatting and YAML writing are tested
// together. The pods skip Query and its checks, which allows combinations that a healthy pass
// would not give, such as a pod without an fqdn label.
TEST(TopologyDataTest, FormatsAndGroups) {
  // Names and fqdns are crossed: pod a has the fqdn b and pod b the fqdn a. An answer that used
  // the pod's name by mistake would show up.
  const core::v1::Pod a = MemPod("a", "b", "10.0.0.1", {{"zone", "z1"}, {"rack", "r1"}});
  // Has no rack flag, so grouping by rack files it under the empty key.
  const core::v1::Pod b = MemPod("b", "a", "10.0.0.2", {{"zone", "z2"}});
  // Has no fqdn label and appears with an empty name. It shares zone z2 with pod b, which makes a
  // group of two when grouped by zone alone.
  const core::v1::Pod p3 = MemPod("c", "<none>", "10.0.0.3", {{"zone", "z2"}, {"rack", "r2"}});
  const core::v1::Pod d =
      MemPod("d", "a", "10.0.0.4", {{"zone", "z3"}, {"rack", "r1"}, {"row", "1"}});
  struct Case {
    std::string what;
    v1::TopologyFormat format;
    std::vector<std::string> group_by;
    std::vector<core::v1::Pod> pods;
    // Unused when an error is expected; a case counts as a failure case when its error text is not
    // empty.
    std::string yaml;   // the expected answer, compared as parsed YAML
    std::string error;  // or the expected failure
  };
  const std::vector<Case> cases = {
      {"bool", v1::TopologyFormatBool, {}, {a}, "true"},
      {"fqdn", v1::TopologyFormatFQDN, {}, {a}, "b"},
      {"fqdn without label", v1::TopologyFormatFQDN, {}, {p3}, "''"},
      {"entry", v1::TopologyFormatEntry, {}, {a}, "{fqdn: b, ip: 10.0.0.1}"},
      {"entry without label", v1::TopologyFormatEntry, {}, {p3}, "{fqdn: '', ip: 10.0.0.3}"},
      {"dict, later pod wins",
       v1::TopologyFormatDict,
       {},
       {a, b, p3, d},
       "{a: 10.0.0.4, b: 10.0.0.1, '': 10.0.0.3}"},
      {"array sorts each list",
       v1::TopologyFormatArray,
       {},
       {a, b},
       "{fqdn: [a, b], ip: [10.0.0.1, 10.0.0.2]}"},
      {"fqdn of two",
       v1::TopologyFormatFQDN,
       {},
       {a, b},
       "",
       "only one result allowed for format fqdn"},
      {"bool of two",
       v1::TopologyFormatBool,
       {},
       {a, b},
       "",
       "only one result allowed for format bool"},
      {"entry of two",
       v1::TopologyFormatEntry,
       {},
       {a, b},
       "",
       "only one result allowed for format entry"},
      {"fqdn grouped apart", v1::TopologyFormatFQDN, {"zone"}, {a, b}, "{z1: b, z2: a}"},
      {"one group of two",
       v1::TopologyFormatFQDN,
       {"zone"},
       {a, b, p3},
       "",
       "only one result allowed for format fqdn"},
      {"two levels, missing flag under the empty key",
       v1::TopologyFormatDict,
       {"zone", "rack"},
       {a, b, p3},
       "{z1: {r1: {b: 10.0.0.1}}, z2: {'': {a: 10.0.0.2}, r2: {'': 10.0.0.3}}}"},
      {"three levels",
       v1::TopologyFormatBool,
       {"zone", "rack", "row"},
       {a, d},
       "{z1: {r1: {'': true}}, z3: {r1: {'1': true}}}"},
      {"four levels",
       v1::TopologyFormatBool,
       {"zone", "rack", "row", "x"},
       {a, d},
       "",
       "more than 3 GroupBy entries are not supported yet"},
      {"four levels, a format error first",
       v1::TopologyFormatBool,
       {"a", "b", "c", "d"},
       {a, d},
       "",
       "only one result allowed for format bool"},
      {"unknown format", v1::TopologyFormat("Dict"), {}, {a}, "", "unknown format Dict"},
      {"empty format", v1::TopologyFormat(""), {}, {a}, "", "unknown format "},
  };
  for (const Case& c : cases) {
    // The result is filled by hand with the pods in the order of the case, which matters where a
    // later pod wins.
    result r{.query = {.name = "q", .format = c.format}, .pods = c.pods};
    for (const std::string& g : c.group_by) r.query.group_by.push_back(g);
    results all;
    all.push_back(r);
    Result<std::string> text = all.Data();
    if (!c.error.empty()) {
      ASSERT_FALSE(text.has_value()) << c.what;
      EXPECT_EQ(text.error().Message(), c.error) << c.what;
      // An expected failure has no text to parse, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(text.has_value()) << c.what << ": " << text.error().Message();
    const YAML::Node doc = YAML::Load(*text);
    // Asserted first, because the lookup by key below needs a mapping.
    ASSERT_TRUE(doc.IsMap()) << c.what << "\n" << *text;
    EXPECT_EQ(Canon(doc["q"]), Canon(YAML::Load(c.yaml))) << c.what << "\n" << *text;
  }
}

// The wording is tested elsewhere; here the errors must still match their sentinels, so that
// callers can tell the causes apart without reading text.
TEST(TopologyDataTest, ErrorsKeepTheirSentinels) {
  const core::v1::Pod a = MemPod("a", "a", "10.0.0.1");
  const core::v1::Pod b = MemPod("b", "b", "10.0.0.2");
  // transform takes pointers, so the two pods have to outlive the call.
  Result<nlohmann::json> two = transform({&a, &b}, v1::TopologyFormatEntry);
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(Is(two.error(), ErrOnlyOneResultAllowed));
  Result<nlohmann::json> unknown = transform({&a}, v1::TopologyFormat("x"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), ErrUnknownFormat));
  // One pod in one group passes the dict format, so the number of flags is the only thing left to
  // refuse.
  result deep{.query = {.name = "q", .format = v1::TopologyFormatDict}, .pods = {a}};
  for (const char* g : {"1", "2", "3", "4"}) deep.query.group_by.push_back(g);
  Result<nlohmann::json> four = deep.Data();
  ASSERT_FALSE(four.has_value());
  EXPECT_TRUE(Is(four.error(), ErrNotSupported));
}

TEST(TopologyDataTest, DocumentKeysAndNames) {
  const core::v1::Pod a = MemPod("a", "a", "10.0.0.1");
  results all;
  // Data succeeds without queries, so the result can be dereferenced directly.
  EXPECT_EQ(YAML::Load(*all.Data()).size(), 0u);  // no queries: an empty mapping
  EXPECT_TRUE(YAML::Load(*all.Data()).IsMap());
  // Two results named zeta surround alpha. The first gives true and the last gives the fqdn a, so
  // the value shows which of them was kept, and the order of the keys shows the sorting.
  all.push_back({.query = {.name = "zeta", .format = v1::TopologyFormatBool}, .pods = {a}});
  all.push_back({.query = {.name = "alpha", .format = v1::TopologyFormatFQDN}, .pods = {a}});
  all.push_back({.query = {.name = "zeta", .format = v1::TopologyFormatFQDN}, .pods = {a}});
  Result<std::string> text = all.Data();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  const YAML::Node doc = YAML::Load(*text);
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"alpha", "zeta"}));  // sorted in the text
  EXPECT_EQ(doc["zeta"].as<std::string>(), "a");  // the later query of that name

  // A text that is no valid UTF-8 (a pod IP as a status may carry it) is written, not thrown.
  core::v1::Pod odd = MemPod("odd", "odd", "10.0.0.1");
  // The byte 0xff occurs in no valid UTF-8 text. The status has no phase and no conditions either,
  // which does not matter here because Data does not check health.
  odd.status = core::v1::PodStatus(nlohmann::json{{"podIP", std::string("10.0.0.\xff")}});
  results bad;
  bad.push_back({.query = {.name = "q", .format = v1::TopologyFormatDict}, .pods = {odd}});
  // Asks that a document comes back; the replacement characters themselves are not compared.
  EXPECT_TRUE(bad.Data().has_value());
}

// The whole road of Query and Data over the store: the healthy document, in query order.
TEST_F(TopologyTest, HealthyDocument) {
  // Put in the order 9, 10, so finding pod-10 in front further down shows the sorting by name.
  PutPod("pod-9", "10.0.0.9");
  PutPod("pod-10", "10.0.0.10");
  // The query names are not in alphabetical order, so the results can be told to follow the
  // queries rather than the sorted keys of the document.
  SetQueries({{.name = "peers", .format = v1::TopologyFormatDict},
              {.name = "all", .format = v1::TopologyFormatArray}});
  Result<results> r = lookuper_.Query({}, instance_, cluster_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].query.name, "peers");
  ASSERT_EQ((*r)[0].pods.size(), 2u);
  EXPECT_EQ((*r)[0].pods[0].name, "pod-10");
  // Both queries select both pods, which collects four names, but just two of them are distinct.
  EXPECT_EQ(resolver_->queries.load(), 2);  // each name once for the pass, over both queries
  const YAML::Node doc = YAML::Load(*r->Data());
  EXPECT_EQ(doc["peers"]["pod-9.example"].as<std::string>(), "10.0.0.9");
  EXPECT_EQ(doc["all"]["ip"][0].as<std::string>(), "10.0.0.10");
  // A cluster without spec has no queries.
  cluster_.spec.reset();
  // Query passes over the missing spec and returns an empty list, which becomes an empty mapping
  // instead of an error.
  EXPECT_EQ(YAML::Load(Document()).size(), 0u);
}

// The names of a pass are looked up side by side within one deadline: a silent nameserver costs
// the pass about one time-out however many pods it has (one after another, 120 pods would take
// four minutes), a name that pods share is asked once, and a name left unanswered does not
// resolve for the pass.
TEST_F(TopologyTest, LookupsOfAPassRunSideBySide) {
  namespace rt = resolver::testing;
  // Flipped by the test while the responder's callback reads it, hence atomic. The map of
  // questions is shared in the same way and is guarded by mu.
  std::atomic<bool> silent{true};
  std::mutex mu;
  std::map<std::string, int> asked;
  // Declared after the state that its callback captures by reference, so it is destroyed before
  // that state.
  rt::TestResponder responder(
      [&](std::span<const std::uint8_t> query, bool) -> std::optional<rt::Reply> {
        Result<resolver::Message> msg = resolver::Unpack(query);
        if (!msg || msg->question.empty()) return std::nullopt;
        const std::string name = msg->question.front().name;
        {
          std::lock_guard lock(mu);
          // Counted before the silence is checked, so questions that get no reply are counted as
          // well.
          ++asked[name];
        }
        if (silent) return std::nullopt;
        // "n-<i>.example." is at 10.0.0.<i>.
        const std::string ip = "10.0.0." + name.substr(2, name.find('.') - 2);
        return rt::Reply{.bytes = rt::PackOrDie(rt::AnswerTo(query, {rt::ARecord(name, ip)}))};
      });
  // Replaces the fixture's fake with a real UDP resolver that asks the responder on loopback. The
  // records that PutPod files in the fake are not used from here on.
  lookuper_.Resolver = resolver::WithConfig(*resolver::IpAddress::Parse("127.0.0.1"),
                                            responder.port(), resolver::Client("udp"));
  constexpr int kPods = 120;  // two pods to a name
  for (int i = 0; i < kPods; ++i) {
    // Integer division gives neighbours the same number: pods 0 and 1 share n-0, and pods 118 and
    // 119 share n-59, which makes 60 names.
    const std::string n = std::to_string(i / 2);
    PutPod("pod-" + std::to_string(i), "10.0.0." + n, {{v1::LabelDNSFQDN, "n-" + n + ".example"}});
  }
  SetQueries({{.name = "all", .format = v1::TopologyFormatDict}});

  const auto start = std::chrono::steady_clock::now();
  Result<results> answer = lookuper_.Query({}, instance_, cluster_);
  // A loose bound that tells one shared wait from waits in a row; it does not measure the deadline
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Is(answer.error(), ErrUnhealthyQueryResults));
  // Problems are counted per pod and not per name, so 60 unanswered names give 120 errors. The
  // list begins with pod-0, the first name in byte order.
  EXPECT_NE(
      answer.error().Message().find(Sprintf("%d errors: all pod pod-0 fqdn not resolvable", kPods)),
      std::string::npos)
      << answer.error().Message();
  {
    std::lock_guard lock(mu);
    // Only an upper bound, since the pass may reach its deadline before each name has arrived at
    // the responder.
    EXPECT_LE(asked.size(), std::size_t{kPods / 2});
    // One question serves both pods of a name, and silence does not lead to a second one.
    for (const auto& [name, times] : asked) EXPECT_EQ(times, 1) << name;
    // The next pass is counted from zero.
    asked.clear();
  }

  // The same lookuper is used again, so success now also shows that it kept nothing from the
  // failed pass.
  silent = false;
  answer = lookuper_.Query({}, instance_, cluster_);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ(answer->front().pods.size(), std::size_t{kPods});
  std::lock_guard lock(mu);
  // Here the number is exact: the pass succeeds only if each of the 60 names was asked and
  // answered.
  EXPECT_EQ(asked.size(), std::size_t{kPods / 2});
  for (const auto& [name, times] : asked) EXPECT_EQ(times, 1) << name;
}

// The process resolver against a responder on loopback that answers in every way a server may.
TEST(TopologyDNSTest, RealResolverAnswers) {
  namespace rt = resolver::testing;
  // Set by the test before each lookup and read in the responder's callback, so one responder can
  // play all the servers.
  std::atomic<int> mode{0};
  enum { kOne, kTwo, kCNAME, kOther, kWrongId, kNone, kSilent };
  rt::TestResponder responder(
      [&](std::span<const std::uint8_t> query, bool) -> std::optional<rt::Reply> {
        const std::string name = "p.example.";
        std::vector<resolver::Record> answer;
        switch (mode.load()) {
          case kOne:
          // Gives the same records as the good case, so the changed id further down is the only
          // difference between the two.
          case kWrongId:
            answer = {rt::ARecord(name, "10.0.0.1")};
            break;
          case kTwo:
            // The first record holds the pod's IP, so this fails on the number of records and not
            // on the address.
            answer = {rt::ARecord(name, "10.0.0.1"), rt::ARecord(name, "10.0.0.2")};
            break;
          case kCNAME: {
            resolver::Record cname{.name = name, .type = resolver::kTypeCNAME, .ttl = 30};
            // The record is packed into a real message, so its target is given in wire form.
            cname.rdata = *resolver::NameToWire("q.example.");
            answer = {cname};
            break;
          }
          case kOther:
            answer = {rt::ARecord(name, "10.0.0.9")};
            break;
          case kSilent:
            return std::nullopt;
          // Takes the mode kNone: a proper reply that has no records.
          default:
            break;
        }
        resolver::Message msg = rt::AnswerTo(query, answer);
        // XOR with a value other than zero always changes the id, so the reply cannot match the
        // question.
        if (mode.load() == kWrongId) msg.header.id ^= 0x5a5a;
        return rt::Reply{.bytes = rt::PackOrDie(msg)};
      });
  // The silent mode is over only when the client gives up, so these limits decide how long that
  // row takes.
  const resolver::ClientOptions timeouts{
      .dial_timeout = 300ms, .write_timeout = 300ms, .read_timeout = 300ms};
  // Client stays null, because isFQDNReady uses the resolver alone and lists nothing.
  Lookuper lookuper;
  lookuper.Resolver = resolver::WithConfig(*resolver::IpAddress::Parse("127.0.0.1"),
                                           responder.port(), resolver::Client("udp", timeouts));
  core::v1::Pod pod;
  pod.labels[v1::LabelDNSFQDN] = "p.example";
  pod.status = core::v1::PodStatus(ReadyStatus("10.0.0.1"));
  struct Case {
    int mode;
    bool ready;
  };
  for (const Case& c : std::vector<Case>{{kOne, true},
                                         {kTwo, false},
                                         {kCNAME, false},
                                         {kOther, false},
                                         {kWrongId, false},
                                         {kNone, false},
                                         {kSilent, false}}) {
    // The previous lookup has returned by now, so the new mode applies to the question that comes
    // next.
    mode = c.mode;
    EXPECT_EQ(lookuper.isFQDNReady({}, pod), c.ready) << "mode " << c.mode;
  }

  // A stop ends the wait for a silent server at once, long before its time-out.
  mode = kSilent;
  // With limits of 30 s, returning within the 10 s checked below has to be the work of the stop
  // and not of a time-out.
  lookuper.Resolver = resolver::WithConfig(
      *resolver::IpAddress::Parse("127.0.0.1"), responder.port(),
      resolver::Client("udp", {.dial_timeout = 30s, .write_timeout = 30s, .read_timeout = 30s}));
  std::stop_source stop;
  // The pause lets the lookup begin its wait before the stop arrives. The thread is declared after
  // the stop source it uses and joins on destruction, so the source outlives it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // A stopped lookup counts as not ready, like any other failed one.
  EXPECT_FALSE(lookuper.isFQDNReady(stop.get_token(), pod));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tessaly::topology
