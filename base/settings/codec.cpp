/*
 * Turns settings documents of several formats into JSON values and back into text. A path or
 * extension picks the format; Parse checks the document and passes the checked text to that
 * format's parser, while Encode checks the nesting depth, repairs invalid UTF-8 and passes the
 * copy to the encoder. The codec part holds shared tools: splitting and inserting keys joined with
 * a delimiter, merging, flattening nested objects to such keys, writing single values as text, and
 * measuring depth.
 */
#include "base/settings/codec.h"

#include <nlohmann/json.hpp>

#include "base/settings/codec_internal.h"
#include "base/settings/text.h"
#include "utils/conv/cast.h"
#include "utils/error/plain_json.h"

namespace tessaly::settings {

const Error ErrUnsupportedConfig = Error::New("unsupported config type");

Result<Format> FormatForExtension(std::string_view extension) {
  const std::string ext = text::AsciiLower(extension);
  // Entry i is the format of kExtensions[i], so both lists must keep the same order and length;
  // several extensions share a format.
  static constexpr Format kFormats[] = {
      Format::kJson,       Format::kToml,       Format::kYaml,       Format::kYaml,
      Format::kProperties, Format::kProperties, Format::kProperties, Format::kHcl,
      Format::kHcl,        Format::kDotenv,     Format::kDotenv,     Format::kIni};
  for (std::size_t i = 0; i < kExtensions.size(); ++i) {
    if (ext == kExtensions[i]) return kFormats[i];
  }
  return Fail(Errorf("%w %s", ErrUnsupportedConfig, text::Quote(text::ValidUtf8(extension))));
}

// The directory part is cut off first, so the dot in "conf.d/app" does not count and the extension
// is empty. The name ".env" gives "env", and "app.prod.yaml" gives "yaml".
Result<Format> FormatForPath(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  return FormatForExtension(dot == std::string_view::npos ? std::string_view()
                                                          : base.substr(dot + 1));
}

Result<nlohmann::json> Parse(Format format, std::string_view doc, std::string_view delimiter) {
  auto checked = text::CheckDocument(doc);
  if (!checked) return Fail(checked.error());
  try {
    switch (format) {
      case Format::kJson:
        return codec::ParseJson(*checked);
      case Format::kToml:
        return codec::ParseToml(*checked);
      case Format::kYaml:
        return codec::ParseYaml(*checked);
      case Format::kHcl:
        return codec::ParseHcl(*checked);
      case Format::kProperties:
        return codec::ParseProperties(*checked, delimiter);
      case Format::kDotenv:
        return codec::ParseDotenv(*checked);
      case Format::kIni:
        return codec::ParseIni(*checked, delimiter);
    }
  } catch (const std::exception& e) {  // allocation failures and the like; parsers report their own
    return Fail(Error::New(std::string("unable to parse: ") + e.what()));
  }
  return Fail(Error::New("unknown format"));
}

namespace {

// Copy of `value` with every text and key made valid UTF-8.
nlohmann::json Sanitized(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return text::ValidUtf8(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(Sanitized(v));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.items()) out[text::ValidUtf8(k)] = Sanitized(v);
      return out;
    }
    default:
      return value;
  }
}

Error CheckWritable(const nlohmann::json& value) {
  if (codec::Depth(value, text::kMaxDepth) > text::kMaxDepth) {
    return Errorf("settings are nested deeper than %d levels", text::kMaxDepth);
  }
  return {};
}

}  // namespace

Result<std::string> Encode(Format format, const nlohmann::json& settings,
                           const EncodeOptions& options) {
  if (!settings.is_object()) return Fail(Error::New("settings to write are not an object"));
  // Comes before Sanitized, whose recursion has no limit of its own and relies on this check.
  if (Error err = CheckWritable(settings)) return Fail(err);
  const nlohmann::json clean = Sanitized(settings);
  switch (format) {
    case Format::kJson:
      return codec::EncodeJson(clean);
    case Format::kToml:
      return codec::EncodeToml(clean);
    case Format::kYaml:
      return codec::EncodeYamlValue(clean, YamlOptions{.indent = options.yaml_indent});
    case Format::kHcl:
      return codec::EncodeHcl(clean);
    case Format::kProperties:
      return codec::EncodeProperties(clean, options.delimiter);
    case Format::kDotenv:
      return codec::EncodeDotenv(clean, options);
    case Format::kIni:
      return codec::EncodeIni(clean, options.delimiter);
  }
  return Fail(Error::New("unknown format"));
}

