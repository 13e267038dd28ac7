// Resolving definitions built on others, each the size of a real service (3 clusters of 2 provided
// endpoints, 10 settings, a pod template of 2 containers):
//   - a chain of 50, each including the next, resolved and checked in complete mode (target: under
//     20 ms CPU), and the partial check the webhook runs on such a definition (under 100 µs);
//   - a diamond 20 levels deep, two definitions a level each including both of the next level
//     (target: under 20 ms; 2^20 resolutions if a definition met twice were resolved twice).
// The lookuper hands out copies of definitions held in memory, as the cache-backed one does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "utils/merge/merge.h"
#include "utils/validate/validate.h"

namespace tessaly::bench {
namespace {

namespace v1 = ::tessaly::service::v1;

[[noreturn]] void Die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "merger_bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

// A definition named `name` that includes `includes` (names in the same namespace).
std::string DefinitionJson(const std::string& name, const std::vector<std::string>& includes) {
  std::string settings;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) settings += ",";
    settings += R"({"name": "setting)" + std::to_string(i) +
                R"(", "from": ["user", "env"], "schema": {"type": "string", "default": ")" + name +
                R"("}})";
  }
  std::string clusters;
  for (int c = 0; c < 3; ++c) {
    if (c > 0) clusters += ",";
    const std::string n = std::to_string(c);
    clusters += R"({"name": "cluster)" + n + R"(", "labels": {")" + name + R"(": "1"},
      "flags": [{"key": "tier", "from": "value", "value": "gold", "to": "label"}],
      "sizing": {"initial": 2, "minimum": 1, "maximum": 5, "setup": {"initial": [
        {"flags": [{"key": "role", "value": "primary"}], "settings": [{"key": "weight", "value": 2}]},
        {"flags": [{"key": "role", "value": "replica"}]}], "additional": {"flags": [{"key": "role", "value": "replica"}]}}},
      "provides": [
        {"name": "sql", "network": "loadbalanced", "servicespec": {"ports": [{"port": 5432}]}},
        {"name": "metrics", "network": "direct", "servicespec": {"ports": [{"port": 9100}]}}],
      "podspec": {"containers": [{"name": "db", "image": "db:1"}, {"name": "exporter", "image": "exp:1"}]}})";
  }
  std::string refs;
  for (const std::string& include : includes) {
    if (!refs.empty()) refs += ",";
    refs += R"({"name": ")" + include + R"("})";
  }
  return R"({"name": ")" + name + R"(", "version": "1.0.0", "settings": [)" + settings + R"(],
    "labels": {")" +
         name + R"(": "1"},
    "podspec": {"containers": [{"name": "db", "image": "db:1"}, {"name": "exporter", "image": "exp:1"}]},
    "includes": [)" +
         refs + R"(], "clusters": [)" + clusters + "]}";
}

v1::Definition Make(const std::string& name, const std::vector<std::string>& includes) {
  v1::Definition d;
  d.namespace_ = "vendor";
  d.name = name;
  if (Error err = record::json::Unmarshal(DefinitionJson(name, includes), d.spec.Ensure())) {
    Die(name, err);
  }
  return d;
}

// Definitions by spec name, handed out as copies.
class MemoryLookuper final : public lookup::DefinitionLookuper {
 public:
  Result<v1::Definition> FindByReference(std::stop_token,
                                         const v1::DefinitionReference& reference) const override {
    auto it = definitions.find(reference.name);
    if (it == definitions.end() || (!reference.vendor.empty() && reference.vendor != "vendor")) {
      return Fail(Errorf("%w for definition %s", lookup::ErrNoMatchFound, reference.Pretty()));
    }
    return it->second;
  }
  std::map<std::string, v1::Definition> definitions;
};

struct Setup {
  merge::Definition merger;
  v1::Definition top;
};

Setup Chain() {
  auto lookuper = std::make_shared<MemoryLookuper>();
  constexpr int kLength = 50;
  for (int i = 1; i < kLength; ++i) {
    std::vector<std::string> next;
    if (i + 1 < kLength) next.push_back("def" + std::to_string(i + 1));
    lookuper->definitions["def" + std::to_string(i)] = Make("def" + std::to_string(i), next);
  }
  Setup s;
  s.merger.Lookupers.push_back(lookuper);
  s.top = Make("def0", {"def1"});
  return s;
}

Setup Diamond() {
  auto lookuper = std::make_shared<MemoryLookuper>();
  constexpr int kDepth = 20;
  for (int level = 0; level < kDepth; ++level) {
    std::vector<std::string> next;
    if (level + 1 < kDepth) {
      next = {"l" + std::to_string(level + 1), "r" + std::to_string(level + 1)};
    }
    for (const char* side : {"l", "r"}) {
      const std::string name = side + std::to_string(level);
      lookuper->definitions[name] = Make(name, next);
    }
  }
  Setup s;
  s.merger.Lookupers.push_back(lookuper);
  s.top = Make("top", {"l0", "r0"});
  return s;
}

v1::Definition Resolved(const Setup& s) {
  v1::Definition d = s.top;
  if (Error err = s.merger.Recursive({}, &d)) Die("resolve", err);
  if (Error err = validate::DefinitionSpec(d.spec.get(), {"spec"}, false)) Die("complete", err);
  return d;
}

void BM_ResolveAndValidateChainOf50(benchmark::State& state) {
  const Setup s = Chain();
  Resolved(s);
  for (auto _ : state) {
    v1::Definition d = s.top;
    Error err = s.merger.Recursive({}, &d);
    if (!err) err = validate::DefinitionSpec(d.spec.get(), {"spec"}, false);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ResolveAndValidateChainOf50)->Unit(benchmark::kMillisecond);

void BM_ResolveDiamond20Deep(benchmark::State& state) {
  const Setup s = Diamond();
  Resolved(s);
  for (auto _ : state) {
    v1::Definition d = s.top;
    benchmark::DoNotOptimize(s.merger.Recursive({}, &d));
  }
}
BENCHMARK(BM_ResolveDiamond20Deep)->Unit(benchmark::kMillisecond);

// What the admission webhook checks: the definition as written, before any merge.
void BM_PartialValidationOfChainTop(benchmark::State& state) {
  v1::Definition d = Chain().top;
  if (Error err = validate::DefinitionSpec(d.spec.get(), {"spec"}, true)) Die("partial", err);
  for (auto _ : state) {
    benchmark::DoNotOptimize(validate::DefinitionSpec(d.spec.get(), {"spec"}, true));
  }
}
BENCHMARK(BM_PartialValidationOfChainTop)->Unit(benchmark::kMicrosecond);

// The same check on the merged result, which holds every label and setting of the chain.
void BM_PartialValidationOfMergedChain(benchmark::State& state) {
  v1::Definition d = Resolved(Chain());
  if (Error err = validate::DefinitionSpec(d.spec.get(), {"spec"}, true)) Die("partial", err);
  for (auto _ : state) {
    benchmark::DoNotOptimize(validate::DefinitionSpec(d.spec.get(), {"spec"}, true));
  }
}
BENCHMARK(BM_PartialValidationOfMergedChain)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly::bench
