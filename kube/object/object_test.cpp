/*
 * Checks Object::CopyInto from both ends: a copy between objects of one type must leave the target
 * equal to the source with no storage in common, and a copy between different types must fail with
 * the target untouched. Equality is judged on the marshalled JSON, so a field takes part as far as
 * it is written out.
 */
#include "kube/object/object.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apis/core/v1/core.h"

namespace tessaly::kube {
namespace {

std::string Json(const Object& object) {
  std::string out;
  EXPECT_FALSE(object.MarshalJson(out));
  return out;
}

TEST(CopyInto, ReplacesEverythingAndSharesNothing) {
  core::v1::ConfigMap source;
  ASSERT_FALSE(source.UnmarshalJson(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"a","namespace":"ns","uid":"u1","resourceVersion":"7",
                  "labels":{"app":"x"},"annotations":{"note":"n"},"finalizers":["f"],
                  "ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"p","uid":"u2",
                                      "controller":true}]},
      "data":{"k":"v"},"binaryData":{"b":"AQI="}})"));
  // What the target held before is gone, absent parts included.
  core::v1::ConfigMap target;
  // The target starts with values the source lacks (immutable, the data key "old") and one key
  // they share ("k"), so a copy that merged instead of replacing would show in the JSON.
  target.name = "stale";
  target.labels = {{"stale", "1"}};
  target.immutable = true;
  target.data = {{"old", "1"}, {"k", "other"}};
  ASSERT_FALSE(source.CopyInto(target));
  EXPECT_EQ(Json(target), Json(source));

  target.data["k"] = "changed";
  target.labels["app"] = "changed";
  target.owner_references[0].name = "changed";
  EXPECT_EQ(source.data.at("k"), "v");
  EXPECT_EQ(source.labels.at("app"), "x");
  EXPECT_EQ(source.owner_references[0].name, "p");

  // JSON-held parts are deep copies too.
  core::v1::Pod pod;
  ASSERT_FALSE(pod.UnmarshalJson(R"({"metadata":{"name":"p"},
      "spec":{"containers":[{"name":"c","ports":[{"containerPort":80}]}]},
      "status":{"phase":"Running"}})"));
  // Taken before the copy, so that the later comparisons also notice a change to the pod itself.
  const std::string before = Json(pod);
  core::v1::Pod copy;
  ASSERT_FALSE(pod.CopyInto(copy));
  EXPECT_EQ(Json(copy), before);
  copy.spec.MutableObject()["containers"][0]["name"] = "changed";
  copy.status.MutableObject()["phase"] = "Failed";
  EXPECT_EQ(Json(pod), before);

  // A copy into itself changes nothing.
  ASSERT_FALSE(pod.CopyInto(pod));
  EXPECT_EQ(Json(pod), before);
}

TEST(CopyInto, ObjectsOfAnotherTypeAreRefusedAndKept) {
  core::v1::ConfigMap cm;
  cm.name = "a";
  cm.data["k"] = "v";
  core::v1::Pod pod;
  pod.name = "kept";
  // Through Object references the two types look alike to the compiler, so the mismatch has to be
  // found at run time.
  const Object& from = cm;
  Object& into = pod;
  const Error err = from.CopyInto(into);
  EXPECT_TRUE(Is(err, ErrObjectTypeMismatch));
  EXPECT_EQ(err.Message(),
            "unable to copy tessaly::core::v1::ConfigMap into tessaly::core::v1::Pod: "
            "the object types differ");
  EXPECT_EQ(pod.name, "kept");
}

}  // namespace
}  // namespace tessaly::kube
