/*
 * Checks the group's keys, its protobuf error values, the registration builder and the JSON form
 * of its list kinds. The kind headers included here matter beyond their types: their initialisers
 * queue the kinds with the group's builder, and the last test walks whatever AddToScheme puts into
 * a scheme. The builder test uses builders of its own, so it leaves the shared one untouched.
 */
#include "apis/service/v1/group.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "apis/core/v1/core.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"

namespace tessaly::service::v1 {
namespace {

// The keys are spelled out in full because they are stored on objects as labels and annotations;
// building them here from the same parts would let a changed part go unnoticed. Keys derived from
// another label append their word with no separator, as in "definition" and "name" giving
// "definitionname".
TEST(Keys, TwentyFiveKeys) {
  const std::pair<const std::string*, std::string_view> keys[] = {
      {&LabelSpecName, "service.qel.vorn/spec.name"},
      {&LabelSpecVersion, "service.qel.vorn/spec.version"},
      {&LabelDefinition, "service.qel.vorn/definition"},
      {&LabelProvision, "service.qel.vorn/provision"},
      {&LabelInstance, "service.qel.vorn/instance"},
      {&LabelCluster, "service.qel.vorn/cluster"},
      {&LabelNode, "service.qel.vorn/node"},
      {&LabelEndpoint, "service.qel.vorn/endpoint"},
      {&LabelElement, "service.qel.vorn/element"},
      {&LabelDependant, "service.qel.vorn/dependant"},
      {&LabelDNSName, "dns.service.qel.vorn/name"},
      {&LabelDNSFQDN, "dns.service.qel.vorn/fqdn"},
      {&LabelDefinitionName, "service.qel.vorn/definitionname"},
      {&LabelDefinitionVendor, "service.qel.vorn/definitionvendor"},
      {&LabelDefinitionVersion, "service.qel.vorn/definitionversion"},
      {&LabelProvisionName, "service.qel.vorn/provisionname"},
      {&LabelOperator, "service.qel.vorn/operator"},
      {&LabelOperatorReference, "service.qel.vorn/operatorreference"},
      {&LabelOperation, "service.qel.vorn/operation"},
      {&LabelOperationAgent, "service.qel.vorn/operationagent"},
      {&LabelOperationEvent, "service.qel.vorn/operationevent"},
      {&AnnotationPrefixEndpointFQDN, "dns.service.qel.vorn/endpoint.fqdn."},
      {&AnnotationPrefixEndpointIP, "dns.service.qel.vorn/endpoint.ip."},
      {&FlagPrefix, "serviceflag.qel.vorn/"},
      {&EndpointFlagPrefix, "serviceflag.qel.vorn/endpoint."},
  };
  for (const auto& [key, want] : keys) EXPECT_EQ(*key, want);
  // The flag prefixes are built on the shared suffix "qel.vorn", not on the group, so they lack
  // the "service." part that the other keys have.
  EXPECT_EQ(FlagPrefix + "tier", "serviceflag.qel.vorn/tier");
  EXPECT_EQ(EndpointFlagPrefix + "web.zone", "serviceflag.qel.vorn/endpoint.web.zone");
  EXPECT_EQ(AnnotationPrefixEndpointIP + "web", "dns.service.qel.vorn/endpoint.ip.web");
  EXPECT_EQ(GroupVersion.String(), "service.qel.vorn/v1");
}

// Errors of two files read alike, yet Is must tell them apart, since it goes by identity and not
// by message.
TEST(ProtoErrors, DistinctPerFileWithEqualMessages) {
  const ProtoErrorValues* common = ProtoErrors(kCommonProto);
  const ProtoErrorValues* config = ProtoErrors(kConfigProto);
  ASSERT_NE(common, nullptr);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ProtoErrors("protos/other.proto"), nullptr);
  EXPECT_EQ(common->ErrNegativeLength.Message(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(common->ErrIntegerOverflow.Message(), "proto: integer overflow");
  EXPECT_EQ(common->ErrUnexpectedGroupEnd.Message(), "proto: unexpected end of group");
  EXPECT_EQ(common->ErrIntegerOverflow.Message(), config->ErrIntegerOverflow.Message());
  EXPECT_FALSE(Is(common->ErrIntegerOverflow, config->ErrIntegerOverflow));
  // Wrapping with %w keeps the identity, so a caller can add context and still have the value
  // recognised.
  EXPECT_TRUE(Is(Errorf("x: %w", common->ErrNegativeLength), common->ErrNegativeLength));
  EXPECT_EQ(ProtoErrors(kCommonProto), common);  // the same values every time
  // The common file is left out of this list because its value would match itself. The others are
  // compared with common, not with one another.
  for (std::string_view file : {kConfigProto, kDefinitionProto, kEnvironmentProto, kSettingsProto,
                                kClusterProto, kEndpointProto, kInstanceProto, kNodeProto,
                                kOperationProto, kProvisionProto, kStateProto}) {
    // Stops the test on a missing row, before the next line would dereference null.
    ASSERT_NE(ProtoErrors(file), nullptr) << file;
    EXPECT_FALSE(Is(ProtoErrors(file)->ErrUnexpectedGroupEnd, common->ErrUnexpectedGroupEnd));
  }
}

TEST(SchemeBuilder, AppliesStepsInOrderAndStopsAtTheFirstFailure) {
  kube::Scheme scheme;
  SchemeBuilder empty(GroupVersion);
  // An Error tests false when it holds no failure, so this expects success.
  EXPECT_FALSE(empty.AddToScheme(scheme));
  EXPECT_TRUE(scheme.Entries().empty());

  // Built without a kind order, so the steps simply run as they were added.
  SchemeBuilder builder(GroupVersion);
  std::vector<int> ran;
  const Error boom = Error::New("boom");
  // The steps capture ran and builder by reference; both outlive the AddToScheme call below that
  // runs them.
  builder.Register([&](kube::Scheme& s) {
    ran.push_back(1);
    // Any kind would do here. Adding Pod under this group's version leaves a trace in the scheme
    // that can be checked after the failure.
    return s.Add<core::v1::Pod, core::v1::PodList>(builder.GetGroupVersion(), "Pod", "PodList",
                                                   "pods");
  });
  builder.Register([&](kube::Scheme&) {
    ran.push_back(2);
    return boom;
  });
  builder.Register([&](kube::Scheme&) {
    ran.push_back(3);
    return Error();
  });
  // The failing step's own error comes back, not a new one that describes it.
  EXPECT_EQ(builder.AddToScheme(scheme), boom);
  // The third step must not have run.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Nothing is rolled back: what the first step added stays in the scheme although AddToScheme
  // failed, so a caller that gets an error holds a partly filled scheme.
  EXPECT_TRUE(scheme.Recognizes({"service.qel.vorn", "v1", "Pod"}));
}

// Every list kind of the group keeps what it read of its items: an empty list is written back as
// [], an absent or null one as null.
TEST(ListKinds, EmptyItemsAreWrittenAsAListAndAbsentOnesAsNull) {
  kube::Scheme scheme;
  // Uses the group's real builder, so the loop below covers the kinds that the included headers
  // queued.
  ASSERT_FALSE(AddToScheme(scheme));
  std::set<std::string> lists;
  for (const kube::TypeEntry& e : scheme.Entries()) {
    lists.insert(e.list_kind);
    // Creates the list through the scheme by its kind, as code does that knows the type just by
    // name, so the check needs no list of C++ types.
    Result<std::unique_ptr<kube::List>> list = scheme.NewList(e.ListKind());
    ASSERT_TRUE(list.has_value()) << e.list_kind;
    const struct {
      std::string_view in;
      nlohmann::json items;
    } cases[] = {
        {R"({"items":[]})", nlohmann::json::array()},
        {R"({"items":null})", nullptr},
        {R"({})", nullptr},
        {R"({"metadata":{"resourceVersion":"7"},"items":[]})", nlohmann::json::array()},
    };
    // One list object serves all the cases, so it is reset before each; otherwise items read as []
    // in one case could still show in the next. The last case adds metadata, to show that other
    // members don't disturb what is kept of items.
    for (const auto& c : cases) {
      SCOPED_TRACE(e.list_kind + " " + std::string(c.in));
      (*list)->Reset();
      ASSERT_FALSE((*list)->UnmarshalJson(c.in));
      std::string out;
      ASSERT_FALSE((*list)->MarshalJson(out));
      const nlohmann::json written = nlohmann::json::parse(out);
      // Must come before the lookup below: indexing a const json object with a missing key is
      // undefined in nlohmann::json.
      ASSERT_TRUE(written.contains("items")) << out;
      EXPECT_EQ(written["items"], c.items) << out;
      // A copy keeps it too.
      std::string copied;
      // The difference between an empty and an absent list is state beyond the items themselves,
      // so a clone has to carry it over. Comparing the whole text covers the metadata too.
      ASSERT_FALSE((*list)->Clone()->MarshalJson(copied));
      EXPECT_EQ(copied, out);
    }
  }
  // Guards the loop above, which would pass with no entries at all. A kind added to the group has
  // to be added to this set, and its header included above.
  EXPECT_EQ(lists,
            (std::set<std::string>{"ClusterList", "ConfigList", "DefinitionList", "EndpointList",
                                   "EnvironmentList", "InstanceList", "NodeList", "OperationList",
                                   "ProvisionList", "SettingsList", "StateList"}));
}

}  // namespace
}  // namespace tessaly::service::v1
