// A running manager over the in-memory store, for the reconcilers' in-process tests: short retry
// delays, the reconcilers' common part and the definition merger over the manager's client, and a
// stop that joins the run. A test adds the kinds it needs to the scheme, then calls NewManager,
// sets up its reconcilers and calls Start.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "companion/test_fixture.h"
#include "kube/manager/manager.h"
#include "reconciler/reconciler.h"
#include "utils/lookup/lookup.h"
#include "utils/merge/merge.h"

namespace tessaly::controllers::service::testing {

class ManagerFixture : public companion::testing::ServiceStoreFixture {
 protected:
  void NewManager() {
    using namespace std::chrono_literals;
    kube::Options o;
    o.rate_limiter.base_delay = 1ms;
    o.cache.initial_backoff = 1ms;
    o.cache.max_backoff = 5ms;
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(client_, client_, o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
  }
  void TearDown() override {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    EXPECT_FALSE(run_error_) << run_error_.Message();
  }

  // The common part of a reconciler named `controller`, over the manager's client.
  reconciler::CommonReconciler Common(std::string_view controller) {
    using namespace std::chrono_literals;
    reconciler::CommonReconciler common;
    common.Client = &manager_->GetClient();
    common.Scheme = &scheme_;
    common.Log = log_.With("controller", std::string(controller));
    common.Requeue = 5min;
    return common;
  }

  // The definition merger over the manager's client.
  std::shared_ptr<merge::Definition> NewMerger() {
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&manager_->GetClient())};
    return merger;
  }

  // Runs the manager until the test ends.
  void Start() {
    run_ = std::jthread([this](std::stop_token stop) { run_error_ = manager_->Start(stop); });
  }

  std::unique_ptr<kube::Manager> manager_;

 private:
  std::jthread run_;
  Error run_error_;
};

}  // namespace tessaly::controllers::service::testing
