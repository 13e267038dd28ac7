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

// `value` without the references it holds, at any depth.
void DropReferences(nlohmann::json& value) {
  if (value.is_object()) {
    value.erase("$ref");
    for (auto& [key, member] : value.items()) DropReferences(member);
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) DropReferences(element);
  }
}

// A schema of a complete definition that does not compile, references aside: no merge is left to
// mend it, so every Provision would fail on it. A reference is still judged with the merged
// settings, where its siblings are.
Error CompleteSettingSchema(const v1::SettingDefinition& setting, const Path& path) {
  if (setting.schema.empty()) return {};
  if (std::optional<std::string> text = LevelText(setting); text && jsonschema::Compile(*text)) {
    return {};
  }
  auto decoded =
      conv::DecodeJson(setting.schema.view(), jsonschema::kMaxDocumentDepth - kLevelNesting);
  if (!decoded) {
    // Too deep is told in both modes; any other fault is JSON the record would not have held.
    const auto* fault = As<conv::JsonDecodeFault>(decoded.error());
    if (fault != nullptr && fault->kind == conv::JsonDecodeFault::Kind::kTooDeep) return {};
    return Errorf("%s: %w", join(path), decoded.error());
  }
  DropReferences(*decoded);
  nlohmann::json level = nlohmann::json::object();
  level["properties"][setting.name] = std::move(*decoded);
  auto compiled = jsonschema::CompileValue(level);
  if (compiled) return {};
  const Error& err = compiled.error();
  // Told in both modes by SettingSchema.
  if (Is(err, jsonschema::ErrTooComplex) || Is(err, jsonschema::ErrPatternNotSupported) ||
      Is(err, jsonschema::ErrTooDeep)) {
    return {};
  }
  return Errorf("%s: %w", join(path), err);
}

using SchemaCheck = Error (*)(const v1::SettingDefinition&, const Path&);

Error LevelSchemas(const std::vector<Opt<v1::SettingDefinition>>& settings, const Path& path,
                   SchemaCheck check) {
  Error out;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (!settings[i]) continue;
    if (Error err = check(*settings[i], Child(localpath(path, i), {"schema"}))) {
      out = errlist::Append(out, err);
    }
  }
  return out;
}

// The check over the schemas of the service, each cluster, each provided endpoint and, with
// `nodes`, each cluster's node template.
Error EveryLevel(const v1::DefinitionSpec& spec, const Path& path, SchemaCheck check, bool nodes) {
  Error out = LevelSchemas(spec.settings, Child(path, {"settings[]"}), check);
  const Path clusters = Child(path, {"clusters[]"});
  for (std::size_t c = 0; c < spec.clusters.size(); ++c) {
    if (!spec.clusters[c]) continue;
    const v1::ClusterDefinition& cluster = *spec.clusters[c];
    const Path at = localpath(clusters, c);
    if (Error err = LevelSchemas(cluster.settings, Child(at, {"settings[]"}), check)) {
      out = errlist::Append(out, err);
    }
    if (nodes && cluster.nodes) {
      if (Error err =
              LevelSchemas(cluster.nodes->settings, Child(at, {"nodes", "settings[]"}), check)) {
        out = errlist::Append(out, err);
      }
    }
    const Path provides = Child(at, {"provides[]"});
    for (std::size_t e = 0; e < cluster.provides.size(); ++e) {
      if (!cluster.provides[e]) continue;
      if (Error err = LevelSchemas(cluster.provides[e]->settings,
                                   Child(localpath(provides, e), {"settings[]"}), check)) {
        out = errlist::Append(out, err);
      }
    }
  }
  return out;
}

}  // namespace

Error SettingSchemas(const v1::DefinitionSpec& spec, const Path& path) {
  return EveryLevel(spec, path, &SettingSchema, false);
}

Error CompleteSettingSchemas(const v1::DefinitionSpec& spec, const Path& path) {
  return EveryLevel(spec, path, &CompleteSettingSchema, true);
}

}  // namespace tessaly::validate
