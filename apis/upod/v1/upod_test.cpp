/*
 * Checks the updatable pod kinds from the outside: their JSON form, the reason field, copying,
 * comparison, text form and scheme registration. Most tests decode a JSON text, act on the object
 * and compare what it encodes to, so reading and writing are tested together. Error converts to
 * true when it holds a failure, which is why success is written as ASSERT_FALSE throughout.
 */
#include "apis/upod/v1/upod.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::upod::v1 {
namespace {

// The JSON form through the object interface, as the clients write it.
std::string Json(const kube::Object& o) {
  std::string out;
  // A failed encoding gives a marker that equals no expected JSON, so the comparison in the test
  // fails and shows it.
  return o.MarshalJson(out) ? "<not encodable>" : out;
}

TEST(UpdatablePod, JsonFormHoldsThePodSpecAndStatusInline) {
  // An empty pod leaves out apiVersion and kind but still writes a null creationTimestamp and both
  // objects.
  EXPECT_EQ(Json(UpdatablePod{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  // "newField" stands for a spec field that the code has no accessor for; it has to survive the
  // round trip below.
  const std::string in = R"({"apiVersion":"qel.vorn/v1","kind":"UpdatablePod",
    "metadata":{"name":"n-1","namespace":"ns","labels":{"upod.qel.vorn/spec.nodeName":"w-1"}},
    "spec":{"nodeName":"w-1","containers":[{"name":"c","image":"i:1",
      "ports":[{"name":"web","containerPort":8080}]}],"newField":{"x":[1,2]}},
    "status":{"phase":"Running","podIP":"10.0.0.9","upodreason":"rolled out",
      "conditions":[{"type":"Ready","status":"True"}]}})";
  UpdatablePod pod;
  ASSERT_FALSE(pod.UnmarshalJson(in));
  EXPECT_EQ(pod.GetGroupVersionKind(), (kube::GroupVersionKind{"qel.vorn", "v1", "UpdatablePod"}));
  // The input spells the label key out, so this also checks the value that LabelUpodNodeName is
  // built to.
  EXPECT_EQ(pod.labels.at(LabelUpodNodeName), "w-1");
  ASSERT_EQ(pod.spec.ContainerPorts().size(), 1U);
  EXPECT_EQ(pod.spec.ContainerPorts()[0].port, 8080);
  EXPECT_EQ(pod.status.PodIP(), "10.0.0.9");
  EXPECT_EQ(pod.status.Phase(), "Running");
  EXPECT_EQ(pod.status.UpodReason(), "rolled out");

  // Written back with every field where it was: directly under spec and status.
  nlohmann::json want = nlohmann::json::parse(in);
  // The input has no creationTimestamp, but the writer adds a null one, so the expected value
  // needs it too.
  want["metadata"]["creationTimestamp"] = nullptr;
  // Both sides are compared as parsed values, which keeps whitespace and key order out of the
  // result.
  const nlohmann::json got = nlohmann::json::parse(Json(pod));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got["spec"]["nodeName"], "w-1");
  EXPECT_EQ(got["spec"]["containers"][0]["name"], "c");
}

TEST(UpdatablePod, Reason) {
  UpdatablePod pod;
  pod.status.SetUpodReason("waiting for node");
  EXPECT_EQ(Json(pod), R"({"metadata":{"creationTimestamp":null},"spec":{},)"
                       R"("status":{"upodreason":"waiting for node"}})");
  pod.status.SetUpodReason("");
  // Removing the reason brings back the JSON of a new pod, with no empty "upodreason" left behind.
  EXPECT_EQ(Json(pod), R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");

  // An empty or null reason is left out; one that is no text is refused with the field named.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"status":{"upodreason":"","phase":"Pending"}})", R"({"phase":"Pending"})"},
      {R"({"status":{"upodreason":null}})", "{}"},
      {R"({"status":null})", "{}"},
  };
  for (const auto& [text, status] : cases) {
    UpdatablePod p;
    ASSERT_FALSE(p.UnmarshalJson(text)) << text;
    EXPECT_EQ(p.status.UpodReason(), "") << text;
    // Checks the encoded status as well, since UpodReason() returns "" both for a dropped key and
    // for one kept with an empty value.
    EXPECT_EQ(nlohmann::json::parse(Json(p))["status"].dump(), status) << text;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"status":{"upodreason":3}})",
       "json: cannot decode number 3 into field UpdatablePodStatus.upodreason of type string"},
      {R"({"status":{"upodreason":{"a":1}}})",
       "json: cannot decode object into field UpdatablePodStatus.upodreason of type string"},
      {R"({"status":"Running"})",
       "json: cannot decode string into field UpdatablePod.status of type object"},
      {R"({"spec":[]})", "json: cannot decode array into field UpdatablePod.spec of type object"},
  };
  // The first two messages come from the reason check and name UpdatablePodStatus. A status that
  // is a string fails earlier, in the JsonObject read, and is reported as a field of UpdatablePod.
  for (const auto& [text, want] : bad) {
    UpdatablePod p;
    EXPECT_EQ(p.UnmarshalJson(text).Message(), want) << text;
  }
}

