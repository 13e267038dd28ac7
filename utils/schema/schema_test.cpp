/*
 * Checks the schema documents built from the settings a user may give, first for one definition
 * through getLocal, then over its dependencies through GetRecursive. Def turns a JSON spec into a
 * definition, and the fixture's Add puts it into a MapLookuper, which the merger asks when a
 * dependency or include is resolved. Text flattens a result into one string, so documents, absent
 * documents and errors are compared alike, down to the order of keys. The lookuper also counts its
 * calls, by which the sharing test tells how often a definition was resolved.
 */
#include "utils/schema/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/record/json.h"

namespace tessaly::schema {
namespace {

// The definition's own name is "d" whatever the spec says, so the names seen in lookups and loop
// messages come from the spec. A spec that does not decode fails the test through EXPECT, since
// gtest's ASSERT macros cannot return from a function with a value; the definition is still
// returned.
v1::Definition Def(const std::string& ns, std::string_view spec_json) {
  v1::Definition def;
  def.name = "d";
  def.namespace_ = ns;
  Error err = record::json::Unmarshal(spec_json, def.spec.emplace());
  EXPECT_FALSE(err) << err.Message() << "\n" << spec_json;
  return def;
}

// Definitions by namespace and spec name, whatever the version asked; counts what it is asked.
class MapLookuper final : public lookup::DefinitionLookuper {
 public:
  std::map<std::pair<std::string, std::string>, v1::Definition> defs;
  // Mutable because FindByReference is const. Tests clear it before a run whose counts they
  // compare.
  mutable std::map<std::string, int> asked;  // by name
  Result<v1::Definition> FindByReference(std::stop_token,
                                         const v1::DefinitionReference& ref) const override {
    // Counted before the search, so a reference that finds nothing is counted too.
    ++asked[ref.name];
    auto it = defs.find({ref.vendor, ref.name});
    // The %w keeps ErrNoMatchFound in the error chain, where Is finds it after the error has
    // passed through the merger and the builder.
    if (it == defs.end()) return Fail(Errorf("%w: %s", lookup::ErrNoMatchFound, ref.name));
    return it->second;
  }
};

// There are three outcomes: the build failed, it succeeded without any document, or it gave one.
// The first test must come before the others, because the optional inside exists only on success.
std::string Text(const Result<std::optional<Schema>>& r) {
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "<absent>";
  return (*r)->Marshal();
}

// The member that opens every expected object, without its braces. It stands first because the
// expected texts list the keys of an object in sorted order: additionalProperties, properties,
// required, type.
constexpr const char* kObj = R"("additionalProperties":false)";

// Being required travels upwards from a setting to the objects around it. In the required cluster
// setting case, "c" is required in "web", so "web" is required in "clusters" and "clusters" in the
// root. The node case breaks the chain: "disk" is required inside "nodes", but neither "nodes" nor
// anything above it is.
TEST(GetLocalTest, DocumentShapes) {
  // A setting is taken when "user" is among its sources, and stays required when that is its
  // single source. Two entries count as several even if both are "user", so that case expects no
  // "required" list. Unlike properties, the names in "required" are not sorted: "s" comes before
  // "clusters", the service's settings first.
  const struct {
    const char* what;
    const char* spec;
    // Paths are relative to the service. An endpoint's path names no cluster: "endpoints.web.port"
    // removes the port of endpoint "web" from both "main" and "other". The clusters are then empty
    // and vanish from the document, which leaves "keep" alone.
    const char* excluded;  // comma-separated
    // The full text expected from Text, so it may also be "<absent>" or begin with "error: ". A
    // schema fault names the bare setting, "n", without the cluster it sits in.
    std::string document;
  } cases[] = {
      {"no user settings", R"({"settings":[{"name":"a","from":["env"],"required":true}]})", "",
       "<absent>"},
      {"no spec settings or clusters", R"({"name":"x"})", "", "<absent>"},
      {"several sources: not required",
       R"({"settings":[{"name":"a","from":["user","env"],"required":true,"schema":{"type":"string"}}]})",
       "", std::string("{") + kObj + R"(,"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"user twice selects twice",
       R"({"settings":[{"name":"a","from":["user","user"],"required":true,"schema":{}}]})", "",
       std::string("{") + kObj + R"(,"properties":{"a":{}},"type":"object"})"},
      {"required service setting, later one of a name replaces",
       R"({"settings":[{"name":"b","from":["user"],"required":true,"schema":{"type":"string"}},)"
       R"({"name":"a","from":["user"],"schema":{"type":"integer"}},)"
       R"({"name":"a","from":["user"],"schema":{"type":"boolean"}}]})",
       "",
       std::string("{") + kObj +
           R"(,"properties":{"a":{"type":"boolean"},"b":{"type":"string"}},"required":["b"],"type":"object"})"},
      {"required cluster setting",
       R"({"settings":[{"name":"s","from":["user"],"required":true,"schema":{}}],)"
       R"("clusters":[{"name":"web","settings":[{"name":"c","from":["user"],"required":true,"schema":{}}]}]})",
       "",
       std::string("{") + kObj + R"(,"properties":{"clusters":{)" + kObj +
           R"(,"properties":{"web":{)" + kObj +
           R"(,"properties":{"c":{}},"required":["c"],"type":"object"}},"required":["web"],"type":"object"},)"
           R"("s":{}},"required":["s","clusters"],"type":"object"})"},
      {"required endpoint setting: endpoints in the clusters object",
       R"({"clusters":[{"name":"web","provides":[{"name":"http","settings":[{"name":"p","from":["user"],"required":true,"schema":{}}]},)"
       R"({"name":"none"}]}]})",
       "",
       std::string("{") + kObj + R"(,"properties":{"clusters":{)" + kObj +
           R"(,"properties":{"web":{)" + kObj + R"(,"properties":{"endpoints":{)" + kObj +
           R"(,"properties":{"http":{)" + kObj +
           R"(,"properties":{"p":{}},"required":["p"],"type":"object"}},"required":["http"],"type":"object"}},)"
           R"("type":"object"}},"required":["endpoints"],"type":"object"}},"required":["clusters"],"type":"object"})"},
      {"node settings never required",
       R"({"clusters":[{"name":"db","nodes":{"settings":[{"name":"disk","from":["user"],"required":true,"schema":{}}]}}]})",
       "",
       std::string("{") + kObj + R"(,"properties":{"clusters":{)" + kObj +
           R"(,"properties":{"db":{)" + kObj + R"(,"properties":{"nodes":{)" + kObj +
           R"(,"properties":{"disk":{}},"required":["disk"],"type":"object"}},"type":"object"}},)"
           R"("type":"object"}},"type":"object"})"},
      {"excluded names of a dependency",
       R"({"settings":[{"name":"size","from":["user"],"schema":{}},{"name":"keep","from":["user"],"schema":{}}],)"
       R"("clusters":[{"name":"main","nodes":{"settings":[{"name":"disk","from":["user"],"schema":{}}]},)"
       R"("provides":[{"name":"web","settings":[{"name":"port","from":["user"],"schema":{}}]}]},)"
       R"({"name":"other","provides":[{"name":"web","settings":[{"name":"port","from":["user"],"schema":{}}]}]}]})",
       "size,clusters.main.nodes.disk,endpoints.web.port",
       std::string("{") + kObj + R"(,"properties":{"keep":{}},"type":"object"})"},
      {"names with quotes, backslashes and points",
       R"({"clusters":[{"name":"a\"b\\c.d","settings":[{"name":"x.y","from":["user"],"schema":{}}]}]})",
       "",
       std::string("{") + kObj + R"(,"properties":{"clusters":{)" + kObj +
           R"(,"properties":{"a\"b\\c.d":{)" + kObj +
           R"(,"properties":{"x.y":{}},"type":"object"}},"type":"object"}},"type":"object"})"},
      {"missing schema", R"({"settings":[{"name":"nos","from":["user"]}]})", "",
       "error: missing schema for key nos"},
      {"schema null",
       R"({"clusters":[{"name":"c","settings":[{"name":"n","from":["user"],"schema":null}]}]})", "",
       "error: unable to unmarshal definition schema for n: schema must be a JSON object"},
      {"schema no object", R"({"settings":[{"name":"n","from":["user"],"schema":"text"}]})", "",
       "error: unable to unmarshal definition schema for n: schema must be a JSON object"},
      {"schema ill-typed",
       R"({"settings":[{"name":"n","from":["user"],"schema":{"required":true}}]})", "",
       "error: unable to unmarshal definition schema for n: .required must be a list of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::Definition def = Def("v", c.spec);
    ExcludedNames excluded;
    // Splits at the commas: "a,b" gives "a", then "b". At the last name find returns npos, substr
    // takes all that is left, and the empty rest ends the loop. An empty list inserts nothing,
    // rather than one empty name.
    for (std::string_view rest = c.excluded; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      excluded.insert(std::string(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    EXPECT_EQ(Text(getLocal(def, excluded)), c.document);
  }
}

// getLocal writes to the definition it is given, so a caller sees the cleared flag afterwards. A
// setting is changed when it is selected and has more than one source: "a" qualifies, "b" has two
// sources but no "user", and "c" has "user" alone.
TEST(GetLocalTest, SeveralSourcesClearRequiredInTheDefinition) {
  v1::Definition def = Def(
      "v",
      R"({"settings":[{"name":"a","from":["user","env"],"required":true,"schema":{}},)"
      R"({"name":"b","from":["env","uid"],"required":true},{"name":"c","from":["user"],"required":true,"schema":{}}]})");
  ASSERT_TRUE(getLocal(def, {}).has_value());
  EXPECT_FALSE(def.spec->settings[0]->required);
  EXPECT_TRUE(def.spec->settings[1]->required);  // not selected: untouched
  EXPECT_TRUE(def.spec->settings[2]->required);
}

// Gives each test an empty lookuper and a merger that uses it. Both hold the same object, so
// definitions added after SetUp, or after a builder was made from the merger, can still be found.
class GetRecursiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lookuper_ = std::make_shared<MapLookuper>();
    merger_.Lookupers = {lookuper_};
  }
  void Add(const std::string& ns, std::string_view spec_json) {
    v1::Definition def = Def(ns, spec_json);
    // Keyed by the spec's name, as references name it; def.name would put every definition under
    // "d". Adding the same namespace and name again replaces the earlier one.
    lookuper_->defs[{ns, def.spec->name}] = def;
  }
  std::shared_ptr<MapLookuper> lookuper_;
  merge::Definition merger_;
};

