// Steps 10 and 11 of a Provision pass: the user's settings checked against the schemas of the
// Definition's Settings object, and the instance settings resolved from the layered environment,
// the user's settings and the Provision's UID; the resolvers of setting and flag values that every
// builder uses.
#include "controllers/service/provision_settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/record/named.h"
#include "apis/service/v1/environment.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_internal.h"
#include "utils/conv/raw_json.h"
#include "utils/migrate.h"
#include "utils/objerror/objerror.h"

namespace tessaly::controllers::service {

namespace {

// Keeps an absent field apart from one that is present, so the decoders can report "no value". The
// view borrows the bytes of `raw`, which must outlive it.
std::optional<std::string_view> RawView(const v1::RawJson& raw) {
  if (raw.absent()) return std::nullopt;
  return raw.view();
}

// The Provision's own settings as the root schema sees them: the migration of an older layout
// leaves an empty `dependencies` member behind, which is no setting of the user.
v1::RawJson WithoutEmptyDependencies(const v1::RawJson& settings) {
  if (settings.absent() || settings.empty()) return settings;
  // Text that does not decode, or is no object, is returned untouched, so the validation that
  // follows reports on what the user wrote.
  auto decoded = conv::DecodeJson(settings.view(), jsonschema::kMaxDocumentDepth);
  if (!decoded || !decoded->is_object()) return settings;
  auto it = decoded->find("dependencies");
  // Only an empty object is dropped: `{"a":1,"dependencies":{}}` becomes `{"a":1}`, while a
  // `dependencies` with members stays and is checked against the schema.
  if (it == decoded->end() || !it->is_object() || !it->empty()) return settings;
  decoded->erase(it);
  // The replace handler substitutes invalid UTF-8; the default handler would throw from dump.
  return v1::RawJson(decoded->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// Turns each failure into a full path and joins them into one line. With path `.spec.settings`,
// the text `size: must be at least 1` becomes `.spec.settings.size: must be at least 1`.
std::string prettierSchemaValidationError(const std::string& path,
                                          const std::vector<jsonschema::Failure>& failures) {
  std::vector<std::string> lines;
  lines.reserve(failures.size());
  for (const jsonschema::Failure& f : failures) {
    std::string line;
    if (f.field == "(root)") {
      // Drops the six characters of `(root)`, so the path itself stands for the root and no dot is
      // added.
      line = f.text.starts_with("(root)") ? f.text.substr(6) : f.text;
    } else {
      line = "." + f.text;
    }
    lines.push_back(path + line);
  }
  // Sorting makes the message independent of the order in which the validator finds the failures.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

Error validateSettings(const v1::RawJson& schema, const v1::RawJson& document,
                       const std::string& path) {
  // Empty text is not valid JSON, so both sides fall back to `{}`. An empty schema then accepts
  // anything, and an empty document is still checked, so properties the schema requires are
  // reported as missing.
  const std::string_view schema_text = schema.empty() ? std::string_view("{}") : schema.view();
  const std::string_view doc_text = document.empty() ? std::string_view("{}") : document.view();
  auto failures = jsonschema::Validate(schema_text, doc_text);
  // Two outcomes stay distinct: an unusable schema or document gives a plain error, and only a
  // document that breaks its schema carries ErrProvisionSettingsNotValid.
  if (!failures) return Errorf("unable to validate %s: %w", path, failures.error());
  if (failures->empty()) return {};
  return Errorf("%w: %s", ErrProvisionSettingsNotValid,
                prettierSchemaValidationError(path, *failures));
}

// Checks the root settings, then clusters with their endpoints, then dependencies, and returns at
// the first part that fails. The spec must be present, since it is dereferenced at once.
Error ProvisionReconciler::stepValidateSettings(std::stop_token /*stop*/,
                                                provisionStepData& data) const {
  v1::ProvisionSpec& spec = *data.prv.spec;
  // Runs first because it may change the spec that all checks below read, and it runs for a
  // Provision being deleted as well.
  if (Error err = utils::MigrateProvisionSettings(spec, data.def)) return err;
  // Settings that break a schema do not stop a deletion at this step.
  if (beingDeleted(data.prv)) return {};
  // Stands in when the Settings object has no spec: root settings then pass any check, but a named
  // cluster or dependency fails as not found.
  static const v1::SettingsSpec kNoSettings;
  const v1::SettingsSpec& set = data.set.spec ? *data.set.spec : kNoSettings;

  if (Error err =
          validateSettings(set.schema, WithoutEmptyDependencies(spec.settings), ".spec.settings")) {
    return err;
  }
  for (std::size_t i = 0; i < spec.clusters.size(); ++i) {
    // Null entries are skipped but still counted, so the index in the error path matches the
    // position in the user's list.
    if (!spec.clusters[i]) continue;
    const v1::ClusterProvision& entry = *spec.clusters[i];
    const v1::ClusterSettings* cset = record::FindLastByName(set.clusters, entry.name);
    if (cset == nullptr) {
      return Errorf("%w: couldn't find cluster %s in settings", ErrProvisionSettingsNotValid,
                    entry.name);
    }
    if (Error err = validateSettings(cset->schema, entry.settings,
                                     Sprintf(".spec.clusters[%v].settings", i))) {
      return err;
    }
    for (std::size_t j = 0; j < entry.endpoints.size(); ++j) {
      if (!entry.endpoints[j]) continue;
      const v1::EndpointProvision& ep = *entry.endpoints[j];
      const v1::EndpointSettings* eset = record::FindLastByName(cset->endpoints, ep.name);
      if (eset == nullptr) {
        return Errorf("%w: couldn't find endpoint %s from cluster %s in settings",
                      ErrProvisionSettingsNotValid, ep.name, entry.name);
      }
      if (Error err =
              validateSettings(eset->schema, ep.settings,
                               Sprintf(".spec.clusters[%v].endpoints[%v].settings", i, j))) {
        return err;
      }
    }
  }
  for (const auto& [name, dep] : spec.dependencies) {
    auto it = set.dependencies.find(name);
    // A dependency listed in the settings with a null definition counts as not found.
    if (it == set.dependencies.end() || !it->second) {
      return Errorf("%w: couldn't find dependency %s in settings", ErrProvisionSettingsNotValid,
                    name);
    }
    static const v1::RawJson kAbsent;
    // A dependency given as null is checked as an empty document, so settings its schema requires
    // are still demanded.
    if (Error err = validateSettings(it->second->schema, dep ? dep->settings : kAbsent,
                                     Sprintf(".spec.dependencies[%v].settings", name))) {
      return err;
    }
  }
  return {};
}

Result<nlohmann::json> getDefinitionEnv(std::stop_token stop, kube::Client& client,
                                        const v1::Provision& prv) {
  const std::string ns = prv.spec ? prv.spec->vendor : std::string();
  const std::string service = prv.spec ? prv.spec->name : std::string();
  // The customer is the namespace up to its first dash, `acme-prod` giving `acme`. Without a dash,
  // find returns npos and the whole namespace is taken.
  const std::string customer = prv.namespace_.substr(0, prv.namespace_.find('-'));
  // Ordered from general to specific, since later layers overwrite earlier ones. For service `db`
  // and customer `acme`: def, def-svc-db, def-cust-acme, def-cust-acme-svc-db.
  const std::string names[] = {"def", "def-svc-" + service, "def-cust-" + customer,
                               "def-cust-" + customer + "-svc-" + service};
  nlohmann::json out = nlohmann::json::object();
  for (const std::string& name : names) {
    v1::Environment env;
    if (Error err = client.Get(kube::ObjectKey{ns, name}, env, stop)) {
      // Every layer is optional. Any other error aborts, because going on without a layer would
      // silently resolve to the values of a more general one.
      if (kube::IsNotFound(err)) continue;
      return Fail(std::move(err));
    }
    auto decoded = conv::RawMessageToMapStrIntf(RawView(env.data));
    if (!decoded) return Fail(decoded.error());
    if (!*decoded) continue;
    // Replaces whole top-level keys without merging nested objects, so a later layer must repeat
    // any nested member it wants to keep.
    for (auto it = (*decoded)->begin(); it != (*decoded)->end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

// Fills each setting from its schema default, then from its sources in order, so the last source
// holding the name wins. `result` seeds the output, and one that is not an object is ignored.
Result<nlohmann::json> resolveSettings(const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                       const nlohmann::json& env,
                                       const std::optional<nlohmann::json>& user,
                                       const std::string& uid,
                                       std::optional<nlohmann::json> result) {
  nlohmann::json out =
      result && result->is_object() ? std::move(*result) : nlohmann::json::object();
  for (const auto& def : defs) {
    if (!def) continue;
    if (!def->schema.empty()) {
      const nlohmann::json schema = conv::RawMessageToIntf(RawView(def->schema));
      if (schema.is_object()) {
        // The default also replaces a value seeded through `result`.
        if (auto it = schema.find("default"); it != schema.end()) out[def->name] = *it;
      }
    }
    for (const v1::SettingFrom& from : def->from) {
      if (from == v1::SettingFromEnv) {
        // Only a missing key leaves the earlier value in place. A key present as null overwrites
        // it.
        if (env.is_object() && env.contains(def->name)) out[def->name] = env.at(def->name);
      } else if (from == v1::SettingFromUID) {
        // The UID is always available, so this source replaces whatever the earlier ones gave.
        out[def->name] = uid;
      } else if (from == v1::SettingFromUser) {
        if (user && user->is_object() && user->contains(def->name)) {
          out[def->name] = user->at(def->name);
        }
      }
    }
  }
  // A separate pass, so required settings are judged on the finished result. A null counts as
  // unset.
  for (const auto& def : defs) {
    if (!def || !def->required) continue;
    auto it = out.find(def->name);
    if (it == out.end() || it->is_null()) {
      // Lists the sources in the message as `[user env]`.
      std::string sources = "[";
      for (std::size_t i = 0; i < def->from.size(); ++i) {
        if (i > 0) sources += " ";
        sources += def->from[i].str();
      }
      sources += "]";
      return Fail(Errorf("setting %s is %w but no setting source %s has set it", def->name,
                         ErrRequired, sources));
    }
  }
  return out;
}

// Resolves each flag in order, with an explicit value under the flag's key taking precedence over
// its declared source. The first flag that must have a value and has none fails the whole call.
Result<std::vector<v1::NodeFlag>> resolveNodeFlags(
    const std::vector<v1::Opt<v1::AssignedFlag>>& flags, const nlohmann::json& explicit_values,
    const nlohmann::json& settings, const nlohmann::json& env,
    const std::vector<std::string>& required_names) {
  std::vector<v1::NodeFlag> out;
  // Returns a pointer so that a missing name (nullptr) differs from one present as null. It points
  // into the map and is copied before use.
  auto lookup = [](const nlohmann::json& map, const std::string& name) -> const nlohmann::json* {
    if (!map.is_object()) return nullptr;
    auto it = map.find(name);
    return it == map.end() ? nullptr : &*it;
  };
  for (const auto& flag : flags) {
    if (!flag) continue;
    std::optional<nlohmann::json> value;
    // Holds the name actually looked up, which the required check and the error text below use in
    // place of the key.
    std::string name = flag->key;
    if (const nlohmann::json* v = lookup(explicit_values, flag->key)) {
      value = *v;
    } else if (flag->from == v1::FlagFromEnv) {
      name = flag->env.empty() ? flag->key : flag->env;
      if (const nlohmann::json* e = lookup(env, name)) value = *e;
    } else if (flag->from == v1::FlagFromValue) {
      if (!flag->value.empty()) value = conv::RawMessageToIntf(RawView(flag->value));
    } else if (flag->from == v1::FlagFromSetting) {
      name = flag->setting.empty() ? flag->key : flag->setting;
      if (const nlohmann::json* s = lookup(settings, name)) value = *s;
    }
    // A JSON null is still a value here and is emitted as `null`.
    if (value) {
      v1::NodeFlag resolved;
      resolved.key = flag->key;
      resolved.value =
          v1::RawJson(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      resolved.to = flag->to;
      out.push_back(std::move(resolved));
      continue;
    }
    // Flags fed by events are left out when no explicit value exists.
    if (flag->from == v1::FlagFromEvent) continue;
    if (flag->from == v1::FlagFromSetting &&
        !std::binary_search(required_names.begin(), required_names.end(), name)) {
      continue;
    }
    // Reached by env and value flags without a value, by required settings that are unset and by
    // unknown sources. Wrapping ErrNotFound lets callers tell this case from other errors.
    return Fail(Errorf("flag %s value from %s %w", name, flag->from.str(), objerror::ErrNotFound));
  }
  return out;
}

// Stores env and user in `data.lookup` as they are read, then resolves the settings from both, so
// the order matters. A failure returns at once and leaves the parts already stored. Both the
// Provision and the Definition need a spec here.
Error ProvisionReconciler::stepResolveInstanceSettings(std::stop_token stop,
                                                       provisionStepData& data) const {
  auto env = getDefinitionEnv(stop, *Client, data.prv);
  if (!env) return Errorf("unable to get environment values: %w", env.error());
  data.lookup.env = std::move(*env);
  auto user = conv::RawMessageToMapStrIntf(RawView(data.prv.spec->settings));
  if (!user) return Errorf("unable to get instance settings: %w", user.error());
  // Stays empty when the Provision has no settings, and resolveSettings then skips the user
  // source.
  data.lookup.user = std::move(*user);
  auto settings =
      resolveSettings(data.def.spec->settings, data.lookup.env, data.lookup.user, data.prv.uid);
  if (!settings) return Errorf("unable to resolve instance settings: %w", settings.error());
  data.lookup.settings = std::move(*settings);
  return {};
}

}  // namespace tessaly::controllers::service
