/*
 * Runs a whole manager against the fixture's API and checks which requests reach a reconciler, how
 * results and thrown exceptions turn into retries, and how a run starts, fails and shuts down. A
 * test calls Make with its options, registers controllers and runnables, creates objects and calls
 * Start; the manager's threads then call into the fakes defined here while the test thread polls
 * with WaitFor. The fakes keep the state that changes during a run in atomics or behind a mutex.
 * Registration comes before Start, because the manager refuses it afterwards. A run ends through
 * Stop, which hands back Start's error, or by itself, which shows in finished_ and run_error_.
 */
#include "kube/manager/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/block_cache.h"
#include "kube/manager/api_fixture.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using core::v1::ConfigMap;
using core::v1::Pod;
using kube::testing::Widget;
using manager_testing::kConfigMapKind;
using manager_testing::kPodKind;
using manager_testing::kWidgetKind;
using manager_testing::WaitFor;

// A reconciler that records its calls and answers with `body` (success when empty).
class RecordingReconciler final : public Reconciler {
 public:
  // Set it before Start, since the worker reads it without a lock. It is called with mu_ released,
  // so a body may block or sleep while the test thread still reads the counts.
  std::function<Result<ReconcileResult>(const Request&, std::stop_token)> body;

  // The call is recorded on entry, before the body runs. Calls() therefore counts passes that have
  // begun, including those that go on to fail or throw, and says nothing about whether a pass has
  // ended.
  Result<ReconcileResult> Reconcile(const Request& request, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(request);
      // The post-increment yields the number of passes already inside: 0 for a lone pass, 1 for a
      // second one that enters before the first has left. The flag is not cleared again, so one
      // overlap at any moment of the run is still seen at the end.
      if (active_++ != 0) overlapped_ = true;
    }
    // Leaving is done in a destructor so that active_ also goes down when the body throws.
    // Otherwise the retry after an exception would count as an overlap. The lock above has its own
    // scope, because this destructor takes the same mutex.
    struct Leave {
      RecordingReconciler* r;
      ~Leave() {
        std::lock_guard lock(r->mu_);
        --r->active_;
      }
    } leave{this};
    if (body) return body(request, stop);
    return ReconcileResult{};
  }

  // Compares the name alone and ignores the namespace, so objects of equal name in two namespaces
  // would be added together. The tests here keep to the namespace "ns".
  int Calls(const std::string& name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Request& r : calls_) n += r.name == name ? 1 : 0;
    return n;
  }
  // Gives the distinct requests as "namespace/name". Comparing the whole set also catches a
  // request that nobody expected, which a count by name would miss.
  std::set<std::string> Names() {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const Request& r : calls_) out.insert(r.String());
    return out;
  }
  bool Overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> calls_;
  int active_ = 0;
  bool overlapped_ = false;
};

// Counts the outcomes of passes only; the queues get no metrics object from it. Reconciled runs on
// a worker's thread, hence the mutex.
struct RecordingMetrics final : Metrics {
  std::mutex mu;
  std::map<std::string, int> outcomes;  // "Widget error" → count
  std::unique_ptr<QueueMetrics> NewQueueMetrics(std::string_view) override { return nullptr; }
  void Reconciled(std::string_view controller, ReconcileOutcome outcome, Duration) override {
    std::lock_guard lock(mu);
    ++outcomes[std::string(controller) + " " + std::string(ReconcileOutcomeName(outcome))];
  }
  // Looking up an absent key inserts it with 0, so an outcome that was not reported reads as zero
  // instead of failing.
  int Count(const std::string& key) {
    std::lock_guard lock(mu);
    return outcomes[key];
  }
};

meta::v1::OwnerReference OwnerRef(std::string api_version, std::string kind, std::string name,
                                  bool controller) {
  return {std::move(api_version), std::move(kind), std::move(name), "uid-" + name, controller, {}};
}

class ManagerTest : public manager_testing::ManagerFixture {
 protected:
  // The members of this class are destroyed before the base fixture, which holds the manager.
  // Without the Stop here, a test that leaves early through an ASSERT would have workers calling a
  // reconciler_ that is gone.
  ~ManagerTest() override {
    IgnoreError(Stop());  // before the reconciler goes; the tests check the results they expect
  }

