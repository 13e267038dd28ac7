// Crash safety of the whole system: the built tessaly on the road of two Provisions (a Definition
// becoming ready, Provisions laid out into Instance, Config, Cluster, Nodes, Endpoints, DNS record
// objects and pods) while it is killed at points the test picks from the API server's audit log,
// while the API server itself is killed and started again over its state file, while the API
// server refuses a share of tessaly's requests and cuts its watches, and while two replicas hand
// the leadership over. Each ends converged on the same objects: none made twice, none made again,
// and nothing written by a replica that did not lead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the road makes, as kubectl names the kinds. The lock of leader election (a Lease and a
// ConfigMap) is not part of it.
const std::vector<std::string> kRoadKinds = {"provisions.service.qel.vorn",
                                             "instances.service.qel.vorn",
                                             "configs.service.qel.vorn",
                                             "clusters.service.qel.vorn",
                                             "nodes.service.qel.vorn",
                                             "endpoints.service.qel.vorn",
                                             "states.service.qel.vorn",
                                             "operations.service.qel.vorn",
                                             "dnsendpoints.multiclusterdns.kubefed.io",
                                             "updatablepods.qel.vorn",
                                             "services",
                                             "configmaps"};
const std::string kLockName = "leaderelection-tessaly";

// A vendor's service of one cluster of one to three nodes with their limits, reached through a
// load-balanced endpoint.
constexpr const char* kDefinition = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: crash-db-1.0.0
  namespace: qel-vendor
spec:
  name: crash-db
  version: 1.0.0
  podspec:
    containers:
      - name: db
        image: registry.invalid/crash-db:1.0.0
  clusters:
    - name: db
      limits:
        cpu: "1"
        ram: 1Gi
        rootfs: 2Gi
      sizing:
        initial: 1
        minimum: 1
        maximum: 3
      provides:
        - name: sql
          network: loadbalanced
          servicespec:
            ports:
              - name: sql
                protocol: TCP
                port: 5432
)";

// A Provision of that Definition with `nodes` nodes in its cluster.
std::string ProvisionWithNodes(const std::string& name, int nodes) {
  std::string yaml =
      "apiVersion: service.qel.vorn/v1\nkind: Provision\nmetadata:\n  name: " + name +
      "\n  namespace: shop\nspec:\n  vendor: qel-vendor\n  name: crash-db\n"
      "  version: 1.0.0\n  clusters:\n    - name: db\n      nodes:\n";
  for (int i = 0; i < nodes; ++i) yaml += "        - {}\n";
  return yaml;
}

// One line of the audit log.
struct Write {
  std::string verb, kind, namespace_, name, user;
  int code = 0;
  bool injected = false;
  bool Succeeded() const { return code >= 200 && code < 300; }
  bool Lock() const { return (kind == "Lease" || kind == "ConfigMap") && name == kLockName; }
};

// An object as the road checks it.
struct Object {
  std::string kind, namespace_, name, uid, resource_version;
  // Kind, namespace, labels, owners and spec: two objects alike are duplicates.
  std::string identity;
};

class CrashEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    // Every tessaly replica has a token of its own, so the audit log names the writer.
    std::string tokens;
    for (const char* user : {"tessaly-a", "tessaly-b"}) {
      tokens += TokenOf(user) + "," + user + "\n";
    }
    std::ofstream(env_.Dir() + "/tokens.csv") << tokens;
    ::chmod((env_.Dir() + "/tokens.csv").c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces, ApiArgs()));
    env_.MustKubectl({"apply", "-f", "-"}, kDefinition);
    env_.MustKubectl({"apply", "-f", "-"}, ProvisionWithNodes("orders-db", 1) + "---\n" +
                                               ProvisionWithNodes("big-db", 3));
  }

  std::vector<std::string> ApiArgs() const {
    return {"--token-auth-file", env_.Dir() + "/tokens.csv", "--audit-log", AuditPath()};
  }
  // The API server started again on its port over its state file.
  void RestartApi() { env_.StartApi(env_.ApiPort(), ApiArgs()); }
  std::string TokenOf(const std::string& user) const {
    return testing::ReadWholeFile(env_.Dir() + "/token") + "-" + user;
  }
  std::string AuditPath() const { return env_.Dir() + "/audit.log"; }

  // A kubeconfig with the token of `user`.
  std::string KubeconfigOf(const std::string& user) {
    json config = json::parse(testing::ReadWholeFile(env_.KubeconfigPath()));
    config["users"][0]["user"]["token"] = TokenOf(user);
    const std::string path = env_.Dir() + "/kubeconfig-" + user;
    std::ofstream(path) << config.dump(2);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  std::unique_ptr<Tessaly> StartReplica(const std::string& user,
                                        std::vector<std::string> extra = {},
                                        std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--kubeconfig", KubeconfigOf(user), "--requeue", "2s"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Tessaly>(env_, user + "-" + std::to_string(++starts_), args, env);
  }

  // Two replicas with leader election and `env`: "tessaly-a" once it leads, then "tessaly-b"
  // once it is seen not to.
  void StartLeaderAndFollower(const std::map<std::string, std::string>& env,
                              std::unique_ptr<Tessaly>& a, std::unique_ptr<Tessaly>& b) {
    a = StartReplica("tessaly-a", {"--leaderelection-enabled"}, env);
    ASSERT_TRUE(Eventually([&] { return a->Leading() == 1.0; }, 60s)) << a->Log();
    b = StartReplica("tessaly-b", {"--leaderelection-enabled"}, env);
    ASSERT_TRUE(Eventually([&] { return b->Leading() == 0.0; }, 60s)) << b->Log();
  }

  std::vector<Write> Writes() const {
    std::vector<Write> out;
    std::istringstream lines(testing::ReadWholeFile(AuditPath()));
    for (std::string line; std::getline(lines, line);) {
      const json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;  // a line cut short by a killed server
      out.push_back({j.value("verb", ""), j.value("kind", ""), j.value("namespace", ""),
                     j.value("name", ""), j.value("user", ""), j.value("code", 0),
                     j.value("injected", false)});
    }
    return out;
  }
  // Successful writes of `user` to objects of `kind` ("" any kind but the lock's).
  std::size_t Count(const std::vector<Write>& writes, const std::string& user,
                    const std::string& kind = "", const std::string& verb = "") const {
    return std::count_if(writes.begin(), writes.end(), [&](const Write& w) {
      return w.Succeeded() && w.user == user && !w.Lock() && (kind.empty() || w.kind == kind) &&
             (verb.empty() || w.verb == verb);
    });
  }

  // Every object of the road.
  std::vector<Object> Snapshot() {
    std::string kinds;
    for (const std::string& k : kRoadKinds) kinds += (kinds.empty() ? "" : ",") + k;
    testing::ProcessResult r = env_.Kubectl({"get", kinds, "-A", "-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Object> out;
    const json list = json::parse(r.out, nullptr, false);
    if (!list.is_object()) return out;
    for (const json& item : list["items"]) {
      const json& meta = item["metadata"];
      Object o{item.value("kind", ""), meta.value("namespace", ""),       meta.value("name", ""),
               meta.value("uid", ""),  meta.value("resourceVersion", ""), ""};
      if (o.kind == "ConfigMap" && o.name == kLockName) continue;
      json owners = json::array();
      for (const json& ref : meta.value("ownerReferences", json::array()))
        owners.push_back(ref["uid"]);
      o.identity = json{o.kind, o.namespace_, meta.value("labels", json::object()), owners,
                        item.value("spec", json())}
                       .dump();
      out.push_back(std::move(o));
    }
    return out;
  }
  std::map<std::string, int> CountsByKind(const std::vector<Object>& objects) {
    std::map<std::string, int> out;
    for (const Object& o : objects) ++out[o.kind];
    return out;
  }
  // Objects alike in kind, namespace, labels and owners.
  std::vector<std::string> Duplicates(const std::vector<Object>& objects) {
    std::map<std::string, std::vector<std::string>> by;
    for (const Object& o : objects)
      by[o.identity].push_back(o.kind + " " + o.namespace_ + "/" + o.name);
    std::vector<std::string> out;
    for (const auto& [identity, names] : by) {
      if (names.size() > 1) out.push_back(json(names).dump() + " alike: " + identity);
    }
    return out;
  }

  json Provision(const std::string& name) { return Get("provision", name); }
  // The Provision has gone as far as the road goes.
  bool Done(const std::string& name) {
    const json p = Provision(name);
    if (!p.is_object() || !p.contains("status")) return false;
    const json& s = p["status"];
    return s.value("phase", "") == "ok";
  }
  bool RoadDone() {
    if (!Done("orders-db") || !Done("big-db")) return false;
    const std::map<std::string, int> counts = CountsByKind(Snapshot());
    for (const auto& [kind, want] : Expected()) {
      const auto it = counts.find(kind);
      if (it == counts.end() || it->second < want) return false;
    }
    return true;
  }
  // What the road of the two Provisions (one node and three) makes.
  static const std::map<std::string, int>& Expected() {
    static const std::map<std::string, int> kExpected = {
        {"Provision", 2}, {"Instance", 2}, {"Config", 2},      {"Cluster", 2},
        {"Node", 4},      {"Endpoint", 2}, {"DNSEndpoint", 6}, {"UpdatablePod", 4},
        {"Service", 2},   {"State", 2},    {"ConfigMap", 4}};
    return kExpected;
  }

  // Waits until the road is done and then until no object of it changes for three requeue
  // periods; fails with what is there otherwise. The limits are generous: on a busy machine a
  // replica that took over from one killed waits out the lease first and still has most of the
  // road to go.
  void WaitConverged(const std::function<std::string()>& logs) {
    ASSERT_TRUE(Eventually([&] { return RoadDone(); }, 300s))
        << json(CountsByKind(Snapshot())).dump() << "\n"
        << Provision("orders-db").dump() << "\n"
        << Provision("big-db").dump() << "\n"
        << logs();
    std::map<std::string, std::string> last;
    const bool settled = Settles(
        [&] {
          std::map<std::string, std::string> now;
          for (const Object& o : Snapshot())
            now[o.kind + " " + o.namespace_ + "/" + o.name] = o.resource_version;
          return now;
        },
        6s, 120s, &last);
    ASSERT_TRUE(settled) << "still changing: " << json(last).dump() << "\n" << logs();
  }

  // The checks of a converged road: the objects expected, none alike, every object seen on the
  // way still there (none made again).
  void CheckObjects(const std::set<std::string>& seen_uids) {
    const std::vector<Object> objects = Snapshot();
    EXPECT_EQ(CountsByKind(objects), Expected());
    EXPECT_THAT(Duplicates(objects), ::testing::IsEmpty());
    std::set<std::string> uids;
    for (const Object& o : objects) uids.insert(o.uid);
    for (const std::string& uid : seen_uids)
      EXPECT_TRUE(uids.contains(uid)) << "made again: " << uid;
  }
  // Deletes both Provisions (kubectl does not wait for their finalizers).
  void DeleteProvisions() {
    env_.MustKubectl(
        {"delete", "provisions.service.qel.vorn", "--all", "-n", "shop", "--wait=false"});
  }
  // Waits until the teardown has left nothing of the road: every finalizer released, every
  // object the Provisions made gone (their DNS record objects in another namespace too).
  void WaitNothingLeft(const std::function<std::string()>& logs) {
    std::vector<Object> left;
    const bool gone = Eventually(
        [&] {
          left = Snapshot();
          return left.empty();
        },
        180s);
    std::string names;
    for (const Object& o : left) names += o.kind + " " + o.namespace_ + "/" + o.name + "\n";
    ASSERT_TRUE(gone) << "left:\n" << names << Provision("big-db").dump() << "\n" << logs();
  }
  std::string FaultsUrl() const {
    return "https://127.0.0.1:" + std::to_string(env_.ApiPort()) + "/localapi/faults";
  }
  // Sets the API server's faults as its admin.
  void SetFaults(const std::string& faults) {
    const Answer set =
        Curl(FaultsUrl(), env_.Ca().ca_cert, std::nullopt,
             {"-X", "PUT", "-H",
              "Authorization: Bearer " + testing::ReadWholeFile(env_.Dir() + "/token"), "-H",
              "Content-Type: application/json", "--data-binary", faults});
    ASSERT_EQ(set.status, 200) << set.body;
  }
  std::set<std::string> Uids() {
    std::set<std::string> out;
    for (const Object& o : Snapshot()) out.insert(o.uid);
    return out;
  }

  int starts_ = 0;
};

// A point of the road: the k-th successful write of a kind (with a verb, when given).
struct Point {
  const char* kind;
  const char* verb;
  std::size_t k;
};

TEST_F(CrashEndToEnd, KilledAtPointsOfTheRoadItConvergesOnTheSameObjects) {
  const Point kPoints[] = {
      {"Provision", "update", 1},   {"Instance", "create", 1},     {"Cluster", "create", 1},
      {"DNSEndpoint", "create", 2}, {"Node", "create", 2},         {"UpdatablePod", "create", 1},
      {"Node", "create", 4},        {"UpdatablePod", "create", 3},
  };
  std::set<std::string> seen;
  std::string logs;
  for (const Point& p : kPoints) {
    const std::size_t before = Count(Writes(), "tessaly-a");
    std::unique_ptr<Tessaly> t = StartReplica("tessaly-a");
    // At the point, or, when the road is past it already, at the first write of this start.
    const bool reached = Eventually(
        [&] {
          const std::vector<Write> w = Writes();
          const std::size_t all = Count(w, "tessaly-a");
          return (Count(w, "tessaly-a", p.kind, p.verb) >= p.k && all > before) || !t->Running();
        },
        60s);
    ASSERT_TRUE(t->Running()) << t->Log();
    ASSERT_TRUE(reached) << p.kind << " " << p.k << "\n" << t->Log();
    t->Stop(SIGKILL);
    logs += t->Log();
    for (const std::string& uid : Uids()) seen.insert(uid);
  }
  std::unique_ptr<Tessaly> t = StartReplica("tessaly-a");
  WaitConverged([&] { return t->Log(); });
  CheckObjects(seen);
  ASSERT_FALSE(HasFatalFailure());

  // Deleted, and killed once more in the middle of the teardown: the restarted process finishes
  // it and nothing is left.
  DeleteProvisions();
  ASSERT_TRUE(Eventually([&] { return Count(Writes(), "tessaly-a", "Node", "delete") >= 2; }, 60s))
      << t->Log();
  t->Stop(SIGKILL);
  t = StartReplica("tessaly-a");
  WaitNothingLeft([&] { return t->Log(); });
  EXPECT_TRUE(t->Running());
  EXPECT_EQ(t->Stop(SIGTERM).exit_code, 0) << t->Log();
}

TEST_F(CrashEndToEnd, TheApiServerKilledMidRoadComesBackOverItsState) {
  std::unique_ptr<Tessaly> t = StartReplica("tessaly-a");
  std::set<std::string> seen;
  for (const Point& p : {Point{"Cluster", "create", 1}, Point{"Node", "create", 3}}) {
    ASSERT_TRUE(
        Eventually([&] { return Count(Writes(), "tessaly-a", p.kind, p.verb) >= p.k; }, 60s))
        << p.kind << " " << p.k << "\n"
        << t->Log();
    env_.StopApi(SIGKILL);
    RestartApi();
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& uid : Uids()) seen.insert(uid);
  }
  WaitConverged([&] { return t->Log(); });
  CheckObjects(seen);
  EXPECT_TRUE(t->Running()) << t->Log();
  EXPECT_EQ(t->Stop(SIGTERM).exit_code, 0) << t->Log();
}

TEST_F(CrashEndToEnd, RefusedRequestsAndCutWatchesDelayTheRoadOnly) {
  // A fifth of tessaly's requests refused with 429 or 500, its watches cut every 3 s; the test's
  // own requests are served.
  SetFaults(R"({"failRatio":0.2,"failCodes":[429,500],"seed":23,"cutWatchesAfter":"3s",
                "users":["tessaly-a"]})");
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = FaultsUrl();

  std::unique_ptr<Tessaly> t =
      StartReplica("tessaly-a", {}, {{"TESSALY_WATCH_IDLE_TIMEOUT", "5s"}});
  WaitConverged([&] { return t->Log(); });
  CheckObjects({});
  EXPECT_TRUE(t->Running()) << t->Log();

  const std::vector<std::string> get = {
      "-H", "Authorization: Bearer " + testing::ReadWholeFile(env_.Dir() + "/token")};
  const json shown =
      json::parse(Curl(url, env_.Ca().ca_cert, std::nullopt, get).body, nullptr, false);
  ASSERT_TRUE(shown.is_object());
  EXPECT_GT(shown["counts"]["byCode"].value("429", 0), 0) << shown.dump();
  EXPECT_GT(shown["counts"]["byCode"].value("500", 0), 0) << shown.dump();
  EXPECT_GT(shown["counts"].value("cut", 0), 0) << shown.dump();
  const std::vector<Write> writes = Writes();
  EXPECT_GT(std::count_if(writes.begin(), writes.end(), [](const Write& w) { return w.injected; }),
            0);
  EXPECT_EQ(t->Stop(SIGTERM).exit_code, 0) << t->Log();
}

