// TOML documents: toml++ reads them; the writer puts plain keys first and each table after them
// under its full dotted name, with every key and text quoted where TOML needs it.
#include <toml++/toml.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/settings/codec_internal.h"
#include "base/settings/text.h"

namespace tessaly::settings::codec {

namespace {

// Recurses into tables and arrays; the first failure is handed up unchanged, so a document
// converts whole or not at all. The root is depth 0: a value at depth kMaxDepth still passes, one
// level further is refused with its position.
Result<json> Convert(const toml::node& node, int depth) {
  if (depth > text::kMaxDepth) {
    const auto& where = node.source().begin;
    return Fail(text::AtLine(where.line, where.column,
                             "nested deeper than " + std::to_string(text::kMaxDepth) + " levels"));
  }
  if (const auto* table = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *table) {
      auto v = Convert(value, depth + 1);
      if (!v) return v;
      out[std::string(key.str())] = std::move(*v);
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& element : *array) {
      auto v = Convert(element, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (const auto* s = node.as_string()) return json(s->get());
  if (const auto* i = node.as_integer()) return json(i->get());
  if (const auto* f = node.as_floating_point()) return json(f->get());
  if (const auto* b = node.as_boolean()) return json(b->get());
  // Dates and times keep their TOML text (RFC 3339).
  std::ostringstream text_form;
  if (const auto* d = node.as_date()) text_form << d->get();
  if (const auto* t = node.as_time()) text_form << t->get();
  if (const auto* dt = node.as_date_time()) text_form << dt->get();
  return json(text_form.str());
}

// A dot is not a bare character: a key a.b left unquoted would read back as b inside a. The cast
// keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string Key(std::string_view key) {
  return IsBareKey(key) ? std::string(key) : text::Quote(key);
}

std::string Value(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
    case json::value_t::number_integer:
      return *BasicLiteral(v);
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // TOML integers are signed 64-bit; a larger one is written as a float.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // 9223372036854775807 is still written as an integer; 9223372036854775808 comes here,
        // rounded to a double.
        return text::FloatLiteral(static_cast<double>(u));
      }
      return std::to_string(u);
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return text::FloatLiteral(d);
    }
    case json::value_t::string:
      return text::Quote(v.get_ref<const std::string&>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : v) {
        // first stays set while nulls are skipped, so [null, 1, 2] becomes [1, 2] without a stray
        // comma.
        if (element.is_null()) continue;  // TOML has no null
        if (!first) out += ", ";
        first = false;
        out += Value(element);
      }
      return out + "]";
    }
    case json::value_t::object: {  // inside an array: an inline table
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (value.is_null()) continue;
        // Gives { a = 1, b = 2 } for two members and {} when nothing was written.
        out += first ? " " : ", ";
        first = false;
        out += Key(key) + " = " + Value(value);
      }
      return out + (first ? "}" : " }");
    }
    default:
      // Each caller drops nulls first, so this is left for kinds such as binary that have no TOML
      // form.
      return "\"\"";
  }
}

// A key line belongs to the header above it, so a table's plain keys must all come before its
// first child table. {"a":{"x":1},"b":2} gives b = 2, a blank line, [a] and x = 1. An empty object
// still gets its header.
void Table(const json& table, const std::string& name, std::string& out) {
  for (const auto& [key, value] : table.items()) {
    if (value.is_object() || value.is_null()) continue;
    out += Key(key) + " = " + Value(value) + "\n";
  }
  for (const auto& [key, value] : table.items()) {
    if (!value.is_object()) continue;
    // name is quoted already where needed, so only the new key goes through Key; quoting the
    // joined path would make it a single key.
    const std::string full = name.empty() ? Key(key) : name + "." + Key(key);
    if (!out.empty()) out += '\n';
    out += "[" + full + "]\n";
    Table(value, full, out);
  }
}

}  // namespace

// toml++ throws on a syntax error; the catch turns it into an error Result. Its positions count
// from 1, so they go to AtLine unchanged.
Result<json> ParseToml(std::string_view doc) {
  try {
    toml::table table = toml::parse(doc, std::string_view());
    return Convert(table, 0);
  } catch (const toml::parse_error& e) {
    return Fail(text::AtLine(e.source().begin.line, e.source().begin.column, e.description()));
  }
}

std::string EncodeToml(const json& settings) {
  std::string out;
  Table(settings, "", out);
  return out;
}

}  // namespace tessaly::settings::codec
