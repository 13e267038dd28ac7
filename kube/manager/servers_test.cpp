/*
 * Runs a manager with its metrics and health probe servers on loopback and checks what they answer
 * over real HTTP. A test builds Options with Local, passes them to Make, registers checks or
 * controllers, and then calls Start, because a check added later is refused. WaitForPort supplies
 * the port the system chose, Call sends one request, and Stop ends the run and returns its error.
 * An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
 * The last test needs no manager and covers address parsing alone.
 */
#include "kube/manager/servers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kube/manager/api_fixture.h"
#include "kube/manager/manager.h"
#include "kube/manager/metrics_test_util.h"
#include "tests/support/process.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using manager_testing::Promtool;
using manager_testing::WaitFor;

// One HTTP answer, or status -1 with the transport error's text in `body` when no response came
// back.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

Answer Call(int port, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  // The POST carries a dummy body; the tests look only at how the servers treat the method.
  httplib::Result res =
      method == "POST" ? client.Post(path.c_str(), "x", "text/plain") : client.Get(path.c_str());
  // -1 is no HTTP status, so a closed port cannot be mistaken for a server that answered with an
  // error.
  if (!res) return {-1, "", httplib::to_string(res.error())};
  return {res->status, res->get_header_value("Content-Type"), res->body};
}

class CountingReconciler final : public Reconciler {
 public:
  Result<ReconcileResult> Reconcile(const Request&, std::stop_token) override {
    ++calls;
    return ReconcileResult{};
  }
  // Atomic because the test polls it while the manager is running.
  std::atomic<int> calls = 0;
};

class ServersTest : public manager_testing::ManagerFixture {
 protected:
  // Options for a run on this machine. Port 0 lets the system pick free ports, so tests do not
  // collide and must ask WaitForPort for the number.
  Options Local() {
    Options o;
    o.logger = log_.logger;
    o.metrics_bind_address = "127.0.0.1:0";
    o.health_probe_bind_address = "127.0.0.1:0";
    o.graceful_shutdown_timeout = 10s;
    o.cache_sync_timeout = 10s;
    return o;
  }
};

