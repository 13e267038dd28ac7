// The fixtures of the Endpoint and Node spec builders: a definition and an entry of each kind
// with labels, settings, flags and extensions, the cluster and DNS record object they belong to,
// and the builder applied in a mode. Shared by the tests of each builder and the failures both
// name alike.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_node.h"

namespace tessaly::controllers::service::builder_fixture {

namespace kubefed = ::tessaly::kubefed::v1alpha1;

template <class T>
T Decode(std::string_view text) {
  T out;
  Error err = record::json::Unmarshal(text, out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The Config's modes, each with whether what other owners put into the object stays.
inline const std::vector<std::pair<v1::ConfigMode, bool>>& ModesKeepingOthers() {
  static const std::vector<std::pair<v1::ConfigMode, bool>> modes = {
      {v1::ConfigModeMerge, true}, {v1::ConfigModeReplace, false}, {v1::ConfigMode(""), false}};
  return modes;
}

class EndpointSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.prv.uid = "uid-1";
    data_.prv.namespace_ = "team-a";
    def_ = Decode<v1::EndpointDefinition>(R"({"name":"web","network":"direct",
      "labels":{"tier":"frontend"},"annotations":{"a":"1"},
      "filter":[{"key":"role","value":"\"web\""}],
      "settings":[{"name":"port","from":["user"],"schema":{"type":"integer","default":80}}],
      "flags":[{"key":"conf","from":"value","value":{"z":1}},
               {"key":"port","from":"setting","setting":"port","to":"label"}],
      "extensions":{"metrics":{"values":{"on":true}}}})");
    entry_ = Decode<v1::EndpointProvision>(R"({"name":"web","labels":{"team":"a"},
      "settings":{"port":8080},
      "flags":[{"key":"conf","value":{ "b" : 1, "a" : 2.50 }}]})");
    cluster_.cluster.name = "shop-db-abcde";
    dns_.name = "shop-web-x7k2p";
    labels_ = {{v1::LabelProvision, "uid-1"}, {v1::LabelCluster, "cuid"}};
  }
  Error Apply(v1::Endpoint& ep, const v1::ConfigMode& mode) {
    return applyEndpointSpec(ep, data_, endpointParts{def_, entry_, cnf_}, cluster_, dns_,
                             applyRule{mode, labels_});
  }
  // A new Endpoint built in the mode "replace" from an empty Config.
  Error ApplyReplace() {
    v1::Endpoint ep;
    cnf_ = {};
    return Apply(ep, v1::ConfigModeReplace);
  }
  static constexpr const char* kKind = "endpoint";

  provisionStepData data_;
  v1::EndpointDefinition def_;
  v1::EndpointProvision entry_;
  v1::EndpointConfig cnf_;
  clusterWork cluster_;
  kubefed::DNSEndpoint dns_;
  LabelMap labels_;
};

class NodeSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = {};
    data_.prv.uid = "uid-1";
    def_ = Decode<v1::NodeDefinition>(R"({"name":"db",
      "labels":{"tier":"data"},"annotations":{"a":"1"},
      "limits":{"cpu":"1","ram":"1Gi"},
      "podspec":{"containers":[{"name":"db","image":"db:1"}]},
      "settings":[{"name":"mem","from":["user"],"schema":{"type":"integer","default":1}}],
      "flags":[{"key":"role","from":"value","value":"replica"},
               {"key":"mem","from":"setting","setting":"mem","to":"label"}],
      "extensions":{"metrics":{"values":{"on":true}}}})");
    entry_ = Decode<v1::NodeProvision>(R"({"labels":{"team":"a"},"minion":"host-1",
      "limits":{"ram":"2Gi"},"settings":{"mem":4},
      "flags":[{"key":"role","value":{ "b" : 1 }}]})");
    cluster_.name = "shop-db-abcde";
    dns_.name = "shop-db-x7k2p";
    labels_ = {{v1::LabelProvision, "uid-1"}, {v1::LabelCluster, "cuid"}};
    node_ = {};
    node_.def = &def_;
    node_.prv = &entry_;
    node_.cnf = &cnf_;
    node_.cIns = &cluster_;
    node_.cur.name = dns_.name;
    node_.cur.namespace_ = "team-a";
  }
  Error Apply(const v1::ConfigMode& mode) {
    return applyNodeSpec(data_, node_, dns_, applyRule{mode, labels_});
  }
  // The Node built in the mode "replace".
  Error ApplyReplace() { return Apply(v1::ConfigModeReplace); }
  static constexpr const char* kKind = "node";

  provisionStepData data_;
  v1::NodeDefinition def_;
  v1::NodeProvision entry_;
  v1::NodeConfig cnf_;
  v1::Cluster cluster_;
  kubefed::DNSEndpoint dns_;
  LabelMap labels_;
  nodeData node_;
};

}  // namespace tessaly::controllers::service::builder_fixture
