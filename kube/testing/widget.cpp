/*
 * Instantiates the JSON code of the Widget records and registers the kind and its list with a
 * scheme.
 */
#include "kube/testing/widget.h"

#include <nlohmann/json.hpp>

#include "apis/record/json_impl.h"

// Each record named in the header's TESSALY_RECORD_JSON lines has its counterpart here, so a new
// record needs both.
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kube::testing::WidgetSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kube::testing::WidgetStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kube::testing::Widget);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kube::testing::WidgetList);

namespace tessaly::kube::testing {

Error AddWidgetToScheme(Scheme& scheme) {
  return scheme.Add<Widget, WidgetList>(kWidgetGroupVersion, "Widget", "WidgetList", "widgets");
}

}  // namespace tessaly::kube::testing
