// Validation of one definition the size of a real service: 3 clusters of 2 provided endpoints, 10
// settings, a pod template of 2 containers, flags, presets and a dependency. Partial mode is what
// the admission webhook runs on every create and update (target: well under 100 µs); complete mode
// is the reconciler's check of a merged definition.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apis/record/json.h"
#include "utils/validate/validate.h"

namespace tessaly::bench {
namespace {

namespace v1 = ::tessaly::service::v1;

// The same ten settings are built once and used twice, at the top level and inside each of the
// three clusters. A comma goes before every element but the first, since JSON allows no trailing
// one.
std::string DefinitionJson() {
  std::string settings;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) settings += ",";
    settings += R"({"name": "setting)" + std::to_string(i) +
                R"(", "from": ["user", "env"], "schema": {"type": "string"}})";
  }
  std::string clusters;
  for (int c = 0; c < 3; ++c) {
    if (c > 0) clusters += ",";
    const std::string n = std::to_string(c);
    // The parts refer to each other by name: `consumes` points at the dependency "cache" declared
    // at the end of the text, and the filter of "metrics" picks the role "primary" that the first
    // sizing entry sets.
    clusters += R"({"name": "cluster)" + n + R"(", "settings": [)" + settings + R"(],
      "flags": [{"key": "tier", "from": "value", "value": "gold", "to": "label"}],
      "sizing": {"initial": 3, "minimum": 1, "maximum": 5, "setup": {"initial": [
        {"flags": [{"key": "role", "value": "primary"}], "settings": [{"key": "weight", "value": 2}]},
        {"flags": [{"key": "role", "value": "replica"}]}], "additional": {"flags": [{"key": "role", "value": "replica"}]}}},
      "topologyqueries": [{"name": "peers", "format": "array", "groupby": ["role"]}],
      "provides": [
        {"name": "sql", "network": "loadbalanced", "servicespec": {"ports": [{"port": 5432}]}},
        {"name": "metrics", "network": "direct", "filter": [{"key": "role", "value": "primary"}],
         "servicespec": {"ports": [{"port": 9100}]}}],
      "consumes": [{"dependency": "cache", "endpoint": "redis"}],
      "podspec": {"containers": [{"name": "db", "image": "db:1"}, {"name": "exporter", "image": "exp:1"}]}})";
  }
  // The "owner" flag reads setting0, the first name the loop above makes (i = 0), so a changed
  // naming scheme there has to be followed here.
  return R"({"name": "db", "version": "1.4.2", "settings": [)" + settings + R"(],
    "flags": [{"key": "owner", "from": "setting", "setting": "setting0", "to": "annotation"}],
    "podspec": {"containers": [{"name": "db", "image": "db:1"}, {"name": "exporter", "image": "exp:1"}]},
    "dependencies": {"cache": {"vendor": "v", "name": "redis", "settings": [{"name": "maxmemory", "from": "value", "value": "1gb"}]}},
    "clusters": [)" +
         clusters + "]}";
}

// Parses the text and proves it valid in both modes before a benchmark starts timing. Without
// that, a definition that stopped at its first error would give fast but meaningless numbers; here
// the program exits with status 1 instead.
v1::DefinitionSpec MakeSpec() {
  v1::DefinitionSpec spec;
  if (Error err = record::json::Unmarshal(DefinitionJson(), spec)) {
    std::fprintf(stderr, "validate_bench: %s\n", err.Message().c_str());
    std::exit(1);
  }
  for (bool partial : {true, false}) {
    if (Error err = validate::DefinitionSpec(&spec, {"spec"}, partial)) {
      std::fprintf(stderr, "validate_bench: the definition must be valid: %s\n",
                   err.Message().c_str());
      std::exit(1);
    }
  }
  return spec;
}

void BM_PartialValidation(benchmark::State& state) {
  // Made outside the loop, so parsing and the trial validations stay out of the measured time. The
  // path argument is built inside it and is counted.
  v1::DefinitionSpec spec = MakeSpec();
  for (auto _ : state) {
    benchmark::DoNotOptimize(validate::DefinitionSpec(&spec, {"spec"}, true));
  }
}
BENCHMARK(BM_PartialValidation)->Unit(benchmark::kMicrosecond);

void BM_CompleteValidation(benchmark::State& state) {
  v1::DefinitionSpec spec = MakeSpec();
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a result that nobody reads.
    benchmark::DoNotOptimize(validate::DefinitionSpec(&spec, {"spec"}, false));
  }
}
BENCHMARK(BM_CompleteValidation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly::bench