Result<std::string> EncodeYaml(const nlohmann::json& value, int indent) {
  return EncodeYaml(value, YamlOptions{.indent = indent});
}

Result<std::string> EncodeYaml(const nlohmann::json& value, const YamlOptions& options) {
  if (Error err = CheckWritable(value)) return Fail(err);
  YamlOptions checked = options;
  if (checked.indent < 1) checked.indent = 2;
  return codec::EncodeYamlValue(Sanitized(value), checked);
}

namespace codec {

// Returns at least one part, and empty parts are kept: "a..b" split at "." gives "a", "" and "b".
std::vector<std::string> SplitKey(std::string_view key, std::string_view delimiter) {
  std::vector<std::string> parts;
  // find with an empty delimiter matches at 0 and nothing would be removed, so the loop below
  // would not end.
  if (delimiter.empty()) {
    parts.emplace_back(key);
    return parts;
  }
  for (;;) {
    const auto at = key.find(delimiter);
    if (at == std::string_view::npos) break;
    parts.emplace_back(key.substr(0, at));
    key.remove_prefix(at + delimiter.size());
  }
  parts.emplace_back(key);
  return parts;
}

void InsertPath(json& root, std::string_view key, std::string_view delimiter, json value) {
  const std::vector<std::string> parts = SplitKey(key, delimiter);
  json* node = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    json& child = (*node)[parts[i]];
    // A missing key starts as null and becomes an object; a plain value in the way is replaced.
    // With root {"a":1}, inserting 2 at "a.b" gives {"a":{"b":2}}.
    if (!child.is_object()) child = json::object();
    node = &child;
  }
  (*node)[parts.back()] = std::move(value);
}

// Only two objects are merged key by key; in every other pairing src replaces dst, arrays and null
// included. {"a":{"x":1,"y":2}} with {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. A key new to dst is
// created as null and then replaced.
void MergeInto(json& dst, json src) {
  if (dst.is_object() && src.is_object()) {
    for (auto& [k, v] : src.items()) MergeInto(dst[k], std::move(v));
  } else {
    dst = std::move(src);
  }
}

namespace {
void FlattenInto(const json& node, const std::string& prefix, std::string_view delimiter,
                 std::vector<std::pair<std::string, const json*>>& out) {
  for (const auto& [k, v] : node.items()) {
    std::string key = prefix.empty() ? k : prefix + std::string(delimiter) + k;
    if (v.is_object()) {
      FlattenInto(v, key, delimiter, out);
    } else {
      // The pointer refers into the settings passed to Flatten, so the result is valid only while
      // they live unchanged.
      out.emplace_back(std::move(key), &v);
    }
  }
}
}  // namespace

std::vector<std::pair<std::string, const json*>> Flatten(const json& settings,
                                                         std::string_view delimiter) {
  std::vector<std::pair<std::string, const json*>> out;
  if (settings.is_object()) FlattenInto(settings, "", delimiter, out);
  // Walking the tree does not give full keys in order: with ".", {"a":{"b":1},"a-b":2} yields
  // "a.b" before "a-b", although "-" sorts before ".". Equal keys, as from {"a":{"b":1},"a.b":2},
  // keep the order of the walk.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<std::string> BasicLiteral(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    default:
      return std::nullopt;
  }
}

std::string LeafText(const json& value) {
  // Must come before BasicLiteral, which would write "null".
  if (value.is_null()) return "";
  if (value.is_array()) {
    std::string out;
    for (const auto& element : value) {
      if (!out.empty()) out += ", ";
      // Nested arrays run into one list: [1,[2,3]] gives "1, 2, 3".
      out += LeafText(element);
    }
    return out;
  }
  if (auto literal = BasicLiteral(value)) return *literal;
  auto text = conv::ToStringE(value);  // texts as they are, floats in their plain form
  return text ? *text : PlainText(value);
}

// Exact up to the limit; beyond it the result is only known to exceed the limit, because the walk
// stops early. With limit 1, six nested arrays give 3: the third level is entered with limit -1
// and returns 1, and each level above adds one. Scalars count 0, an empty container 1.
int Depth(const json& value, int limit) {
  if (!value.is_structured() || value.empty()) return value.is_structured() ? 1 : 0;
  if (limit < 0) return 1;
  int deepest = 0;
  for (const auto& child : value) {
    deepest = std::max(deepest, Depth(child, limit - 1));
    if (deepest > limit) break;
  }
  return deepest + 1;
}

}  // namespace codec
}  // namespace tessaly::settings