  // Retries start at 1 ms and informers back off for 1 to 5 ms, so several rounds fit into a short
  // wait. The shutdown bound stays long at 20 s, so a slow machine does not turn a clean stop into
  // a timeout error.
  Options Fast() {
    Options o;
    o.logger = log_.logger;
    o.rate_limiter.base_delay = 1ms;
    o.cache.initial_backoff = 1ms;
    o.cache.max_backoff = 5ms;
    o.graceful_shutdown_timeout = 20s;
    return o;
  }
  // Works on a copy: whatever the API writes into the object does not reach the caller's variable.
  // A test that goes on to update the object reads it back with Get first.
  template <class T>
  void Create(T object) {
    // An Error counts as true when it holds a failure. A failed ASSERT in a helper returns from
    // the helper only, so the test that called it carries on.
    ASSERT_FALSE(api_.Create(object)) << object.name;
  }

  RecordingReconciler reconciler_;
};

TEST_F(ManagerTest, EventsOfTheKindOwnedKindsAndWatchedKindsBecomeRequests) {
  Make(Fast());
  const MapFunc by_label = [](const Object& o, std::stop_token) -> std::vector<Request> {
    const meta::v1::ObjectMeta& m = o.GetObjectMeta();
    if (m.name == "bad") throw std::runtime_error("mapper broke");
    const auto it = m.labels.find("widget");
    if (it == m.labels.end()) return {};
    return {{m.namespace_, it->second}, {m.namespace_, it->second}};  // a repeat is queued once
  };
  ASSERT_FALSE(NewControllerManagedBy(*manager_)
                   .For<Widget>()
                   .Owns<ConfigMap>()
                   .Watches(kPodKind, by_label)
                   .Complete(reconciler_));
  // w1 exists before the run begins, so its request comes from the informer's first list and not
  // from a watch event.
  Create(NewWidget("ns", "w1"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return reconciler_.Calls("w1") == 1; }));

  // Owned objects map to their controller owner of the controller's kind only.
  ConfigMap plain_owner = NewConfigMap("ns", "c1");
  // The group and kind are right but the controller flag is false, so c1 must lead to no request.
  plain_owner.owner_references = {
      OwnerRef("test.qel.vorn/v1", "Widget", "x-not-controller", false)};
  Create(plain_owner);
  ConfigMap other_kind = NewConfigMap("ns", "c2");
  // Here the flag is set but the owner is a Pod, so the reference belongs to some other
  // controller.
  other_kind.owner_references = {OwnerRef("v1", "Pod", "x-pod", true)};
  Create(other_kind);
  ConfigMap other_group = NewConfigMap("ns", "c3");
  // The kind has the same name, Widget, in another API group. A match on the kind's name alone
  // would wrongly queue x-group.
  other_group.owner_references = {OwnerRef("other.io/v1", "Widget", "x-group", true)};
  Create(other_group);
  ConfigMap owned = NewConfigMap("ns", "c4");
  // w2 is passed over because it is not the controller reference. w3 is the controller but carries
  // version v2, while w4 below carries v1 and is accepted too: group and kind decide, and the
  // version of the reference does not.
  owned.owner_references = {OwnerRef("test.qel.vorn/v1", "Widget", "w2", false),
                            OwnerRef("test.qel.vorn/v2", "Widget", "w3", true)};
  Create(owned);
  ASSERT_TRUE(WaitFor([&] { return reconciler_.Calls("w3") == 1; }));
  // A moved controller reference triggers the old owner and the new one.
  ASSERT_FALSE(api_.Get({"ns", "c4"}, owned));
  owned.owner_references = {OwnerRef("test.qel.vorn/v1", "Widget", "w4", true)};
  ASSERT_FALSE(api_.Update(owned));
  // The update still has the old object naming w3 and the new one naming w4, so w3 goes from one
  // call to two while w4 gets its first. The former owner has to hear that it lost the object.
  ASSERT_TRUE(
      WaitFor([&] { return reconciler_.Calls("w4") == 1 && reconciler_.Calls("w3") == 2; }));

  // Watched objects map through the mapper; an update maps the old and the new object.
  Pod bad;
  bad.namespace_ = "ns";
  bad.name = "bad";
  // Created ahead of the good pod, so the request for w5 further down also shows that an exception
  // in the mapper costs one event and does not end the watch.
  Create(bad);
  Pod pod;
  pod.namespace_ = "ns";
  pod.name = "p";
  pod.labels = {{"widget", "w5"}};
  Create(pod);
  ASSERT_TRUE(WaitFor([&] { return reconciler_.Calls("w5") == 1; }));
  ASSERT_FALSE(api_.Get({"ns", "p"}, pod));
  pod.labels = {{"widget", "w6"}};
  ASSERT_FALSE(api_.Update(pod));
  ASSERT_TRUE(
      WaitFor([&] { return reconciler_.Calls("w6") == 1 && reconciler_.Calls("w5") == 2; }));

  // c1 to c3 were created before c4, whose requests have long arrived, so a request made from them
  // by mistake would be in this set. The same holds for w2.
  EXPECT_EQ(reconciler_.Names(),
            (std::set<std::string>{"ns/w1", "ns/w3", "ns/w4", "ns/w5", "ns/w6"}));
  const std::vector<log::Record> mapped = log_.With("unable to map a watched object");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(log_.Attribute(mapped[0], "error"), "the mapper threw an exception: mapper broke");
  // The core group has an empty name, which is why the group and version read "/v1".
  EXPECT_EQ(log_.Attribute(mapped[0], "resource"), "/v1, Kind=Pod ns/bad");
  EXPECT_EQ(log_.Attribute(mapped[0], "controller"), "Widget");
  EXPECT_FALSE(Stop());
  // Asked after Stop, when no further pass can start. A controller has one worker, so its passes
  // must follow one another.
  EXPECT_FALSE(reconciler_.Overlapped());
}