TEST(UpdatablePod, DeepCopySharesNothing) {
  UpdatablePod source;
  ASSERT_FALSE(source.UnmarshalJson(
      R"({"metadata":{"name":"n-1","labels":{"a":"1"}},"spec":{"nodeName":"w-1"},)"
      R"("status":{"podIP":"10.0.0.1","upodreason":"ok"}})"));
  UpdatablePod copy = source;
  EXPECT_EQ(copy.status.UpodReason(), "ok");
  // Changes one value each in the status, the spec and the labels, as every one of them has its
  // own storage that a shallow copy could share.
  copy.status.SetUpodReason("changed");
  copy.spec.MutableObject()["nodeName"] = "w-2";
  copy.labels["a"] = "2";
  EXPECT_EQ(source.status.UpodReason(), "ok");
  EXPECT_EQ(source.spec.Get()["nodeName"], "w-1");
  EXPECT_EQ(source.labels.at("a"), "1");

  auto clone = source.Clone();
  // Clone returns a base pointer, so the cast proves that the concrete type was kept; the
  // static_cast below relies on it.
  ASSERT_NE(dynamic_cast<UpdatablePod*>(clone.get()), nullptr);
  EXPECT_EQ(static_cast<UpdatablePod&>(*clone).status.UpodReason(), "ok");
  EXPECT_EQ(Json(*clone), Json(source));
}

TEST(UpdatablePod, ComparisonAndTextForm) {
  // What the common reconciler's writes rest on: a change in the spec or in the reason is a
  // difference, an equal copy is none.
  UpdatablePod pod;
  ASSERT_FALSE(pod.UnmarshalJson(R"({"metadata":{"name":"n"},"spec":{"nodeName":"w-1"}})"));
  UpdatablePod other = pod;
  EXPECT_TRUE(compare::Equal(pod, other));
  other.spec.MutableObject()["nodeName"] = "w-2";
  other.status.SetUpodReason("r");
  const std::vector<std::string> diff = compare::Diff(other, pod);
  // One entry per differing top-level field, in field order: Spec, then Status. The size is
  // asserted first because the next lines index the result.
  ASSERT_EQ(diff.size(), 2U);
  EXPECT_NE(diff[0].find("Spec"), std::string::npos) << diff[0];
  EXPECT_NE(diff[1].find("Status"), std::string::npos) << diff[1];
  const std::string text = textform::String(other);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("&UpdatablePod{TypeMeta:", 0), 0U) << text;
  // The spec prints as the JSON it holds, without a type name in front.
  EXPECT_NE(text.find(R"(Spec:{"nodeName":"w-2"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(Status:{"upodreason":"r"})"), std::string::npos) << text;
}

TEST(UpdatablePodList, CopyAndJson) {
  UpdatablePodList empty;
  std::string out;
  ASSERT_FALSE(empty.MarshalJson(out));
  EXPECT_EQ(out, R"({"metadata":{},"items":null})");  // the key is written without items
  const UpdatablePodList empty_copy = empty;
  EXPECT_TRUE(empty_copy.items.empty());

  UpdatablePodList list;
  // The second item has no status at all, and remainingItemCount fills an optional field of the
  // list metadata.
  ASSERT_FALSE(list.UnmarshalJson(
      R"({"metadata":{"resourceVersion":"7","remainingItemCount":3},"items":[)"
      R"({"metadata":{"name":"a"},"status":{"upodreason":"r"}},{"metadata":{"name":"b"}}]})"));
  UpdatablePodList copy = list;
  ASSERT_EQ(copy.items.size(), 2U);
  // Has to hold before the dereference that follows.
  ASSERT_TRUE(copy.remaining_item_count.has_value());
  *copy.remaining_item_count = 9;
  copy.items[0].status.SetUpodReason("s");
  // The copy was set to 9 and "s"; the source must still hold its decoded values.
  EXPECT_EQ(*list.remaining_item_count, 3);
  EXPECT_EQ(list.items[0].status.UpodReason(), "r");
  EXPECT_EQ(list.Len(), 2U);
  // Reaches the second item through the list interface instead of the items vector.
  EXPECT_EQ(list.At(1).GetObjectMeta().name, "b");
}

TEST(UpdatablePodGroup, AddToScheme) {
  EXPECT_EQ(LabelUpodNodeName, "upod.qel.vorn/spec.nodeName");
  kube::Scheme scheme;
  ASSERT_FALSE(AddToScheme(scheme));
  ASSERT_FALSE(AddToScheme(scheme));  // again: nothing changes
  // The kind and its list kind share a single entry, also after the second call.
  ASSERT_EQ(scheme.Entries().size(), 1U);
  const kube::TypeEntry* e = scheme.LookupResource({"qel.vorn", "v1"}, "updatablepods");
  ASSERT_NE(e, nullptr);
  // The default value turns a failed lookup into a failed comparison instead of an access to an
  // empty optional.
  EXPECT_EQ(scheme.KindFor(typeid(UpdatablePod)).value_or(kube::GroupVersionKind{}).String(),
            "qel.vorn/v1, Kind=UpdatablePod");
  EXPECT_EQ(scheme.KindFor(typeid(UpdatablePodList)).value_or(kube::GroupVersionKind{}).kind,
            "UpdatablePodList");
  // NewList takes the item's kind from the entry; the new list already reports its own kind.
  auto list = scheme.NewList(e->kind);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)->GetGroupVersionKind().kind, "UpdatablePodList");
}

}  // namespace
}  // namespace tessaly::upod::v1