// A dependency appears under the name its dependant gives it, "zdb", not under the definition's
// name "db". The dependant fixes "user" by a value, so that setting leaves the document, while
// "size" stays and is required. This makes "zdb" required, and in turn "dependencies"; "cache" has
// an optional setting and is not listed.
TEST_F(GetRecursiveTest, DependenciesNestWithTheirOverridesLeftOut) {
  Add("v",
      R"({"name":"db","version":"1.0.0","settings":[{"name":"size","from":["user"],"required":true,"schema":{}},)"
      R"({"name":"user","from":["user"],"required":true,"schema":{"type":"string"}}]})");
  Add("v",
      R"({"name":"cache","version":"1.0.0","settings":[{"name":"mem","from":["user"],"schema":{}}]})");
  // A definition without settings: its dependency "none" must leave no entry behind, not even an
  // empty object.
  Add("v", R"({"name":"plain","version":"1.0.0"})");
  v1::Definition def = Def(
      "v",
      R"({"name":"app","version":"1.0.0","settings":[{"name":"a","from":["user"],"schema":{}}],"dependencies":{)"
      R"("zdb":{"vendor":"v","name":"db","settings":[{"name":"user","from":"value","value":"x"}]},)"
      R"("cache":{"vendor":"v","name":"cache"},"none":{"vendor":"v","name":"plain"}}})");
  Definition builder(merger_);
  EXPECT_EQ(
      Text(builder.GetRecursive({}, def, {})),
      std::string("{") + kObj + R"(,"properties":{"a":{},"dependencies":{)" + kObj +
          R"(,"properties":{"cache":{)" + kObj +
          R"(,"properties":{"mem":{}},"type":"object"},)"
          R"("zdb":{)" +
          kObj +
          R"(,"properties":{"size":{}},"required":["size"],"type":"object"}},"required":["zdb"],)"
          R"("type":"object"}},"required":["dependencies"],"type":"object"})");

  // A document of dependencies only; none at all without them.
  v1::Definition only_deps =
      Def("v", R"({"name":"o","dependencies":{"c":{"vendor":"v","name":"cache"}}})");
  // Looks for the key alone, since the exact nesting is compared above. The root has no settings
  // of its own, and its dependency must be enough to produce a document.
  EXPECT_NE(Text(builder.GetRecursive({}, only_deps, {})).find(R"("dependencies":)"),
            std::string::npos);
  v1::Definition nothing =
      Def("v", R"({"name":"n","dependencies":{"p":{"vendor":"v","name":"plain"}}})");
  // When no dependency yields a document, the "dependencies" object is dropped, and with it the
  // whole result.
  EXPECT_EQ(Text(builder.GetRecursive({}, nothing, {})), "<absent>");
}

