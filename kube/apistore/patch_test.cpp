/*
 * Applies strategic merge, JSON and JSON merge patches to documents built in the tests and checks
 * either the patched document or the refusal. A call gives back a Result, which is tested for
 * success before its value is read and for failure before its error text is compared. The first
 * test is a table of strategic merges, the second gathers patches that must fail along with two
 * that apply, and the last holds JSON patches to their bounds on size and depth. Parsed values are
 * compared, so the order of members does not matter but the order of list elements does.
 */
#include "kube/apistore/patch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;

TEST(StrategicMergePatchTest, KeyedListsAndDirectives) {
  struct Case {
    const char* name;
    const char* doc;
    const char* patch;
    const char* want;
  };
  // Both kinds of port list sit under "ports", yet one is matched by containerPort and the other
  // by port, so the member name alone does not settle the merge key. Elements that the patch adds
  // come after those already there, and matched elements keep their place.
  const Case cases[] = {
      {"maps merge, null removes", R"({"a":{"b":1,"c":2},"d":3})",
       R"({"a":{"b":null,"e":4},"d":null})", R"({"a":{"c":2,"e":4}})"},
      {"containers merge by name",
       R"({"containers":[{"name":"a","image":"1"},{"name":"b","image":"2"}]})",
       R"({"containers":[{"name":"b","image":"3"},{"name":"c","image":"4"}]})",
       R"({"containers":[{"name":"a","image":"1"},{"name":"b","image":"3"},{"name":"c","image":"4"}]})"},
      {"delete an element", R"({"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})",
       R"({"env":[{"name":"A","$patch":"delete"}]})", R"({"env":[{"name":"B","value":"2"}]})"},
      {"container ports by containerPort",
       R"({"ports":[{"containerPort":80,"name":"http"},{"containerPort":443}]})",
       R"({"ports":[{"containerPort":80,"name":"web"}]})",
       R"({"ports":[{"containerPort":80,"name":"web"},{"containerPort":443}]})"},
      {"service ports by port", R"({"ports":[{"port":80,"targetPort":8080},{"port":81}]})",
       R"({"ports":[{"port":81,"targetPort":9090}]})",
       R"({"ports":[{"port":80,"targetPort":8080},{"port":81,"targetPort":9090}]})"},
      {"other lists are replaced", R"({"args":["a","b"],"tolerations":[{"key":"x"}]})",
       R"({"args":["c"],"tolerations":[{"key":"y"}]})",
       R"({"args":["c"],"tolerations":[{"key":"y"}]})"},
      {"finalizers merge as a set", R"({"metadata":{"finalizers":["a","b"]}})",
       R"({"metadata":{"finalizers":["b","c"]}})", R"({"metadata":{"finalizers":["a","b","c"]}})"},
      {"delete from a primitive list", R"({"metadata":{"finalizers":["a","b"]}})",
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a"]}})",
       R"({"metadata":{"finalizers":["b"]}})"},
      {"element order is only a hint", R"({"containers":[{"name":"a"},{"name":"b"}]})",
       R"({"$setElementOrder/containers":[{"name":"b"},{"name":"a"}],"containers":[{"name":"a","image":"x"}]})",
       R"({"containers":[{"name":"a","image":"x"},{"name":"b"}]})"},
      {"replace a map", R"({"spec":{"a":1,"b":2}})", R"({"spec":{"$patch":"replace","c":3}})",
       R"({"spec":{"c":3}})"},
      {"delete a map", R"({"spec":{"a":1},"x":1})", R"({"spec":{"$patch":"delete"}})",
       R"({"x":1})"},
      {"replace a keyed list", R"({"volumes":[{"name":"a"},{"name":"b"}]})",
       R"({"volumes":[{"name":"c"},{"$patch":"replace"}]})", R"({"volumes":[{"name":"c"}]})"},
      {"retain keys", R"({"strategy":{"type":"A","rollingUpdate":{"x":1}}})",
       R"({"strategy":{"$retainKeys":["type"],"type":"B"}})", R"({"strategy":{"type":"B"}})"},
  };
  for (const Case& c : cases) {
    Result<json> got = ApplyStrategicMergePatch(json::parse(c.doc), json::parse(c.patch));
    // A failed merge ends the whole test here, since *got below needs a value; a wrong result is
    // only recorded, and the remaining cases still run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, json::parse(c.want)) << c.name;
  }
}