// Writes the server carries out and then answers with 500, as a server failing after it stored
// the change: tessaly cannot tell whether a create took effect, and makes nothing twice.
TEST_F(CrashEndToEnd, WritesFailedAfterTheyWereDoneMakeNothingTwice) {
  SetFaults(
      R"({"failRatio":0.1,"failCodes":[500],"seed":7,"users":["tessaly-a"],"failAfterWrite":true})");
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Tessaly> t = StartReplica("tessaly-a");
  WaitConverged([&] { return t->Log(); });
  CheckObjects({});
  const std::vector<Write> writes = Writes();
  EXPECT_GT(std::count_if(writes.begin(), writes.end(),
                          [](const Write& w) { return w.injected && w.verb == "create"; }),
            0);
  EXPECT_TRUE(t->Running()) << t->Log();
  EXPECT_EQ(t->Stop(SIGTERM).exit_code, 0) << t->Log();
}

TEST_F(CrashEndToEnd, LeadershipHandedOverMidRoadAndOnlyTheLeaderWrites) {
  testing::TempDir account;
  account.Write("namespace", "kube-system");
  const std::map<std::string, std::string> env = {{"TESSALY_SERVICE_ACCOUNT_DIR", account.path()}};
  std::unique_ptr<Tessaly> a;
  std::unique_ptr<Tessaly> b;
  ASSERT_NO_FATAL_FAILURE(StartLeaderAndFollower(env, a, b));

  // The leader stops mid-road and gives the lock up; the other takes over.
  ASSERT_TRUE(
      Eventually([&] { return Count(Writes(), "tessaly-a", "Cluster", "create") >= 1; }, 60s))
      << a->Log();
  // That it gave the lock up, rather than leaving it to expire, is read from its log and not from
  // how soon the other leads: on a busy machine that can take longer than a lease.
  EXPECT_EQ(a->Stop(SIGTERM).exit_code, 0) << a->Log();
  EXPECT_THAT(a->Log(), ::testing::HasSubstr("released the leader lease"));
  std::set<std::string> seen = Uids();
  ASSERT_TRUE(Eventually([&] { return b->Leading() == 1.0; }, 60s)) << b->Log();
  a = StartReplica("tessaly-a", {"--leaderelection-enabled"}, env);

  // The new leader dies mid-road without giving the lock up; the first takes over once it expires.
  // It dies once it has made an object of the road: how far the first leader got before it
  // stopped depends on the machine's load, so what is left for the second (which Nodes, if any)
  // does too.
  const std::size_t a_writes = Count(Writes(), "tessaly-a");
  ASSERT_TRUE(Eventually([&] { return Count(Writes(), "tessaly-b", "", "create") >= 1; }, 120s))
      << b->Log();
  b->Stop(SIGKILL);
  for (const std::string& uid : Uids()) seen.insert(uid);
  EXPECT_EQ(Count(Writes(), "tessaly-a"), a_writes) << "a replica that does not lead wrote";
  WaitConverged([&] { return a->Log() + b->Log(); });
  CheckObjects(seen);
  ASSERT_FALSE(HasFatalFailure());
  DeleteProvisions();
  WaitNothingLeft([&] { return a->Log(); });

  // Every write but the lock's was made by the replica whose lock write came last.
  std::string leader;
  for (const Write& w : Writes()) {
    if (!w.Succeeded() || w.user.rfind("tessaly-", 0) != 0) continue;
    if (w.Lock()) {
      if (w.kind == "Lease") leader = w.user;
      continue;
    }
    EXPECT_EQ(w.user, leader) << w.verb << " " << w.kind << " " << w.namespace_ << "/" << w.name;
  }
  EXPECT_EQ(a->Stop(SIGTERM).exit_code, 0) << a->Log();
}

