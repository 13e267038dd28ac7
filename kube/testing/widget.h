// Widget: a small custom kind for tests of the Kubernetes layer (group "test.qel.vorn", version
// "v1", resource "widgets"): a spec with a size, a colour and a map of settings, and a status with
// the common phase and reason plus the size last seen.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::kube::testing {

inline const GroupVersion kWidgetGroupVersion{"test.qel.vorn", "v1"};

// The defaulted comparison covers all three fields; `settings` is an ordered map, so the order of
// insertion does not affect equality.
struct WidgetSpec {
  std::int32_t size = 0;
  std::string color;
  std::map<std::string, std::string> settings;
  friend bool operator==(const WidgetSpec&, const WidgetSpec&) = default;
};

// The defaulted comparison includes the CommonStatus base, so two statuses with the same observed
// size can still differ.
struct WidgetStatus : service::v1::CommonStatus {
  std::int32_t observed_size = 0;
  friend bool operator==(const WidgetStatus&, const WidgetStatus&) = default;
};

// The metadata types are bases, so code writes w.name or w.labels directly, although in JSON those
// fields sit under "metadata".
struct Widget : ObjectBase<Widget>,
                service::v1::CommonStatusHolder,
                meta::v1::TypeMeta,
                meta::v1::ObjectMeta {
  WidgetSpec spec;
  WidgetStatus status;
  // Points into this widget, so it is valid only while the widget lives, and writes through it
  // change `status`.
  service::v1::CommonStatus* CommonStatus() override { return &status; }
};

struct WidgetList : ListBase<WidgetList, Widget>, meta::v1::TypeMeta, meta::v1::ListMeta {
  std::vector<Widget> items;
};

// Registers Widget and WidgetList.
Error AddWidgetToScheme(Scheme& scheme);

}  // namespace tessaly::kube::testing

namespace tessaly::record {

// Each entry ties a member to its name, its JSON key and a number that is distinct within the
// record. A member left out here would not be known to the JSON code.
template <>
struct Reflect<kube::testing::WidgetSpec> {
  using T = kube::testing::WidgetSpec;
  static constexpr std::string_view kName = "WidgetSpec";
  static constexpr auto kFields =
      std::tuple{Field{&T::size, {"Size", "size", 1}}, Field{&T::color, {"Color", "color", 2}},
                 Field{&T::settings, {"Settings", "settings", 3}}};
};

template <>
struct Reflect<kube::testing::WidgetStatus> {
  using T = kube::testing::WidgetStatus;
  static constexpr std::string_view kName = "WidgetStatus";
  static constexpr auto kFields =
      std::tuple{Embed<service::v1::CommonStatus>{{.number = 1}},
                 Field{&T::observed_size, {"ObservedSize", "observedSize", 2}}};
};

// TypeMeta is embedded without a JSON key, so its fields stand at the top level of the document,
// while ObjectMeta is nested under "metadata", as Kubernetes objects are laid out.
template <>
struct Reflect<kube::testing::Widget> {
  using T = kube::testing::Widget;
  static constexpr std::string_view kName = "Widget";
  static constexpr auto kFields = std::tuple{
      Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 1}},
      Field{&T::spec, {"Spec", "spec", 2}}, Field{&T::status, {"Status", "status", 3}}};
};

// Only `items` asks for JsonWhen::kAlways, so that an empty list still has its key in the
// document.
template <>
struct Reflect<kube::testing::WidgetList> {
  using T = kube::testing::WidgetList;
  static constexpr std::string_view kName = "WidgetList";
  static constexpr auto kFields =
      std::tuple{Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                 Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 1}},
                 Field{&T::items, {"Items", "items", 2, JsonWhen::kAlways}}};
};

}  // namespace tessaly::record

// These come after the Reflect specializations, because C++ requires a specialization to be
// declared before anything instantiates it.
TESSALY_RECORD_JSON(tessaly::kube::testing::WidgetSpec);
TESSALY_RECORD_JSON(tessaly::kube::testing::WidgetStatus);
TESSALY_RECORD_JSON(tessaly::kube::testing::Widget);
TESSALY_RECORD_JSON(tessaly::kube::testing::WidgetList);
