// The JSON Schema compiler and validator over any schema and document: the input is the schema,
// a line "---", then the document. A schema compiles the same from its text, cached or not; a
// compiled schema answers a document the same twice, from its text as from its decoded value.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "utils/conv/raw_json.h"
#include "utils/jsonschema/jsonschema.h"

namespace tessaly::fuzz {
namespace {

// Validation may take time in the size of the schema times that of the document.
constexpr std::size_t kMaxInput = 4096;

using Answer = Result<std::vector<jsonschema::Failure>>;

bool Same(const Answer& a, const Answer& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().Message() == b.error().Message();
}

void Check(std::string_view schema_text, std::string_view document) {
  auto cached = jsonschema::Compile(schema_text);
  auto fresh = jsonschema::CompileUncached(schema_text);
  if (cached.has_value() != fresh.has_value()) Broken("a schema compiles only cached or uncached");
  if (!cached) {
    if (cached.error().Message() != fresh.error().Message()) {
      Broken("a schema fails to compile two ways");
    }
    return;
  }
  const Answer once = (*cached)->ValidateText(document);
  if (!Same(once, (*cached)->ValidateText(document))) Broken("a document validated differently");
  if (!Same(once, (*fresh)->ValidateText(document))) {
    Broken("a document validated differently by the uncached schema");
  }
  auto value = conv::DecodeJson(document, jsonschema::kMaxDocumentDepth);
  if (!value) return;
  const Answer decoded = (*cached)->Validate(*value);
  if (once && !Same(once, decoded)) Broken("a document validated differently from its value");
  if (decoded) {
    for (const jsonschema::Failure& f : *decoded) {
      if (!f.text.starts_with(f.field + ": "))
        Broken("a failure text that does not name its field");
    }
  }
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > tessaly::fuzz::kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find("\n---\n");
  if (cut == std::string_view::npos) {
    tessaly::fuzz::Check(text, "null");
  } else {
    tessaly::fuzz::Check(text.substr(0, cut), text.substr(cut + 5));
  }
  return 0;
}
