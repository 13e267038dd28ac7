// Decoded JSON held inside a record: `JsonValue` (any JSON value) and `JsonObject` (a JSON object,
// written as {} when it holds nothing). Large Kubernetes types whose every field must survive a
// read-modify-write (pod and service templates, ...) derive from JsonObject and add typed accessors
// for the few fields the system touches.
//
// The value lives in a box of its own so that this header needs only the forward declaration of the
// JSON library; copies are deep. On input the value is built by the record JSON reader (exact keys,
// depth cap, invalid UTF-8 replaced), on output written with the record JSON writer's escapes, object
// keys in sorted order.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace tessaly::record {

class JsonValue {
 public:
  JsonValue() noexcept;
  explicit JsonValue(const nlohmann::json& value);
  explicit JsonValue(nlohmann::json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // True when there is no value or the value is JSON null.
  bool IsNull() const noexcept;
  // The value; a JSON null when there is none.
  const nlohmann::json& Get() const noexcept;
  // The value to change in place (created as JSON null when there is none).
  nlohmann::json& Mutable();
  void Set(nlohmann::json value);
  void Reset() noexcept;

  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  std::unique_ptr<nlohmann::json> value_;
};

class JsonObject : public JsonValue {
 public:
  using JsonValue::JsonValue;
  // The object to change in place (created empty when there is none).
  nlohmann::json& MutableObject();
};

}  // namespace tessaly::record
