// Definition processing on realistic sizes: merging a derived spec into a base of 50 clusters with
// 5 endpoints and 10 settings each (target: under 5 ms), and taking a part out of a 10 KB settings
// document with JSONPop (target: under 250 µs).
#include <benchmark/benchmark.h>

#include <string>

#include "apis/service/v1/definition.h"
#include "utils/jq.h"
#include "utils/merge/rules.h"

namespace {

namespace sv = tessaly::service::v1;

// Names depend only on the index, so specs of two variants hold the same named clusters, endpoints
// and settings, and differ only in the tier label and each schema's default.
sv::DefinitionSpec Spec(const std::string& variant) {
  sv::DefinitionSpec spec;
  spec.name = "svc";
  for (int c = 0; c < 50; ++c) {
    // This reference is used only until the next emplace_back, which may move the vector's
    // elements.
    sv::ClusterDefinition& cluster = spec.clusters.emplace_back(sv::ClusterDefinition{}).Ensure();
    cluster.name = "cluster-" + std::to_string(c);
    cluster.labels["tier"] = variant;
    for (int e = 0; e < 5; ++e) {
      sv::EndpointDefinition& endpoint =
          cluster.provides.emplace_back(sv::EndpointDefinition{}).Ensure();
      endpoint.name = "endpoint-" + std::to_string(e);
      endpoint.network = "direct";
    }
    for (int s = 0; s < 10; ++s) {
      sv::SettingDefinition& setting =
          cluster.settings.emplace_back(sv::SettingDefinition{}).Ensure();
      setting.name = "setting-" + std::to_string(s);
      // The variant enters the JSON unescaped, so it must hold no quotes or backslashes.
      setting.schema = sv::RawJson("{\"type\":\"string\",\"default\":\"" + variant + "\"}");
      setting.from = {"env", "user"};
    }
  }
  return spec;
}

void BM_MergeDerivedIntoBase(benchmark::State& state) {
  const sv::DefinitionSpec base = Spec("base");
  const sv::DefinitionSpec derived = Spec("derived");
  for (auto _ : state) {
    // Merge writes into dst, so each pass needs a fresh copy of base; the time of that copy is in
    // the figure.
    sv::DefinitionSpec dst = base;
    tessaly::Error err = tessaly::structmerge::Merge(&dst, derived, &tessaly::merge::MergeOptions);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_MergeDerivedIntoBase)->Unit(benchmark::kMillisecond);

std::string Document() {
  std::string doc = "{\"clusters\":{";
  // A cluster takes 236 bytes, or 237 from index 10 on; 42 of them with commas and the outer text
  // make 10,045 bytes.
  for (int c = 0; c < 42; ++c) {
    if (c > 0) doc += ',';
    doc += "\"cluster-" + std::to_string(c) + "\":{\"replicas\":3,\"endpoints\":{";
    for (int e = 0; e < 4; ++e) {
      if (e > 0) doc += ',';
      doc += "\"endpoint-" + std::to_string(e) + "\":{\"port\":8080,\"tls\":true,\"name\":\"x\"}";
    }
    doc += "}}";
  }
  doc += "},\"dependencies\":{\"db\":{\"size\":\"large\"}},\"x\":3}";
  return doc;
}

void BM_JSONPopFrom10KB(benchmark::State& state) {
  const std::string original = Document();
  state.counters["bytes"] = static_cast<double>(original.size());
  for (auto _ : state) {
    // The pop changes doc, so without a new copy later passes would look for a part already gone.
    std::string doc = original;
    // The keys are quoted because of their hyphens, and both indexes lie within what Document
    // writes.
    auto part = tessaly::utils::JSONPop(doc, ".clusters.\"cluster-7\".endpoints.\"endpoint-2\"");
    benchmark::DoNotOptimize(part);
  }
}
BENCHMARK(BM_JSONPopFrom10KB)->Unit(benchmark::kMicrosecond);

}  // namespace