TEST_F(ManagerTest, TheReconcileResultDecidesTheRetries) {
  Options o = Fast();
  auto metrics = std::make_shared<RecordingMetrics>();
  o.metrics = metrics;
  Make(o);
  // Each counter is the number of times its object still gets the special answer. left_throws
  // serves two names, "throws" and "throws-anything", and has to be set again before the second
  // one is used.
  std::atomic<int> left_failures = 3, left_throws = 1, left_requeues = 2, left_afters = 1;
  // fetch_sub returns the value before the subtraction: a counter of 3 gives true for 3, 2 and 1,
  // then false while it runs on below zero. The name is tested before take in each condition, so
  // other objects do not use up the count.
  const auto take = [](std::atomic<int>& n) { return n.fetch_sub(1) > 0; };
  reconciler_.body = [&](const Request& r, std::stop_token) -> Result<ReconcileResult> {
    if (r.name == "fails" && take(left_failures)) return tessaly::Fail(NewInternal("try later"));
    if (r.name == "throws" && take(left_throws)) throw std::runtime_error("boom");
    if (r.name == "throws-anything" && take(left_throws)) throw 42;
    if (r.name == "requeue" && take(left_requeues)) return ReconcileResult{.requeue = true};
    if (r.name == "after" && take(left_afters)) return ReconcileResult{.requeue_after = 20ms};
    return ReconcileResult{};
  };
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For(kWidgetKind).Complete(reconciler_));
  for (const char* name : {"fails", "throws", "requeue", "after", "done"})
    Create(NewWidget("ns", name));
  Start();

  struct Case {
    std::string name;
    int calls;
  };
  // The special answers plus one final success: "fails" has 3 + 1 = 4 calls, "requeue" 2 + 1 = 3,
  // "throws" and "after" 1 + 1 = 2, and "done" succeeds at once.
  const Case cases[] = {{"fails", 4}, {"throws", 2}, {"requeue", 3}, {"after", 2}, {"done", 1}};
  for (const Case& c : cases) {
    // Waits for at least the expected number, so a call too many is reported by the exact
    // comparison below and not as a wait that ran out.
    EXPECT_TRUE(WaitFor([&] { return reconciler_.Calls(c.name) >= c.calls; })) << c.name;
  }
  // The pause is longer than the 20 ms of requeue_after, so a second delayed pass would fall
  // inside it.
  std::this_thread::sleep_for(50ms);  // room for a call too many
  WorkQueue& queue = manager_->FindController(kWidgetKind)->Queue();
  for (const Case& c : cases) {
    EXPECT_EQ(reconciler_.Calls(c.name), c.calls) << c.name;
    EXPECT_EQ(queue.NumRequeues({"ns", c.name}), 0) << c.name;  // forgotten on success
  }
  // Four errors are the three returned failures and the one exception, which counts as an error
  // too. The five successes are the last pass of each of the five objects.
  EXPECT_EQ(metrics->Count("Widget error"), 4);
  EXPECT_EQ(metrics->Count("Widget requeue"), 2);
  EXPECT_EQ(metrics->Count("Widget requeue_after"), 1);
  EXPECT_EQ(metrics->Count("Widget success"), 5);

  // Errors, thrown ones included, are logged with the controller and the request.
  const std::vector<log::Record> errors = log_.With("Reconciler error");
  ASSERT_EQ(errors.size(), 4u);
  std::multiset<std::string> texts;
  for (const log::Record& r : errors) {
    EXPECT_EQ(r.level, log::LevelError);
    EXPECT_EQ(log_.Attribute(r, "controller"), "Widget");
    // The record carries the request under a key that is the controller's kind, so the attribute
    // "Widget" reads "ns/fails".
    texts.insert(log_.Attribute(r, "Widget") + ": " + log_.Attribute(r, "error"));
  }
  // A multiset, because the retries of different objects may mix in any order while the number of
  // each text still matters.
  EXPECT_EQ(texts, (std::multiset<std::string>{
                       "ns/fails: Internal error occurred: try later",
                       "ns/fails: Internal error occurred: try later",
                       "ns/fails: Internal error occurred: try later",
                       "ns/throws: the reconcile threw an exception: boom",
                   }));

  // A throw of something that is no exception class is caught as well.
  left_throws = 1;
  Create(NewWidget("ns", "throws-anything"));
  EXPECT_TRUE(WaitFor([&] { return reconciler_.Calls("throws-anything") == 2; }));
  // The other objects have used up their failures, so the last error record belongs to
  // "throws-anything".
  EXPECT_EQ(log_.Attribute(log_.With("Reconciler error").back(), "error"),
            "the reconcile threw an exception of an unknown type");
  EXPECT_FALSE(Stop());
}

