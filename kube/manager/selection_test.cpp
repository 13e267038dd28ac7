#include "kube/manager/selection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/manager/large_values.h"

namespace tessaly::kube {
namespace {

// A read of some parts takes the named members as they stand, with kind and identity, whatever
// else the document holds; the places of its large values change nothing of the result.
TEST(PartsTest, SelectTheNamedMembersWithKindAndIdentity) {
  const std::string big(600, 'x');
  const std::string doc =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"annotations":{"note":")" + big +
      R"("},"labels":{"a":"1","x.y/z":"2"},"name":"p","namespace":"ns","resourceVersion":"7",)"
      R"("uid":"u1"},"spec":{"containers":[{"name":"c"}],"pad":")" +
      big + R"("},"status":{"podIP":"10.0.0.1"}})";
  const std::string identity =
      R"("apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"ns",)"
      R"("resourceVersion":"7","uid":"u1"})";
  const std::string metadata =
      doc.substr(doc.find(R"("metadata")"), doc.find(R"(,"spec")") - doc.find(R"("metadata")"));
  struct Case {
    std::vector<std::vector<std::string>> parts;
    std::string want;
  };
  const Case cases[] = {
      {{{"status"}}, "{" + identity + R"(,"status":{"podIP":"10.0.0.1"}})"},
      {{{"metadata", "labels", "x.y/z"}},
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"labels":{"x.y/z":"2"},"name":"p",)"
       R"("namespace":"ns","resourceVersion":"7","uid":"u1"}})"},
      // A whole member covers the paths into it, in either order.
      {{{"metadata", "labels", "a"}, {"metadata"}},
       R"({"apiVersion":"v1","kind":"Pod",)" + metadata + "}"},
      {{{"metadata"}, {"metadata", "labels", "a"}},
       R"({"apiVersion":"v1","kind":"Pod",)" + metadata + "}"},
      // A path into a value that is no object takes the value whole.
      {{{"spec", "containers", "name"}},
       "{" + identity + R"(,"spec":{"containers":[{"name":"c"}]}})"},
      {{{"missing"}, {"status", "none"}}, "{" + identity + R"(,"status":{}})"},
      {{{}}, "{" + identity + "}"},
  };
  const detail::LargeValues large(doc);
  EXPECT_EQ(large.Count(), 3u);  // the annotations, the metadata and the spec
  for (const Case& c : cases) {
    const detail::Parts parts(c.parts);
    EXPECT_EQ(parts.Select(doc), c.want) << c.want;
    EXPECT_EQ(parts.Select(doc, &large), c.want) << c.want;
  }

  // Keys are matched unescaped and written escaped as the record writer does; a key given twice is
  // kept twice, in order, so that the later one still wins when the result is decoded.
  const detail::Parts status({{"status"}});
  EXPECT_EQ(status.Select(R"({"st\u0061tus":1,"kind":"K","status":2,"spec":3})"),
            R"({"status":1,"kind":"K","status":2})");
  EXPECT_EQ(status.Select(R"({ "a<b" : 1 , "status" : { "x" : 1 } })"),
            R"({"status":{ "x" : 1 }})");
  EXPECT_EQ(detail::Parts({{"a<b"}}).Select(R"({"a<b":[1]})"), R"({"a\u003cb":[1]})");
  // What is no object, or does not read, stays as it is (its decoding fails as it would).
  for (const std::string_view odd : {R"([1,2])", R"("text")", R"({"status":)", R"({"a" 1})", ""}) {
    EXPECT_EQ(status.Select(odd), odd);
  }
  EXPECT_EQ(detail::LargeValues(R"({"spec":{}})").Count(), 0u);
  const detail::LargeValues copy = large;
  EXPECT_EQ(copy.Count(), 3u);
}

// The places kept are the large values of the top level and of "metadata", in document order, and
// a walk in that order finds each at its start.
TEST(LargeValuesTest, PlacesOfTheLargeTopAndMetadataValues) {
  const std::string big(detail::LargeValues::kMinSize, 'x');
  const std::string small(10, 'x');
  const std::string doc = R"({"a":")" + small + R"(","metadata":{"annotations":{"n":")" + big +
                          R"("},"name":"p"},"spec":{"deep":{"pad":")" + big + R"("}},"tail":1})";
  const detail::LargeValues large(doc);
  ASSERT_EQ(large.Count(), 3u);  // the annotations, the metadata and the spec, not "deep"
  const std::size_t metadata = doc.find(R"({"annotations")");
  const std::size_t annotations = doc.find(R"({"n")");
  const std::size_t spec = doc.find(R"({"deep")");
  std::size_t cursor = 0;
  EXPECT_EQ(large.EndOf(1, cursor), 0u);
  EXPECT_EQ(large.EndOf(metadata, cursor), doc.find(R"(,"spec")"));
  EXPECT_EQ(large.EndOf(annotations, cursor), doc.find(R"(,"name")"));
  EXPECT_EQ(large.EndOf(doc.find(R"({"pad")"), cursor), 0u);  // inside the spec: not kept
  cursor = 0;  // a walk from the start again; the cursor only moves forward
  EXPECT_EQ(large.EndOf(spec, cursor), doc.find(R"(,"tail")"));
  EXPECT_EQ(large.EndOf(metadata, cursor), 0u);

  // A value one byte short of the size is not kept; what does not read keeps nothing.
  const std::string short_doc = R"({"spec":")" + big.substr(3) + R"("})";
  EXPECT_EQ(detail::LargeValues(short_doc).Count(), 0u);
  EXPECT_EQ(detail::LargeValues(short_doc.substr(0, 20)).Count(), 0u);
  EXPECT_EQ(detail::LargeValues("").Count(), 0u);
  detail::LargeValues assigned;
  assigned = large;
  std::size_t again = 0;
  EXPECT_EQ(assigned.EndOf(spec, again), doc.find(R"(,"tail")"));
}

// Only the object's own metadata loses its managedFields; every other text stays as it was, and
// a text that does not read is given back as it is.
TEST(WithoutManagedFieldsTest, CutsOnlyTheMetadataMember) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"metadata":{"managedFields":[{"manager":"m"}]},"data":{}})",
       R"({"metadata":{},"data":{}})"},
      {R"({"metadata":{"name":"a", "managedFields" : [] ,"uid":"u"}})",
       R"({"metadata":{"name":"a" ,"uid":"u"}})"},
      {R"({"spec":{"metadata":{"managedFields":[]}},"metadata":{"name":"a"}})",
       R"({"spec":{"metadata":{"managedFields":[]}},"metadata":{"name":"a"}})"},
      {R"({"metadata":{"annotations":{"managedFields":"x"}}})",
       R"({"metadata":{"annotations":{"managedFields":"x"}}})"},
      {R"({"metadata":{"managedFields":[)", R"({"metadata":{"managedFields":[)"},
      {R"(["managedFields"])", R"(["managedFields"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::WithoutManagedFields(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tessaly::kube
