/*
 * Builds protobuf bodies by hand and checks the JSON or the refusal that ProtobufToJson gives for
 * them. Field makes one length-delimited field and is nested to form messages and map entries;
 * Envelope puts the prefix and type around an object. One test compares decoded documents, the
 * other separates an unsupported kind, which is no error, from bodies that fail.
 */
#include "kube/localapi/protobuf.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::kube::localapi {
namespace {

using nlohmann::json;

// A length-delimited field (numbers and lengths below 128).
std::string Field(int number, std::string_view payload) {
  std::string out;
  // Field(3, "team") gives the bytes 0x1a (3 << 3 | 2) and 0x04, then the text.
  out += static_cast<char>(number << 3 | 2);
  out += static_cast<char>(payload.size());
  out += payload;
  return out;
}

std::string Envelope(std::string_view api_version, std::string_view kind, std::string_view raw) {
  return std::string("k8s\0", 4) + Field(1, Field(1, api_version) + Field(2, kind)) + Field(2, raw);
}

TEST(ProtobufTest, CoreKindsBecomeJson) {
  // The outer field 1 is the object's metadata; inside it 1 is the name, 3 the namespace and 11
  // one entry of the label map.
  const std::string meta =
      Field(1, Field(1, "c") + Field(3, "team") + Field(11, Field(1, "app") + Field(2, "x")));
  struct Case {
    std::string kind;
    std::string raw;
    json want;
  };
  // In the ConfigMap case the bytes 0x20 0x01 are field 4 as a varint (4 << 3 | 0) with the value
  // 1, the immutable flag. Lengths are given where a literal holds a NUL.
  const Case cases[] = {
      {"ConfigMap",
       meta + Field(2, Field(1, "a") + Field(2, "b")) +
           Field(3, Field(1, "bin") + Field(2, std::string("\x00\xff\x10\x01", 4))) +
           std::string("\x20\x01", 2),
       json::parse(R"({"data":{"a":"b"},"binaryData":{"bin":"AP8QAQ=="},"immutable":true})")},
      {"Secret", meta + Field(2, Field(1, "p") + Field(2, "word")) + Field(3, "Opaque"),
       json::parse(R"({"data":{"p":"d29yZA=="},"type":"Opaque"})")},
      {"Namespace", meta + Field(2, Field(1, "kubernetes")),
       json::parse(R"({"spec":{"finalizers":["kubernetes"]}})")},
      // Text that is not UTF-8 gets U+FFFD in its place, as the JSON bodies do.
      {"ConfigMap", meta + Field(2, Field(1, "k\xff") + Field(2, "v\xfe")),
       json::parse(R"({"data":{"k\ufffd":"v\ufffd"}})")},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> doc =
        ProtobufToJson(Envelope("v1", c.kind, c.raw), {"", "v1", c.kind});
    ASSERT_TRUE(doc) << c.kind << ": " << doc.error().Message();
    ASSERT_TRUE(*doc) << c.kind;
    json got = json::parse(**doc);
    EXPECT_EQ(got["kind"], c.kind);
    EXPECT_EQ(got["metadata"]["name"], "c");
    EXPECT_EQ(got["metadata"]["namespace"], "team");
    EXPECT_EQ(got["metadata"]["labels"]["app"], "x");
    // Just the keys named in `want` are compared, so further keys in the document go unnoticed.
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << c.kind << " " << k;
  }
}

TEST(ProtobufTest, Refusals) {
  // Kinds without a decoder here: no document, the caller answers 415.
  Result<std::optional<std::string>> none =
      ProtobufToJson(Envelope("v1", "Pod", ""), {"", "v1", "Pod"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const GroupVersionKind cm{"", "v1", "ConfigMap"};
  // Twelve bytes are the 4 of the prefix, 2 of the first field's header and 6 of the 15 that
  // header promises.
  const std::string truncated = Envelope("v1", "ConfigMap", Field(1, Field(1, "c"))).substr(0, 12);
  // In order: no prefix, another kind, a cut body, and an object whose key 0x0b has the
  // unsupported wire type 3.
  for (const std::string& body : {std::string("{}"), Envelope("v1", "Secret", ""), truncated,
                                  Envelope("v1", "ConfigMap", std::string("\x0b", 1))}) {
    EXPECT_FALSE(ProtobufToJson(body, cm)) << json(body).dump();
  }
}

}  // namespace
}  // namespace tessaly::kube::localapi
