/*
 * Keeps a JSON value as a tree in value_ or as text in pending_, with at most one of the two boxes
 * set. SetText starts the text state, the first Get parses the tree beside the text, and Mutable
 * moves that tree into value_ and drops the text. Const calls may overlap across threads, while
 * calls that change the object need it to themselves.
 */
#include "apis/record/json_value.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apis/record/json.h"

namespace tessaly::record {

namespace {
const nlohmann::json& NullJson() {
  static const nlohmann::json kNull;
  return kNull;
}
}  // namespace

struct JsonValue::Pending {
  enum Form : int { kUnknown, kWritten, kOther };
  Pending(std::string t, Form f) : text(std::move(t)), form(f) {}
  std::string text;  // kept after building: copies take the text, not the tree
  // Whether `text` is the written form; worked out on the first write (a race only works it out
  // twice, to the same answer).
  mutable std::atomic<int> form;
  // Relaxed order is enough: the text never changes after construction and the form guards no
  // other data.
  Form CopiedForm() const { return static_cast<Form>(form.load(std::memory_order_relaxed)); }
  std::once_flag once;
  std::atomic<bool> built{false};
  nlohmann::json value;
};

const nlohmann::json& JsonValue::Built() const {
  Pending& p = *pending_;
  std::call_once(p.once, [&p] {
    // The reader checked the text, depth included, so this does not fail; were it to, the value
    // would read as null rather than half built.
    nlohmann::json value;
    if (!json::ParseJsonValue(p.text, value, 1 << 20)) p.value = std::move(value);
    // Pairs with the acquire load in HeldText.
    p.built.store(true, std::memory_order_release);
  });
  return p.value;
}

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const nlohmann::json& value)
    : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// A copy of a built pending value starts unbuilt and parses again on its own first use; it reads
// only text and form, which a concurrent Built leaves alone.
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr),
      pending_(other.pending_
                   ? std::make_unique<Pending>(other.pending_->text, other.pending_->CopiedForm())
                   : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
    pending_ = other.pending_
                   ? std::make_unique<Pending>(other.pending_->text, other.pending_->CopiedForm())
                   : nullptr;
  }
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

bool JsonValue::IsNull() const noexcept {
  if (pending_) return false;  // a pending text is never null
  return !value_ || value_->is_null();
}
const nlohmann::json& JsonValue::Get() const noexcept {
  if (pending_) return Built();
  return value_ ? *value_ : NullJson();
}
nlohmann::json& JsonValue::Mutable() {
  if (pending_) {
    // The tree must exist before it is moved out. References from an earlier Get pointed into
    // pending_ and dangle after the reset.
    Built();
    value_ = std::make_unique<nlohmann::json>(std::move(pending_->value));
    pending_.reset();
  }
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}
void JsonValue::Set(nlohmann::json value) {
  // Dropping the text first spares Mutable a parse whose result would be overwritten.
  pending_.reset();
  Mutable() = std::move(value);
}
void JsonValue::Reset() noexcept {
  value_.reset();
  pending_.reset();
}
void JsonValue::SetText(std::string text) {
  value_.reset();
  pending_ = std::make_unique<Pending>(std::move(text), Pending::kUnknown);
}

const std::string* JsonValue::WrittenText() const noexcept {
  if (!pending_) return nullptr;
  int form = pending_->form.load(std::memory_order_relaxed);
  if (form == Pending::kUnknown) {
    // For example, {"b":1,"a":2} gives kOther because its keys are not ascending.
    form = json::IsWrittenForm(pending_->text) ? Pending::kWritten : Pending::kOther;
    pending_->form.store(form, std::memory_order_relaxed);
  }
  return form == Pending::kWritten ? &pending_->text : nullptr;
}

const std::string* JsonValue::HeldText() const noexcept {
  return pending_ && !pending_->built.load(std::memory_order_acquire) ? &pending_->text : nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
  // Equal texts need no parsing. Different texts may still be equal, as {"a":1} and { "a":1} are,
  // so those compare as trees.
  if (a.pending_ && b.pending_ && a.pending_->text == b.pending_->text) return true;
  return a.Get() == b.Get();
}

nlohmann::json& JsonObject::MutableObject() {
  nlohmann::json& v = Mutable();
  // An array, string or other non-object is discarded here, not just null.
  if (!v.is_object()) v = nlohmann::json::object();
  return v;
}

}  // namespace tessaly::record
