#include "utils/objerror/objerror.h"

#include <gtest/gtest.h>

#include "kube/client/client.h"
#include "kube/testing/widget.h"

namespace tessaly::objerror {
namespace {

using kube::testing::Widget;
using kube::testing::WidgetList;

Widget NewWidget(std::string name, std::string kind = "Widget") {
  Widget w;
  w.kind = std::move(kind);
  w.api_version = "test.qel.vorn/v1";
  w.name = std::move(name);
  w.namespace_ = "ns";
  return w;
}

TEST(NotSingleResultTest, NamesTheKindAndTheSortedNames) {
  struct Case {
    const char* what;
    std::vector<Widget> items;
    std::string want;
  };
  const Case cases[] = {
      {"two",
       {NewWidget("zeta"), NewWidget("alpha")},
       "expected exactly one result: too many Widget found: [alpha zeta]"},
      {"byte order",
       {NewWidget("b"), NewWidget("B"), NewWidget("a")},
       "expected exactly one result: too many Widget found: [B a b]"},
      // The kind is the one the last item carries.
      {"last kind",
       {NewWidget("a", "Other"), NewWidget("b", "")},
       "expected exactly one result: too many  found: [a b]"},
  };
  for (const Case& c : cases) {
    WidgetList list;
    list.items = c.items;
    const Error err = NotSingleResult(list);
    EXPECT_EQ(err.Message(), c.want) << c.what;
    EXPECT_TRUE(Is(err, ErrExpectedExactlyOneResult)) << c.what;
  }
}

TEST(NewObjectErrorTest, NamesVerbKindAndKeyAndKeepsTheCause) {
  const Error cause = kube::NewNotFound({"test.qel.vorn", "widgets"}, "w");
  Widget w = NewWidget("w");
  Error err = NewObjectError("unable to update", w, cause);
  EXPECT_EQ(err.Message(),
            "unable to update Widget \"ns/w\": widgets.test.qel.vorn \"w\" not found");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_TRUE(kube::IsNotFound(err));

  // Without a namespace the "/" stays; without a name the generate-name stands in.
  Widget cluster_scoped = NewWidget("");
  cluster_scoped.namespace_.clear();
  cluster_scoped.generate_name = "w-";
  err = NewObjectError("unable to create", cluster_scoped, Error::New("boom"));
  EXPECT_EQ(err.Message(), "unable to create Widget \"/w-...\": boom");
}

}  // namespace
}  // namespace tessaly::objerror
