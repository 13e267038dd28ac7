/*
 * Exercises name, pod template and metadata inheritance on small objects, most of them decoded
 * from JSON text. Each test compares the full result where the merge succeeds, and on an error
 * also checks what had been built before it. applyFlags is reached only through the metadata
 * functions.
 */
#include "utils/merge/inherit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/record/json.h"

namespace tessaly::merge {
namespace {

using nlohmann::json;
namespace sv = service::v1;

// Uses EXPECT because ASSERT returns without a value and so fits only void functions. After a
// failed decode the test goes on with v as it was left.
template <class T>
T Decode(const std::string& text) {
  T v;
  const Error err = record::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

core::v1::PodSpec Pod(const char* text) { return core::v1::PodSpec(json::parse(text)); }

TEST(InheritName, CatchAllAndParent) {
  struct Case {
    std::string name;
    const char* parent;  // nullptr: none
    std::string want;
  };
  const Case cases[] = {{"*", "db", "db"},
                        {"*", nullptr, ""},
                        {"", "db", "db"},
                        {"own", "db", "own"},
                        {"own", nullptr, "own"}};
  for (const Case& c : cases) {
    sv::DefinitionMeta meta;
    meta.name = c.name;
    sv::RuntimeDefinitionMeta parent;
    if (c.parent != nullptr) parent.name = c.parent;
    ASSERT_FALSE(InheritName(&meta, c.parent != nullptr ? &parent : nullptr));
    EXPECT_EQ(meta.name, c.want);
  }
}

TEST(InheritPodSpec, LeadingCatchAllContainerTemplatesTheNextFirstContainer) {
  const auto first = Pod(
      R"({"containers": [{"name": "*", "image": "base", "env": [{"name": "A", "value": "1"}]}]})");
  const auto second =
      Pod(R"({"containers": [{"name": "app", "env": [{"name": "B", "value": "2"}]}]})");
  // The null entry in the middle shows that a skipped template does not keep "*" from taking the
  // name "app".
  const std::vector<const core::v1::PodSpec*> list = {&first, nullptr, &second};
  auto [result, err] = InheritPodSpec(list);
  ASSERT_FALSE(err);
  EXPECT_EQ(result.Get(), json::parse(R"({"containers": [{"name": "app", "image": "base",
      "env": [{"name": "A", "value": "1"}, {"name": "B", "value": "2"}]}]})"));
  EXPECT_EQ(first.Get()["containers"][0]["name"], "*");  // the templates stay as they were

  const std::vector<const core::v1::PodSpec*> none = {nullptr};
  EXPECT_EQ(InheritPodSpec(none).value.Get(), json::object());
  EXPECT_EQ(InheritPodSpec({}).value.Get(), json::object());

  // Here containers is an object, not a list, so no first container is found, "*" keeps its name
  // and the merge fails. The image from the first template must survive.
  const auto bad = Pod(R"({"containers": {"name": "x"}})");
  const std::vector<const core::v1::PodSpec*> clash = {&first, &bad};
  auto [partial, failure] = InheritPodSpec(clash);
  EXPECT_TRUE(failure);
  EXPECT_EQ(partial.Get()["containers"][0]["image"], "base");
}

TEST(InheritMeta, LaterLevelsWinFlagsLast) {
  const auto instance = Decode<sv::Instance>(R"({"metadata": {"name": "i",
      "labels": {"l": "inst", "keep": "i"}, "annotations": {"serviceflag.qel.vorn/f": "old"}},
      "spec": {"flags": [{"key": "f", "value": "i", "to": "label"}, {"key": "g", "value": true}]}})");
  const auto cluster = Decode<sv::Cluster>(R"({"metadata": {"name": "c", "labels": {"l": "clu"}},
      "spec": {"flags": [{"key": "f", "value": "c"}]}})");
  // An empty label adds a key but replaces no value: keep stays "i" and new appears as "". Flag f
  // takes its value from here but, having no `to`, keeps "label" from the instance.
  const auto node = Decode<sv::Node>(R"({"metadata": {"name": "n",
      "labels": {"keep": "", "new": ""}},
      "spec": {"flags": [{"key": "f", "value": ["b", "a"]}, {"key": "h", "value": 3, "to": "annotation"}]}})");

  auto [meta, err] = InheritNodeMeta(instance, cluster, node);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(meta.labels,
            (record::Map<std::string>{
                {"l", "clu"}, {"keep", "i"}, {"new", ""}, {"serviceflag.qel.vorn/f", "a b"}}));
  // The "old" annotation survives because f is written to the labels, while g, without a `to`,
  // lands here.
  EXPECT_EQ(meta.annotations, (record::Map<std::string>{{"serviceflag.qel.vorn/f", "old"},
                                                        {"serviceflag.qel.vorn/g", "true"},
                                                        {"serviceflag.qel.vorn/h", "3"}}));
  // All three objects have a name, yet none is carried over.
  EXPECT_TRUE(meta.name.empty());

  auto [own, own_err] = InheritInstanceMeta(sv::Instance{});
  ASSERT_FALSE(own_err);
  EXPECT_TRUE(own.labels.present() && own.labels.empty());
  EXPECT_TRUE(own.annotations.present() && own.annotations.empty());
}

TEST(InheritMeta, FlagWithoutValueStopsWithMissing) {
  // One case has an explicit null, the other no value member at all. The comma is added only for
  // the first, which keeps both texts valid JSON.
  for (const char* value : {R"("value": null)", ""}) {
    SCOPED_TRACE(value);
    std::string flags = std::string(R"({"spec": {"flags": [{"key": "a", "value": 1, "to": "label"},
        {"key": "bad")") +
                        (*value != 0 ? ", " : "") + value + R"(}, {"key": "c", "value": 2}]}})";
    const auto instance = Decode<sv::Instance>(flags);
    auto [meta, err] = InheritInstanceMeta(instance);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrMissing));
    EXPECT_EQ(err.Message(), "flag value for key bad is missing");
    EXPECT_EQ(meta.labels.at("serviceflag.qel.vorn/a"), "1");
    // Flag c would have become an annotation, so its absence shows that the loop stopped at "bad".
    EXPECT_FALSE(meta.annotations.contains("serviceflag.qel.vorn/c"));
  }
}

}  // namespace
}  // namespace tessaly::merge
