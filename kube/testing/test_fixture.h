// The fixture of the store and fake client tests: a scheme with the core kinds and Widget, a store
// serving it with a fixed clock, and a FakeClient over both.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "apis/core/v1/core.h"
#include "kube/apistore/store.h"
#include "kube/testing/fake_client.h"
#include "kube/testing/widget.h"

namespace tessaly::kube::testing {

inline const GroupVersionKind kWidgetKind{"test.qel.vorn", "v1", "Widget"};
inline const GroupVersionKind kConfigMapKind{"", "v1", "ConfigMap"};
inline const GroupVersionKind kServiceKind{"", "v1", "Service"};

inline std::chrono::system_clock::time_point FixedNow() {
  using namespace std::chrono;
  return sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
}

// The next event of a watch, giving up (ErrWatchClosed) after `limit`, so that a missing event
// fails the test instead of hanging it.
template <class Watch>
auto NextWithin(Watch& watch, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::stop_source stop;
  std::jthread timer([&stop, limit](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, own, limit, [] { return false; });
    stop.request_stop();
  });
  return watch.Next(stop.get_token());
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(AddWidgetToScheme(scheme_));
    Reopen(Options());
  }

  static StoreOptions Options() {
    StoreOptions o;
    o.clock = FixedNow;
    return o;
  }

  void Reopen(StoreOptions options) {
    client_.reset();
    store_.reset();
    Result<std::unique_ptr<Store>> store = Store::Open(std::move(options));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    ASSERT_FALSE(store_->ServeScheme(scheme_));
    client_ = std::make_unique<FakeClient>(*store_, scheme_);
  }

  static Widget NewWidget(const std::string& name, const std::string& ns = "ns") {
    Widget w;
    w.name = name;
    w.namespace_ = ns;
    w.spec.size = 1;
    w.spec.color = "red";
    return w;
  }

  static core::v1::ConfigMap NewConfigMap(const std::string& name, const std::string& ns = "ns") {
    core::v1::ConfigMap cm;
    cm.name = name;
    cm.namespace_ = ns;
    cm.data["k"] = "v";
    return cm;
  }

  // A created widget; fails the test when the store refuses it.
  Widget Created(Widget w) {
    Error err = client_->Create(w);
    EXPECT_FALSE(err) << err.Message();
    return w;
  }

  Scheme scheme_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<FakeClient> client_;
};

}  // namespace tessaly::kube::testing
