// A thin OpenAPI 3 schema layer over decoded JSON: the schema texts of settings, parsed and
// type-checked where the settings schema builder looks (`type`, `properties`, `required`,
// `additionalProperties`, `items`, `$ref`), every other member kept as it was written; and the
// object schemas the builder makes (type "object", no additional properties, `properties` and
// `required` in the order names were added).
//
// The written form is compact JSON with object members in ascending key order; empty `properties`
// and `required` are left out. The same schema always gives the same bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::schema {

// A moved-from Schema reads as the empty schema.
class Schema {
 public:
  // The empty schema {} (allows anything).
  Schema();
  Schema(const Schema& other);
  Schema(Schema&& other) noexcept;
  Schema& operator=(const Schema& other);
  Schema& operator=(Schema&& other) noexcept;
  ~Schema();

  // {"additionalProperties":false,"type":"object"}: an object that allows no member yet.
  static Schema Object();
  // Makes this schema an object that allows no member it does not describe.
  void MakeObject();

  // A schema object or a reference object (one with `$ref`) from its JSON text. Refused: a text
  // that is no JSON object (null included), documents nested too deep, and a typed member of the
  // wrong kind (`type` and `$ref` texts, `required` a list of texts, `properties` an object of
  // schemas, `items` a schema, `additionalProperties` a truth value or a schema), at any depth.
  static Result<Schema> Parse(std::string_view text);

  // Whether this is a reference object.
  bool IsReference() const;

  // The members of `properties`, by name; nullptr when there is no such member.
  std::size_t PropertyCount() const;
  bool HasProperties() const { return PropertyCount() != 0; }
  const Schema* Property(std::string_view name) const;
  Schema* Property(std::string_view name);
  std::vector<std::string> PropertyNames() const;
  // Stores `value` as the member `name` of `properties`, replacing one of the same name.
  void SetProperty(const std::string& name, Schema value);
  // Takes the member `name` out of `properties`; false when there was none.
  bool RemoveProperty(std::string_view name);

  // The names of `required`, in order.
  std::vector<std::string> Required() const;
  bool HasRequired() const;
  void AppendRequired(const std::string& name);

  // Compact JSON, sorted keys.
  std::string Marshal() const;
  // The decoded form of Marshal().
  nlohmann::json ToJson() const;

 private:
  friend struct SchemaAccess;
  using Properties = std::map<std::string, Schema, std::less<>>;

  // Every member but `properties`, always a JSON object.
  std::unique_ptr<nlohmann::json> doc_;
  // The members of `properties`, each a schema itself; null while there are none.
  std::unique_ptr<Properties> props_;
};

}  // namespace tessaly::schema
