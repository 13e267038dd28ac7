// The members a kind's schema keeps of a write, and what the write is told of the others.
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

std::vector<StatusCause> Store::SchemaCauses(Kind& kind, const json& object, bool status) {
  const json* schema = PruneSchema(kind);
  if (schema == nullptr) return {};
  const CheckedPart part = status                         ? CheckedPart::kStatus
                           : kind.type.status_subresource ? CheckedPart::kNoStatus
                                                          : CheckedPart::kAll;
  return CheckValues(object, *schema, part);
}

}  // namespace tessaly::kube::testing
