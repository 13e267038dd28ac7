#include "apis/record/json_value.h"

#include <nlohmann/json.hpp>

namespace tessaly::record {

namespace {
const nlohmann::json& NullJson() {
  static const nlohmann::json kNull;
  return kNull;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

bool JsonValue::IsNull() const noexcept { return !value_ || value_->is_null(); }
const nlohmann::json& JsonValue::Get() const noexcept { return value_ ? *value_ : NullJson(); }
nlohmann::json& JsonValue::Mutable() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}
void JsonValue::Set(nlohmann::json value) { Mutable() = std::move(value); }
void JsonValue::Reset() noexcept { value_.reset(); }

bool operator==(const JsonValue& a, const JsonValue& b) noexcept { return a.Get() == b.Get(); }

nlohmann::json& JsonObject::MutableObject() {
  nlohmann::json& v = Mutable();
  if (!v.is_object()) v = nlohmann::json::object();
  return v;
}

}  // namespace tessaly::record
