/*
 * Resolves definitions written as JSON against an in-memory store and compares the outcome, again
 * as JSON, with a wanted result or an error text. Each `World` joins a scheme, a store, a fake
 * client and a counting lookuper to one merger, so a reference in a spec travels from `Recursive`
 * through the counter to the stored objects. The case table runs whole resolutions, each in its
 * own `World`, while the later tests also call the single steps: include, extend, catch-all
 * expansion and the naming pass. The schemes must be registered and served before the first
 * definition is created.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "kube/apistore/store.h"
#include "kube/testing/fake_client.h"
#include "utils/merge/merge.h"

namespace tessaly::merge {
namespace {

namespace v1 = ::tessaly::service::v1;
using nlohmann::json;

// Gives an absent error a visible text, so that one EXPECT_EQ against the wanted message covers
// both a wrong error and no error at all.
std::string Text(const Error& err) { return err ? err.Message() : "<none>"; }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a parse failure
// the test is marked failed but goes on with whatever `spec` holds by then.
v1::DefinitionSpec Spec(std::string_view text) {
  v1::DefinitionSpec spec;
  const Error err = record::json::Unmarshal(text, spec);
  // The text after << is evaluated only when the expectation fails, so `Message` is called here
  // only on an error that is set.
  EXPECT_FALSE(err) << err.Message() << "\n" << text;
  return spec;
}

json Json(const v1::DefinitionSpec& spec) {
  Result<std::string> text = record::json::Marshal(spec);
  EXPECT_TRUE(text) << text.error().Message();
  // A failed marshal yields a JSON null instead of dereferencing the empty result. A null then
  // fails a `Differ` call that wants an object, which puts a second message beside the one above.
  return text ? json::parse(*text) : json();
}

// Where `actual` differs from `want`: every member of a wanted object must match (others may be
// there too), lists match element by element and in length; a wanted null also accepts an absent
// member or an empty list. Empty when they match.
std::string Differ(const json& actual, const json& want, const std::string& at = "") {
  // The kind of the wanted value picks the rule: object, null, list, then plain value. `at` grows
  // on the way down, so wanting "app" where the first cluster is named "x" reports
  // `.clusters[0].name: want "app", got "x"`.
  if (want.is_object()) {
    if (!actual.is_object()) return at + ": want an object, got " + actual.dump();
    for (const auto& [key, value] : want.items()) {
      auto it = actual.find(key);
      if (it == actual.end()) {
        // Accepting absence here lets `"includes": null` state that no references are left,
        // whether the marshalled spec omits the member or writes it.
        if (value.is_null()) continue;
        return at + "." + key + ": missing";
      }
      // The first difference ends the search. Members come in key order, since nlohmann's default
      // object is sorted, so one run names one difference even if there are more.
      if (std::string d = Differ(*it, value, at + "." + key); !d.empty()) return d;
    }
    return {};
  }
  if (want.is_null()) {
    // An empty string, an empty object or false does not count as nothing. Wanting `"name": null`
    // for an unset name therefore relies on the marshaller leaving empty names out.
    if (actual.is_null() || (actual.is_array() && actual.empty())) return {};
    return at + ": want nothing, got " + actual.dump();
  }
  if (want.is_array()) {
    // Comparing the sizes first keeps `actual[i]` in range below and makes surplus elements a
    // difference, unlike surplus object members.
    if (!actual.is_array() || actual.size() != want.size()) {
      return at + ": want " + want.dump() + ", got " + actual.dump();
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::string d = Differ(actual[i], want[i], at + "[" + std::to_string(i) + "]");
          !d.empty()) {
        return d;
      }
    }
    return {};
  }
  // Only strings, booleans and numbers get here. Numbers are compared by value, so an integer 1
  // equals a floating 1.0.
  if (actual != want) return at + ": want " + want.dump() + ", got " + actual.dump();
  return {};
}

// Passes every question on to the next lookuper and counts the references asked for by name.
class Counting final : public lookup::DefinitionLookuper {
 public:
  explicit Counting(std::shared_ptr<const lookup::DefinitionLookuper> next)
      : next_(std::move(next)) {}
  Result<v1::Definition> FindByReference(std::stop_token stop,
                                         const v1::DefinitionReference& reference) const override {
    // Counted before the call is passed on, so a lookup that finds nothing counts too. Vendor and
    // version are not part of the key: asking for `base` 1.0.0 and `base` 2.0.0 gives a count of 2
    // under `base`.
    ++asked[reference.name];
    return next_->FindByReference(stop, reference);
  }
  // Mutable because `FindByReference` is const. It adds up over all calls until a test clears it.
  mutable std::map<std::string, int> asked;

 private:
  std::shared_ptr<const lookup::DefinitionLookuper> next_;
};

// Builds a definition the way the tests store it. The object name joins name and version, so
// `base` 1.2.0 and `base` 1.10.0 become the separate objects `base-1.2.0` and `base-1.10.0` in one
// namespace, while the labels hold the two parts separately.
v1::Definition Make(const std::string& ns, std::string_view spec) {
  v1::Definition d;
  d.namespace_ = ns;
  d.spec = Spec(spec);
  d.name = d.spec->name + "-" + d.spec->version;
  d.labels[v1::LabelSpecName] = d.spec->name;
  d.labels[v1::LabelSpecVersion] = d.spec->version;
  return d;
}

// Labelled Definitions in several namespaces behind a FakeClient, found through KubernetesLookup.
struct World {
  // Registers the core and service types first, because `ServeScheme` is handed the scheme they
  // were added to. EXPECT is used since a constructor cannot hold gtest's ASSERT macros.
  World() {
    EXPECT_FALSE(core::v1::AddToScheme(scheme));
    EXPECT_FALSE(v1::AddToScheme(scheme));
    EXPECT_FALSE(store.ServeScheme(scheme));
    // The lookup is given the address of `client`, so a `World` has to stay where it was built.
    // `counting` and the merger share one counter, which lets a test read the counts after a call.
    counting = std::make_shared<Counting>(std::make_shared<lookup::KubernetesLookup>(&client));
    merger.Lookupers.push_back(counting);
  }

  void Add(const std::string& ns, std::string_view spec) {
    v1::Definition d = Make(ns, spec);
    EXPECT_FALSE(client.Create(d)) << spec;
  }

  // Every stored Definition's spec as JSON, by namespace and object name.
  std::map<std::string, json> Stored() {
    v1::DefinitionList list;
    EXPECT_FALSE(client.List(list));
    std::map<std::string, json> out;
    // Dereferences `spec` without a check. That holds because `Add` is the way definitions enter
    // the store here, and it builds them with `Make`, which always sets a spec.
    for (const v1::Definition& d : list.items) out[d.namespace_ + "/" + d.name] = Json(*d.spec);
    return out;
  }

  // The order of these members matters. `client` is initialised from `store` and `scheme`, so both
  // must be declared before it, and since destruction runs backwards, the merger and the counter
  // holding the lookup go before the client they use.
  kube::Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient client{store, scheme};
  std::shared_ptr<Counting> counting;
  Definition merger;
};

// gtest builds a new fixture for every test, so each one starts with an empty store and no counts.
// `world_` must be declared first, as the two references below bind to its members.
class MergerTest : public ::testing::Test {
 protected:
  void Add(const std::string& ns, std::string_view spec) { world_.Add(ns, spec); }
  World world_;
  Definition& merger_ = world_.merger;
  std::shared_ptr<Counting>& counting_ = world_.counting;
};

// One definition to put in the store before a case runs. The namespace doubles as the vendor in
// references: `{"vendor": "b", "name": "base"}` means the `base` stored under "b", and a reference
// without a vendor means the namespace of the definition holding it.
struct Stored {
  const char* ns;
  const char* spec;
};

struct Case {
  // Printed with each failure, since the cases share one test and would otherwise be hard to tell
  // apart.
  const char* what;
  std::vector<Stored> stored;
  const char* spec;  // of the definition resolved, in namespace "a"
  const char* want;  // JSON the result must contain, or the error's text
};

// Versions rank by number: 1.10.0 beats 1.2.0, though it sorts lower as text. Of several catch-all
// entries the last counts: with cpu "1" and then "2" in the base, `web` gets "2" without the first
// one's labels, while `api` keeps its own "3". A loop is judged by namespace and name alone, so
// `app` 2.0.0 extending `app` 1.0.0 is one, but extending `b`'s `app` is not. Setup entries pair
// up by position: one base entry against three derived ones fills only the first.
const Case kCases[] = {
    {"include: the derived spec wins, the base fills in, no reference and no onlyinclude left",
     {{"a", R"({"name": "base", "version": "1.0.0", "onlyinclude": true,
                "labels": {"x": "base", "y": "base"}, "limits": {"cpu": "1"}})"}},
     R"({"name": "app", "version": "1.0.0", "labels": {"x": "app"},
         "includes": [{"name": "base"}]})",
     R"({"name": "app", "labels": {"x": "app", "y": "base"}, "limits": {"cpu": "1"},
         "includes": null, "onlyinclude": null})"},
    {"extend of an onlyinclude base: the flag does not reach the result",
     {{"a",
       R"({"name": "base", "version": "1.0.0", "onlyinclude": true, "labels": {"y": "base"}})"}},
     R"({"name": "app", "version": "1.0.0", "extends": [{"vendor": "a", "name": "base"}]})",
     R"({"name": "app", "labels": {"y": "base"}, "extends": null, "onlyinclude": null})"},
    {"includes merge before extends: an included value wins over an extended one",
     {{"a", R"({"name": "inc", "version": "1.0.0", "labels": {"x": "inc"}})"},
      {"a", R"({"name": "ext", "version": "1.0.0", "labels": {"x": "ext", "e": "ext"}})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "inc"}],
         "extends": [{"name": "ext"}]})",
     R"({"labels": {"x": "inc", "e": "ext"}, "includes": null, "extends": null})"},
    {"nested: a base is resolved before it is merged",
     {{"a",
       R"({"name": "mid", "version": "1.0.0", "includes": [{"name": "low"}], "labels": {"m": "1"}})"},
      {"a", R"({"name": "low", "version": "1.0.0", "labels": {"l": "1", "m": "0"}})"}},
     R"({"name": "app", "version": "1.0.0", "extends": [{"name": "mid"}]})",
     R"({"labels": {"l": "1", "m": "1"}, "includes": null, "extends": null})"},
    {"the highest version is taken without one in the reference; with one, that one",
     {{"a", R"({"name": "base", "version": "1.2.0", "labels": {"v": "1.2.0"}})"},
      {"a", R"({"name": "base", "version": "1.10.0", "labels": {"v": "1.10.0"}})"},
      {"a", R"({"name": "pin", "version": "1.0.0", "labels": {"p": "1.0.0"}})"},
      {"a", R"({"name": "pin", "version": "2.0.0", "labels": {"p": "2.0.0"}})"}},
     R"({"name": "app", "version": "1.0.0",
         "includes": [{"name": "base"}, {"name": "pin", "version": "1.0.0"}]})",
     R"({"labels": {"v": "1.10.0", "p": "1.0.0"}})"},
    {"a vendorless reference finds the referring namespace's definition before another's",
     {{"a", R"({"name": "base", "version": "1.0.0", "labels": {"from": "a"}})"},
      {"b", R"({"name": "base", "version": "2.0.0", "labels": {"from": "b"}})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}]})",
     R"({"labels": {"from": "a"}})"},
    {"a vendorless reference found only in another namespace does not match",
     {{"b", R"({"name": "base", "version": "1.0.0"})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}]})",
     "includes: reference and value do not match, got b/base"},
    {"the same for extends",
     {{"b", R"({"name": "base", "version": "1.0.0"})"}},
     R"({"name": "app", "version": "1.0.0", "extends": [{"name": "base"}]})",
     "extends: reference and value do not match, got b/base"},
    {"a reference with another vendor matches that vendor's definition",
     {{"b", R"({"name": "base", "version": "1.0.0", "labels": {"from": "b"}})"}},
     R"({"name": "app", "version": "1.0.0", "extends": [{"vendor": "b", "name": "base"}]})",
     R"({"labels": {"from": "b"}, "extends": null})"},
    {"a missing include",
     {},
     R"({"name": "app", "version": "1.0.0", "includes": [{"vendor": "a", "name": "gone"}]})",
     "unable to find include definition: no match found in any lookupers for definition a/gone@"},
    {"a missing extend below an include",
     {{"a",
       R"({"name": "mid", "version": "1.0.0", "extends": [{"vendor": "a", "name": "gone", "version": "1.0.0"}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "mid"}]})",
     "unable to find extend definition: no match found in any lookupers for definition "
     "a/gone@1.0.0"},
    {"an include of itself",
     {{"a", R"({"name": "app", "version": "1.0.0"})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "app"}]})",
     "loop detected: a/app has already been processed"},
    {"A includes B, B includes A",
     {{"a", R"({"name": "app", "version": "1.0.0", "includes": [{"name": "b"}]})"},
      {"a", R"({"name": "b", "version": "1.0.0", "includes": [{"name": "app"}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "b"}]})",
     "loop detected: a/app has already been processed"},
    {"a loop of three below the top: the first definition met again is named",
     {{"a", R"({"name": "b", "version": "1.0.0", "includes": [{"name": "c"}]})"},
      {"a", R"({"name": "c", "version": "1.0.0", "extends": [{"name": "d"}]})"},
      {"a", R"({"name": "d", "version": "1.0.0", "includes": [{"name": "b"}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "b"}]})",
     "loop detected: a/b has already been processed"},
    {"extending another version of its own name",
     {{"a", R"({"name": "app", "version": "1.0.0"})"}},
     R"({"name": "app", "version": "2.0.0", "extends": [{"name": "app", "version": "1.0.0"}]})",
     "loop detected: a/app has already been processed"},
    {"the same name in another namespace is no loop",
     {{"b", R"({"name": "app", "version": "1.0.0", "labels": {"from": "b"}})"}},
     R"({"name": "app", "version": "2.0.0", "extends": [{"vendor": "b", "name": "app"}]})",
     R"({"labels": {"from": "b"}})"},
    {"diamond: A includes B and F, both include D",
     {{"a",
       R"({"name": "b", "version": "1.0.0", "includes": [{"name": "d"}], "labels": {"b": "1"}})"},
      {"a",
       R"({"name": "f", "version": "1.0.0", "includes": [{"name": "d"}], "labels": {"f": "1"}})"},
      {"a", R"({"name": "d", "version": "1.0.0", "labels": {"d": "1", "b": "d"},
                "clusters": [{"name": "main", "limits": {"cpu": "1"}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "b"}, {"name": "f"}]})",
     R"({"labels": {"b": "1", "f": "1", "d": "1"}, "includes": null,
         "clusters": [{"name": "main", "limits": {"cpu": "1"}, "nodes": {"name": "main"}}]})"},
    {"a definition resolved before whose bases meet the current path resolves again, to the loop",
     // app -> b -> x -> c@1 is fine; app -> c@2 -> x -> c@1 meets c again.
     {{"a", R"({"name": "b", "version": "1.0.0", "includes": [{"name": "x"}]})"},
      {"a",
       R"({"name": "x", "version": "1.0.0", "includes": [{"name": "c", "version": "1.0.0"}]})"},
      {"a", R"({"name": "c", "version": "1.0.0"})"},
      {"a", R"({"name": "c", "version": "2.0.0", "includes": [{"name": "x"}]})"}},
     R"({"name": "app", "version": "1.0.0",
         "includes": [{"name": "b"}, {"name": "c", "version": "2.0.0"}]})",
     "loop detected: a/c has already been processed"},
    {"catch-all cluster: one copy per derived cluster, the named base clusters gone",
     {{"a", R"({"name": "base", "version": "1.0.0", "clusters": [
                {"name": "*", "limits": {"cpu": "1"}, "labels": {"first": "1"}},
                {"name": "db", "limits": {"cpu": "9"}},
                {"name": "*", "limits": {"cpu": "2"}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
         "clusters": [{"name": "web"}, {"name": "api", "limits": {"cpu": "3"}}]})",
     R"({"clusters": [{"name": "web", "limits": {"cpu": "2"}, "labels": null, "nodes": {"name": "web"}},
                      {"name": "api", "limits": {"cpu": "3"}, "nodes": {"name": "api"}}]})"},
    {"catch-all cluster without derived clusters stays as it is",
     {{"a",
       R"({"name": "base", "version": "1.0.0", "clusters": [{"name": "*", "limits": {"cpu": "1"}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}]})",
     R"({"clusters": [{"name": "app", "limits": {"cpu": "1"}, "nodes": {"name": "app"}}]})"},
    {"catch-all containers at the top and in a cluster",
     {{"a", R"({"name": "base", "version": "1.0.0",
                "podspec": {"containers": [{"name": "*", "image": "one"}, {"name": "side", "image": "s"},
                                           {"name": "*", "image": "any"}]},
                "clusters": [{"name": "main", "podspec": {"containers": [{"name": "*", "image": "c"}]}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
         "podspec": {"containers": [{"name": "a"}, {"name": "b", "image": "own"}]},
         "clusters": [{"name": "main", "podspec": {"containers": [{"name": "m"}]}}]})",
     R"({"podspec": {"containers": [{"name": "a", "image": "any"}, {"name": "b", "image": "own"}]},
         "clusters": [{"name": "main", "podspec": {"containers": [{"name": "m", "image": "c"}]}}]})"},
    {"a catch-all container is kept when the derived template has no containers",
     {{"a",
       R"({"name": "base", "version": "1.0.0", "podspec": {"containers": [{"name": "*", "image": "any"}]}})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}], "podspec": {"hostNetwork": true}})",
     R"({"podspec": {"hostNetwork": true, "containers": [{"name": "*", "image": "any"}]}})"},
    {"catch-all endpoint per derived endpoint; endpoints without ports leave at the top",
     {{"a", R"({"name": "base", "version": "1.0.0", "clusters": [{"name": "main", "provides": [
                {"name": "*", "servicespec": {"ports": [{"name": "p", "port": 80}]}},
                {"name": "named", "servicespec": {"ports": [{"port": 1}]}}]}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
         "clusters": [{"name": "main", "provides": [{"name": "http"}, {"name": "*", "exposed": true}]}]})",
     R"({"clusters": [{"name": "main", "provides": [
           {"name": "http", "servicespec": {"ports": [{"name": "p", "port": 80}]}},
           {"name": "main", "exposed": true, "servicespec": {"ports": [{"name": "p", "port": 80}]}}]}]})"},
    {"endpoints without service spec or ports are removed, their order kept",
     {},
     R"({"name": "app", "version": "1.0.0", "clusters": [{"name": "main", "provides": [
           {"name": "none"}, {"name": "one", "servicespec": {"ports": [{"port": 1}]}},
           {"name": "empty", "servicespec": {"ports": []}}, {"name": "odd", "servicespec": {"ports": "x"}},
           {"name": "spaced", "servicespec": {"ports": [ ]}},
           {"name": "twice", "servicespec": {"ports": [{"port": 3}], "ports": []}},
           {"name": "two", "servicespec": {"ports": [{"port": 2}]}}]}]})",
     R"({"clusters": [{"name": "main", "provides": [{"name": "one"}, {"name": "two"}]}]})"},
    {"setup initial entries padded to the derived count",
     {{"a", R"({"name": "base", "version": "1.0.0", "clusters": [{"name": "main",
                "sizing": {"setup": {"initial": [{"flags": [{"key": "k", "value": 1}]}]}}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
         "clusters": [{"name": "main", "sizing": {"setup": {"initial": [{}, {"flags": [{"key": "j", "value": 2}]}, {}]}}}]})",
     R"({"clusters": [{"name": "main", "sizing": {"setup": {"initial": [
           {"flags": [{"key": "k", "value": 1}]}, {"flags": [{"key": "j", "value": 2}]}, {}]}}}]})"},
    {"names: an empty or catch-all cluster name is the definition's, node templates the cluster's",
     {},
     R"({"name": "app", "version": "1.0.0", "clusters": [{"name": ""}, {"name": "*"},
         {"name": "db", "nodes": {"name": "*", "limits": {"cpu": "1"}}}, {"name": "x", "nodes": {"name": "own"}}]})",
     R"({"clusters": [{"name": "app", "nodes": {"name": "app"}}, {"name": "app", "nodes": {"name": "app"}},
                      {"name": "db", "nodes": {"name": "db", "limits": {"cpu": "1"}}},
                      {"name": "x", "nodes": {"name": "own"}}]})"},
    {"older sizing fields migrated before the merge",
     {{"a", R"({"name": "base", "version": "1.0.0", "clusters": [{"name": "main",
                "sizing": {"specific": {"initial": [{"flags": [{"key": "k", "value": 1}]}]}}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}]})",
     R"({"clusters": [{"name": "main", "sizing": {"specific": null,
           "setup": {"initial": [{"flags": [{"key": "k", "value": 1}]}]}}}]})"},
    {"a migration failure of a base",
     {{"a", R"({"name": "base", "version": "1.0.0", "clusters": [{"name": "main",
                "sizing": {"specific": {"initial": [{"flags": [{"key": "k", "from": "env"}]}]}}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}]})",
     "cannot migrate flag k from specific node definition, please update definition"},
    {"a migration failure of the definition itself, before any lookup",
     {},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "gone"}], "clusters": [{"name": "main",
         "sizing": {"specific": {"additional": {"flags": [{"key": "k", "from": "user"}]}}}}]})",
     "cannot migrate flag k from specific node definition, please update definition"},
    {"templates of the wrong JSON type: no catch-all expansion, the merge engine's answer",
     {{"a",
       R"({"name": "base", "version": "1.0.0", "podspec": {"containers": [{"name": "*", "image": "any"}]},
                "clusters": [{"name": "main", "podspec": {"containers": {"name": "*"}}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
         "podspec": {"containers": "x"}, "clusters": [{"name": "main", "podspec": {"containers": [7, {"image": 1}]}}]})",
     "failed to merge field `DefinitionSpec.RuntimeDefinitionMeta`: failed to merge field "
     "`RuntimeDefinitionMeta.PodSpec`: key 'containers': Types do not match: []interface {}, "
     "string"},
    {"catch-all among containers that are not objects, and containers that are no list",
     {{"a", R"({"name": "base", "version": "1.0.0",
                "podspec": {"containers": [7, {"name": "*", "image": "any"}]},
                "clusters": [{"name": "main", "podspec": {"containers": {"name": "*"}}}]})"}},
     R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
         "podspec": {"containers": [7, {"name": 1}, {"name": "c"}]},
         "clusters": [{"name": "main", "podspec": {"hostNetwork": true}}]})",
     // Entries that are not objects copy the catch-all without a name; the engine merges the rest.
     R"({"podspec": {"containers": [{"name": "", "image": "any"}, {"name": "", "image": "any"},
                                    {"name": "c", "image": "any"}, {"name": 1}]},
         "clusters": [{"podspec": {"containers": {"name": "*"}, "hostNetwork": true}}]})"},
};

// Every case runs in its own `World`, so definitions such as `base`, which many cases store with
// different content, do not meet.
TEST(MergeTest, Recursive) {
  for (const Case& c : kCases) {
    World world;
    for (const Stored& s : c.stored) world.Add(s.ns, s.spec);
    // Taken before the call and compared after it in failing cases too, so a merge that wrote its
    // result back to the store would show up.
    const std::map<std::string, json> stored = world.Stored();
    v1::Definition d = Make("a", c.spec);
    // A copy of the input, needed because `Recursive` works in place on `d` and a failed call is
    // expected to leave the spec as it was, even when some bases were already merged by then.
    const v1::Definition given = d;
    // The empty braces make a default stop token, which can never ask for a stop.
    const Error err = world.merger.Recursive({}, &d);
    EXPECT_EQ(world.Stored(), stored) << c.what << ": the stored definitions stay unchanged";
    // The third argument turns exceptions off, so text that is not JSON gives a discarded value.
    // That is how a case selects its branch: `loop detected: ...` does not parse and is taken as
    // an error message. A wanted error must therefore never be valid JSON by itself.
    const json want = json::parse(c.want, nullptr, false);
    if (want.is_discarded()) {
      EXPECT_EQ(Text(err), c.want) << c.what;
      EXPECT_EQ(d.spec, given.spec) << c.what << ": left as given";
      // Ends the case here, as an expected failure leaves no merged spec to compare.
      continue;
    }
    // An unexpected error ends the whole test, so the cases after it do not run. The EXPECT checks
    // let the loop go on.
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    // The full spec is dumped with the difference because `Differ` ignores members the case does
    // not mention, and those often show where a merge went wrong.
    EXPECT_EQ(Differ(Json(*d.spec), want), "") << c.what << "\n" << Json(*d.spec).dump();
  }
}

// Callers can test for a kind of failure with `Is`, although the messages gain text such as the
// name of the definition on the way up. The table checks the texts, this test the identity.
TEST_F(MergerTest, SentinelsKeptThroughWrapping) {
  // `app` is stored as well as resolved below, because `b` includes it and the loop is noticed
  // only once that reference has led back to a/app.
  Add("a", R"({"name": "app", "version": "1.0.0", "includes": [{"name": "b"}]})");
  Add("a", R"({"name": "b", "version": "1.0.0", "includes": [{"name": "app"}]})");
  // Stored only under "b", so the vendorless reference made from "a" below finds a definition
  // whose namespace does not fit.
  Add("b", R"({"name": "base", "version": "1.0.0"})");
  v1::Definition loop =
      Make("a", R"({"name": "app", "version": "1.0.0", "includes": [{"name": "b"}]})");
  EXPECT_TRUE(Is(merger_.Recursive({}, &loop), ErrLoopDetected));
  v1::Definition foreign =
      Make("a", R"({"name": "app", "version": "1.0.0", "extends": [{"name": "base"}]})");
  EXPECT_TRUE(Is(merger_.Recursive({}, &foreign), ErrReferenceValueMismatch));
  // No stored definition is called `x`, so the error comes from the lookup and has to pass through
  // the merger's own wrapping.
  v1::Definition gone =
      Make("a", R"({"name": "app", "version": "1.0.0", "includes": [{"name": "x"}]})");
  EXPECT_TRUE(Is(merger_.Recursive({}, &gone), lookup::ErrNoMatchFound));
}

TEST_F(MergerTest, AbsentAndEmpty) {
  // A null definition is nothing to resolve, not an error.
  EXPECT_FALSE(merger_.Recursive({}, nullptr));
  v1::Definition none;
  none.namespace_ = "a";
  EXPECT_FALSE(merger_.Recursive({}, &none));
  EXPECT_FALSE(none.spec.has_value()) << "an absent spec stays absent";

  // An absent base spec is an empty one: only a reference to the empty name matches it.
  v1::DefinitionSpec derived = Spec(R"({"name": "app", "includes": [null, {"name": "x"}]})");
  EXPECT_FALSE(IncludeDefinitionSpec(&derived, nullptr, "a", "a"));
  EXPECT_EQ(Differ(Json(derived), json::parse(R"({"name": "app", "includes": [{"name": "x"}]})")),
            "");
  // A null derived spec has no references, so nothing can match and the merge is refused. The text
  // ends in `a/` because the base's name is empty.
  EXPECT_EQ(Text(ExtendDefinitionSpec(nullptr, nullptr, "a", "a")),
            "extends: reference and value do not match, got a/");
  EXPECT_FALSE(inheritDefinitionNames(nullptr));

  // Null entries of the lists do not stop the merge or the names.
  v1::DefinitionSpec holes =
      Spec(R"({"name": "app", "clusters": [null, {"name": "", "provides": [null]}]})");
  v1::DefinitionSpec base = Spec(R"({"name": "base", "clusters": [null, {"name": "*"}]})");
  // Changes `base`, not `holes`: the expansion prepares the base for the merge that would follow.
  // The check after it wants an object in each place, so a null left in the list would fail.
  applyCatchAll(holes, base);
  EXPECT_EQ(Differ(Json(base), json::parse(R"({"clusters": [{"name": null}, {"name": null}]})")),
            "");
  // The null cluster stays null, while the unnamed one takes the definition's name "app" and loses
  // its null endpoint, which has no ports.
  EXPECT_FALSE(inheritDefinitionNames(&holes));
  EXPECT_EQ(Differ(Json(holes),
                   json::parse(R"({"clusters": [null, {"name": "app", "provides": null}]})")),
            "");
}

// Calls the include step directly, without a lookup, so base and vendors can be set freely. In the
// first case the base is a/base: the vendorless reference and the one with vendor "a" go despite
// their versions 1.0.0 and 9, the one with vendor "b" stays, and the rest keep their order.
TEST(MergeSpecTest, ReferencesRemoved) {
  const struct {
    const char* what;
    const char* derived;
    const char* vendor;  // of the derived definition
    const char* base_vendor;
    const char* includes;  // left after the include, or the error
  } cases[] = {
      {"every reference to the base's name and vendor goes, versions not compared", R"([
         {"name": "base", "version": "1.0.0"}, {"name": "other"}, {"vendor": "a", "name": "base", "version": "9"},
         {"vendor": "b", "name": "base"}, {"name": "last"}])",
       "a", "a", R"([{"name": "other"}, {"vendor": "b", "name": "base"}, {"name": "last"}])"},
      {"a vendorless reference has the derived vendor", R"([{"name": "base"}])", "a", "b",
       "includes: reference and value do not match, got b/base"},
      {"the base's vendor given", R"([{"vendor": "b", "name": "base"}])", "a", "b", "[]"},
      {"no references", "[]", "a", "a", "includes: reference and value do not match, got a/base"},
  };
  for (const auto& c : cases) {
    // The column holds only the reference list, so it is wrapped into a whole spec here.
    v1::DefinitionSpec derived =
        Spec(std::string(R"({"name": "app", "includes": )") + c.derived + "}");
    // The label proves that the content was merged and not only the reference removed. The set
    // flag checks that a base's onlyinclude does not pass to the derived spec.
    const v1::DefinitionSpec base =
        Spec(R"({"name": "base", "labels": {"b": "1"}, "onlyinclude": true})");
    const v1::DefinitionSpec base_copy = base;
    const Error err = IncludeDefinitionSpec(&derived, &base, c.vendor, c.base_vendor);
    EXPECT_EQ(base, base_copy) << c.what << ": the base stays unchanged";
    // The same choice as in the table test: a list is what must be left, anything that does not
    // parse is the error. "[]" parses, so it means success with no references left.
    const json want = json::parse(c.includes, nullptr, false);
    if (want.is_discarded()) {
      EXPECT_EQ(Text(err), c.includes) << c.what;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    const json got = Json(derived);
    // The default turns an omitted member into an empty list, so a spec marshalled without
    // `includes` equals a wanted "[]". Unlike `Differ`, this compares the lists exactly, so an
    // additional member in a reference would fail.
    EXPECT_EQ(got.value("includes", json::array()), want) << c.what;
    EXPECT_EQ(got.value("labels", json()), json({{"b", "1"}})) << c.what;
    EXPECT_FALSE(derived.only_include) << c.what;
  }

  // Extends: the same over `extends`, includes untouched; a derived onlyinclude stays.
  v1::DefinitionSpec derived =
      Spec(R"({"name": "app", "onlyinclude": true, "includes": [{"name": "base"}],
                                        "extends": [{"name": "base"}]})");
  const v1::DefinitionSpec base = Spec(R"({"name": "base", "onlyinclude": true})");
  ASSERT_FALSE(ExtendDefinitionSpec(&derived, &base, "a", "a"));
  EXPECT_EQ(Differ(Json(derived), json::parse(R"({"includes": [{"name": "base"}], "extends": null,
                                                  "onlyinclude": true})")),
            "");
}

TEST(MergeSpecTest, EndpointsStayUntilTheTop) {
  // Below the top the merged spec keeps its endpoints without ports and its names unset.
  v1::DefinitionSpec derived = Spec(R"({"name": "app", "includes": [{"name": "base"}],
                                        "clusters": [{"name": "", "provides": [{"name": "bare"}]}]})");
  const v1::DefinitionSpec base = Spec(R"({"name": "base"})");
  // This step neither names clusters nor removes endpoints. If it did, `bare` would be dropped
  // here before a definition further up could supply its ports.
  ASSERT_FALSE(IncludeDefinitionSpec(&derived, &base, "a", "a"));
  EXPECT_EQ(Differ(Json(derived),
                   json::parse(R"({"clusters": [{"name": null, "provides": [{"name": "bare"}],
                                                                 "nodes": null}]})")),
            "");
  // The finishing pass, run by hand on the same spec: the cluster and its node template both
  // become "app", and `bare` leaves for want of a service spec.
  ASSERT_FALSE(inheritDefinitionNames(&derived));
  EXPECT_EQ(Differ(Json(derived), json::parse(R"({"clusters": [{"name": "app", "provides": null,
                                                                 "nodes": {"name": "app"}}]})")),
            "");
}

// Passing a chain of definitions already being resolved makes the call a nested one. The
// references are still merged, but the names and endpoints are left to the outermost call.
TEST_F(MergerTest, NestedCallHasNoFinishingPass) {
  Add("a", R"({"name": "base", "version": "1.0.0"})");
  const v1::Definition top = Make("a", R"({"name": "top", "version": "1.0.0"})");
  v1::Definition d =
      Make("a", R"({"name": "app", "version": "1.0.0", "includes": [{"name": "base"}],
                                   "clusters": [{"name": "", "provides": [{"name": "bare"}]}]})");
  // `top` is not stored: the chain works from the pointers alone, so the definitions behind them
  // must outlive the calls that use it.
  const v1::Definition* chain[] = {&top};
  ASSERT_FALSE(merger_.Recursive({}, &d, chain));
  EXPECT_EQ(Differ(Json(*d.spec), json::parse(R"({"includes": null, "clusters": [{"name": null,
                                                   "provides": [{"name": "bare"}], "nodes": null}]})")),
            "");
  // Its version 2.0.0 differs from the 1.0.0 in the chain and it has no references, yet it fails:
  // the definition handed in is itself checked against the chain, by namespace and name.
  v1::Definition again = Make("a", R"({"name": "top", "version": "2.0.0"})");
  EXPECT_EQ(Text(merger_.Recursive({}, &again, chain)),
            "loop detected: a/top has already been processed");
}

// A definition reached along many paths is resolved once in a call: its own bases are asked for
// once.
TEST_F(MergerTest, DiamondResolvedOnce) {
  // Both definitions of a level include both of the next, so the number of paths doubles with each
  // level. Without reuse, `l11` would be asked for 2^11 = 2048 times instead of twice.
  constexpr int kDepth = 12;
  for (int level = 0; level < kDepth; ++level) {
    for (const char* side : {"l", "r"}) {
      // nlohmann reads a brace list made up of string and value pairs as an object, so the doubled
      // braces after "labels" give an object with one member.
      json spec = {{"name", side + std::to_string(level)},
                   {"version", "1.0.0"},
                   {"labels", {{std::string(side) + std::to_string(level), "1"}}}};
      // The last level gets no references, which ends the chain. The two inner lists below are
      // objects themselves, not pairs, so the outer braces make an array of two references.
      if (level + 1 < kDepth) {
        spec["includes"] = {{{"name", "l" + std::to_string(level + 1)}},
                            {{"name", "r" + std::to_string(level + 1)}}};
      }
      Add("a", spec.dump());
    }
  }
  v1::Definition d = Make("a", R"({"name": "app", "version": "1.0.0",
                                   "includes": [{"name": "l0"}, {"name": "r0"}]})");
  ASSERT_FALSE(merger_.Recursive({}, &d));
  const json labels = Json(*d.spec)["labels"];
  // Each definition brings one label of its own, so 2 * 12 = 24 labels show that reuse dropped
  // none of them.
  EXPECT_EQ(labels.size(), 2u * kDepth) << labels.dump();
  for (const auto& [name, count] : counting_->asked) {
    // Only `app` refers to `l0` and `r0`. Every other name is asked for by the `l` and the `r` of
    // the level above, once each.
    EXPECT_EQ(count, name == "l0" || name == "r0" ? 1 : 2) << name << ": asked once per referrer";
  }
  // The loop above sees only names that were asked for, so the total of 24 is what shows that no
  // definition was skipped.
  EXPECT_EQ(counting_->asked.size(), 2u * kDepth);

  // A second call resolves afresh.
  counting_->asked.clear();
  v1::Definition again =
      Make("a", R"({"name": "app", "version": "1.0.0", "includes": [{"name": "l0"}]})");
  ASSERT_FALSE(merger_.Recursive({}, &again));
  EXPECT_EQ(counting_->asked["l0"], 1);
  EXPECT_EQ(counting_->asked["l1"], 1);
}

}  // namespace
}  // namespace tessaly::merge

namespace tessaly::merge {
namespace {

// A definition reached twice gives the same result as two distinct copies of it would.
TEST(MergeTest, DiamondSameAsTree) {
  // Starts after the name and has no opening brace, so that the loop below can put the same body
  // under each name.
  const std::string d_body = R"("version": "1.0.0", "labels": {"d": "1", "b": "d"},
      "podspec": {"containers": [{"name": "*", "image": "d"}]},
      "clusters": [{"name": "*", "limits": {"cpu": "1"}, "provides": [{"name": "*",
                    "servicespec": {"ports": [{"port": 1}]}}]}])";
  // Returns a value, so its checks have to be EXPECT. Each call builds its own `World`, and
  // nothing resolved for one shape can reach the other.
  const auto resolve = [&](bool diamond) {
    World world;
    world.Add("a", std::string(R"({"name": "b", "version": "1.0.0", "includes": [{"name": ")") +
                       (diamond ? "d" : "d1") + R"("}], "labels": {"b": "1"},
                       "clusters": [{"name": "web", "provides": [{"name": "http"}]}]})");
    world.Add("a", std::string(R"({"name": "f", "version": "1.0.0", "includes": [{"name": ")") +
                       (diamond ? "d" : "d2") + R"("}], "labels": {"f": "1"},
                       "clusters": [{"name": "api"}]})");
    for (const char* name :
         diamond ? std::vector<const char*>{"d"} : std::vector<const char*>{"d1", "d2"}) {
      world.Add("a", std::string(R"({"name": ")") + name + "\", " + d_body + "}");
    }
    v1::Definition d = Make("a", R"({"name": "app", "version": "1.0.0",
        "podspec": {"containers": [{"name": "main"}]},
        "includes": [{"name": "b"}, {"name": "f"}]})");
    const Error err = world.merger.Recursive({}, &d);
    EXPECT_FALSE(err) << Text(err);
    return Json(*d.spec);
  };
  const json diamond = resolve(true);
  // Compares the complete documents, in both directions, where `Differ` would overlook additional
  // members.
  EXPECT_EQ(diamond, resolve(false));
  // Equality alone would also hold if both shapes were wrong in the same way, so the content is
  // checked too. Label "b" is "1" because `b` wins over `d`. `api` declares no endpoint, so the
  // catch-all one survives to the end and takes the cluster's name, while in `web` it was already
  // used up by `http`.
  EXPECT_EQ(
      Differ(diamond, json::parse(R"({"podspec": {"containers": [{"name": "main", "image": "d"}]},
      "labels": {"b": "1", "d": "1", "f": "1"},
      "clusters": [{"name": "api", "limits": {"cpu": "1"}, "provides": [{"name": "api"}]},
                   {"name": "web", "limits": {"cpu": "1"}, "provides": [{"name": "http"}]}]})")),
      "")
      << diamond.dump();
}

}  // namespace
}  // namespace tessaly::merge
