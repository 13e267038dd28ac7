/*
 * Supplies the JSON, text and comparison code of the updatable pod kinds and handles the one
 * status field that a core pod status lacks. Reading a status goes through the JsonObject codec
 * first and then checks the reason, while writing is left to that codec alone. The accessors work
 * on the same held JSON object, so there is no second copy of the reason to keep in step.
 */
#include "apis/upod/v1/upod.h"

#include <nlohmann/json.hpp>

#include "apis/compare/compare_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"

namespace tessaly::record::json {

namespace {

// The name of a decoded value's JSON type in the reader's messages ("number 3", "object", ...).
std::string FoundName(const nlohmann::json& v) {
  // Strings have no branch: Read asks for a name only after is_string() has failed.
  if (v.is_number()) return "number " + v.dump();
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

bool Codec<upod::v1::UpdatablePodStatus>::Read(Reader& r, upod::v1::UpdatablePodStatus& v) {
  if (!Codec<JsonObject>::Read(r, v)) return false;
  if (v.IsNull()) return true;  // null: nothing changed
  std::string_view held;
  // Searches the undecoded text for the key first, because Mutable() below needs the decoded
  // object.
  if (v.HeldText() != nullptr &&
      !FindMember(*v.HeldText(), upod::v1::UpdatablePodStatus::kReasonKey, held)) {
    return true;  // no reason to check: the status stays text until it is used
  }
  nlohmann::json& object = v.Mutable();
  const auto reason = object.find(upod::v1::UpdatablePodStatus::kReasonKey);
  if (reason == object.end()) return true;
  if (reason->is_null() || (reason->is_string() && reason->get_ref<const std::string&>().empty())) {
    object.erase(reason);  // an empty reason is left out
    return true;
  }
  // Null and "" were dropped above, so what fails here is another type; a 3 is reported as "number
  // 3".
  if (!reason->is_string()) {
    return r.Fail(Sprintf("json: cannot decode %s into field UpdatablePodStatus.%s of type string",
                          FoundName(*reason), upod::v1::UpdatablePodStatus::kReasonKey));
  }
  return true;
}

void Codec<upod::v1::UpdatablePodStatus>::Write(Writer& w, const upod::v1::UpdatablePodStatus& v) {
  Codec<JsonObject>::Write(w, v);
}

}  // namespace tessaly::record::json

#define TESSALY_UPOD_INSTANTIATE(T)   \
  TESSALY_RECORD_JSON_INSTANTIATE(T); \
  TESSALY_RECORD_TEXT_INSTANTIATE(T); \
  TESSALY_RECORD_COMPARE_INSTANTIATE(T)
TESSALY_UPOD_INSTANTIATE(tessaly::upod::v1::UpdatablePod);
TESSALY_UPOD_INSTANTIATE(tessaly::upod::v1::UpdatablePodList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::upod::v1::UpdatablePod, tessaly::upod::v1::UpdatablePodList);
#undef TESSALY_UPOD_INSTANTIATE

namespace tessaly::upod::v1 {

std::string UpdatablePodStatus::UpodReason() const {
  const nlohmann::json& object = Get();
  if (!object.is_object()) return "";
  const auto reason = object.find(kReasonKey);
  // A missing reason and one that is no string both give "", so callers cannot tell them apart.
  return reason != object.end() && reason->is_string() ? reason->get<std::string>() : "";
}

void UpdatablePodStatus::SetUpodReason(std::string_view reason) {
  if (reason.empty()) {
    // A status that is not an object has nothing to remove and is left as it is.
    if (Get().is_object()) Mutable().erase(std::string(kReasonKey));
    return;
  }
  MutableObject()[std::string(kReasonKey)] = std::string(reason);
}

Error AddToScheme(kube::Scheme& scheme) {
  return scheme.Add<UpdatablePod, UpdatablePodList>(GroupVersion, "UpdatablePod",
                                                    "UpdatablePodList", "updatablepods");
}

}  // namespace tessaly::upod::v1