// The loop check has to follow the current chain of dependants, not everything met during the
// build. With one set for the whole build, D would be refused on its second visit, through R,
// although S has no cycle.
TEST_F(GetRecursiveTest, CyclesFailAndSharedDefinitionsBuild) {
  // A -> B -> A: a cycle. S -> {L, R} -> D: D reached along two chains.
  Add("v", R"({"name":"a","dependencies":{"b":{"vendor":"v","name":"b"}}})");
  Add("v", R"({"name":"b","dependencies":{"a":{"vendor":"v","name":"a"}}})");
  Add("v", R"({"name":"self","dependencies":{"me":{"vendor":"v","name":"self"}}})");
  Add("v", R"({"name":"d","settings":[{"name":"x","from":["user"],"required":true,"schema":{}}]})");
  Add("v", R"({"name":"l","dependencies":{"d":{"vendor":"v","name":"d"}}})");
  Add("v", R"({"name":"r","dependencies":{"d":{"vendor":"v","name":"d"}}})");
  // One builder serves the failing and the succeeding builds, so what a failed build had on its
  // chain must not be taken for a loop in the next.
  Definition builder(merger_);

  // The root is passed in directly, not looked up, yet it must count as processed: the chain a, b,
  // a is refused on its return to "a", as the message shows.
  v1::Definition a = lookuper_->defs[{"v", "a"}];
  Result<std::optional<Schema>> r = builder.GetRecursive({}, a, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), merge::ErrLoopDetected));
  EXPECT_EQ(r.error().Message(), "loop detected: v/a has already been processed");
  // The shortest cycle, where the root's own dependency is the root again.
  v1::Definition self = lookuper_->defs[{"v", "self"}];
  EXPECT_EQ(Text(builder.GetRecursive({}, self, {})),
            "error: loop detected: v/self has already been processed");

  v1::Definition s = Def(
      "v",
      R"({"name":"s","dependencies":{"l":{"vendor":"v","name":"l"},"r":{"vendor":"v","name":"r"}}})");
  const std::string d =
      std::string("{") + kObj + R"(,"properties":{"x":{}},"required":["x"],"type":"object"})";
  // The documents of "l" and "r" are equal, because both wrap the same "d" under the same name.
  // Its required "x" makes each level up to the root required.
  const std::string via =
      std::string("{") + kObj + R"(,"properties":{"dependencies":{)" + kObj +
      R"(,"properties":{"d":)" + d +
      R"(},"required":["d"],"type":"object"}},"required":["dependencies"],"type":"object"})";
  EXPECT_EQ(
      Text(builder.GetRecursive({}, s, {})),
      std::string("{") + kObj + R"(,"properties":{"dependencies":{)" + kObj +
          R"(,"properties":{"l":)" + via + R"(,"r":)" + via +
          R"(},"required":["l","r"],"type":"object"}},"required":["dependencies"],"type":"object"})");
}

