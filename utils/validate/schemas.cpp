// The settings schemas of a definition that no Provision could be validated against.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "errlist/errlist.h"
#include "utils/conv/raw_json.h"
#include "utils/jsonschema/jsonschema.h"
#include "utils/validate/validate.h"

namespace tessaly::validate {

namespace {

// A setting's schema sits two levels down in the schema of its level ("properties", its name),
// where its references into the level resolve as they will in the Settings object.
constexpr int kLevelNesting = 2;

// The text of the setting's level schema, for the cache of compiled schemas: the schemas of a
// Definition are checked on every pass of each of its Provisions, and compiled once. None for a
// name that would need escaping.
std::optional<std::string> LevelText(const v1::SettingDefinition& setting) {
  for (const char c : setting.name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return std::nullopt;
  }
  return R"({"properties":{")" + setting.name + R"(":)" + std::string(setting.schema.view()) + "}}";
}

Error SettingSchema(const v1::SettingDefinition& setting, const Path& path) {
  if (setting.schema.empty()) return {};
  // A level that compiles is fine; one that does not is judged below, for the texts of its fault.
  if (std::optional<std::string> text = LevelText(setting); text && jsonschema::Compile(*text)) {
    return {};
  }
  auto decoded =
      conv::DecodeJson(setting.schema.view(), jsonschema::kMaxDocumentDepth - kLevelNesting);
  if (!decoded) {
    const auto* fault = As<conv::JsonDecodeFault>(decoded.error());
    if (fault == nullptr || fault->kind != conv::JsonDecodeFault::Kind::kTooDeep) return {};
    return Errorf("%s: nests deeper than %d levels", join(path),
                  jsonschema::kMaxDocumentDepth - kLevelNesting);
  }
  nlohmann::json level = nlohmann::json::object();
  level["properties"][setting.name] = std::move(*decoded);
  auto compiled = jsonschema::CompileValue(level);
  if (compiled) return {};
  const Error& err = compiled.error();
  if (Is(err, jsonschema::ErrTooComplex) || Is(err, jsonschema::ErrPatternNotSupported) ||
      Is(err, jsonschema::ErrTooDeep)) {
    return Errorf("%s: %w", join(path), err);
  }
  // Any other fault (a reference into a sibling's schema, say) is judged with the merged
  // settings, where the Provision meets it.
  return {};
}

Error LevelSchemas(const std::vector<Opt<v1::SettingDefinition>>& settings, const Path& path) {
  Error out;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (!settings[i]) continue;
    if (Error err = SettingSchema(*settings[i], Child(localpath(path, i), {"schema"}))) {
      out = errlist::Append(out, err);
    }
  }
  return out;
}

}  // namespace

Error SettingSchemas(const v1::DefinitionSpec& spec, const Path& path) {
  Error out = LevelSchemas(spec.settings, Child(path, {"settings[]"}));
  const Path clusters = Child(path, {"clusters[]"});
  for (std::size_t c = 0; c < spec.clusters.size(); ++c) {
    if (!spec.clusters[c]) continue;
    const v1::ClusterDefinition& cluster = *spec.clusters[c];
    const Path at = localpath(clusters, c);
    if (Error err = LevelSchemas(cluster.settings, Child(at, {"settings[]"}))) {
      out = errlist::Append(out, err);
    }
    const Path provides = Child(at, {"provides[]"});
    for (std::size_t e = 0; e < cluster.provides.size(); ++e) {
      if (!cluster.provides[e]) continue;
      if (Error err = LevelSchemas(cluster.provides[e]->settings,
                                   Child(localpath(provides, e), {"settings[]"}))) {
        out = errlist::Append(out, err);
      }
    }
  }
  return out;
}

}  // namespace tessaly::validate
