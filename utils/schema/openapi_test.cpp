#include "utils/schema/openapi.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::schema {
namespace {

TEST(SchemaTest, ParsesAndWritesSortedCompactForms) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {R"({ "type": "integer", "minimum": 1, "description": "b\"\\" })",
       R"({"description":"b\"\\","minimum":1,"type":"integer"})"},
      // Empty properties and required go; nested schemas are written the same way.
      {R"({"type":"object","properties":{},"required":[]})", R"({"type":"object"})"},
      {R"({"properties":{"b":{"type":"string","required":[]},"a":{"items":{"properties":{}}}}})",
       R"({"properties":{"a":{"items":{}},"b":{"type":"string"}}})"},
      {R"({"additionalProperties":{"type":"string","x-k":[3,1]},"required":["z","a"]})",
       R"({"additionalProperties":{"type":"string","x-k":[3,1]},"required":["z","a"]})"},
      {R"({"$ref":"#/components/schemas/x"})", R"({"$ref":"#/components/schemas/x"})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    Result<Schema> s = Schema::Parse(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->Marshal(), c.written) << c.text;
  }
  EXPECT_TRUE(Schema::Parse(R"({"$ref":"#/x"})")->IsReference());
  EXPECT_FALSE(Schema::Parse(R"({"type":"string"})")->IsReference());
}

TEST(SchemaTest, RefusesWhatIsNoSchema) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"null", "schema must be a JSON object"},
      {"[1]", "schema must be a JSON object"},
      {R"("object")", "schema must be a JSON object"},
      {"", "invalid JSON"},
      {"{", "invalid JSON"},
      {R"({"type":3})", ".type must be a string"},
      {R"({"$ref":{}})", ".$ref must be a string"},
      {R"({"required":"a"})", ".required must be a list of strings"},
      {R"({"required":["a",1]})", ".required must be a list of strings"},
      {R"({"properties":[]})", ".properties must be an object of schemas"},
      {R"({"properties":{"a":{"properties":{"b":null}}}})",
       ".properties.a.properties.b must be a JSON object"},
      {R"({"items":true})", ".items must be a schema"},
      {R"({"additionalProperties":1})", ".additionalProperties must be a boolean or a schema"},
      {R"({"items":{"type":[]}})", ".items.type must be a string"},
  };
  for (const auto& c : cases) {
    Result<Schema> s = Schema::Parse(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << s.error().Message();
  }
  // Nesting is capped before the parser sees the text.
  std::string deep(600, '[');
  EXPECT_FALSE(Schema::Parse("{\"x\":" + deep + std::string(600, ']') + "}").has_value());
}

TEST(SchemaTest, ObjectSchemasKeepRequiredInTheirOrder) {
  Schema s = Schema::Object();
  EXPECT_EQ(s.Marshal(), R"({"additionalProperties":false,"type":"object"})");
  s.SetProperty("b", *Schema::Parse(R"({"type":"string"})"));
  s.SetProperty("a", Schema::Object());
  s.AppendRequired("b");
  s.AppendRequired("a");
  s.SetProperty("b", *Schema::Parse(R"({"type":"integer"})"));  // replaces
  EXPECT_EQ(s.PropertyCount(), 2U);
  EXPECT_EQ(s.Marshal(),
            R"({"additionalProperties":false,"properties":{"a":{"additionalProperties":false,)"
            R"("type":"object"},"b":{"type":"integer"}},"required":["b","a"],"type":"object"})");
  Schema copy = s;
  copy.Property("a")->AppendRequired("x");
  EXPECT_FALSE(s.Property("a")->HasRequired());  // copies share nothing
  EXPECT_TRUE(s.RemoveProperty("a"));
  EXPECT_FALSE(s.RemoveProperty("a"));
  EXPECT_EQ(s.Property("a"), nullptr);
}

}  // namespace
}  // namespace tessaly::schema
