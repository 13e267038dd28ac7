/*
 * Pins the fixed status texts and the behaviour of the default companion, whose hooks must each
 * answer a successful outcome that carries nothing else. The hooks are run on default-built
 * records, which shows that they need no data from their arguments.
 */
#include "companion/companion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/provision.h"

namespace tessaly::companion {
namespace {

namespace v1 = ::tessaly::service::v1;

TEST(ProvisionOperationStatus, FixedTexts) {
  // Callers decide by these exact words, so a changed text is a changed contract.
  EXPECT_EQ(ProvisionOperationStatusSuccess, "success");
  EXPECT_EQ(ProvisionOperationStatusWaiting, "waiting");
  EXPECT_EQ(ProvisionOperationStatusError, "error");
  EXPECT_EQ(ProvisionOperationStatusNone, "");
}

// Every hook, the node-down ones for a node without UID included, lets the event pass.
TEST(NoopProvision, EveryHookSucceeds) {
  NoopProvision noop;
  const v1::Definition def;
  const v1::Provision prov;
  const v1::Instance ins;
  const v1::Cluster cluster;
  const v1::Node node;  // no UID
  // Filled by a lambda run on the spot so that the vector can be const. A HookResult holds a
  // unique_ptr and cannot be copied, which rules out an initializer list.
  const std::vector<HookResult> results = [&] {
    std::vector<HookResult> out;
    out.push_back(noop.ServiceUpBefore({}, def, prov, ins));
    out.push_back(noop.ServiceUpAfter({}, def, prov, ins, {}, {}));
    out.push_back(noop.NodeUpBefore({}, def, prov, ins, cluster, node));
    out.push_back(noop.NodeUpAfter({}, def, prov, ins, cluster, node));
    out.push_back(noop.ServiceDownBefore({}, def, prov, ins, {}, {}));
    out.push_back(noop.ServiceDownAfter({}, def, prov, ins));
    out.push_back(noop.NodeDownBefore({}, def, prov, ins, cluster, node));
    out.push_back(noop.NodeDownAfter({}, def, prov, ins, cluster, node));
    return out;
  }();
  // Keeps the loop from succeeding on a shortened list.
  ASSERT_EQ(results.size(), 8U);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    // Stops before the dereference below. The streamed index is the position of the push above: 2
    // means NodeUpBefore.
    ASSERT_NE(*results[i], nullptr) << i;
    const OperationStatus s = (*results[i])->Status();
    EXPECT_EQ(s.status, ProvisionOperationStatusSuccess) << i;
    EXPECT_EQ(s.description, "") << i;
    EXPECT_EQ(s.values, nullptr) << i;
    EXPECT_FALSE(s.error) << i;
  }
}

}  // namespace
}  // namespace tessaly::companion
