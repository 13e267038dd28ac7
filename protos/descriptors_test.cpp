/*
 * Checks the table that Files() returns from two sides: the raw gzip bytes of each descriptor, and
 * the package, message and map lists stored beside them. For the lists, the test helper unpacks
 * the descriptors into a libprotobuf pool, whose own reading of each file is compared with the
 * table. One file is also pinned to literal values, which do not depend on either reading.
 */
#include "protos/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protos/testing.h"

namespace tessaly::protos {
namespace {

TEST(ProtosDescriptors, GzipWithoutNameAndTime) {
  ASSERT_FALSE(Files().empty());
  for (const proto::FileData& file : Files()) {
    // A gzip stream has a 10-byte header and an 8-byte trailer, so 18 is the least possible size;
    // stopping here also keeps the indexing below in range.
    ASSERT_GE(file.descriptor.size(), 18U) << file.name;
    EXPECT_EQ(file.descriptor[0], 0x1f);
    EXPECT_EQ(file.descriptor[1], 0x8b);
    // Bit 3 of the flag byte announces a stored file name.
    EXPECT_EQ(file.descriptor[3] & 0x08, 0) << file.name << ": no file name";
    for (int i = 4; i < 8; ++i) EXPECT_EQ(file.descriptor[i], 0) << file.name << ": time 0";
    EXPECT_FALSE(testing::Gunzip(file.descriptor).empty()) << file.name;
  }
}

TEST(ProtosDescriptors, RegistryListsMatchTheDescriptors) {
  auto pool = testing::BuildPool();
  ASSERT_NE(pool, nullptr);
  for (const proto::FileData& file : Files()) {
    const google::protobuf::FileDescriptor* fd = pool->FindFileByName(std::string(file.name));
    ASSERT_NE(fd, nullptr) << file.name;
    EXPECT_EQ(fd->package(), file.package);
    // Fatal on a mismatch, because the loop below indexes file.messages by the descriptor's count.
    ASSERT_EQ(static_cast<std::size_t>(fd->message_type_count()), file.messages.size());
    // Counts only fields of top-level messages, as the embedding tool does when it fills
    // map_fields; a map inside a nested message appears in neither.
    std::size_t maps = 0;
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const google::protobuf::Descriptor* m = fd->message_type(i);
      EXPECT_EQ(m->name(), file.messages[i]);
      for (int f = 0; f < m->field_count(); ++f) {
        if (m->field(f)->is_map()) ++maps;
      }
    }
    EXPECT_EQ(maps, file.map_fields.size()) << file.name;
  }
}

TEST(ProtosDescriptors, CommonFile) {
  const proto::FileData* common = Find("protos/service/v1/common.proto");
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->package, "vorn.qel.service.v1");
  const std::vector<std::string_view> messages(common->messages.begin(), common->messages.end());
  EXPECT_EQ(messages, (std::vector<std::string_view>{
                          "DefinitionReference", "Limits", "Flag", "AssignedFlag", "NodeFlag",
                          "KeyValue", "OwnedValue", "CommonStatus", "TopologyQuery", "ProtoPort",
                          "EndpointsGrouped", "EndpointAddress", "SizingRange", "ExtensionEntry"}));
  ASSERT_EQ(common->map_fields.size(), 1U);
  EXPECT_EQ(common->map_fields[0].message, "ExtensionEntry");
  EXPECT_EQ(common->map_fields[0].field, "values");
  EXPECT_EQ(common->map_fields[0].value_type, "bytes");
  auto pool = testing::BuildPool();
  ASSERT_NE(pool, nullptr);
  const auto* fd = pool->FindFileByName("protos/service/v1/common.proto");
  ASSERT_NE(fd, nullptr);
  ASSERT_EQ(fd->dependency_count(), 1);
  EXPECT_EQ(fd->dependency(0)->name(), "k8s.io/apimachinery/pkg/api/resource/generated.proto");
  EXPECT_EQ(fd->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(Find("protos/service/v1/none.proto"), nullptr);
}

}  // namespace
}  // namespace tessaly::protos