// Work on d may be shared between its dependants, but r's override may not. If the document
// without "x" were reused for l, or the one with it for r, one of the two orders below would show
// it.
TEST_F(GetRecursiveTest, ADefinitionSharedByTwoDependantsIsResolvedOnce) {
  // l and r both depend on d, which includes a mixin and depends on e; r fixes d's setting x.
  Add("v",
      R"({"name":"mixin","onlyinclude":true,"settings":[{"name":"y","from":["user"],"schema":{}}]})");
  // The setting "z" is optional, so "dependencies" within d is not required, and what d requires
  // depends on "x" alone.
  Add("v", R"({"name":"e","settings":[{"name":"z","from":["user"],"schema":{}}]})");
  Add("v", R"({"name":"d","includes":[{"vendor":"v","name":"mixin"}],)"
           R"("settings":[{"name":"x","from":["user"],"required":true,"schema":{}}],)"
           R"("dependencies":{"e":{"vendor":"v","name":"e"}}})");
  Add("v", R"({"name":"l","dependencies":{"d":{"vendor":"v","name":"d"}}})");
  Add("v", R"({"name":"r","dependencies":{"d":{"vendor":"v","name":"d",)"
           R"("settings":[{"name":"x","from":"value","value":"1"}]}}})");
  Definition builder(merger_);

  const std::string obj = std::string("{") + kObj;
  const std::string e = obj + R"(,"properties":{"z":{}},"type":"object"})";
  const std::string d_deps =
      R"("dependencies":)" + obj + R"(,"properties":{"e":)" + e + R"(},"type":"object"})";
  // Own and included settings stand side by side: "x" is d's and "y" comes from the mixin. The
  // keys are sorted, which puts "dependencies" ahead of them.
  const std::string d_full =
      obj + ",\"properties\":{" + d_deps + R"(,"x":{},"y":{}},"required":["x"],"type":"object"})";
  // Without "x" nothing in d is required, so r below has no "required" list at any level.
  const std::string d_fixed = obj + ",\"properties\":{" + d_deps + R"(,"y":{}},"type":"object"})";
  const std::string l = obj + R"(,"properties":{"dependencies":)" + obj + R"(,"properties":{"d":)" +
                        d_full +
                        R"(},"required":["d"],"type":"object"}},"required":["dependencies"],)"
                        R"("type":"object"})";
  const std::string r = obj + R"(,"properties":{"dependencies":)" + obj + R"(,"properties":{"d":)" +
                        d_fixed + R"(},"type":"object"}},"type":"object"})";

  // Either dependant first: the same document as each built alone, with d found once per
  // dependant and merged and descended into once.
  const struct {
    // The two specs swap l and r between the names "a" and "b". The name that leads to l is the
    // required one: "a" in the first, "b" in the second.
    const char* spec;
    std::string want;
  } cases[] = {
      {R"({"name":"s","dependencies":{"a":{"vendor":"v","name":"l"},"b":{"vendor":"v","name":"r"}}})",
       obj + R"(,"properties":{"dependencies":)" + obj + R"(,"properties":{"a":)" + l + R"(,"b":)" +
           r +
           R"(},"required":["a"],"type":"object"}},"required":["dependencies"],"type":"object"})"},
      {R"({"name":"s","dependencies":{"a":{"vendor":"v","name":"r"},"b":{"vendor":"v","name":"l"}}})",
       obj + R"(,"properties":{"dependencies":)" + obj + R"(,"properties":{"a":)" + r + R"(,"b":)" +
           l +
           R"(},"required":["b"],"type":"object"}},"required":["dependencies"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    // The lookuper outlives the loop turn, so the counts of the previous case would otherwise be
    // added to this one.
    lookuper_->asked.clear();
    v1::Definition s = Def("v", c.spec);
    EXPECT_EQ(Text(builder.GetRecursive({}, s, {})), c.want) << c.spec;
    // The whole map is compared, so a lookup of any other name fails too. Found twice, d still
    // leads to one lookup each of "mixin" and "e". Both cases expect the same counts from one
    // builder, so nothing looked up in the first call may replace a lookup in the second.
    EXPECT_EQ(lookuper_->asked,
              (std::map<std::string, int>{{"d", 2}, {"e", 1}, {"l", 1}, {"mixin", 1}, {"r", 1}}))
        << c.spec;
  }
  for (const char* name : {"l", "r"}) {
    v1::Definition alone = lookuper_->defs[{"v", name}];
    // The std::string makes this a comparison of text; two character pointers would be compared by
    // address.
    EXPECT_EQ(Text(builder.GetRecursive({}, alone, {})), name == std::string("l") ? l : r);
  }
}

TEST_F(GetRecursiveTest, LookupAndSchemaErrorsComeBackUnchanged) {
  // Selected by "user" but without a schema, which getLocal reports. Adding it does not fail,
  // since the fault shows when the document is built.
  Add("v", R"({"name":"bad","settings":[{"name":"k","from":["user"]}]})");
  Definition builder(merger_);
  v1::Definition missing =
      Def("v", R"({"name":"m","dependencies":{"x":{"vendor":"v","name":"gone"}}})");
  Result<std::optional<Schema>> r = builder.GetRecursive({}, missing, {});
  ASSERT_FALSE(r.has_value());
  // Tested by identity, not by message, so the wrapping done by the lookuper is allowed for.
  EXPECT_TRUE(Is(r.error(), lookup::ErrNoMatchFound)) << r.error().Message();
  v1::Definition bad = Def("v", R"({"name":"m","dependencies":{"x":{"vendor":"v","name":"bad"}}})");
  // The same text getLocal gives for a root definition: the dependency's name "x" is not put in
  // front.
  EXPECT_EQ(Text(builder.GetRecursive({}, bad, {})), "error: missing schema for key k");
}

}  // namespace
}  // namespace tessaly::schema
