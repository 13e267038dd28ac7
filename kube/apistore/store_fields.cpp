// The members a kind's schema keeps of a write, and what the write is told of the others.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "kube/apistore/prune.h"
#include "kube/apistore/schema_check.h"
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

Result<FieldValidation> ParseFieldValidation(std::optional<std::string_view> value) {
  if (!value || value->empty() || *value == "Warn") return FieldValidation::kWarn;
  if (*value == "Strict") return FieldValidation::kStrict;
  if (*value == "Ignore") return FieldValidation::kIgnore;
  return Fail(NewBadRequest(
      Sprintf(R"(fieldValidation: invalid value %v: must be one of "Ignore", "Warn" or "Strict")",
              json(std::string(*value)).dump())));
}

const json* Store::PruneSchema(Kind& kind) {
  if (!options_.prune || kind.IsDefinition()) return nullptr;
  if (!kind.schema_known) {
    kind.schema_known = true;
    kind.schema.reset();
    const json* crd = DefinitionOf(kind.type);
    // A definition that asks to keep unknown members (the older form) is not pruned.
    const json* schema = VersionSchema(kind.type);
    if (crd != nullptr && Member(Member(*crd, "spec"), "preserveUnknownFields") != true &&
        schema != nullptr && IsStructural(*schema)) {
      kind.schema = std::make_shared<const json>(*schema);
    }
  }
  return kind.schema.get();
}

Error Store::CheckFields(Kind& kind, json& object, std::string_view raw,
                         const WriteOptions& write) {
  std::vector<std::string> unknown;
  if (const json* schema = PruneSchema(kind)) {
    unknown = Prune(object, *schema);
    SettleNulls(object, *schema);
  }
  if (write.field_validation == FieldValidation::kIgnore) return {};
  std::vector<std::string> problems;
  if (!raw.empty()) {
    for (const std::string& path : DuplicateFields(raw)) {
      problems.push_back("duplicate field " + Quote(path));
    }
  }
  for (const std::string& path : unknown) problems.push_back("unknown field " + Quote(path));
  if (problems.empty()) return {};
  if (write.field_validation == FieldValidation::kStrict) {
    std::string message;
    for (const std::string& p : problems) message += (message.empty() ? "" : ", ") + p;
    const std::string& k = kind.type.kind.kind;
    return NewBadRequest(Sprintf(R"(%s in version %s cannot be handled as a %s: strict decoding )"
                                 "error: %s",
                                 k, Quote(kind.type.kind.version), k, message));
  }
  if (write.warnings != nullptr) {
    for (std::string& p : problems) write.warnings->push_back(std::move(p));
  }
  return {};
}

namespace {

// The value at a cause's field ("spec.clusters[0].nodes": members by name, elements by index) of
// `object`; null when there is none there, or the field names none clearly.
const json* ValueAtField(const json& object, std::string_view field) {
  const json* at = &object;
  while (!field.empty()) {
    if (field.front() == '[') {
      const std::size_t end = field.find(']');
      if (end == std::string_view::npos || !at->is_array()) return nullptr;
      std::size_t index = 0;
      for (char c : field.substr(1, end - 1)) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (end == 1 || index >= at->size()) return nullptr;
      at = &(*at)[index];
      field.remove_prefix(end + 1);
    } else {
      if (field.front() == '.') field.remove_prefix(1);
      const std::size_t end = field.find_first_of(".[");
      const std::string key(field.substr(0, end));
      if (!at->is_object()) return nullptr;
      const auto it = at->find(key);
      if (it == at->end()) return nullptr;
      at = &*it;
      field.remove_prefix(end == std::string_view::npos ? field.size() : end);
    }
  }
  return at;
}

}  // namespace

std::vector<StatusCause> Store::SchemaCauses(Kind& kind, const json& object, bool status,
                                             const json* old) {
  const json* schema = PruneSchema(kind);
  if (schema == nullptr) return {};
  const CheckedPart part = status                         ? CheckedPart::kStatus
                           : kind.type.status_subresource ? CheckedPart::kNoStatus
                                                          : CheckedPart::kAll;
  std::vector<StatusCause> causes = CheckValues(object, *schema, part);
  if (old == nullptr) return causes;
  // An update is not refused for a value it leaves as it was stored (one stored while the schema
  // allowed it), as servers judge updates of custom resources: it may change anything else, its
  // finalizers among them.
  std::erase_if(causes, [&](const StatusCause& cause) {
    const json* before = ValueAtField(*old, cause.field);
    const json* now = ValueAtField(object, cause.field);
    return before != nullptr && now != nullptr && *before == *now;
  });
  return causes;
}

}  // namespace tessaly::kube::testing