TEST_F(ServersTest, ReadinessRunsEveryCheckAndWithholdsTheReasons) {
  Make(Local());
  // The check reads this through a reference when a probe comes in, while the test thread changes
  // it.
  std::atomic<bool> db_up = false;
  ASSERT_FALSE(manager_->AddReadyzCheck("ping", [] { return Error(); }));
  ASSERT_FALSE(manager_->AddReadyzCheck(
      "db", [&] { return db_up ? Error() : Error::New("password=hunter2 refused"); }));
  EXPECT_TRUE(manager_->AddReadyzCheck("db", [] { return Error(); }));  // taken
  // An empty name and an empty function are refused as well, and neither leaves an entry in the
  // listing below.
  EXPECT_TRUE(manager_->AddReadyzCheck("", [] { return Error(); }));
  EXPECT_TRUE(manager_->AddReadyzCheck("empty", nullptr));
  Start();
  const int port = manager_->GetHealthProbeServer()->WaitForPort(10s);
  ASSERT_GT(port, 0);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The listing is in name order, not order of registration: ping was added first but comes last.
  // informer-sync is there without the test adding it. One failure turns the whole of /readyz to
  // 500, yet /readyz/ping still gives 200 and /healthz is untouched. /metrics is 404 because this
  // port belongs to the probe server.
  const Case failing[] = {
      {"GET", "/readyz", 500,
       "[-]db failed: reason withheld\n[+]informer-sync ok\n[+]ping ok\nreadyz check failed\n"},
      {"GET", "/readyz/db", 500, "[-]db failed: reason withheld\n"},
      {"GET", "/readyz/ping", 200, "ok"},
      {"GET", "/readyz/nope", 404, "404 page not found\n"},
      {"GET", "/healthz", 200, "ok"},
      {"GET", "/healthz/ping", 200, "ok"},
      {"POST", "/readyz", 405, "method not allowed\n"},
      {"GET", "/metrics", 404, "404 page not found\n"},
  };
  for (const Case& c : failing) {
    const Answer a = Call(port, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  // The reason reaches the log only.
  const std::vector<log::Record> failed = log_.With("health check failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(log_.Attribute(failed.front(), "error"), "password=hunter2 refused");

  // Nothing is registered again: the next probe runs the same check and sees the new value.
  db_up = true;
  EXPECT_EQ(Call(port, "GET", "/readyz").body, "ok");
  EXPECT_EQ(Call(port, "GET", "/readyz").status, 200);
  EXPECT_FALSE(Stop());
  // Closed with the manager.
  EXPECT_EQ(Call(port, "GET", "/healthz").status, -1);
}

// Ready only once the controllers' caches are in: a list that keeps failing holds readiness back
// while the health check itself stays up.
TEST_F(ServersTest, ReadinessWaitsForTheCachesToSync) {
  Options o = Local();
  // Longer than the waits before the injection is cleared, so that the sync timeout does not end
  // the run while the list is meant to be failing.
  o.cache_sync_timeout = 60s;
  // Short backoffs make the failure show up soon and let the retry after ClearInjections follow
  // quickly.
  o.cache.initial_backoff = 10ms;
  o.cache.max_backoff = 20ms;
  Make(std::move(o));
  CountingReconciler reconciler;
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<kube::testing::Widget>().Complete(reconciler));
  // Injected before Start so that the very first list fails and readiness has no chance to turn
  // 200 early.
  store_.Inject({.verb = kube::testing::Verb::kList,
                 .kind = manager_testing::kWidgetKind,
                 .error = Error::New("list refused")});
  Start();
  const int port = manager_->GetHealthProbeServer()->WaitForPort(10s);
  ASSERT_GT(port, 0);
  // Once the failure is logged, the 500 below is known to be seen after a list was tried.
  ASSERT_TRUE(WaitFor([&] { return !log_.With("unable to list objects for the cache").empty(); }));
  EXPECT_EQ(Call(port, "GET", "/readyz").status, 500);
  EXPECT_EQ(Call(port, "GET", "/readyz/informer-sync").body,
            "[-]informer-sync failed: reason withheld\n");
  EXPECT_EQ(Call(port, "GET", "/healthz").status, 200);

  store_.ClearInjections();
  // Recovery needs another list attempt after the backoff, so readiness is polled rather than
  // checked once.
  EXPECT_TRUE(WaitFor([&] { return Call(port, "GET", "/readyz").status == 200; }));
  EXPECT_FALSE(Stop());
}

TEST_F(ServersTest, MetricsServeTheControllersFiguresInTheCheckedTextFormat) {
  Make(Local());
  CountingReconciler reconciler;
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<kube::testing::Widget>().Complete(reconciler));
  kube::testing::Widget widget = NewWidget("ns", "w");
  // The object exists before Start, which gives the one queue add and the one successful reconcile
  // expected below.
  ASSERT_FALSE(api_.Create(widget));
  // Recorded by hand to give the request counter a known value of 1.
  manager_->GetMetricsRegistry()->ObserveRequest("GET", 200);
  Start();
  const int port = manager_->GetMetricsServer()->WaitForPort(10s);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitFor([&] { return reconciler.calls >= 1; }));
  Answer a;
  // Reconcile raises `calls` before it returns, and its result can be counted only after that, so
  // the scrape is repeated until the total appears. `a` keeps the last scrape for the checks that
  // follow.
  ASSERT_TRUE(WaitFor([&] {
    a = Call(port, "GET", "/metrics");
    return a.body.find(
               "controller_runtime_reconcile_total{controller=\"Widget\",result=\"success\"} 1") !=
           std::string::npos;
  })) << a.body;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The start time differs from run to run, so only its name and the following space are matched.
  for (const char* series :
       {"workqueue_adds_total{name=\"Widget\"} 1",
        "rest_client_requests_total{code=\"200\",method=\"GET\"} 1",
        "controller_runtime_max_concurrent_reconciles{controller=\"Widget\"} 1",
        "controller_runtime_active_workers{controller=\"Widget\"} 0",
        "process_start_time_seconds "}) {
    EXPECT_NE(a.body.find(series), std::string::npos) << series;
  }
  EXPECT_EQ(Promtool(a.body), "");
  EXPECT_EQ(Call(port, "GET", "/").status, 404);
  EXPECT_EQ(Call(port, "POST", "/metrics").status, 405);
  EXPECT_FALSE(Stop());  // before the reconciler goes
}

