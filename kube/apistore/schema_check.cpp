/*
 * Compares the values of an object with its schema and collects a cause for each mismatch, leaving
 * both unchanged. CheckValues starts a Checker at the root, which picks the members the write
 * answers for; each member is then matched to its schema node and judged, and the walk goes on
 * into objects and lists. The causes and the current field path are shared by the whole walk, so
 * each step that lengthens the path must cut it back before returning. A mismatch does not end the
 * walk, and one call can report many.
 */
#include "kube/apistore/schema_check.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaly::kube::testing {

using nlohmann::json;

namespace {

// Bounds the recursion; values nested deeper than this are passed over without a cause.
constexpr int kMaxDepth = 200;

bool Flag(const json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && *it == true;
}

// The schema type a decoded value has.
std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// The number 2.0 fits an integer and 2.5 does not. Infinity equals its own truncation, so it has
// to be ruled out separately.
bool Fits(const json& v, std::string_view type) {
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  // Tested apart from the names below, because TypeName calls a whole number "integer" and that
  // would not match "number".
  if (type == "number") return v.is_number();
  return TypeName(v) == type;
}

// Standard base64 with padding; line breaks are passed over.
bool IsBase64(std::string_view text) {
  // Padding counts toward the length, which must be a multiple of four: "TQ==" passes, "TQ=" is
  // too short, "T===" has too much padding, and "TQ==TQ==" fails at the letter after the padding.
  // Empty text passes.
  std::size_t n = 0;
  std::size_t pad = 0;
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++pad;
    } else if (!letter || pad > 0) {
      return false;
    }
    ++n;
  }
  return n % 4 == 0 && pad <= 2;
}

// A value as the server prints it in a cause: strings quoted, other scalars as they are.
std::string Shown(const json& v) {
  // Null is given quotes here, unlike other scalars. The replace handler below puts a substitute
  // character for invalid UTF-8, where the default handler would throw.
  if (v.is_null()) return "\"null\"";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Quote(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Walks an object with its schema; the field being looked at is kept in one buffer, grown and cut
// back as the walk goes down and up, so a large object costs no text per member.
class Checker {
 public:
  explicit Checker(std::vector<StatusCause>& out) : out_(out) {}

  // The part is applied to the members at this level alone. An embedded resource comes through
  // here too, with kAll, so its own status is checked whatever part was asked for at the root.
  void Resource(const json& object, const json& schema, CheckedPart part, int depth) {
    const json* props = Child(schema, "properties");
    for (const auto& [key, value] : object.items()) {
      if (key == "apiVersion" || key == "kind" || key == "metadata") continue;
      if (part == CheckedPart::kNoStatus && key == "status") continue;
      if (part == CheckedPart::kStatus && key != "status") continue;
      Member(value, schema, props, key, depth);
    }
  }

 private:
  static const json* Child(const json& schema, const char* key) {
    auto it = schema.find(key);
    return it != schema.end() && it->is_object() ? &*it : nullptr;
  }

  // A member listed in properties uses that node, otherwise the additionalProperties schema. The
  // return for a member without a node comes before the path grows, so growth and cut stay paired:
  // "spec" becomes "spec.phase" for the call and is then cut back to four characters.
  void Member(const json& value, const json& schema, const json* props, const std::string& key,
              int depth) {
    const json* node = nullptr;
    if (props != nullptr) {
      if (auto p = props->find(key); p != props->end()) node = &*p;
    }
    if (node == nullptr) node = Child(schema, "additionalProperties");
    if (node == nullptr) return;
    const std::size_t size = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    Value(value, *node, depth + 1);
    path_.resize(size);
  }

  void TypeInvalid(const std::string& shown, std::string_view type, const std::string& quoted) {
    out_.push_back({"FieldValueTypeInvalid",
                    "Invalid value: " + shown + ": " + path_ + " in body must be of type " +
                        std::string(type) + ": " + quoted,
                    path_});
  }

  // A wrong type does not end the checks: the number 5 in a string node with the enum ["a"] gives
  // a type cause and then an unsupported value cause.
  void Value(const json& value, const json& schema, int depth) {
    if (!schema.is_object() || depth > kMaxDepth) return;
    auto type_it = schema.find("type");
    // A view into the schema's own string, so no text is copied for each value.
    const std::string_view type = type_it != schema.end() && type_it->is_string()
                                      ? std::string_view(type_it->get_ref<const std::string&>())
                                      : std::string_view();
    if (value.is_null()) {
      // Null is handled before Fits, which would find that it matches none of the usual types. A
      // node without a type accepts it.
      if (!type.empty() && !Flag(schema, "nullable")) TypeInvalid("\"null\"", type, "\"null\"");
    } else if (!type.empty() && !Fits(value, type)) {
      const std::string name = Quote(TypeName(value));
      TypeInvalid(name, type, name);
    }
    if (value.is_string()) {
      auto format = schema.find("format");
      if (format != schema.end() && *format == "byte" &&
          !IsBase64(value.get_ref<const std::string&>())) {
        TypeInvalid(Shown(value), "byte", Shown(value));
      }
    }
    // An enum that is empty or not a list limits nothing. A null is held to the enum as well, even
    // where the node is nullable.
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) {
      Enum(value, *e);
    }
    if (value.is_object()) {
      if (Flag(schema, "x-kubernetes-embedded-resource")) {
        Resource(value, schema, CheckedPart::kAll, depth);
        // Resource has already walked the members; going on would report their causes twice.
        return;
      }
      const json* props = Child(schema, "properties");
      const json* each = Child(schema, "additionalProperties");
      if (props == nullptr && each == nullptr) return;
      for (const auto& [key, member] : value.items()) Member(member, schema, props, key, depth);
    } else if (value.is_array()) {
      const json* items = Child(schema, "items");
      if (items == nullptr) return;
      // An index joins the path without a dot, so element 2 of "spec.nodes" is "spec.nodes[2]",
      // and a list within a list adds a second pair of brackets.
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::size_t size = path_.size();
        path_ += '[';
        path_ += std::to_string(i);
        path_ += ']';
        Value(value[i], *items, depth + 1);
        path_.resize(size);
      }
    }
  }

  void Enum(const json& value, const json& values) {
    for (const json& allowed : values) {
      if (allowed == value) return;
      // Numbers compare by value whatever their form (2 and 2.0).
      if (allowed.is_number() && value.is_number() && allowed.get<double>() == value.get<double>())
        return;
    }
    std::string supported;
    for (const json& allowed : values) {
      if (!supported.empty()) supported += ", ";
      // Allowed values are all shown in quotes, numbers included, while the refused value is not:
      // 3 against [1,"a"] reads: Unsupported value: 3: supported values: "1", "a".
      supported += Quote(allowed.is_string() ? allowed.get<std::string>() : allowed.dump());
    }
    out_.push_back({"FieldValueNotSupported",
                    "Unsupported value: " + Shown(value) + ": supported values: " + supported,
                    path_});
  }

  std::vector<StatusCause>& out_;
  std::string path_;
};

}  // namespace

// An object or schema that is not a JSON object gives no causes, so an empty result does not by
// itself show that anything was checked.
std::vector<StatusCause> CheckValues(const json& object, const json& schema, CheckedPart part) {
  std::vector<StatusCause> out;
  if (!object.is_object() || !schema.is_object()) return out;
  Checker(out).Resource(object, schema, part, 0);
  return out;
}

}  // namespace tessaly::kube::testing
