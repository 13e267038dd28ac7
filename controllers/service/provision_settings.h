// The settings of a Provision pass: the user's settings checked against their schemas, and the
// resolvers of setting and flag values that every builder uses.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/service/v1/common.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/provision.h"
#include "kube/client/client.h"
#include "utils/error/error.h"
#include "utils/jsonschema/jsonschema.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

// Validates a raw JSON document against a raw JSON schema (absent: "{}" each); `path` names the
// document in the messages.
Error validateSettings(const v1::RawJson& schema, const v1::RawJson& document,
                       const std::string& path);
// The failures of one document, each as path + field + description, sorted, joined by ", ".
std::string prettierSchemaValidationError(const std::string& path,
                                          const std::vector<jsonschema::Failure>& failures);
// The layered Environment values of the Provision's definition vendor (a JSON object).
Result<nlohmann::json> getDefinitionEnv(std::stop_token stop, kube::Client& client,
                                        const v1::Provision& prv);
// The values of setting definitions from their schema defaults and sources.
Result<nlohmann::json> resolveSettings(const std::vector<v1::Opt<v1::SettingDefinition>>& defs,
                                       const nlohmann::json& env,
                                       const std::optional<nlohmann::json>& user,
                                       const std::string& uid,
                                       std::optional<nlohmann::json> result = std::nullopt);
// The values of assigned flags.
Result<std::vector<v1::NodeFlag>> resolveNodeFlags(
    const std::vector<v1::Opt<v1::AssignedFlag>>& flags, const nlohmann::json& explicit_values,
    const nlohmann::json& settings, const nlohmann::json& env,
    const std::vector<std::string>& required_names);

}  // namespace tessaly::controllers::service
