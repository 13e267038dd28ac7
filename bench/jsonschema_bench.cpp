// A compiled settings schema of 40 properties validating a document of about 2 KB (target: under
// 20 µs a document).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "utils/jsonschema/jsonschema.h"

namespace {

using json = nlohmann::json;

// Four types in turn, ten properties of each. DocumentOf2K uses the same names and the same i % 4,
// so a change to a case here needs its match there, and a name missing here fails through
// additionalProperties.
json SchemaOf40() {
  json props = json::object();
  for (int i = 0; i < 40; ++i) {
    const std::string name = "setting" + std::to_string(i);
    switch (i % 4) {
      case 0:
        props[name] = {{"type", "string"}, {"maxLength", 64}, {"pattern", "^[a-z0-9-]*$"}};
        break;
      case 1:
        props[name] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}};
        break;
      case 2:
        props[name] = {{"type", "boolean"}, {"nullable", true}};
        break;
      default:
        props[name] = {{"type", "array"},
                       {"items", {{"type", "string"}, {"enum", {"a", "b", "c"}}}}};
    }
  }
  return {{"type", "object"},
          {"properties", props},
          {"additionalProperties", false},
          {"required", {"setting0", "setting1"}}};
}

json DocumentOf2K() {
  json doc = json::object();
  for (int i = 0; i < 40; ++i) {
    const std::string name = "setting" + std::to_string(i);
    switch (i % 4) {
      case 0:
        // 53 or 54 characters, within the maxLength of 64, and only lower-case letters, digits and
        // dashes, as the pattern demands.
        doc[name] = "value-number-" + std::to_string(i) + "-abcdefghij-klmnopqrstuvwxyz-0123456789";
        break;
      case 1:
        // The largest i of this case is 37, so values end at 37000, below the maximum of 100000.
        doc[name] = i * 1000;
        break;
      case 2:
        doc[name] = true;
        break;
      default:
        doc[name] = {"a", "b", "c", "a", "b", "c", "a", "b", "c", "a",
                     "b", "c", "a", "b", "c", "a", "b", "c", "a", "b"};
    }
  }
  return doc;
}

void BM_Validate40Properties(benchmark::State& state) {
  // Compiled once, outside the loop: only validation is timed.
  auto schema = tessaly::jsonschema::CompileValue(SchemaOf40());
  if (!schema) {
    state.SkipWithError(schema.error().Message().c_str());
    return;
  }
  const json doc = DocumentOf2K();
  state.counters["document_bytes"] = static_cast<double>(doc.dump().size());
  for (auto _ : state) {
    auto failures = (*schema)->Validate(doc);
    // An error of the validator itself and a non-empty list of failures both count as a broken
    // run.
    if (!failures || !failures->empty()) state.SkipWithError("document should be valid");
    benchmark::DoNotOptimize(failures);
  }
}
BENCHMARK(BM_Validate40Properties);

}  // namespace
