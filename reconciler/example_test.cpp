#include "reconciler/example.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kube/manager/manager.h"
#include "reconciler/test_fixture.h"

namespace tessaly::reconciler::testing {
namespace {

using namespace std::chrono_literals;
using kube::testing::Injection;
using kube::testing::WriteRecord;

const kube::GroupVersionKind kWidget{"test.qel.vorn", "v1", "Widget"};

// Polls `done` until it holds or a generous limit has passed; its last answer.
template <class F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The example reconciler in an in-process manager over the in-memory API.
class ExampleTest : public ReconcilerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReconcilerFixture::SetUp());
    kube::Options o;
    o.logger = log::Logger(handler_);
    o.rate_limiter.base_delay = 1ms;
    o.cache.initial_backoff = 1ms;
    o.cache.max_backoff = 5ms;
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(*client_, *client_, o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
    CommonReconciler common = r_;
    common.Client = &manager_->GetClient();
    reconciler_ = std::make_unique<WidgetReconciler>(common);
    ASSERT_FALSE(reconciler_->SetupWithManager(*manager_));
    run_ = std::jthread([this](std::stop_token stop) { run_error_ = manager_->Start(stop); });
  }
  void TearDown() override {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    EXPECT_FALSE(run_error_) << run_error_.Message();
  }

  // The widget and its config map as the reconciler leaves them, in the store and in the cache.
  bool Converged(const std::string& name, int size, const std::string& color) {
    Widget w;
    core::v1::ConfigMap cm;
    if (client_->Get({"ns", name}, w) || client_->Get({"ns", name + "-qel"}, cm)) return false;
    if (w.status.observed_size != size || w.status.phase != "ok" || !w.status.reason.empty() ||
        cm.data["size"] != std::to_string(size) || cm.data["color"] != color) {
      return false;
    }
    Widget cached_w;
    core::v1::ConfigMap cached_cm;
    kube::Reader& cache = manager_->GetCache();
    return !cache.Get({"ns", name}, cached_w) && !cache.Get({"ns", name + "-qel"}, cached_cm) &&
           cached_w.resource_version == w.resource_version &&
           cached_cm.resource_version == cm.resource_version;
  }
  // Nothing queued and no pass running.
  bool Idle() {
    kube::Controller* c = manager_->FindController(kWidget);
    return c != nullptr && c->Queue().Len() == 0 &&
           reconciler_->Passes() == reconciler_->Finished();
  }

  // One more pass of `name` once all is quiet: the writes it sent.
  std::vector<WriteRecord> AnotherPass(const std::string& name) {
    EXPECT_TRUE(WaitFor([&] { return Idle(); }));
    const std::size_t before = store_->Writes().size();
    const std::uint64_t passes = reconciler_->Passes();
    ClearRecords();
    manager_->FindController(kWidget)->Queue().Add({"ns", name});
    EXPECT_TRUE(WaitFor([&] { return reconciler_->Passes() > passes && Idle(); }));
    const std::vector<WriteRecord> writes = store_->Writes();
    return {writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()};
  }

  std::unique_ptr<WidgetReconciler> reconciler_;
  std::unique_ptr<kube::Manager> manager_;
  Error run_error_;
  std::jthread run_;
};

TEST_F(ExampleTest, ConvergesAndAPassOverTheResultSendsNothing) {
  Created(NewWidget("w"));
  ASSERT_TRUE(WaitFor([&] { return Converged("w", 1, "red"); }));
  const core::v1::ConfigMap cm = Stored<core::v1::ConfigMap>("w-qel");
  ASSERT_EQ(cm.owner_references.size(), 1u);
  EXPECT_EQ(cm.owner_references[0].name, "w");
  EXPECT_EQ(cm.owner_references[0].controller, true);

  EXPECT_EQ(AnotherPass("w"), std::vector<WriteRecord>{});
  EXPECT_EQ(Messages(), std::vector<std::string>{}) << "no info record either";
}

// A change of the widget is an event, the event a request, the request a pass that writes the
// config map and the status; a change made to the owned config map by someone else brings it back.
TEST_F(ExampleTest, EventsOfTheKindAndOfOwnedObjectsAreReconciled) {
  Widget w = Created(NewWidget("w"));
  ASSERT_TRUE(WaitFor([&] { return Converged("w", 1, "red"); }));

  w = Stored<Widget>("w");
  w.spec.size = 3;
  w.spec.settings["zone"] = "a";
  ASSERT_FALSE(client_->Update(w));
  ASSERT_TRUE(WaitFor([&] { return Converged("w", 3, "red"); }));
  EXPECT_EQ(Stored<core::v1::ConfigMap>("w-qel").data.at("zone"), "a");

  core::v1::ConfigMap cm = Stored<core::v1::ConfigMap>("w-qel");
  cm.data["color"] = "green";
  ASSERT_FALSE(client_->Update(cm));
  ASSERT_TRUE(WaitFor([&] {
    return Converged("w", 3, "red") && Stored<core::v1::ConfigMap>("w-qel").data["color"] == "red";
  }));
  EXPECT_EQ(AnotherPass("w"), std::vector<WriteRecord>{});
}

// A failed write is a step error: the status says so, the manager retries, the retry succeeds and
// the status is set right again.
TEST_F(ExampleTest, AFailedWriteIsRetried) {
  Created(NewWidget("w"));
  ASSERT_TRUE(WaitFor([&] { return Converged("w", 1, "red"); }));
  ASSERT_TRUE(WaitFor([&] { return Idle(); }));
  // Converging may already have logged a retry (a create the cache had not seen yet answers
  // "already exists"); only what follows the injected failure counts here.
  ClearRecords();
  store_->ClearWrites();
  store_->Inject({.verb = Verb::kUpdate,
                  .kind = kube::testing::kConfigMapKind,
                  .error = kube::NewInternal("etcd unavailable"),
                  .times = 1});

  Widget w = Stored<Widget>("w");
  w.spec.size = 4;
  ASSERT_FALSE(client_->Update(w));
  ASSERT_TRUE(WaitFor([&] { return Converged("w", 4, "red"); }));

  const std::vector<WriteRecord> writes = store_->Writes();
  auto failed = std::find_if(writes.begin(), writes.end(), [](const WriteRecord& r) {
    return r.verb == Verb::kUpdate && r.kind.kind == "ConfigMap" && r.code == 500;
  });
  ASSERT_NE(failed, writes.end());
  // Right after the failure the status reports it; then the retry writes the config map.
  auto status = std::find_if(failed, writes.end(), [](const WriteRecord& r) {
    return r.verb == Verb::kUpdateStatus && r.kind.kind == "Widget";
  });
  ASSERT_NE(status, writes.end());
  EXPECT_NE(std::find_if(status, writes.end(),
                         [](const WriteRecord& r) {
                           return r.verb == Verb::kUpdate && r.kind.kind == "ConfigMap" &&
                                  r.code == 0;
                         }),
            writes.end());
  // Logged once, by the controller that retries it.
  const log::Record error = Find(log::LevelError, "Reconciler error");
  EXPECT_EQ(AttrText(error, "error"),
            "unable to update ConfigMap \"ns/w-qel\": Internal error occurred: etcd unavailable");
  EXPECT_EQ(AttrText(error, "Widget"), "ns/w");
  EXPECT_EQ(Messages(log::LevelError), std::vector<std::string>{"ERROR Reconciler error"});
}

}  // namespace
}  // namespace tessaly::reconciler::testing
