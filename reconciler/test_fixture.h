// The fixture of the reconciler's tests: the store fixture of kube/testing with the Vault kind
// served as well, a CommonReconciler over its FakeClient and a logger that keeps every record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "kube/testing/test_fixture.h"
#include "reconciler/reconciler.h"
#include "reconciler/test_kinds.h"

namespace tessaly::reconciler::testing {

using kube::testing::Verb;
using kube::testing::Widget;
using kube::testing::WidgetList;

class ReconcilerFixture : public kube::testing::StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    ASSERT_FALSE(AddVaultToScheme(scheme_));
    ASSERT_NO_FATAL_FAILURE(Reopen(Options()));
    handler_ = std::make_shared<log::testing::RecordingHandler>(log::LevelTrace, records_);
    r_.Client = client_.get();
    r_.Log = log::Logger(handler_).With("controller", "Widget");
    r_.Scheme = &scheme_;
  }

  std::vector<log::Record> Records() const { return handler_->Records(); }

  // "LEVEL message" of every record at `min` and above, in order.
  std::vector<std::string> Messages(log::Level min = log::LevelInfo) const {
    std::vector<std::string> out;
    for (const log::Record& r : Records()) {
      if (r.level >= min) out.push_back(log::LevelName(r.level) + " " + r.message);
    }
    return out;
  }

  // The text of an attribute (an error by its message); "<none>" when the record lacks it.
  static std::string AttrText(const log::Record& record, std::string_view key) {
    for (const log::Attr& a : record.attrs) {
      if (a.key != key) continue;
      switch (a.value.kind()) {
        case log::Value::Kind::kText:
          return a.value.AsText();
        case log::Value::Kind::kError:
          return a.value.AsError().Message();
        default:
          return "<other>";
      }
    }
    return "<none>";
  }

  // The first record with this level and message; fails the test when there is none.
  log::Record Find(log::Level level, std::string_view message) const {
    for (const log::Record& r : Records()) {
      if (r.level == level && r.message == message) return r;
    }
    ADD_FAILURE() << "no record " << log::LevelName(level) << " " << message;
    return {};
  }

  void ClearRecords() {
    std::lock_guard lock(records_->mu);
    records_->records.clear();
  }

  // What the store holds now.
  template <class T>
  T Stored(const std::string& name, const std::string& ns = "ns") {
    T out;
    Error err = client_->Get({ns, name}, out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  std::shared_ptr<log::testing::RecordingHandler::Store> records_ =
      std::make_shared<log::testing::RecordingHandler::Store>();
  std::shared_ptr<log::testing::RecordingHandler> handler_;
  CommonReconciler r_;
};

}  // namespace tessaly::reconciler::testing