TEST(PatchTest, Refusals) {
  // Holds one keyed list and one map, so that each patch below has something to act on. No call
  // changes it: the merge at the end still finds spec.a, which the move before it took out of its
  // own result.
  const json doc = json::parse(R"({"containers":[{"name":"a"}],"spec":{"a":1}})");
  const char* strategic[] = {
      "[]",                                 // not an object
      R"({"containers":[{"image":"x"}]})",  // an element without its merge key
      R"({"spec":{"$patch":"sideways"}})",  // an unknown directive value
      R"({"$unknown":1})",                  // an unknown directive
      R"({"$patch":"delete"})",             // the whole object
  };
  for (const char* p : strategic) EXPECT_FALSE(ApplyStrategicMergePatch(doc, json::parse(p))) << p;
  // Builds 100 objects nested around the number 1, with no directive and no list inside, so the
  // depth is what gets the patch refused.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100, '}');
  EXPECT_FALSE(ApplyStrategicMergePatch(doc, json::parse(deep)));

  // A JSON patch is a list of operations; a single operation outside a list is refused.
  EXPECT_FALSE(ApplyJsonPatch(doc, json::parse(R"({"op":"add"})")));
  EXPECT_FALSE(ApplyJsonPatch(doc, json::parse(R"([{"op":"remove","path":"/missing"}])")));
  // The document holds 1 at /spec/a, so the test operation fails and the patch with it.
  EXPECT_FALSE(ApplyJsonPatch(doc, json::parse(R"([{"op":"test","path":"/spec/a","value":2}])")));
  Result<json> moved =
      ApplyJsonPatch(doc, json::parse(R"([{"op":"move","from":"/spec/a","path":"/b"}])"));
  ASSERT_TRUE(moved);
  // The move takes the last member out of spec and leaves the empty object in place.
  EXPECT_EQ(*moved, json::parse(R"({"containers":[{"name":"a"}],"spec":{},"b":1})"));
  Result<json> merged = ApplyMergePatch(doc, json::parse(R"({"containers":null,"spec":{"a":2}})"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, json::parse(R"({"spec":{"a":2}})"));
}

// "copy" can double a document with each operation, and "add", "copy" and "move" can nest values
// deeper than a document may be read back; such patches are refused before the document grows.
// The copies that double a list until the patch has copied a million values are in
// patch_slow_test.cpp.
TEST(JsonPatchTest, GrowthIsBounded) {
  // Few values, many bytes: a large text copied over and over is held to the size limit.
  const json big = {{"a", std::string(400 << 10, 'x')}};
  // Each text is 409600 bytes. The original and two copies make 1228800, under the limit of
  // 1572864; a third copy makes 1638400 and passes it. Eight copies are therefore refused, while
  // the first two alone apply.
  json copies = json::array();
  for (int i = 0; i < 8; ++i)
    copies.push_back({{"op", "copy"}, {"from", "/a"}, {"path", Sprintf("/c%d", i)}});
  Result<json> grown = ApplyJsonPatch(big, copies);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Message(), "the JSON patch makes the object larger than 1572864 bytes");
  EXPECT_TRUE(ApplyJsonPatch(big, json::array({copies[0], copies[1]})));

  // Wrapping an empty array 600 times gives 601 nested arrays, which is within the 1000 levels
  // when it stands alone.
  json nested = json::array();
  for (int i = 0; i < 600; ++i) nested = json::array({nested});
  // Leads through /a to the place of the innermost array, so a value put there lies beneath 600
  // arrays: 600 + 601 is 1201 levels, past the limit.
  std::string deep_path = "/a";
  for (int i = 0; i < 600; ++i) deep_path += "/0";
  const std::string too_deep = "the JSON patch nests values deeper than 1000 levels";
  // Each patch first puts the nested value at /a, which is allowed, and its last operation goes
  // too deep. The move matters as a case of its own because it adds depth without adding values.
  const json ops[] = {
      json::array({{{"op", "add"}, {"path", "/a"}, {"value", nested}},
                   {{"op", "copy"}, {"from", "/a"}, {"path", deep_path}}}),
      json::array({{{"op", "add"}, {"path", "/a"}, {"value", nested}},
                   {{"op", "add"}, {"path", "/b"}, {"value", nested}},
                   {{"op", "move"}, {"from", "/b"}, {"path", deep_path}}}),
      json::array({{{"op", "add"}, {"path", "/a"}, {"value", nested}},
                   {{"op", "add"}, {"path", deep_path}, {"value", nested}}}),
  };
  for (const json& patch : ops) {
    Result<json> refused = ApplyJsonPatch(json::object(), patch);
    // The operation is cut to 60 characters because its nested value would flood the failure
    // message.
    ASSERT_FALSE(refused) << patch.back().dump().substr(0, 60);
    EXPECT_EQ(refused.error().Message(), too_deep);
  }
  // Copies within the bounds apply as before.
  Result<json> copied = ApplyJsonPatch(
      json::parse(R"({"a":{"b":[1,2]}})"),
      json::parse(
          R"([{"op":"copy","from":"/a/b","path":"/c"},{"op":"move","from":"/c","path":"/a/d"}])"));
  ASSERT_TRUE(copied) << copied.error().Message();
  // The move takes /c away again, so the copied list is left at /a/b and /a/d alone.
  EXPECT_EQ(*copied, json::parse(R"({"a":{"b":[1,2],"d":[1,2]}})"));
}

}  // namespace
}  // namespace tessaly::kube::testing
