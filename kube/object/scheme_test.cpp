/*
 * Exercises the registry with the core v1 kinds, first through AddToScheme and then through
 * hand-made registrations in invented groups that provoke the conflicts. It ends with the text
 * forms of group versions that the registry's messages and type metadata rely on.
 */
#include "kube/object/scheme.h"

#include <gtest/gtest.h>

#include "apis/core/v1/core.h"

namespace tessaly::kube {
namespace {

TEST(Scheme, LooksUpBothWaysAndMakesObjects) {
  Scheme scheme;
  ASSERT_FALSE(core::v1::AddToScheme(scheme));
  const GroupVersionKind pod{"", "v1", "Pod"};
  const TypeEntry* e = scheme.Lookup(pod);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resource, "pods");
  EXPECT_EQ(scheme.Lookup({"", "v1", "PodList"}), e);
  EXPECT_EQ(scheme.LookupResource({"", "v1"}, "configmaps")->kind.kind, "ConfigMap");
  // The resource name exists, but under the empty group; group and version must match as well.
  EXPECT_EQ(scheme.LookupResource({"apps", "v1"}, "pods"), nullptr);

  EXPECT_EQ(scheme.KindFor(typeid(core::v1::Pod)).value(), pod);
  EXPECT_EQ(scheme.KindsFor(core::v1::PodList{}),
            std::vector<GroupVersionKind>{(GroupVersionKind{"", "v1", "PodList"})});
  // The text of type_info::name() depends on the compiler, so the expected message is built from
  // the same call.
  EXPECT_EQ(scheme.KindFor(typeid(int)).error().Message(),
            std::string("no kind is registered for the type ") + typeid(int).name());

  auto object = scheme.New(pod);
  ASSERT_TRUE(object.has_value());
  EXPECT_NE(dynamic_cast<core::v1::Pod*>(object->get()), nullptr);
  EXPECT_EQ((*object)->GetTypeMeta().kind, "Pod");
  EXPECT_EQ((*object)->GetTypeMeta().api_version, "v1");
  auto list = scheme.NewList(pod);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)->GetTypeMeta().kind, "PodList");
  // Lookup accepts this list kind above, yet New makes objects and must refuse it.
  EXPECT_EQ(scheme.New({"", "v1", "PodList"}).error().Message(),
            "no kind \"PodList\" is registered for version \"v1\"");
  EXPECT_EQ(scheme.New({"x.io", "v2", "Thing"}).error().Message(),
            "no kind \"Thing\" is registered for version \"x.io/v2\"");
}

TEST(Scheme, RegistrationRules) {
  Scheme scheme;
  const GroupVersion gv{"x.io", "v1"};
  ASSERT_FALSE((scheme.Add<core::v1::Pod, core::v1::PodList>(gv, "Pod", "PodList", "pods")));
  // The same registration again is a no-op; another type under the kind is refused.
  EXPECT_FALSE((scheme.Add<core::v1::Pod, core::v1::PodList>(gv, "Pod", "PodList", "pods")));
  // The resource "services" is free, so the taken kind "Pod" alone causes this error.
  EXPECT_EQ(
      (scheme.Add<core::v1::Service, core::v1::ServiceList>(gv, "Pod", "ServiceList", "services"))
          .Message(),
      "double registration of different types for x.io/v1, Kind=Pod");
  // The reverse case: the kind "Service" is free, but "pods" already belongs to Pod in this group
  // version.
  EXPECT_TRUE(
      (scheme.Add<core::v1::Service, core::v1::ServiceList>(gv, "Service", "ServiceList", "pods")));
  // One type may stand under several group versions.
  ASSERT_FALSE(
      (scheme.Add<core::v1::Pod, core::v1::PodList>({"y.io", "v1"}, "Pod", "PodList", "pods")));
  // The two kinds are Pod in x.io/v1 and Pod in y.io/v1, which is why KindFor can't choose one
  // below.
  EXPECT_EQ(scheme.KindsFor(typeid(core::v1::Pod)).size(), 2u);
  EXPECT_TRUE(
      scheme.KindFor(typeid(core::v1::Pod)).error().Message().starts_with("multiple kinds"));
  // Four calls came before the last successful one or repeated it in part, yet just the x.io and
  // y.io entries stand: the repeat and the two refusals added nothing.
  EXPECT_EQ(scheme.Entries().size(), 2u);
}

TEST(GroupVersion, TextForms) {
  EXPECT_EQ(GroupVersion::Parse("v1").group, "");
  EXPECT_EQ(GroupVersion::Parse("service.qel.vorn/v1").group, "service.qel.vorn");
  EXPECT_EQ((GroupVersion{"", "v1"}).String(), "v1");
  EXPECT_EQ((GroupVersion{"a.b", "v2"}).String(), "a.b/v2");
  meta::v1::TypeMeta t;
  // A round trip: group and version are joined into api_version and must split again at the slash.
  SetKind(t, {"a.b", "v2", "K"});
  EXPECT_EQ(t.api_version, "a.b/v2");
  EXPECT_EQ(KindOf(t), (GroupVersionKind{"a.b", "v2", "K"}));
}

}  // namespace
}  // namespace tessaly::kube
