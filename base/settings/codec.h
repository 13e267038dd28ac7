// Readers and writers of the configuration file formats.
//
// Every reader turns a document into a nested JSON object; every writer turns a nested JSON object
// into a document that reads back as the same settings. The writers are plain functions so that
// other output (configuration generators, `config show`) uses the same escaping: a value can never
// break the file or add keys, whatever it contains (quotes, line breaks, "=", "#", "[", NUL...).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::settings {

enum class Format : std::uint8_t { kJson, kToml, kYaml, kProperties, kHcl, kDotenv, kIni };

// The supported extensions, in the order in which a configuration file is searched.
inline constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Matched by `Is` for an extension that names no supported format.
extern const Error ErrUnsupportedConfig;

// The format of an extension (without the dot, any letter case); ErrUnsupportedConfig otherwise:
// unsupported config type "xml".
Result<Format> FormatForExtension(std::string_view extension);
// The format named by the extension of a file name.
Result<Format> FormatForPath(std::string_view path);

// Parses a document. The error names the fault and, where the format gives one, its line and
// column ("line 3, column 7: ..."); the caller adds the file name.
//
// json, toml, yaml and hcl give their own nesting (a flat key such as "log-level" stays one key);
// properties and ini keys are split at `delimiter` into nested objects (an ini section is the first
// part: [log] level=x is log → level). A dotenv document gives its variable names as flat keys,
// unchanged, since they are matched against environment variable names.
Result<nlohmann::json> Parse(Format format, std::string_view doc, std::string_view delimiter);

struct EncodeOptions {
  std::string delimiter = "-";
  // The variable name of a flattened key, for dotenv output; when unset, the key upper-cased with
  // "-" replaced by "_" (the store's default).
  std::function<std::string(std::string_view key)> env_name;
  // Blanks per nesting level of YAML output.
  int yaml_indent = 2;
};

// Writes a nested settings object. Keys come out sorted (deterministic output). json, toml, yaml
// and hcl keep the nesting; properties, dotenv and ini write keys flattened with the delimiter.
Result<std::string> Encode(Format format, const nlohmann::json& settings,
                           const EncodeOptions& options = {});

// YAML text of any value, quoting every string that could read back as something else ("53",
// "true", "null", "", " x", "a: b", ...). Mappings are written with sorted keys.
Result<std::string> EncodeYaml(const nlohmann::json& value, int indent = 2);

struct YamlOptions {
  int indent = 2;  // blanks per nesting level
  // Mapping keys in natural order: runs of digits compare by their numeric value, so "n9" comes
  // before "n10"; other characters by byte value.
  bool natural_key_order = false;
  // Every number written in the plain text form of a double ("3", "1.5", "1e+06").
  bool numbers_as_doubles = false;
};
Result<std::string> EncodeYaml(const nlohmann::json& value, const YamlOptions& options);

}  // namespace tessaly::settings
