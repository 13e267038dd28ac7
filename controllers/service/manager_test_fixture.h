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

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/provision.h"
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

// The Definition and Provision reconcilers running in the manager, with the DNS record kind served
// and the legacy Operation kind registered but not served.
class ProvisionManagerFixture : public ManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ManagerFixture::SetUp());
    ASSERT_FALSE(kubefed::v1alpha1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    ASSERT_FALSE(qel::v1alpha1::AddToScheme(scheme_));  // registered, not served
    ASSERT_NO_FATAL_FAILURE(NewManager());
    auto merger = NewMerger();
    definitions_ = std::make_unique<DefinitionReconciler>(Common("Definition"), merger);
    provisions_ =
        std::make_unique<ProvisionReconciler>(Common("Provision"), "cluster.local", merger);
    provisions_->RecordTargetsWait = {};  // no Node reconciler shows the addresses records wait for
    ASSERT_FALSE(definitions_->SetupWithManager(*manager_));
    ASSERT_FALSE(provisions_->SetupWithManager(*manager_));
    Start();
  }

  std::unique_ptr<DefinitionReconciler> definitions_;
  std::unique_ptr<ProvisionReconciler> provisions_;
};

}  // namespace tessaly::controllers::service::testing
