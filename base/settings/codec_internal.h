// Shared pieces of the format readers and writers (not part of the library's interface).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings/codec.h"
#include "utils/error/error.h"

namespace tessaly::settings::codec {

using nlohmann::json;

// Each reader gets a document already checked by text::CheckDocument (valid UTF-8, no NUL, no byte
// order mark) and returns an object.
Result<json> ParseJson(std::string_view doc);
Result<json> ParseToml(std::string_view doc);
Result<json> ParseYaml(std::string_view doc);
Result<json> ParseHcl(std::string_view doc);
Result<json> ParseProperties(std::string_view doc, std::string_view delimiter);
Result<json> ParseDotenv(std::string_view doc);
Result<json> ParseIni(std::string_view doc, std::string_view delimiter);

// Each writer gets an object no deeper than text::kMaxDepth whose texts are valid UTF-8.
std::string EncodeJson(const json& settings);
std::string EncodeToml(const json& settings);
std::string EncodeYamlValue(const json& value, const YamlOptions& options);
std::string EncodeHcl(const json& settings);
std::string EncodeProperties(const json& settings, std::string_view delimiter);
Result<std::string> EncodeDotenv(const json& settings, const EncodeOptions& options);
std::string EncodeIni(const json& settings, std::string_view delimiter);

// Splits `key` at every occurrence of `delimiter` (an empty delimiter does not split).
std::vector<std::string> SplitKey(std::string_view key, std::string_view delimiter);
// Stores `value` at the path of `key` split at the delimiter, making objects on the way; a value
// in the way of the path is replaced (the later entry of a file wins).
void InsertPath(json& root, std::string_view key, std::string_view delimiter, json value);
// Merges `src` into `dst`: objects key by key, anything else replaced.
void MergeInto(json& dst, json src);
// Leaves of a nested object as (key joined with the delimiter, value), sorted by key; empty
// objects give no leaf.
std::vector<std::pair<std::string, const json*>> Flatten(const json& settings,
                                                         std::string_view delimiter);
// The literal of null, a boolean or an integer, which every typed format writes alike ("null",
// "true", "-7"); nullopt for other values.
std::optional<std::string> BasicLiteral(const json& value);
// The text of a leaf in formats without types: texts as they are, numbers and booleans in their
// usual form, null as nothing, lists as their elements joined by ", ".
std::string LeafText(const json& value);

// Nesting depth of a value (a scalar is 0), counting at most up to limit + 1.
int Depth(const json& value, int limit);

}  // namespace tessaly::settings::codec
