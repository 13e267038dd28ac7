// Records written as YAML under their JSON names, as the State reconciler writes "state.yaml".
//
// The value's JSON form decides everything (field names, omitted empty fields, embedded records
// flattened); the YAML is block style with 4 blanks per level, mapping keys in natural order (runs
// of digits by numeric value), numbers in the plain form of a double ("1e+06"), null as {} and
// every text quoted that could read back as a boolean, null or number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/record/json.h"
#include "utils/error/error.h"

namespace tessaly::utils {

// The YAML of one JSON document: an object as a mapping, null as {}, a list as a sequence; any
// other value fails with "json: cannot decode <type> into a list".
Result<std::string> K8sYAMLMarshalJSON(std::string_view document);

template <record::Record T>
Result<std::string> K8sYAMLMarshal(const T& value) {
  Result<std::string> document = record::json::Marshal(value);
  if (!document) return document;
  return K8sYAMLMarshalJSON(*document);
}

template <record::Record T>
Result<std::string> K8sYAMLMarshal(const std::vector<T>& values) {
  std::string document = "[";
  for (const T& value : values) {
    if (document.size() > 1) document += ',';
    if (Error err = record::json::MarshalTo(document, value)) return Fail(err);
  }
  document += ']';
  return K8sYAMLMarshalJSON(document);
}

}  // namespace tessaly::utils
