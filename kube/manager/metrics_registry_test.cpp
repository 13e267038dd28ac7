/*
 * Tests of the metrics registry, judged by the text it exposes. Each test builds its own registry,
 * drives it through public calls and compares lines of the scrape; two of them also hand the text
 * to promtool as an independent check of the format. The sink test scrapes twice, because work
 * still in progress and work that has ended show different figures. The process figures depend on
 * the machine, so they are held to bounds, except the open descriptors, which are counted
 * separately and must match exactly.
 */
#include "kube/manager/metrics_registry.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kube/manager/metrics_test_util.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using manager_testing::Promtool;

// The lines of `text` that start with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts: end becomes the size of the text, and pos = end
    // + 1 then ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

TEST(MetricsRegistry, WritesTheTextFormatWithEscapedLabelsAndCumulativeBuckets) {
  MetricsRegistry r;
  auto counter = r.AddCounter("test_events_total", "Events with a \\ and a\nnew line.", {"kind"});
  auto gauge = r.AddGauge("test_temperature", "Temperature.", {});
  auto histogram = r.AddHistogram("test_wait_seconds", "Waits.", {"queue"}, {0.1, 1});
  // Stops the test here if a registration was refused, since the lines below dereference all three
  // results.
  ASSERT_TRUE(counter && gauge && histogram);
  // This series is made before "a" but is expected after it, as series are sorted by label values
  // and not by age. Its value holds the three characters a label value must escape: quote,
  // backslash and newline.
  r.Add(**counter, {"quote\" back\\ nl\n"}, 2);
  r.Add(**counter, {"a"});
  r.Add(**counter, {"a"}, -5);       // counters only rise
  r.Add(**counter, {"a", "extra"});  // wrong number of labels: nothing
  r.Set(**gauge, {}, -1.5);
  // Bucket bounds are inclusive and counts cumulative: 0.05 and 0.1 give 2 at le="0.1", 0.5 makes
  // it 3 at le="1", and 7.0 shows only in +Inf, which must equal the count of 4. The sum is 0.05 +
  // 0.1 + 0.5 + 7 = 7.65.
  for (double v : {0.05, 0.1, 0.5, 7.0}) r.Observe(**histogram, {"q"}, v);

  const std::string text = r.Expose();
  // One unbroken string, so that it pins the order too: HELP, TYPE, then the series with nothing
  // between them. The value 1 for kind="a" also shows that neither the -5 nor the call with two
  // labels counted.
  EXPECT_NE(text.find("# HELP test_events_total Events with a \\\\ and a\\nnew line.\n"
                      "# TYPE test_events_total counter\n"
                      "test_events_total{kind=\"a\"} 1\n"
                      "test_events_total{kind=\"quote\\\" back\\\\ nl\\n\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE test_temperature gauge\ntest_temperature -1.5\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE test_wait_seconds histogram\n"
                      "test_wait_seconds_bucket{queue=\"q\",le=\"0.1\"} 2\n"
                      "test_wait_seconds_bucket{queue=\"q\",le=\"1\"} 3\n"
                      "test_wait_seconds_bucket{queue=\"q\",le=\"+Inf\"} 4\n"
                      "test_wait_seconds_sum{queue=\"q\"} 7.65\n"
                      "test_wait_seconds_count{queue=\"q\"} 4\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(r.Value(**counter, {"a"}), 1);
  EXPECT_EQ(Promtool(text), "");
}

TEST(MetricsRegistry, RefusesBadNamesBucketsAndDuplicates) {
  MetricsRegistry r;
  struct Case {
    Result<MetricsRegistry::Family*> got;
    std::string error;
  };
  // The cases run in order on one registry. Three of them use the name g and each expects its own
  // label error, so a refused family must not leave its name taken. The last one collides with a
  // family that the constructor registered.
  const std::vector<Case> cases = {
      {r.AddCounter("1st", "", {}), "invalid metric name \"1st\""},
      {r.AddCounter("a-b", "", {}), "invalid metric name \"a-b\""},
      {r.AddGauge("g", "", {"__reserved"}), "invalid label name \"__reserved\" of metric g"},
      {r.AddGauge("g", "", {"a:b"}), "invalid label name \"a:b\" of metric g"},
      {r.AddGauge("g", "", {"x", "x"}), "label x of metric g given twice"},
      {r.AddHistogram("h", "", {"le"}, {1}), "invalid label name \"le\" of metric h"},
      {r.AddHistogram("h", "", {}, {1, 1}), "the buckets of metric h must rise strictly"},
      {r.AddCounter("workqueue_depth", "", {}), "metric workqueue_depth exists already"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.error;
    EXPECT_EQ(c.got.error().Message(), c.error);
  }
  // A colon is fine in a metric name, though the label "a:b" above is refused for it.
  EXPECT_TRUE(r.AddCounter("ns:sub_total", "", {"ok_label"}).has_value());
}

TEST(MetricsRegistry, TheManagerSinksFillTheControllerQueueClientAndProcessFigures) {
  MetricsRegistry r;
  std::unique_ptr<QueueMetrics> queue = r.NewQueueMetrics("Widget");
  queue->Added();
  queue->Depth(1);
  queue->Latency(2ms);  // handed out
  queue->Depth(0);
  // Gives the key handed out a measurable age, so that the unfinished work cannot be printed as a
  // plain 0.
  std::this_thread::sleep_for(20ms);
  std::string text = r.Expose();
  // The key handed out is still being worked on.
  const std::vector<std::string> unfinished =
      Lines(text, "workqueue_unfinished_work_seconds{name=\"Widget\"} ");
  ASSERT_EQ(unfinished.size(), 1u) << text;
  EXPECT_NE(unfinished[0], "workqueue_unfinished_work_seconds{name=\"Widget\"} 0");
  // Ends the work on the key: the second scrape expects 0 for both the unfinished work and the
  // longest running processor.
  queue->WorkDuration(20ms);
  queue->Retried();
  r.Workers("Widget", 1);
  for (const ReconcileOutcome outcome :
       {ReconcileOutcome::kSuccess, ReconcileOutcome::kError, ReconcileOutcome::kRequeueAfter}) {
    // Each pass is a matched start and end, so the three passes leave no active worker behind;
    // they add 3 to the time histogram but only 1 to the errors.
    r.Reconciling("Widget");
    r.Reconciled("Widget", outcome, 3ms);
  }
  // Four starts against three ends leave 1 active worker in the scrape below.
  r.Reconciling("Widget");  // one in progress
  r.ObserveRequest("GET", 200);
  r.ObserveRequest("GET", 200);
  r.ObserveRequest("PUT", 409);
  r.ObserveRequest("GET", 0);
  r.ObserveRequestDuration("127.0.0.1:6443", "GET", 30ms);
  // With 30ms and 0ms observed, the buckets up to 0.005 and 0.025 hold only the 0ms one, while the
  // bucket up to 0.1 holds both.
  r.ObserveRequestDuration("127.0.0.1:6443", "GET", 0ms);
  r.WebhookRegistered("/validate-widget");
  r.WebhookRegistered("/mutate-widget");  // no request yet: its in-flight count shows 0
  r.WebhookStarted("/validate-widget");
  r.WebhookStarted("/validate-widget");  // still running when scraped
  // Two started and one served leave 1 in flight, while requests_total and the latency count see
  // just the served one.
  r.WebhookServed("/validate-widget", 200, 2ms);
  r.SetLeader("leaderelection-tessaly", true);

  text = r.Expose();
  for (const char* line : {
           "workqueue_adds_total{name=\"Widget\"} 1",
           "workqueue_retries_total{name=\"Widget\"} 1",
           "workqueue_depth{name=\"Widget\"} 0",
           "workqueue_unfinished_work_seconds{name=\"Widget\"} 0",
           "workqueue_longest_running_processor_seconds{name=\"Widget\"} 0",
           "workqueue_queue_duration_seconds_count{name=\"Widget\"} 1",
           "workqueue_work_duration_seconds_count{name=\"Widget\"} 1",
           "controller_runtime_reconcile_total{controller=\"Widget\",result=\"success\"} 1",
           "controller_runtime_reconcile_total{controller=\"Widget\",result=\"error\"} 1",
           "controller_runtime_reconcile_total{controller=\"Widget\",result=\"requeue_after\"} 1",
           "controller_runtime_reconcile_errors_total{controller=\"Widget\"} 1",
           "controller_runtime_reconcile_time_seconds_count{controller=\"Widget\"} 3",
           "controller_runtime_max_concurrent_reconciles{controller=\"Widget\"} 1",
           "controller_runtime_active_workers{controller=\"Widget\"} 1",
           "rest_client_requests_total{code=\"200\",method=\"GET\"} 2",
           "rest_client_requests_total{code=\"409\",method=\"PUT\"} 1",
           "rest_client_requests_total{code=\"<error>\",method=\"GET\"} 1",
           "leader_election_master_status{name=\"leaderelection-tessaly\"} 1",
           "rest_client_request_duration_seconds_bucket{host=\"127.0.0.1:6443\",verb=\"GET\","
           "le=\"0.005\"} 1",
           "rest_client_request_duration_seconds_bucket{host=\"127.0.0.1:6443\",verb=\"GET\","
           "le=\"0.025\"} 1",
           "rest_client_request_duration_seconds_bucket{host=\"127.0.0.1:6443\",verb=\"GET\","
           "le=\"0.1\"} 2",
           "rest_client_request_duration_seconds_count{host=\"127.0.0.1:6443\",verb=\"GET\"} 2",
           "controller_runtime_webhook_requests_total{code=\"200\",webhook=\"/validate-widget\"} 1",
           "controller_runtime_webhook_latency_seconds_count{webhook=\"/validate-widget\"} 1",
           "controller_runtime_webhook_requests_in_flight{webhook=\"/validate-widget\"} 1",
           "controller_runtime_webhook_requests_in_flight{webhook=\"/mutate-widget\"} 0",
       }) {
    // The newlines on both sides make this a match of the whole line; without the last one, an
    // expected value of 1 would also accept 12.
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  }
  // Process figures from /proc: positive and plausible.
  const auto value = [&](const std::string& name) {
    // The space after the name keeps out longer names that start the same way. A figure that is
    // missing or given twice becomes -1, which fails the lower bounds below.
    const std::vector<std::string> l = Lines(text, name + " ");
    return l.size() == 1 ? std::stod(l[0].substr(name.size() + 1)) : -1.0;
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is in seconds since the epoch; one second of slack allows for rounding, and the
  // lower bound expects a process less than an hour old.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
  EXPECT_EQ(Promtool(text), "");
  queue.reset();  // the sink goes before the registry, as the controllers' do
  // The registry keeps plain pointers to its queue sinks, so a scrape after the sink is gone works
  // only if the sink took itself off that list.
  EXPECT_NO_THROW(r.Expose());
}

TEST(MetricsRegistry, OpenFdsCountsThisProcessesDescriptorsExactly) {
  // The descriptors open now, without the directory stream that counts them.
  int open = -1;
  // Starting from -1 cancels out the stream's own descriptor: entries 0, 1, 2 and 3, with 3 being
  // the stream, give 3. The names "." and ".." are skipped. If the directory cannot be opened,
  // open stays -1 and the assertion below stops the test.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
  }
  ASSERT_GT(open, 0);
  MetricsRegistry r;
  const std::vector<std::string> line = Lines(r.Expose(), "process_open_fds ");
  ASSERT_EQ(line.size(), 1u);
  // An exact match, so a scrape that counted a descriptor it opened for its own reading would fail
  // here.
  EXPECT_EQ(line[0], "process_open_fds " + std::to_string(open));
}

}  // namespace
}  // namespace tessaly::kube
