// Legacy Operations through the manager's client while the API does not serve their kind: a list
// answers no-match (the caller can tell "no such kind" from "none there"), and no controller of
// the manager watches them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apis/core/v1/core.h"
#include "apis/qel/v1alpha1/operation.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "kube/testing/fake_client.h"

namespace tessaly::qel::v1alpha1 {
namespace {

using namespace std::chrono_literals;

TEST(LegacyOperationManager, ListAnswersNoMatchWhileNotServed) {
  kube::Scheme scheme;
  ASSERT_FALSE(core::v1::AddToScheme(scheme));
  ASSERT_FALSE(AddToScheme(scheme));
  // The API serves the core kinds only, as a cluster without the legacy kind's definition does.
  kube::Scheme served;
  ASSERT_FALSE(core::v1::AddToScheme(served));
  kube::testing::Store store;
  ASSERT_FALSE(store.ServeScheme(served));
  kube::testing::FakeClient client(store, scheme);
  kube::Options options;
  options.cache.initial_backoff = 1ms;
  options.cache.max_backoff = 5ms;
  Result<std::unique_ptr<kube::Manager>> manager = kube::Manager::New(client, client, options);
  ASSERT_TRUE(manager.has_value()) << manager.error().Message();
  Error run_error;
  std::jthread run([&](std::stop_token stop) { run_error = (*manager)->Start(stop); });

  // Once the cache runs, a served kind lists.
  ASSERT_TRUE(kube::manager_testing::WaitFor([&] {
    core::v1::ConfigMapList maps;
    return !(*manager)->GetClient().List(maps);
  }));
  OperationList list;
  kube::ListOptions by_provision;
  by_provision.namespace_ = "ns";
  by_provision.labels = {{"service.qel.vorn/provision", "u-1"}};
  const Error err = (*manager)->GetClient().List(list, by_provision);
  EXPECT_TRUE(kube::IsNoMatch(err)) << err.Message();
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(store.Requests(kube::testing::Verb::kCreate), 0U);

  run.request_stop();
  run.join();
  EXPECT_FALSE(run_error) << run_error.Message();
}

}  // namespace
}  // namespace tessaly::qel::v1alpha1
