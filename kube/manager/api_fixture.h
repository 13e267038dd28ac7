// The fixture of the cache and manager tests: a scheme with the core kinds and Widget, an in-memory
// API serving all of them, and a client over it that is also the informer source; ManagerFixture
// adds a manager over it that runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "apis/core/v1/core.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "kube/object/scheme.h"
#include "kube/testing/fake_client.h"
#include "kube/testing/widget.h"

namespace tessaly::kube::manager_testing {

inline const GroupVersionKind kConfigMapKind{"", "v1", "ConfigMap"};
inline const GroupVersionKind kPodKind{"", "v1", "Pod"};
inline const GroupVersionKind kWidgetKind{"test.qel.vorn", "v1", "Widget"};

class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() {
    EXPECT_FALSE(core::v1::AddToScheme(scheme_));
    EXPECT_FALSE(kube::testing::AddWidgetToScheme(scheme_));
    EXPECT_FALSE(store_.ServeScheme(scheme_));
  }

  static core::v1::ConfigMap NewConfigMap(const std::string& ns, const std::string& name,
                                          std::map<std::string, std::string> labels = {}) {
    core::v1::ConfigMap cm;
    cm.namespace_ = ns;
    cm.name = name;
    cm.labels = std::move(labels);
    return cm;
  }
  static kube::testing::Widget NewWidget(const std::string& ns, const std::string& name) {
    kube::testing::Widget w;
    w.namespace_ = ns;
    w.name = name;
    w.spec.size = 1;
    return w;
  }

  Scheme scheme_;
  kube::testing::Store store_;
  kube::testing::FakeClient api_{store_, scheme_};
};

class ManagerFixture : public ApiFixture {
 protected:
  // A fixture that derives from this one and holds what the manager uses (reconcilers) stops the
  // manager in its own destructor.
  ~ManagerFixture() override {
    IgnoreError(Stop());  // a test that expects a result takes it from Stop() itself
  }

  void Make(Options o) {
    Result<std::unique_ptr<Manager>> m = Manager::New(api_, api_, std::move(o));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
  }
  void Start() {
    finished_ = false;
    run_error_ = {};
    run_ = std::jthread([this](std::stop_token stop) {
      run_error_ = manager_->Start(stop);
      finished_ = true;
    });
  }
  // Stops the run (if any) and returns its result.
  Error Stop() {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    return run_error_;
  }

  RecordingLogger log_;
  std::unique_ptr<Manager> manager_;
  Error run_error_;
  std::atomic<bool> finished_ = false;
  std::jthread run_;
};

}  // namespace tessaly::kube::manager_testing
