#include "utils/schema/openapi.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "utils/conv/raw_json.h"

namespace tessaly::schema {

using nlohmann::json;

namespace {

constexpr std::string_view kType = "type";
constexpr std::string_view kProperties = "properties";
constexpr std::string_view kRequired = "required";
constexpr std::string_view kAdditional = "additionalProperties";
constexpr std::string_view kItems = "items";
constexpr std::string_view kRef = "$ref";

Error Kind(std::string_view path, std::string_view member, std::string_view want) {
  return Errorf("%s%s must be %s", path, member, want);
}

// Checks the typed members of one schema object at `path` (".properties.a" and so on, empty at
// the top) and drops an empty `required`; `properties` is checked by the caller.
Error CheckMembers(json& doc, const std::string& path) {
  if (!doc.is_object()) return Errorf("%s must be a JSON object", path.empty() ? "schema" : path);
  if (auto it = doc.find(kRef); it != doc.end() && !it->is_string()) {
    return Kind(path, ".$ref", "a string");
  }
  if (auto it = doc.find(kType); it != doc.end() && !it->is_string()) {
    return Kind(path, ".type", "a string");
  }
  if (auto it = doc.find(kRequired); it != doc.end()) {
    if (!it->is_array()) return Kind(path, ".required", "a list of strings");
    for (const json& name : *it) {
      if (!name.is_string()) return Kind(path, ".required", "a list of strings");
    }
    if (it->empty()) doc.erase(it);
  }
  if (auto it = doc.find(kAdditional); it != doc.end() && !it->is_boolean()) {
    if (!it->is_object()) return Kind(path, ".additionalProperties", "a boolean or a schema");
  }
  if (auto it = doc.find(kItems); it != doc.end() && !it->is_object()) {
    return Kind(path, ".items", "a schema");
  }
  return {};
}

}  // namespace

// Schema is built from a decoded object: its `properties` members become Schemas of their own.
struct SchemaAccess {
  static Result<Schema> From(json&& doc, const std::string& path) {
    if (Error err = CheckMembers(doc, path)) return Fail(std::move(err));
    // Nested schemas below `items` and `additionalProperties` stay JSON, checked in place.
    for (std::string_view member : {kItems, kAdditional}) {
      auto it = doc.find(member);
      if (it == doc.end() || !it->is_object()) continue;
      Result<Schema> nested = From(std::move(*it), path + "." + std::string(member));
      if (!nested) return nested;
      *it = nested->ToJson();
    }
    Schema out;
    if (auto it = doc.find(kProperties); it != doc.end()) {
      if (!it->is_object()) return Fail(Kind(path, ".properties", "an object of schemas"));
      for (auto& [name, value] : it->items()) {
        Result<Schema> member = From(std::move(value), path + ".properties." + name);
        if (!member) return member;
        out.SetProperty(name, *std::move(member));
      }
      doc.erase(it);
    }
    *out.doc_ = std::move(doc);
    return out;
  }
};

Schema::Schema() : doc_(std::make_unique<json>(json::object())) {}
Schema::Schema(const Schema& other)
    : doc_(std::make_unique<json>(other.doc_ ? *other.doc_ : json::object())),
      props_(other.props_ ? std::make_unique<Properties>(*other.props_) : nullptr) {}
Schema::Schema(Schema&& other) noexcept = default;
Schema& Schema::operator=(const Schema& other) {
  if (this != &other) *this = Schema(other);
  return *this;
}
Schema& Schema::operator=(Schema&& other) noexcept = default;
Schema::~Schema() = default;

Schema Schema::Object() {
  Schema out;
  out.MakeObject();
  return out;
}

void Schema::MakeObject() {
  if (!doc_) doc_ = std::make_unique<json>(json::object());
  (*doc_)[kType] = "object";
  (*doc_)[kAdditional] = false;
}

Result<Schema> Schema::Parse(std::string_view text) {
  Result<json> doc = conv::DecodeJson(text, conv::kMaxJsonDepth);
  if (!doc) return Fail(doc.error());
  return SchemaAccess::From(*std::move(doc), "");
}

bool Schema::IsReference() const { return doc_ && doc_->contains(kRef); }

std::size_t Schema::PropertyCount() const { return props_ ? props_->size() : 0; }

const Schema* Schema::Property(std::string_view name) const {
  if (!props_) return nullptr;
  auto it = props_->find(name);
  return it == props_->end() ? nullptr : &it->second;
}
Schema* Schema::Property(std::string_view name) {
  return const_cast<Schema*>(std::as_const(*this).Property(name));
}

std::vector<std::string> Schema::PropertyNames() const {
  std::vector<std::string> out;
  if (props_) {
    for (const auto& [name, _] : *props_) out.push_back(name);
  }
  return out;
}

void Schema::SetProperty(const std::string& name, Schema value) {
  if (!props_) props_ = std::make_unique<Properties>();
  props_->insert_or_assign(name, std::move(value));
}

bool Schema::RemoveProperty(std::string_view name) {
  if (!props_) return false;
  auto it = props_->find(name);
  if (it == props_->end()) return false;
  props_->erase(it);
  return true;
}

std::vector<std::string> Schema::Required() const {
  std::vector<std::string> out;
  if (!doc_) return out;
  if (auto it = doc_->find(kRequired); it != doc_->end()) {
    for (const json& name : *it) out.push_back(name.get<std::string>());
  }
  return out;
}

bool Schema::HasRequired() const {
  if (!doc_) return false;
  auto it = doc_->find(kRequired);
  return it != doc_->end() && !it->empty();
}

void Schema::AppendRequired(const std::string& name) {
  if (!doc_) doc_ = std::make_unique<json>(json::object());
  (*doc_)[kRequired].push_back(name);
}

json Schema::ToJson() const {
  json out = doc_ ? *doc_ : json::object();
  if (props_ && !props_->empty()) {
    json& props = out[kProperties] = json::object();
    for (const auto& [name, value] : *props_) props[name] = value.ToJson();
  }
  return out;
}

std::string Schema::Marshal() const {
  return ToJson().dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tessaly::schema
