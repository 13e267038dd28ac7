// The REST client's readers of what the API server sends, over any text: a watch line (into
// ConfigMaps and Pods), a list page with its items, and a Status. A watch event holds either the
// object, its document and its resource version, or names why it did not decode; a ConfigMap that
// decoded encodes, and its encoding reads back to the same encoding. A list page's items are views
// into the page, and every item is either decoded or named undecodable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apis/core/v1/core.h"
#include "fuzz/check.h"
#include "kube/rest/decode.h"

namespace tessaly::fuzz {
namespace {

const kube::Scheme& CoreScheme() {
  static const kube::Scheme* scheme = [] {
    auto* s = new kube::Scheme;
    if (Error err = core::v1::AddToScheme(*s)) Broken("the core scheme", err);
    return s;
  }();
  return *scheme;
}

const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const kube::GroupVersionKind kPod{"", "v1", "Pod"};

void CheckEvent(const kube::GroupVersionKind& gvk, std::string_view line, bool round_trip) {
  Result<kube::WatchEvent> event = kube::rest::DecodeWatchEvent(CoreScheme(), gvk, line);
  if (!event) return;
  if (event->type == kube::EventType::kError) {
    if (!event->error || event->object) Broken("an ERROR event without its error alone");
    return;
  }
  if ((event->object != nullptr) == event->undecodable.has_value()) {
    Broken("an event holds neither or both of an object and an undecodable one");
  }
  if (event->undecodable) {
    if (!event->undecodable->error) Broken("an undecodable object without its error");
    return;
  }
  if (event->raw == nullptr) Broken("a decoded object without its document");
  if (event->resource_version != event->object->GetObjectMeta().resource_version) {
    Broken("an event's resource version is not its object's");
  }
  if (!round_trip) return;
  std::string once;
  if (Error err = event->object->MarshalJson(once)) Broken("a decoded object does not encode", err);
  Result<std::unique_ptr<kube::Object>> again = CoreScheme().New(gvk);
  if (!again) Broken("a new object of the kind", again.error());
  if (Error err = (*again)->UnmarshalJson(once)) Broken("an encoding does not decode", err);
  std::string twice;
  if (Error err = (*again)->MarshalJson(twice)) Broken("re-encoding failed", err);
  if (once != twice) Broken("decoding an encoding changed it");
}

void CheckListPage(std::string_view body) {
  Result<kube::rest::ListPage> page = kube::rest::DecodeListPage(body);
  if (!page) return;
  for (const std::string_view item : page->items) {
    if (item.data() < body.data() || item.data() + item.size() > body.data() + body.size()) {
      Broken("a list item outside its page");
    }
  }
  Result<kube::ListResult> items =
      kube::rest::DecodeListItems(CoreScheme(), kConfigMap, page->items);
  if (!items) Broken("a page's items do not decode to a list", items.error());
  if (items->items.size() + items->undecodable.size() != page->items.size() ||
      items->raw.size() != items->items.size()) {
    Broken("list items lost or counted twice");
  }
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessaly::fuzz::CheckEvent(tessaly::fuzz::kConfigMap, text, true);
  tessaly::fuzz::CheckEvent(tessaly::fuzz::kPod, text, false);
  tessaly::fuzz::CheckListPage(text);
  (void)tessaly::kube::rest::DecodeStatus(text);
  return 0;
}
