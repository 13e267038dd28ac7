// Filled samples of the definition-side kinds for their tests: every optional part present, null
// list elements and null map values where the records allow them, present empty raw values beside
// absent ones. `with_templates` adds the pod and service templates, which have no protobuf form.
// Compiled once in the package's test library (definition_test_util.cpp).
#pragma once

#include <string>

#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/runtime_test_util.h"
#include "apis/service/v1/settings.h"

namespace tessaly::service::v1::testing {

AssignedFlag Assigned(std::string key, FlagFrom from, std::string_view value, FlagTo to);
// Limits with cpu "500m" and ram "1Gi".
Limits SampleLimits();
SettingDefinition Setting(std::string name, bool required, std::vector<SettingFrom> from,
                          std::string_view schema);
DefinitionSpec SampleDefinitionSpec(bool with_templates);
Definition SampleDefinition(bool with_templates);
Settings SampleSettings();
// A value with its owner; an empty `value` stays absent.
OwnedValue Owned(std::string_view value, std::string owner);
Config SampleConfig();

}  // namespace tessaly::service::v1::testing