TEST_F(ManagerTest, AWorkerKeepsTheBlocksItFreesWhileItHasWorkAndGivesThemBackWhenIdle) {
  Make(Fast());
  std::mutex mu;
  std::map<std::string, std::size_t> held;  // what the worker's cache held as each pass began
  WorkQueue* queue = nullptr;
  std::atomic<int> finished = 0;
  reconciler_.body = [&](const Request& r, std::stop_token) -> Result<ReconcileResult> {
    {
      std::lock_guard lock(mu);
      // The right side of an assignment is evaluated first, so the reading is taken before the map
      // allocates a node for a new name.
      held[r.name] = memory::CachedBytes();
    }
    // The first pass ends only once the other two wait behind it.
    if (r.name == "a") EXPECT_TRUE(WaitFor([&] { return queue->Len() == 2; }));
    // The freed block goes into the worker's cache, where the next pass can see it as at least 200
    // held bytes.
    memory::Release(memory::Allocate(200));  // a block the pass frees
    ++finished;
    return ReconcileResult{};
  };
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For(kWidgetKind).Complete(reconciler_));
  queue = &manager_->FindController(kWidgetKind)->Queue();
  // The order matters: "a" has to be reconciled first, since it holds the worker until "b" and "c"
  // are queued. If the queue ran empty between the passes, the worker would give its blocks back
  // and "b" would find none.
  for (const char* name : {"a", "b", "c"}) Create(NewWidget("ns", name));
  Start();
  ASSERT_TRUE(WaitFor([&] { return finished == 3; }));
  std::this_thread::sleep_for(100ms);  // room for the worker to find its queue empty
  Create(NewWidget("ns", "d"));
  ASSERT_TRUE(WaitFor([&] { return reconciler_.Calls("d") == 1; }));
  std::lock_guard lock(mu);
  // A new worker begins with nothing cached. "b" then sees the block "a" freed, and "c" sees no
  // less than "b", which shows that nothing was given back while work was waiting.
  EXPECT_EQ(held["a"], 0u);
  EXPECT_GE(held["b"], 200u);
  EXPECT_GE(held["c"], held["b"]);
  EXPECT_EQ(held["d"], 0u);
}

