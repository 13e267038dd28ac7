// Test support for the companion and the Operation reconciler: the service kinds served by an
// in-memory store, a FakeClient over it, a logger that keeps every record, and builders of the
// objects a companion hook receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "kube/apistore/store.h"
#include "kube/testing/fake_client.h"
#include "reconciler/reconciler.h"

namespace tessaly::companion::testing {

namespace v1 = ::tessaly::service::v1;

class ServiceStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    handler_ = std::make_shared<log::testing::RecordingHandler>(log::LevelTrace, records_);
    log_ = log::Logger(handler_);
  }

  // Stores the object; it then holds what the store answered (UID, resource version, ...).
  template <class T>
  T Put(T object) {
    Error err = client_.Create(object);
    EXPECT_FALSE(err) << err.Message();
    return object;
  }

  template <class T>
  T Stored(const std::string& name, const std::string& ns = "ns") {
    T out;
    Error err = client_.Get({ns, name}, out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  // The stored objects of list kind `L` in `ns`.
  template <class L>
  std::vector<typename decltype(L::items)::value_type> All(const std::string& ns) {
    L list;
    kube::ListOptions options;
    options.namespace_ = ns;
    EXPECT_FALSE(client_.List(list, options));
    return list.items;
  }

  std::vector<v1::Operation> Operations(const std::string& ns = "ns") {
    v1::OperationList list;
    kube::ListOptions options;
    options.namespace_ = ns;
    Error err = client_.List(list, options);
    EXPECT_FALSE(err) << err.Message();
    return list.items;
  }

  std::vector<log::Record> Records() const { return handler_->Records(); }

  // "message k=v k=v" of the records at `level`, attributes in their order (errors by text).
  std::vector<std::string> Logged(log::Level level) const {
    std::vector<std::string> out;
    for (const log::Record& r : Records()) {
      if (r.level != level) continue;
      std::string line = r.message;
      for (const log::Attr& a : r.attrs) {
        line += " " + a.key + "=";
        switch (a.value.kind()) {
          case log::Value::Kind::kText:
            line += a.value.AsText();
            break;
          case log::Value::Kind::kError:
            line += a.value.AsError().Message();
            break;
          default:
            line += "<other>";
        }
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  // The common part of the reconciler of `controller` over `client` (the fixture's own when null):
  // it logs to this fixture's records, and a pass whose steps all passed asks to run again after
  // five minutes.
  reconciler::CommonReconciler Common(std::string_view controller, kube::Client* client = nullptr) {
    reconciler::CommonReconciler common;
    common.Client = client != nullptr ? client : &client_;
    common.Log = log_.With("controller", std::string(controller));
    common.Scheme = &scheme_;
    common.Requeue = std::chrono::minutes(5);
    return common;
  }

  static v1::Definition NewDefinition() {
    v1::Definition def;
    def.name = "def";
    def.namespace_ = "vendor";
    def.uid = "u-def";
    def.labels = {{"dl", "1"}};
    def.annotations = {{"da", "<&>"}};
    return def;
  }
  static v1::Provision NewProvision(const std::string& name = "prov") {
    v1::Provision prov;
    prov.name = name;
    prov.namespace_ = "ns";
    prov.spec.emplace().name = "svc";
    return prov;
  }
  static v1::Instance NewInstance(const std::string& name = "ins",
                                  std::map<std::string, std::string> labels = {}) {
    v1::Instance ins;
    ins.name = name;
    ins.namespace_ = "ns";
    ins.labels = std::move(labels);
    return ins;
  }
  static v1::Cluster NewCluster(const std::string& name) {
    v1::Cluster c;
    c.name = name;
    c.namespace_ = "ns";
    c.uid = "u-" + name;
    return c;
  }
  static v1::Node NewNode(const std::string& name, const std::string& cluster) {
    v1::Node n;
    n.name = name;
    n.namespace_ = "ns";
    n.uid = "u-" + name;
    n.spec.emplace().cluster = cluster;
    return n;
  }

  kube::Scheme scheme_;
  kube::testing::Store store_;
  kube::testing::FakeClient client_{store_, scheme_};
  std::shared_ptr<log::testing::RecordingHandler::Store> records_ =
      std::make_shared<log::testing::RecordingHandler::Store>();
  std::shared_ptr<log::testing::RecordingHandler> handler_;
  log::Logger log_;
};

}  // namespace tessaly::companion::testing
