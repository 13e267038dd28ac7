/*
 * Parses a JSON text, turns away roots that are neither object, list nor null, and hands the rest
 * to the settings encoder.
 */
#include "utils/yaml.h"

#include <nlohmann/json.hpp>

#include "base/settings/codec.h"

namespace tessaly::utils {

namespace {

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "number";
  }
}

}  // namespace

Result<std::string> K8sYAMLMarshalJSON(std::string_view document) {
  nlohmann::json value;
  if (Error err = record::json::ParseJsonValue(document, value)) return Fail(err);
  // Must come before the container check, which would otherwise reject null and report it as a
  // number.
  if (value.is_null()) return std::string("{}\n");
  if (!value.is_object() && !value.is_array()) {
    return Fail(Errorf("json: cannot decode %s into a list", JsonTypeName(value)));
  }
  return settings::EncodeYaml(
      value,
      settings::YamlOptions{.indent = 4, .natural_key_order = true, .numbers_as_doubles = true});
}

}  // namespace tessaly::utils