TEST_F(ManagerTest, ShutdownLetsTheReconcileInProgressFinish) {
  Make(Fast());
  std::atomic<bool> began = false, finished = false, saw_stop = false;
  reconciler_.body = [&](const Request&, std::stop_token stop) -> Result<ReconcileResult> {
    // Lets the test call Stop only once a pass is under way; an earlier stop could end the run
    // before any reconcile.
    began = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
    // These 30 ms lie well within the 20 s shutdown bound, so the stop below still counts as
    // clean.
    std::this_thread::sleep_for(30ms);  // work that goes on after the stop
    finished = true;
    return ReconcileResult{};
  };
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Widget>().Complete(reconciler_));
  Create(NewWidget("ns", "slow"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return began.load(); }));
  EXPECT_FALSE(Stop());
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(finished);  // before Start returned
}

TEST_F(ManagerTest, ShutdownIsBoundedByTheGracefulShutdownTime) {
  Options o = Fast();
  // Shorter than the pass will last, because the body below ignores its stop token until the test
  // sets release.
  o.graceful_shutdown_timeout = 50ms;
  Make(o);
  std::atomic<bool> began = false, release = false;
  reconciler_.body = [&](const Request&, std::stop_token) -> Result<ReconcileResult> {
    began = true;
    while (!release) std::this_thread::sleep_for(1ms);  // deaf to the stop
    return ReconcileResult{};
  };
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Widget>().Complete(reconciler_));
  Create(NewWidget("ns", "stuck"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return began.load(); }));
  // Stop comes back although the worker is still in its loop, and the error names the task that
  // did not end.
  const Error err = Stop();
  EXPECT_NE(err.Message().find("tasks still running after the graceful shutdown time of 50ms: "
                               "controller Widget"),
            std::string::npos)
      << err.Message();
  // The thread is not detached: the manager waits for it when it goes.
  release = true;
  // The flag has to be set before this: the destructor waits for the worker, which would otherwise
  // loop for good and hang the test. Once this returns, that thread no longer uses the local
  // flags.
  manager_.reset();
  // The stop came during the first pass, and no second pass was begun when it finally ended.
  EXPECT_EQ(reconciler_.Calls("stuck"), 1);
}

// Either fails at once with the given error or runs until it is told to stop. `stopped` is set on
// the second path only, so a true value proves that the stop token reached it. `leading` decides
// whether the manager holds it back until leadership.
class FakeRunnable final : public Runnable {
 public:
  FakeRunnable(bool leading, Error fail) : leading_(leading), fail_(std::move(fail)) {}
  Error Start(std::stop_token stop) override {
    started = true;
    if (fail_) return fail_;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
    return {};
  }
  bool NeedLeaderElection() const override { return leading_; }
  std::atomic<bool> started = false, stopped = false;

 private:
  bool leading_;
  Error fail_;
};

TEST_F(ManagerTest, RunnablesRunBesideTheControllersAndAFailureEndsTheRun) {
  Make(Fast());
  auto server = std::make_shared<FakeRunnable>(false, Error());
  auto leading = std::make_shared<FakeRunnable>(true, Error());
  ASSERT_FALSE(manager_->Add(server));
  ASSERT_FALSE(manager_->Add(leading));
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Widget>().Complete(reconciler_));
  Create(NewWidget("ns", "w"));
  Start();
  ASSERT_TRUE(
      WaitFor([&] { return server->started && leading->started && reconciler_.Calls("w") == 1; }));
  EXPECT_FALSE(Stop());
  // Both flags are set just before the runnables return, so they show that Start waited for the
  // leading and the other one.
  EXPECT_TRUE(server->stopped);
  EXPECT_TRUE(leading->stopped);

  // A runnable that fails ends the run with its error, though nobody asked it to stop.
  const Error bind = Error::New("listen tcp :8080: address already in use");
  // A manager can be started once only, so the second half needs a new one.
  Make(Fast());
  ASSERT_FALSE(manager_->Add(std::make_shared<FakeRunnable>(false, bind)));
  auto other = std::make_shared<FakeRunnable>(false, Error());
  ASSERT_FALSE(manager_->Add(other));
  Start();
  // Waits for the run to end by itself. Calling Stop here would request the end and hide whether
  // the failure alone causes it.
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
  EXPECT_TRUE(Is(run_error_, bind)) << run_error_.Message();
  // One runnable's failure also has to stop those that are still healthy.
  EXPECT_TRUE(other->stopped);
}

