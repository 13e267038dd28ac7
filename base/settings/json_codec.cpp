// JSON documents: the shared depth-capped decoding, nlohmann's writer with sorted keys.
#include "base/settings/codec_internal.h"
#include "base/settings/text.h"
#include "utils/conv/raw_json.h"

namespace tessaly::settings::codec {

namespace {

// "parse error at line 1, column 5: syntax error ..." without the position, which the caller
// gives in its own form.
std::string_view WithoutPosition(std::string_view detail) {
  if (detail.starts_with("parse error at line ")) {
    if (const auto colon = detail.find(": "); colon != std::string_view::npos) {
      detail.remove_prefix(colon + 2);
    }
  }
  return detail;
}

// A decoding error in the form of the other readers' errors: "line 1, column 15: syntax error ...".
Error InDocument(std::string_view doc, const Error& err) {
  const auto* fault = err.Payload<conv::JsonDecodeFault>();
  if (fault == nullptr) return err;
  switch (fault->kind) {
    case conv::JsonDecodeFault::Kind::kTooDeep:
      return text::At(doc, fault->position,
                      "nested deeper than " + std::to_string(text::kMaxDepth) + " levels");
    case conv::JsonDecodeFault::Kind::kSyntax:
      return text::At(doc, fault->position == 0 ? 0 : fault->position - 1,
                      WithoutPosition(fault->detail));
    case conv::JsonDecodeFault::Kind::kValue:  // number overflow and the like
      return Error::New(fault->detail);
  }
  return err;
}

}  // namespace

Result<json> ParseJson(std::string_view doc) {
  auto value = conv::DecodeJson(doc, text::kMaxDepth);
  if (!value) return Fail(InDocument(doc, value.error()));
  if (!value->is_object()) return Fail(Error::New("the document is not an object"));
  return std::move(*value);
}

std::string EncodeJson(const json& settings) {
  return settings.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tessaly::settings::codec