// A leader that is not run for longer than its lease (a paused VM, a frozen cgroup) and then
// wakes while the other replica leads writes nothing more: not a pass, not a lock renewal. It
// ends, its successor does the work of the Provisions made meanwhile, each once.
TEST_F(CrashEndToEnd, ALeaderPausedPastItsLeaseWritesNothingOnceItWakes) {
  testing::TempDir account;
  account.Write("namespace", "kube-system");
  // Short timings: the lease is over four seconds after the pause.
  const std::map<std::string, std::string> env = {{"TESSALY_SERVICE_ACCOUNT_DIR", account.path()},
                                                  {"TESSALY_LEASE_DURATION", "4s"},
                                                  {"TESSALY_RENEW_DEADLINE", "3s"},
                                                  {"TESSALY_RETRY_PERIOD", "500ms"}};
  std::unique_ptr<Tessaly> a;
  std::unique_ptr<Tessaly> b;
  ASSERT_NO_FATAL_FAILURE(StartLeaderAndFollower(env, a, b));
  ASSERT_TRUE(
      Eventually([&] { return Count(Writes(), "tessaly-a", "Cluster", "create") >= 1; }, 60s))
      << a->Log();

  a->Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return b->Leading() == 1.0; }, 60s)) << b->Log();
  // Every request a sent before it stopped has been answered by now; what a sends from here on
  // is counted, whatever the answer (the lock's writes too).
  const auto of_a = [&] {
    std::vector<std::string> out;
    for (const Write& w : Writes()) {
      if (w.user == "tessaly-a") {
        out.push_back(w.verb + " " + w.kind + " " + w.namespace_ + "/" + w.name + " " +
                      std::to_string(w.code));
      }
    }
    return out;
  };
  const std::size_t before = of_a().size();

  // Twenty Provisions made as a wakes: its informers bring them, and b's writes, to it at once.
  std::string provisions;
  for (int i = 0; i < 20; ++i)
    provisions += ProvisionWithNodes("pause-" + std::to_string(i), 1) + "---\n";
  env_.MustKubectl({"apply", "-f", "-"}, provisions);
  a->Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return !a->Running(); }, 60s)) << a->Log();
  const std::string a_log = a->Log();
  EXPECT_NE(a->Stop(SIGKILL).exit_code, 0) << a_log;
  EXPECT_THAT(a_log, ::testing::HasSubstr("failed to renew lease"));
  const std::vector<std::string> after = of_a();
  EXPECT_EQ(after.size(), before)
      << "written after waking: "
      << json(std::vector<std::string>(after.begin() + std::min(before, after.size()), after.end()))
             .dump();

  // Started again, it waits its turn.
  a = StartReplica("tessaly-a", {"--leaderelection-enabled"}, env);
  ASSERT_TRUE(Eventually([&] { return a->Leading() == 0.0; }, 60s)) << a->Log();

  // b does the work, each object once: what the two Provisions of the fixture make, and for each
  // of the twenty (one node each) what orders-db makes.
  std::map<std::string, int> want = Expected();
  const std::map<std::string, int> one_node = {
      {"Provision", 1}, {"Instance", 1}, {"Config", 1},      {"Cluster", 1},
      {"Node", 1},      {"Endpoint", 1}, {"DNSEndpoint", 2}, {"UpdatablePod", 1},
      {"Service", 1},   {"State", 1},    {"ConfigMap", 2}};
  for (const auto& [kind, n] : one_node) want[kind] += 20 * n;
  const auto all_done = [&] {
    for (const json& p : Items(env_, "provisions.service.qel.vorn", "shop")) {
      if (Text(p, "/status/phase") != "ok") return false;
    }
    const std::map<std::string, int> counts = CountsByKind(Snapshot());
    for (const auto& [kind, n] : want) {
      const auto it = counts.find(kind);
      if (it == counts.end() || it->second < n) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(all_done, 300s)) << json(CountsByKind(Snapshot())).dump() << "\n"
                                          << b->Log();
  std::map<std::string, std::string> last;
  ASSERT_TRUE(Settles(
      [&] {
        std::map<std::string, std::string> now;
        for (const Object& o : Snapshot())
          now[o.kind + " " + o.namespace_ + "/" + o.name] = o.resource_version;
        return now;
      },
      6s, 120s, &last))
      << "still changing: " << json(last).dump() << "\n"
      << b->Log();
  const std::vector<Object> objects = Snapshot();
  EXPECT_EQ(CountsByKind(objects), want);
  EXPECT_THAT(Duplicates(objects), ::testing::IsEmpty());
  EXPECT_EQ(of_a().size(), before) << "a replica that does not lead wrote";
  EXPECT_TRUE(b->Running()) << b->Log();
  EXPECT_EQ(b->Stop(SIGTERM).exit_code, 0) << b->Log();
}

}  // namespace
}  // namespace tessaly::e2e