// An elector the test makes lead and lose.
class FakeElector final : public LeaderElector {
 public:
  // Follows the course of a real election: wait for the lead, report it through the callback, then
  // block until it is lost or a stop is asked for. A stop before leading returns without the
  // callback and without an error; a loss is reported even if a stop was requested as well.
  Error Run(std::stop_token stop, std::function<void()> started_leading) override {
    running = true;
    while (!lead && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    if (stop.stop_requested()) return {};
    // The callback has to return promptly: the loop after it is what notices the loss, so the
    // leading tasks must run on threads of their own.
    started_leading();
    while (!lose && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return lose ? Error::New("leader election lost") : Error();
  }
  std::atomic<bool> running = false, lead = false, lose = false;
};

TEST_F(ManagerTest, ControllersRunOnlyWhileLeading) {
  Options o = Fast();
  auto elector = std::make_shared<FakeElector>();
  o.leader_election = true;
  o.leader_elector = elector;
  Make(o);
  auto server = std::make_shared<FakeRunnable>(false, Error());
  ASSERT_FALSE(manager_->Add(server));
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Widget>().Complete(reconciler_));
  Create(NewWidget("ns", "w"));
  Start();
  // Both are up without leadership, so the pause that follows tests a manager that is running and
  // not one still on its way up.
  ASSERT_TRUE(WaitFor([&] { return elector->running && server->started; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reconciler_.Calls("w"), 0);
  elector->lead = true;
  ASSERT_TRUE(WaitFor([&] { return reconciler_.Calls("w") == 1; }));
  elector->lose = true;
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
  // The elector's own error becomes the result of the run. The plain server is stopped too,
  // although it never depended on the lead.
  EXPECT_EQ(run_error_.Message(), "leader election lost");
  EXPECT_TRUE(server->stopped);
}

TEST_F(ManagerTest, ACacheThatDoesNotSyncEndsTheRun) {
  Options o = Fast();
  o.cache_sync_timeout = 50ms;
  Make(o);
  // The informer retries every few milliseconds, so the list has to keep failing for the whole 50
  // ms; a single success would sync the cache and the run would go on.
  store_.Inject({kube::testing::Verb::kList, kPodKind, "", "", NewInternal("no"), -1});
  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Pod>().Complete(reconciler_));
  Start();
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
  EXPECT_TRUE(Is(run_error_, ErrSyncTimeout)) << run_error_.Message();
  EXPECT_EQ(run_error_.Message(), "timed out waiting for the cache to sync for /v1, Kind=Pod");
}

TEST_F(ManagerTest, BuilderAndManagerRefuseWhatCannotWork) {
  Make(Fast());
  struct Case {
    std::string name;
    // Each case is a function, so its builder runs inside the loop and a refusal is tied to the
    // name of the case.
    std::function<Error()> complete;
    std::string want;  // a part of the message
  };
  const Case cases[] = {
      {"no For",
       [&] { return NewControllerManagedBy(*manager_).Owns<ConfigMap>().Complete(reconciler_); },
       "needs the kind it is for"},
      {"For twice",
       [&] {
         // The calls of the chain return the builder and no error, so a mistake made in the middle
         // comes out of Complete.
         return NewControllerManagedBy(*manager_).For<Widget>().For<Pod>().Complete(reconciler_);
       },
       "one kind only"},
      {"type outside the scheme",
       [&] {
         // int compiles as a type argument. That it has no kind in the scheme is found only at run
         // time.
         return NewControllerManagedBy(*manager_).For<Widget>().Owns<int>().Complete(reconciler_);
       },
       ""},
      {"kind outside the scheme",
       [&] {
         return NewControllerManagedBy(*manager_)
             .For<Widget>()
             .Watches({"x.io", "v1", "Thing"},
                      [](const Object&, std::stop_token) { return std::vector<Request>{}; })
             .Complete(reconciler_);
       },
       R"(unable to watch x.io/v1, Kind=Thing: no matches for kind "Thing" in version "x.io/v1")"},
      {"watch without mapper",
       [&] {
         // The mapper is an empty function. Refusing it here avoids an exception at the first pod
         // event, when the controller is already running.
         return NewControllerManagedBy(*manager_).For<Widget>().Watches<Pod>({}).Complete(
             reconciler_);
       },
       "has no mapper"},
  };
  for (const Case& c : cases) {
    const Error err = c.complete();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
  // After all the refusals the kind is still free, which the valid registration below depends on.
  EXPECT_EQ(manager_->FindController(kWidgetKind), nullptr);  // nothing half-registered

  ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Widget>().Complete(reconciler_));
  EXPECT_NE(manager_->FindController(kWidgetKind), nullptr);
  EXPECT_TRUE(NewControllerManagedBy(*manager_).For<Widget>().Complete(reconciler_));  // a second
  EXPECT_TRUE(manager_->Add(nullptr));

  Start();
  Widget probe;
  // Start runs on another thread, so the test waits until the cache has started before it checks
  // what is refused from then on. Any other answer will do, including that "x" does not exist.
  ASSERT_TRUE(WaitFor([&] {
    return !Is(manager_->GetClient().Get({"ns", "x"}, probe), ErrCacheNotStarted);
  }));
  // ConfigMap has no controller yet, so this refusal comes from the run having started and not
  // from a duplicate.
  EXPECT_TRUE(NewControllerManagedBy(*manager_).For<ConfigMap>().Complete(reconciler_));
  EXPECT_TRUE(manager_->Add(std::make_shared<FakeRunnable>(false, Error())));
  // A default stop token can never be requested, so a second Start that was let through would
  // block here for good.
  EXPECT_TRUE(manager_->Start({}));  // once only
  EXPECT_FALSE(Stop());
}

TEST_F(ManagerTest, OptionsGetTheirDefaults) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because changing the environment below may invalidate the pointer getenv
  // returned. The pointer itself is still compared with nullptr at the end, to tell an unset
  // variable from one to restore.
  const std::string saved_value = saved != nullptr ? saved : "";
  struct Case {
    const char* tmpdir;  // nullptr: unset
    int port;
    std::string cert_dir;
    int want_port;
    std::string want_dir;
  };
  // Ports 0 and -1 both become 9443, while 8443 is kept. "/var/tmp/" must not give a double slash,
  // and a certificate directory that was given wins over TMPDIR.
  const Case cases[] = {
      {nullptr, 0, "", 9443, "/tmp/k8s-webhook-server/serving-certs"},
      {"", -1, "", 9443, "/tmp/k8s-webhook-server/serving-certs"},
      {"/var/tmp/", 8443, "", 8443, "/var/tmp/k8s-webhook-server/serving-certs"},
      {"/var/tmp", 9443, "/etc/certs", 9443, "/etc/certs"},
  };
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    Options o = Fast();
    o.webhook_port = c.port;
    o.webhook_cert_dir = c.cert_dir;
    Make(o);
    // These checks are EXPECT and not ASSERT, because an early return would skip the lines that
    // restore TMPDIR for the tests that follow.
    EXPECT_EQ(manager_->GetOptions().webhook_port, c.want_port);
    EXPECT_EQ(manager_->GetOptions().webhook_cert_dir, c.want_dir);
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  const Options defaults;
  EXPECT_EQ(defaults.graceful_shutdown_timeout, 30s);
  EXPECT_EQ(defaults.lease_duration, 15s);
  EXPECT_EQ(defaults.renew_deadline, 10s);
  EXPECT_EQ(defaults.retry_period, 2s);
  EXPECT_EQ(defaults.readiness_endpoint_name, "/readyz");
  EXPECT_EQ(defaults.cache.resync_period, 10h);
  // A jitter of 0.1 spreads the 10 hour resync between 9 and 11 hours.
  EXPECT_EQ(defaults.cache.resync_jitter, 0.1);

  Options leading = Fast();
  leading.leader_election = true;
  // Without an elector, New has to build the lock itself, and these options name neither the lock
  // nor its namespace.
  EXPECT_FALSE(Manager::New(api_, api_, leading).has_value());
}

}  // namespace
}  // namespace tessaly::kube
