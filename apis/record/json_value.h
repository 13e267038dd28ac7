// Decoded JSON held inside a record: `JsonValue` (any JSON value) and `JsonObject` (a JSON object,
// written as {} when it holds nothing). Large Kubernetes types whose every field must survive a
// read-modify-write (pod and service templates, ...) derive from JsonObject and add typed accessors
// for the few fields the system touches.
//
// The value lives in a box of its own so that this header needs only the forward declaration of the
// JSON library; copies are deep. On input the record JSON reader checks the value and keeps its
// text; the value is built from it (exact keys, invalid UTF-8 replaced) on first use, so a decoded
// object whose large templates nobody looks at costs a copy of their text only. Building once is
// safe from several threads at a time, like any other const use. On output the value is written
// with the record JSON writer's escapes, object keys in sorted order.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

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
  // Holds the value `text` stands for, built on first use. For the record reader: `text` is one
  // JSON value (not null) that the reader has checked.
  void SetText(std::string text);
  // The text the value was read from when it is exactly what writing the value gives
  // (json::IsWrittenForm, worked out on the first call, so that reads never pay for it) and the
  // value has not been set or given out to change since; nullptr otherwise.
  const std::string* WrittenText() const noexcept;
  // The checked text the value was read from, while nothing was built of it (nullptr once it was
  // built, set or given out to change): a reader of a member or two can take them from it
  // (json::FindMember) rather than build the whole value.
  const std::string* HeldText() const noexcept;

  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  struct Pending;
  // The value built from the pending text (once).
  const nlohmann::json& Built() const;

  std::unique_ptr<nlohmann::json> value_;
  std::unique_ptr<Pending> pending_;  // when set, the value is its text; value_ is unused
};

class JsonObject : public JsonValue {
 public:
  using JsonValue::JsonValue;
  // The object to change in place (created empty when there is none).
  nlohmann::json& MutableObject();
};

}  // namespace tessaly::record
