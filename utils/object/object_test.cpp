/*
 * Runs Identifiers over a table of config maps and compares the four fields of the result, with
 * the case's description printed on failure.
 */
#include "utils/object/object.h"

#include <gtest/gtest.h>

#include "apis/core/v1/core.h"

namespace tessaly::object {
namespace {

TEST(IdentifiersTest, NamesTheObject) {
  struct Case {
    const char* what;
    std::string name, generate_name, namespace_, uid, api_version, kind;
    std::string want_name;
  };
  // A set name wins over the generate-name "ignored-". With neither, the empty prefix still gets
  // its dots, and missing type information leaves the kind empty.
  const Case cases[] = {
      {"named", "cm", "ignored-", "ns", "u-1", "v1", "ConfigMap", "cm"},
      {"generate-name only", "", "cm-", "ns", "", "v1", "ConfigMap", "cm-..."},
      {"neither", "", "", "", "", "", "", "..."},
      {"no type information", "cm", "", "ns", "u-2", "", "", "cm"},
  };
  for (const Case& c : cases) {
    core::v1::ConfigMap cm;
    cm.name = c.name;
    cm.generate_name = c.generate_name;
    cm.namespace_ = c.namespace_;
    cm.uid = c.uid;
    cm.api_version = c.api_version;
    cm.kind = c.kind;
    const ObjectIds ids = Identifiers(cm);
    EXPECT_EQ(ids.namespace_, c.namespace_) << c.what;
    EXPECT_EQ(ids.name, c.want_name) << c.what;
    EXPECT_EQ(ids.uid, c.uid) << c.what;
    EXPECT_EQ(ids.kind, c.kind) << c.what;
  }
}

}  // namespace
}  // namespace tessaly::object
