/*
 * Tests the names derived for map entries, and then the effect of registering one small file in a
 * registry of its own, away from the global one. The second test reads the result back through the
 * lists, the lookups by name and DescriptorOf, then registers the same file again to see that
 * nothing is added.
 */
#include "apis/proto/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::proto {
namespace {

TEST(ProtoRegistry, MapEntryNames) {
  EXPECT_EQ(MapEntryName("ExtensionEntry", "values"), "ExtensionEntry.ValuesEntry");
  EXPECT_EQ(MapEntryName("InstanceSpec", "dependencies"), "InstanceSpec.DependenciesEntry");
  EXPECT_EQ(MapEntryName("M", "pod_labels"), "M.PodLabelsEntry");
}

TEST(ProtoRegistry, RegistersAFileInOrder) {
  static constexpr unsigned char kDescriptor[] = {0x1f, 0x8b, 0x08};
  static constexpr std::string_view kMessages[] = {"Config", "Meta", "Last"};
  // "labels" stands before "annotations", and the map of Config comes last, so the expected list
  // below differs from this order and shows both the grouping by message and the sorting.
  static constexpr MapFieldData kMaps[] = {{"Meta", "labels", "vorn.x.v1.Owned"},
                                           {"Meta", "annotations", "string"},
                                           {"Config", "values", "bytes"}};
  const FileData file{.name = "protos/x/v1/config.proto",
                      .package = "vorn.x.v1",
                      .messages = kMessages,
                      .map_fields = kMaps,
                      .descriptor = kDescriptor};
  Registry registry;
  ASSERT_FALSE(registry.Register(file));
  std::vector<std::string> names;
  for (const MessageInfo& m : registry.Messages()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"vorn.x.v1.Config", "vorn.x.v1.Config.ValuesEntry",
                                             "vorn.x.v1.Meta", "vorn.x.v1.Meta.AnnotationsEntry",
                                             "vorn.x.v1.Meta.LabelsEntry", "vorn.x.v1.Last"}));
  const MessageInfo* labels = registry.FindMessage("vorn.x.v1.Meta.LabelsEntry");
  ASSERT_NE(labels, nullptr);
  EXPECT_TRUE(labels->map_entry);
  EXPECT_EQ(labels->key_type, "string");
  EXPECT_EQ(labels->value_type, "vorn.x.v1.Owned");

  auto descriptor = registry.DescriptorOf("vorn.x.v1.Last");
  ASSERT_TRUE(descriptor.has_value());
  // 2 is the place of "Last" in kMessages, not its place in Messages(), where the map entries in
  // between move it to 5.
  EXPECT_EQ(descriptor->index, std::vector<int>{2});
  // Compares addresses: the registry hands back the caller's own bytes, which are static here and
  // so outlive it.
  EXPECT_EQ(descriptor->file_descriptor.data(), kDescriptor);
  EXPECT_FALSE(registry.DescriptorOf("vorn.x.v1.Meta.LabelsEntry").has_value());
  EXPECT_EQ(registry.DescriptorOf("vorn.x.v1.Nope").error().Message(),
            "proto: no message registered as vorn.x.v1.Nope");

  // A second registration of the file fails at its first message and adds nothing.
  EXPECT_EQ(registry.Register(file).Message(),
            "proto: duplicate message registration: vorn.x.v1.Config");
  // Three messages and three map entries, as after the first call.
  EXPECT_EQ(registry.Messages().size(), 6U);
  EXPECT_EQ(registry.Files().size(), 1U);
}

}  // namespace
}  // namespace tessaly::proto