TEST_F(ServersTest, AnAddressThatCannotBeBoundEndsTheRunNamingIt) {
  // A port that is taken: a listening socket of the test's own.
  int port = 0;
  // Fills in `port`. The socket stays open until the end of the test so that both rounds meet the
  // same taken address.
  const int fd = tessaly::testing::ListenOnLoopback(port, 1);
  ASSERT_GE(fd, 0);
  const std::string taken = "127.0.0.1:" + std::to_string(port);

  // One round for each server. The other one keeps port 0, so only the server under test can fail
  // to bind.
  for (const bool metrics : {true, false}) {
    Options o = Local();
    (metrics ? o.metrics_bind_address : o.health_probe_bind_address) = taken;
    Make(o);
    Start();
    // The run has to end by itself before Stop is called; the error then comes from the failed
    // bind and not from the stop request.
    ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
    const Error err = Stop();
    EXPECT_EQ(err.Message(),
              Sprintf("unable to start the %s server: listen tcp %s: address already in use",
                      metrics ? "metrics" : "health probe", taken));
  }
  Options bad = Local();
  // Without a colon this is no address at all. The mistake surfaces as the error of the run, in
  // the same form as a failed bind.
  bad.metrics_bind_address = "8080";
  Make(bad);
  Start();
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
  EXPECT_EQ(Stop().Message(),
            "unable to start the metrics server: address 8080: missing port in address");
  ::close(fd);
}

TEST_F(ServersTest, ZeroOrEmptySwitchesTheServersOffAndChecksStillAdd) {
  // Both spellings leave the server pointers null, while checks can still be added and a registry
  // still exists.
  for (const char* off : {"0", ""}) {
    Options o = Local();
    o.metrics_bind_address = off;
    o.health_probe_bind_address = off;
    Make(o);
    EXPECT_EQ(manager_->GetMetricsServer(), nullptr);
    EXPECT_EQ(manager_->GetHealthProbeServer(), nullptr);
    EXPECT_FALSE(manager_->AddReadyzCheck("ping", [] { return Error(); }));
    ASSERT_NE(manager_->GetMetricsRegistry(), nullptr);  // still measured
  }
  // Given a registry, the manager feeds and serves that one.
  auto registry = std::make_shared<MetricsRegistry>();
  Options o = Local();
  o.metrics = registry;
  Make(o);
  EXPECT_EQ(manager_->GetMetricsRegistry(), registry);
  Start();
  // A bound port proves that the manager has started, which the refusal of the late check depends
  // on.
  ASSERT_TRUE(WaitFor([&] { return manager_->GetMetricsServer()->WaitForPort(10ms) > 0; }));
  EXPECT_TRUE(manager_->AddReadyzCheck("late", [] { return Error(); }));  // after Start
  EXPECT_FALSE(Stop());
}

// Parsing alone, without a socket. An unbracketed "::1:80" is refused because its host and port
// cannot be told apart, and 65536 is one above the highest port.
TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string address;
    std::string host;
    int port;
    std::string error;
  };
  const Case cases[] = {
      {":8080", "", 8080, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"[::1]:9443", "::1", 9443, ""},
      {"8080", "", 0, "address 8080: missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"host:http", "", 0, "address host:http: invalid port"},
      {"host:65536", "", 0, "address host:65536: invalid port"},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> got = ParseListenAddress(c.address);
    // An empty `error` marks an address that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().Message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessaly::kube
